#pragma once

#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::json;

// The compact line form of a value: keys in byte order at every depth, "/" as "\/", UTF-8 unescaped and
// invalid UTF-8 replaced by U+FFFD, keys and array items holding non-finite numbers left out. No newline.
std::string jsonLine(const json& value);
// Writes the value and then a line feed to standard output, in one write under one lock. An output that
// cannot be written ends the process with status 1.
void emit(const json& value);
// As emit, but a lost output is the caller's to handle: false when the line could not be written, and from
// then on every later line is dropped.
bool tryEmit(const json& value);
// Writes the message (invalid UTF-8 replaced by U+FFFD, line breaks written as \n) and a line feed to
// standard error in one write and ends the process with status 1.
[[noreturn]] void fail(const std::string& message);
// As fail, but ends the process without running destructors: for a command whose other threads still run.
[[noreturn]] void failAtOnce(const std::string& message);
