#include "text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>

#include "text/full_unicode.h"

using namespace text;

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string whole;
  for (int i = 0; i < times; ++i) whole += piece;
  return whole;
}

}  // namespace

TEST(Graphemes, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
  };
  const std::vector<Case> cases = {
      {"ab", {"a", "b"}},
      {"e\xCC\x81x", {"e\xCC\x81", "x"}},                                  // e + combining acute
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5!", {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "!"}},  // flag JP
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",      // family ZWJ sequence
       {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}},
      {"a\r\nb\n", {"a", "\r\n", "b", "\n"}},
      {"\n\r", {"\n", "\r"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemes(c.text), c.clusters) << c.text;
}

TEST(Graphemes, FirstCharactersCutsOnClusterBoundaries) {
  const std::string accented = repeat("e\xCC\x81", 200);
  EXPECT_EQ(firstCharacters(accented, 120), repeat("e\xCC\x81", 120));
  EXPECT_EQ(firstCharacters(repeat("x", 120), 120), repeat("x", 120));
  EXPECT_EQ(firstCharacters("short", 120), "short");
  EXPECT_EQ(firstCharacters(repeat("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 3), 2),
            repeat("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 2));
  EXPECT_EQ(firstCharacters("abc", 0), "");
}

TEST(Lowercase, IsFullAndLocaleIndependent) {
  EXPECT_EQ(lowercase("SAVE As"), "save as");
  EXPECT_EQ(lowercase("\xC4\xB0"), "i\xCC\x87");          // dotted capital I becomes i + combining dot
  EXPECT_EQ(lowercase("I"), "i");                         // no Turkish dotless i
  EXPECT_EQ(lowercase("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82");  // final sigma
}

TEST(CanonicalEquality, PrecomposedEqualsDecomposed) {
  EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
  EXPECT_FALSE(canonicallyEqual("cafe", "caf\xC3\xA9"));
  EXPECT_TRUE(startsWithCanonically("caf\xC3\xA9 noir", "cafe\xCC\x81"));
  EXPECT_FALSE(startsWithCanonically("save", "saved"));
}

TEST(CaseBlindContains, IgnoresCaseAndForm) {
  EXPECT_TRUE(containsIgnoringCase("Inbox — Mail", "INBOX"));
  EXPECT_TRUE(containsIgnoringCase("Settings", "sett"));
  EXPECT_TRUE(containsIgnoringCase("Stra\xC3\x9F" "e", "STRASSE"));
  EXPECT_TRUE(containsIgnoringCase("R\xC3\xA9sum\xC3\xA9", "RE\xCC\x81SUME\xCC\x81"));
  EXPECT_FALSE(containsIgnoringCase("Inbox", "outbox"));
}

TEST(TrimBlanks, TrimsSpaceSeparatorsAndTabsButNotLineBreaks) {
  EXPECT_EQ(trimBlanks(" \t File\xC2\xA0"), "File");
  EXPECT_EQ(trimBlanks("\xE3\x80\x80New\xE2\x80\x83"), "New");  // ideographic space, em space
  EXPECT_EQ(trimBlanks("\nNew\n"), "\nNew\n");
  EXPECT_EQ(trimBlanks(" \t "), "");
}

TEST(Utf16, GivesSurrogatePairsOutsideTheBasicPlane) {
  EXPECT_EQ(utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16("\r\n"), (std::u16string{13, 10}));
  EXPECT_EQ(validUtf8("ok\xff"), "ok\xEF\xBF\xBD");
}

// The helpers answer ASCII and invalid UTF-8 without the Unicode library; what they answer must be what the library
// answers.
TEST(UnicodeWithoutTheLibrary, InvalidUtf8ReadsAsTheLibraryReadsIt) {
  const auto library = [](std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
  };
  const std::vector<std::string> cases = {
      "\xC0\x80",         "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98",        "\xE2\x82",
      "\x80\xBF",         "a\xF5z",       "\xC2",         "\xEF\xBF\xBE",     std::string("\0x", 2), "\xF0\x9F\x98\x80",
      "\xE2\x82\xAC\xE2",
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ(validUtf8(bytes), library(bytes)) << testing::PrintToString(bytes);
    const icu::UnicodeString read = icu::UnicodeString::fromUTF8(bytes);
    EXPECT_EQ(utf16(bytes), std::u16string(read.getBuffer(), read.getBuffer() + read.length()));
  }
  std::mt19937 random(7);
  const unsigned char pieces[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                  0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (int i = random() % 8; i > 0; --i) bytes.push_back(static_cast<char>(pieces[random() % sizeof pieces]));
    ASSERT_EQ(validUtf8(bytes), library(bytes)) << testing::PrintToString(bytes);
  }
}

TEST(UnicodeWithoutTheLibrary, AsciiAnswersAreTheLibrarys) {
  const std::vector<std::string> texts = {"", "Save As", "a\r\nb\n\r", "\r\r\n\n", "MiXeD 123 !?", "\t x \x01"};
  for (const std::string& a : texts) {
    EXPECT_EQ(graphemes(a), full::graphemes(a)) << a;
    EXPECT_EQ(lowercase(a), full::lowercase(a)) << a;
    EXPECT_EQ(uppercase(a), full::uppercase(a)) << a;
    for (size_t count : {0, 1, 2, 3, 50}) EXPECT_EQ(firstCharacters(a, count), full::firstCharacters(a, count)) << a;
    for (const std::string& b : texts) {
      EXPECT_EQ(canonicallyEqual(a, b), full::canonicallyEqual(a, b)) << a << "|" << b;
      EXPECT_EQ(startsWithCanonically(a, b), full::startsWithCanonically(a, b)) << a << "|" << b;
      EXPECT_EQ(containsIgnoringCase(a, b), full::containsIgnoringCase(a, b)) << a << "|" << b;
    }
  }
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(simpleLowercase(c), full::simpleLowercase(c));
    EXPECT_EQ(simpleUppercase(c), full::simpleUppercase(c));
  }
  // ASCII beside other text goes to the library: the Kelvin sign is K, canonically and case-blind.
  EXPECT_TRUE(canonicallyEqual("K", "\xE2\x84\xAA"));
  EXPECT_TRUE(
      containsIgnoringCase("\xE2\x84\xAA"
                           "elvin",
                           "kelvin"));
}
