#include "text/unicode.h"

#include <algorithm>

#include "text/full_unicode.h"

namespace text {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The code points of UTF-8 text; each maximal ill-formed subpart (a lead byte with the continuation bytes that
// fit it so far, or a byte that cannot begin a character) reads as one U+FFFD, as ICU and the Unicode standard's
// recommended practice have it.
std::u32string codePoints(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = byteAt(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    }
    size_t taken = 1;
    while (length != 0 && taken < length && i + taken < utf8.size()) {
      const unsigned char next = byteAt(i + taken);
      if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
      value = (value << 6) | (next & 0x3F);
      ++taken;
    }
    out.push_back(length != 0 && taken == length ? value : replacementCharacter);
    i += taken;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8Of(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (const char32_t c : codePoints) appendUtf8(out, c);
  return out;
}

// A tab or a space separator (general category Zs; the set is closed by Unicode's stability policy).
bool isBlank(char32_t c) {
  return c == '\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// In ASCII every character is its own cluster, but for CR LF.
std::vector<std::string> graphemes(std::string_view utf8) {
  if (!isAscii(utf8)) return full::graphemes(utf8);
  std::vector<std::string> clusters;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const size_t length = utf8.compare(i, 2, "\r\n") == 0 ? 2 : 1;
    clusters.emplace_back(utf8.substr(i, length));
    i += length - 1;
  }
  return clusters;
}

std::string firstCharacters(std::string_view utf8, size_t count) {
  if (!isAscii(utf8)) return full::firstCharacters(utf8, count);
  size_t end = 0;
  for (size_t seen = 0; seen < count && end < utf8.size(); ++seen) end += utf8.compare(end, 2, "\r\n") == 0 ? 2 : 1;
  return std::string(utf8.substr(0, end));
}

std::string lowercase(std::string_view utf8) {
  if (!isAscii(utf8)) return full::lowercase(utf8);
  std::string out(utf8);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

std::string uppercase(std::string_view utf8) {
  if (!isAscii(utf8)) return full::uppercase(utf8);
  std::string out(utf8);
  std::transform(out.begin(), out.end(), out.begin(), asciiUpper);
  return out;
}

char32_t simpleLowercase(char32_t point) {
  return point < 0x80 ? static_cast<char32_t>(asciiLower(static_cast<char>(point))) : full::simpleLowercase(point);
}

char32_t simpleUppercase(char32_t point) {
  return point < 0x80 ? static_cast<char32_t>(asciiUpper(static_cast<char>(point))) : full::simpleUppercase(point);
}

// ASCII has no decompositions: two ASCII texts are canonically equal only when equal. (Other text may be
// equal to ASCII: the Kelvin sign decomposes to K.)
bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return full::canonicallyEqual(a, b);
}

bool startsWithCanonically(std::string_view whole, std::string_view prefix) {
  if (isAscii(whole) && isAscii(prefix)) return whole.substr(0, prefix.size()) == prefix;
  return full::startsWithCanonically(whole, prefix);
}

// Characters beyond ASCII may fold to ASCII ones (the Kelvin sign to k), so only ASCII on both sides is simple.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (!isAscii(haystack) || !isAscii(needle)) return full::containsIgnoringCase(haystack, needle);
  if (needle.empty()) return false;  // as the library answers: an empty text is found nowhere
  const auto same = [](char a, char b) { return asciiLower(a) == asciiLower(b); };
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), same) != haystack.end();
}

std::string trimBlanks(std::string_view utf8) {
  const std::u32string text = codePoints(utf8);
  size_t start = 0, end = text.size();
  while (start < end && isBlank(text[start])) ++start;
  while (end > start && isBlank(text[end - 1])) --end;
  return utf8Of(std::u32string_view(text).substr(start, end - start));
}

std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (const char32_t c : codePoints(utf8)) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string validUtf8(std::string_view bytes) {
  if (isAscii(bytes)) return std::string(bytes);
  return utf8Of(codePoints(bytes));
}

}  // namespace text
