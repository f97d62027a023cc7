#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text helpers over UTF-8 strings. Invalid UTF-8 reads as U+FFFD.
namespace text {

// The user-perceived characters (extended grapheme clusters) of the text, in order.
std::vector<std::string> graphemes(std::string_view utf8);
// The first `count` user-perceived characters; a shorter text whole.
std::string firstCharacters(std::string_view utf8, size_t count);
// Full Unicode lower-casing, the same in every locale.
std::string lowercase(std::string_view utf8);
// Full Unicode upper-casing, the same in every locale (one character may become several).
std::string uppercase(std::string_view utf8);
// The simple (one-to-one) case mappings of one code point; the point itself when it has none.
char32_t simpleLowercase(char32_t point);
char32_t simpleUppercase(char32_t point);
// Equality under canonical equivalence (precomposed and decomposed forms are equal).
bool canonicallyEqual(std::string_view a, std::string_view b);
// Whether `whole` begins with `prefix`, under canonical equivalence.
bool startsWithCanonically(std::string_view whole, std::string_view prefix);
// Whether `haystack` contains `needle` without regard to case (full case folding, canonical forms).
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
// The text without Unicode space separators and tabs at either end. Line breaks stay.
std::string trimBlanks(std::string_view utf8);
// The UTF-16 code units of the text.
std::u16string utf16(std::string_view utf8);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

}  // namespace text
