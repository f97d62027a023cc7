#pragma once

#include <cstdint>

#include "cli/output.h"

namespace ax {

// Moves the target window of `pid` to --x, --y and resizes it to --width, --height (each pair only when
// both of its numbers read), then answers the window's info record as the application reports it.
json setFrame(int32_t pid);

}  // namespace ax
