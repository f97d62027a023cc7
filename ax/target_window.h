#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "platform/accessibility.h"

namespace ax {

// The window that element commands work in: the first whose title contains --title, else the main
// window, else the first window. Asks again once after 400 ms; fails when there is still none.
platform::Element targetWindow(int32_t pid);
// The window of `app` that `title` chooses by the rule of targetWindow, or nothing without windows.
std::optional<platform::Element> appWindow(const platform::Element& app, const std::optional<std::string>& title);
// The titles of the application's windows in its order, an untitled one as the empty text; wakes it first.
std::vector<std::string> windowTitles(int32_t pid);
// Asks the application to expose its accessibility tree; refusals are ignored.
void wakeAccessibility(const platform::Element& app);
// {"title"} and, when the window's rectangle reads, "x", "y", "width" and "height".
json windowInfo(const platform::Element& window);

}  // namespace ax
