#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Presses the key of virtual key code `code` (down, then up) in process `pid` with the flag mask `flags`.
void key(int32_t pid, uint16_t code, uint64_t flags);

// Hears, after each character typed, how many of the text's characters were sent so far and how many it has.
using TypingProgress = std::function<void(size_t sent, size_t total)>;

// Types `text` into process `pid`, one user-perceived character at a time, at about `perSecond`
// characters per second.
void typeEvents(int32_t pid, const std::string& text, double perSecond, const TypingProgress& progress = nullptr);
