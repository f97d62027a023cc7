/*
 * Checks how the program's words are turned into a command and its options. The Dispatch tests
 * send whole command lines through run and compare status, output and error text. The Options
 * tests mostly call the readers directly; these take their words from the global args, and
 * requiredPid also uses the global command, so both have to be set before a call. No value carries
 * over by design: each case assigns its own words first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/options.h"
#include "tests/support/memory_desktop.h"

using memdesk::MemoryDesktop;
using memdesk::run;

namespace {

const char* const usage =
    "Usage: zelk-screen permissions|request|windows|apppath|elements|frame|restore|find|press|focus|setvalue|"
    "menu|click|drag|scroll|key|type|record\n";

}  // namespace

TEST(Dispatch, WordsOutsideTheTableGiveTheUsageLine) {
  // The command word has to match completely and in case, so "Windows" and "permissions2" are
  // refused just like an empty word or none at all.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"--help"}, {"Windows"}, {"PERMISSIONS"}, {""}, {"permissions2"}}) {
    MemoryDesktop desktop;
    const auto result = run(desktop, words);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.lines.empty());
    // The empty list needs its own label, because words[0] would read past its end.
    EXPECT_EQ(result.error, usage) << (words.empty() ? "(none)" : words[0]);
  }
}

TEST(Dispatch, PermissionsIgnoresFurtherWordsAndAnswersBothChecks) {
  MemoryDesktop desktop;
  desktop.captureAllowed = false;
  const auto result = run(desktop, {"permissions", "--pid", "3", "stray"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.lines.size(), 1u);
  // Compared as text, so the order of the keys and the absence of spaces are part of the check.
  EXPECT_EQ(result.lines[0], R"({"accessibility":true,"screenRecording":false})");
}

TEST(Dispatch, RequestAsksForScreenFirstThenAccessibility) {
  MemoryDesktop desktop;
  desktop.accessibilityTrusted = false;
  desktop.captureAllowed = false;
  // Access starts out refused and is granted by the asking, so the true in the answer shows that
  // the state is read after the request.
  desktop.trustGrantedOnRequest = true;
  const auto result = run(desktop, {"request"});
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0], R"({"accessibility":true,"screenRecording":false})");
  std::vector<std::string> asked;
  for (const auto& effect : desktop.effects)
    if (effect.kind == memdesk::Effect::Kind::request) asked.push_back(effect.name);
  EXPECT_EQ(asked, (std::vector<std::string>{"screenRecording", "accessibility"}));
}

TEST(Dispatch, AnApplicationThatStopsAnsweringBecomesAFailureLine) {
  struct HungDesktop : MemoryDesktop {
    // Throws from inside a command, to check that run turns the exception into status 1 and a line
    // of error text.
    bool trusted() override { throw platform::ApplicationUnavailable("That app is not responding"); }
  } desktop;
  const auto result = run(desktop, {"permissions"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.error, "That app is not responding\n");
}

TEST(Options, RequiredPidReadsA32BitDecimalOrFailsWithTheCommandWord) {
  struct Case {
    std::string word;
    std::optional<int32_t> pid;
  };
  // A sign and any number of leading zeros are accepted, but nothing else around the digits, not
  // even a trailing space. Both 32-bit limits pass, and one above the upper limit counts as
  // missing.
  const std::vector<Case> cases = {
      {"42", 42},          {"+42", 42},        {"-1", -1},          {"0", 0},
      {"2147483647", 2147483647}, {"-2147483648", -2147483648LL},
      {"2147483648", {}},  {"4.0", {}},        {"42 ", {}},         {"", {}},
      {"+", {}},           {"0x10", {}},       {"99999999999999999999", {}}, {"--pid", {}},
      {"000000000042", 42}, {"-0000000000002147483648", -2147483648LL}, {"+000000000000", 0},
      {"00000000002147483648", {}}, {"4294967338", {}},  // 2^32 + 42 must not wrap to 42
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    // The error text begins with this word, so it must be set before the call.
    command = "press";
    args = {"--pid", c.word};
    std::optional<int32_t> read;
    int status = 0;
    try {
      // Puts the desktop in place for this call only. A failing requiredPid ends in ProcessExit,
      // which the test catches, so read stays empty and only status changes.
      memdesk::Installed installed(desktop);
      read = requiredPid();
    } catch (const memdesk::ProcessExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(read, c.pid) << '"' << c.word << '"';
    if (!c.pid) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(desktop.error, "press needs --pid\n");
    }
  }
}

TEST(Options, PidAsTheLastWordCountsAsMissing) {
  MemoryDesktop desktop;
  const auto result = run(desktop, {"click", "--x", "1", "--y", "2", "--pid"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error, "click needs --pid\n");
  EXPECT_TRUE(result.lines.empty());
}

// Each case: the words after the command word, then what the reader gives.
TEST(Options, OptionTakesTheWordAfterTheFirstOccurrence) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> pid;
  };
  // The first occurrence wins and the spelling is case-sensitive. An empty word is a value in its
  // own right and differs from a missing one.
  const std::vector<Case> cases = {
      {{"--pid", "42", "--pid", "7"}, "42"},
      {{"--pid"}, std::nullopt},
      {{"--text", "--pid", "--pid", "42"}, "--pid"},  // a value word that spells an option is found as one
      {{"x", "--pid", ""}, ""},
      {{"--PID", "1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    args = c.words;
    EXPECT_EQ(option("pid"), c.pid);
  }
}

TEST(Options, FlagIsAnyLoneWord) {
  // The second word stands where the value of text would be, yet it still counts as a flag,
  // because a flag is looked up without regard to its neighbours.
  args = {"--text", "--append"};
  EXPECT_TRUE(flag("append"));
  EXPECT_TRUE(flag("text"));
  EXPECT_FALSE(flag("cursor"));
}

TEST(Options, NumberReadsTheWholeWordOrFallsBack) {
  struct Case {
    std::string word;
    double expected;
  };
  // The fallback -1 marks a refused word. Hexadecimal and exponents are read, but spaces on either
  // side, a trailing unit, a decimal comma or a bare 0x refuse the whole word and do not give a
  // partial number.
  const std::vector<Case> cases = {
      {"12", 12},   {"1e2", 100},   {"0x10", 16},   {"-3.5", -3.5}, {"+7", 7},      {".5", 0.5},
      {" 12", -1},  {"12 ", -1},    {"12px", -1},   {"", -1},       {"\t1", -1},    {"1,5", -1},
      {"--x", -1},  {"0x", -1},
  };
  for (const auto& c : cases) {
    args = {"--n", c.word};
    EXPECT_EQ(number("n", -1), c.expected) << '"' << c.word << '"';
  }
  args = {"--n", "inf"};
  EXPECT_TRUE(std::isinf(number("n", -1)));
  args = {"--n", "NaN"};
  // NaN is not equal even to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(number("n", -1)));
  args = {};
  EXPECT_EQ(number("n", 300), 300);
}

// Fractions are cut towards zero, so -2.9 gives -2 and not -3. NaN and values out of range need
// cases of their own, because converting them directly to an integer is undefined in C++.
TEST(Options, WholeNumberTruncatesAndClamps) {
  EXPECT_EQ(wholeNumber(2.9), 2);
  EXPECT_EQ(wholeNumber(-2.9), -2);
  EXPECT_EQ(wholeNumber(std::nan("")), 0);
  EXPECT_EQ(wholeNumber(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(wholeNumber(-INFINITY), std::numeric_limits<int64_t>::min());
}
