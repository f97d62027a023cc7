#pragma once

#include <optional>
#include <string>

#include "cli/output.h"

// Checks a call's arguments against the small part of JSON Schema 2020-12 that the tool schemas use: type
// (object, string, integer, number, boolean, array), enum, minimum and maximum, minLength, required, properties
// and additionalProperties false. The answer is one line naming the first fault, or nothing when they fit.
namespace mcp {

std::optional<std::string> argumentFault(const json& schema, const json& arguments);

// Reads of single arguments; absent or null is nothing (false). A value of another type fails with a line
// naming the argument, which a schema check before makes rare.
std::optional<std::string> stringArgument(const json& arguments, const char* key);
bool flagArgument(const json& arguments, const char* key);

}  // namespace mcp
