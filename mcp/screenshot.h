#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mcp/picture.h"
#include "mcp/services.h"
#include "mcp/tools.h"

// The screenshot tool: a display, one window (its own pixels, even where covered) or a rectangle of the
// screen, as a picture a vision model takes, with the scale that maps it back to screen coordinates.
namespace mcp {

// The marks of the elements that a snapshot of the application `pid` lists: each one's box and reference.
// Called inside the call's scope.
using MarksSource = std::function<std::vector<Mark>(int32_t pid)>;

// Without `marks`, a call that asks for marks fails with a line that says they are not available.
std::vector<Tool> screenshotTools(Services& services, MarksSource marks = {});

}  // namespace mcp
