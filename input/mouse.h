#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/events.h"

// Posts `count` clicks (at least one) of `button` ("right", "middle", anything else left) at a point in
// screen coordinates to process `pid`, with the modifier flag mask `flags`.
void click(int32_t pid, platform::Point at, const std::optional<std::string>& button, int64_t count, uint64_t flags);
