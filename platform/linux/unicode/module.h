#pragma once

#include "text/full_unicode.h"

namespace linuxbackend {

// The Unicode module: ICU and its 30 MB of character data, opened the first time a command handles text that
// is not plain ASCII, so that other commands start without relocating it. Built with its own static C++
// runtime; its functions take and return standard strings (allocated with the one malloc of the process) and
// throw nothing.
inline constexpr char unicodeModuleName[] = "libzelk-unicode.so";
inline constexpr char fullUnicodeSymbol[] = "zelkFullUnicode";

struct FullUnicodeFunctions {
  decltype(&text::full::graphemes) graphemes;
  decltype(&text::full::firstCharacters) firstCharacters;
  decltype(&text::full::lowercase) lowercase;
  decltype(&text::full::uppercase) uppercase;
  decltype(&text::full::simpleLowercase) simpleLowercase;
  decltype(&text::full::simpleUppercase) simpleUppercase;
  decltype(&text::full::canonicallyEqual) canonicallyEqual;
  decltype(&text::full::startsWithCanonically) startsWithCanonically;
  decltype(&text::full::containsIgnoringCase) containsIgnoringCase;
};

using FullUnicodeEntry = const FullUnicodeFunctions* (*)();

}  // namespace linuxbackend
