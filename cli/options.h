#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The words after the command word, in order, and the command word itself ("help" without arguments); the
// entry stores them as valid UTF-8, each invalid sequence replaced by U+FFFD.
extern std::vector<std::string> args;
extern std::string command;

// The word after the first "--name", or nothing when "--name" is absent or the last word.
std::optional<std::string> option(std::string_view name);
// Whether the lone word "--name" stands anywhere.
bool flag(std::string_view name);
// The whole word as strtod reads it under the C locale; nothing when anything else stands in it.
std::optional<double> readNumber(const std::string& word);
// The value of --name as a number, else `fallback`.
double number(std::string_view name, double fallback);
// --pid as a signed 32-bit decimal integer; fails with "<command> needs --pid".
int32_t requiredPid();
// A number truncated toward zero, clamped to the signed 64-bit range; NaN gives 0.
int64_t wholeNumber(double value);
