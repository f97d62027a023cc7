#include "ax/target_window.h"

#include <cmath>

#include "ax/attributes.h"
#include "cli/options.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace ax {

namespace {

// Applications that build their tree on demand may show no window at the first ask.
constexpr uint64_t retryPause = 400000;

}  // namespace

platform::Element targetWindow(int32_t pid) {
  const platform::Element app = platform::accessibility().application(pid);
  wakeAccessibility(app);
  auto window = appWindow(app, option("title"));
  if (!window) {
    platform::pacing().sleepMicroseconds(retryPause);
    window = appWindow(app, option("title"));
  }
  if (!window) {
    const auto reason = platform::accessibility().unreadableReason(pid);
    fail("That app has no window Zelk can read" + (reason ? " (" + *reason + ")" : std::string()));
  }
  return *window;
}

std::optional<platform::Element> appWindow(const platform::Element& app, const std::optional<std::string>& title) {
  const platform::ElementList windows = elementsOf(app, "AXWindows");
  if (title && !title->empty()) {
    for (const auto& window : windows)
      if (text::containsIgnoringCase(text(window, "AXTitle").value_or(""), *title)) return window;
  }
  if (auto main = elementOf(app, "AXMainWindow")) return main;
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

std::vector<std::string> windowTitles(int32_t pid) {
  const platform::Element app = platform::accessibility().application(pid);
  wakeAccessibility(app);
  std::vector<std::string> titles;
  for (const auto& window : elementsOf(app, "AXWindows")) titles.push_back(text(window, "AXTitle").value_or(""));
  return titles;
}

void wakeAccessibility(const platform::Element& app) {
  platform::accessibility().write(app, "AXManualAccessibility", true);
  platform::accessibility().write(app, "AXEnhancedUserInterface", true);
}

json windowInfo(const platform::Element& window) {
  json info{{"title", text(window, "AXTitle").value_or("")}};
  if (const auto rect = frame(window)) {
    info["x"] = rect->x;
    info["y"] = rect->y;
    info["width"] = std::fabs(rect->width);
    info["height"] = std::fabs(rect->height);
  }
  return info;
}

}  // namespace ax
