#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace linuxbackend {

// The interfaces the Wayland compositor of $WAYLAND_DISPLAY offers, with their versions; nothing when no
// compositor answers. One connection, one round trip, bounded.
std::optional<std::map<std::string, uint32_t>> waylandGlobals();

}  // namespace linuxbackend
