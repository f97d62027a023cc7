#pragma once

#include <vector>

#include "mcp/services.h"
#include "mcp/tools.h"

// One tool per command of the command line, with its options as typed arguments and its answer unchanged
// (an acting tool adds "settled": what changed while the application reacted).
namespace mcp {

std::vector<Tool> commandTools(Services& services);

// The embedded output schema of a command's answer (schemas/NAME.json); an empty object when there is none.
json answerSchema(const std::string& name);

}  // namespace mcp
