#pragma once

#include "mcp/recordings.h"
#include "mcp/services.h"
#include "mcp/tools.h"

namespace mcp {

// Every tool of the server in the listing's order; with the read-only option, only those that read.
ToolTable toolTable(Services& services, Recordings& recordings);

// What the server tells a client about itself at initialize.
std::string serverInstructions(const ServerOptions& options);

}  // namespace mcp
