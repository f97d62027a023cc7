#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace ax {

// Presses the menu-bar item of `pid` that `path` names, outermost title first. At each level the first
// title equal to the wanted one (without regard to case) wins, else the first that begins with it.
// False when a level cannot be read, nothing matches, or the press is refused.
bool pressMenu(int32_t pid, const std::vector<std::string>& path);

// The items along `path` as pressMenu finds them, from the menu-bar item down to the one it names; empty when
// a level cannot be read or nothing matches. Nothing is pressed.
std::vector<platform::Element> menuItems(int32_t pid, const std::vector<std::string>& path);

}  // namespace ax
