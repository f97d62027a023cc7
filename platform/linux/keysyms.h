#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linuxbackend {

// An X keysym, as XKB and the core protocol number them.
using Keysym = uint32_t;

// The keysym of the US-layout key with that virtual key code; nothing for codes without a key here.
std::optional<Keysym> keysymForVirtualKey(uint16_t code);
// The keysym that types the code point: control characters as their keys (tab, return, backspace,
// escape, delete), Latin-1 as itself, everything else as a Unicode keysym; nothing for other controls.
std::optional<Keysym> keysymForCodePoint(char32_t codePoint);
// The code points of UTF-16 text; a lone surrogate reads as U+FFFD.
std::vector<char32_t> codePoints(const std::u16string& units);

}  // namespace linuxbackend
