#pragma once

#include <optional>
#include <string_view>

// The answer schemas of schemas/, built into the server so that it needs no file at run time.
namespace mcp {

// The text of schemas/NAME.json, or nothing when there is no such schema.
std::optional<std::string_view> embeddedSchema(std::string_view name);

}  // namespace mcp
