#pragma once

#include <string>

#include "mcp/call_scope.h"
#include "mcp/services.h"

// Element references ("e12"): what a snapshot lists, kept with what identifies each element, checked before
// any tool acts on one.
namespace mcp {

// Runs the element tool `tool` (press, focus, setvalue, click, find) on the element that arguments["ref"]
// names, inside the current scope: answers as the command would, or fails with a line of its own (and fresh
// candidates) when the element is gone or changed.
json actOnReference(const Services& services, const std::string& tool, const json& arguments, CallScope& scope);

}  // namespace mcp
