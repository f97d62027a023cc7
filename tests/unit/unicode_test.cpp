#include <gtest/gtest.h>

#include "text/unicode.h"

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
