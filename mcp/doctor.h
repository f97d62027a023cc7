#pragma once

#include <vector>

#include "mcp/services.h"
#include "mcp/tools.h"

// The doctor tool: what works on this desktop and what does not, each missing part with what to do about it.
namespace mcp {

std::vector<Tool> doctorTools(Services& services);

}  // namespace mcp
