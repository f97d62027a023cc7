#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The text helpers that need the Unicode character database (break rules, case mappings, normalization); see
// unicode.h for what each does. The ICU implementation (full_unicode.cpp) is linked where it is cheap to, or
// opened when first needed: text/unicode.cpp calls these only for text that is not plain ASCII.
namespace text::full {

std::vector<std::string> graphemes(std::string_view utf8);
std::string firstCharacters(std::string_view utf8, size_t count);
std::string lowercase(std::string_view utf8);
std::string uppercase(std::string_view utf8);
char32_t simpleLowercase(char32_t point);
char32_t simpleUppercase(char32_t point);
bool canonicallyEqual(std::string_view a, std::string_view b);
bool startsWithCanonically(std::string_view whole, std::string_view prefix);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

}  // namespace text::full
