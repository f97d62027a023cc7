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

// The command line of tool `command` for its typed arguments (its element's own ref and settleMs left out), so
// that every option reads back as given; fails when no order of the words can manage that.
std::vector<std::string> toolWords(const std::string& command, const json& arguments);

}  // namespace mcp
