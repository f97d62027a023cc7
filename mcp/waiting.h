#pragma once

#include <functional>
#include <vector>

#include "mcp/services.h"
#include "mcp/tools.h"

// wait_for: waits, within a bound, until something shows on the desktop (an element, a window, a value) or
// an application has gone quiet.
namespace mcp {

// Looks once for the element that arguments["ref"] names: answers what was found when the condition holds
// (it appears, or with "gone" it is gone), else nothing. Runs inside the wait's scope, once per look.
using ReferenceCondition = std::function<std::optional<json>(const json& arguments, CallScope& scope)>;

// The wait_for tool. Until `reference` is given, a call with "ref" fails with a line that says so.
std::vector<Tool> waitingTools(Services& services, ReferenceCondition reference = nullptr);

}  // namespace mcp
