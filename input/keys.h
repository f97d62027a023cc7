#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/constant_table.h"

// Key names (lower case) and their virtual key codes, which name positions on the US layout.
extern const ConstantMap<uint16_t, 80> keyCodes;

// The flag mask of a modifier list such as "cmd+shift": pieces split at "," and "+", matched after
// lower-casing; pieces that name no modifier are ignored.
uint64_t modifiers(const std::optional<std::string>& list);
