#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// Key names (lower case) and their virtual key codes, which name positions on the US layout.
extern const std::map<std::string, uint16_t> keyCodes;

// The flag mask of a modifier list such as "cmd+shift": pieces split at "," and "+", matched after
// lower-casing; pieces that name no modifier are ignored.
uint64_t modifiers(const std::optional<std::string>& list);
