/*
 * Drives mouse, scroll and keyboard input against an in-memory desktop and checks the exact events
 * and pauses it records. Cases reach the code by two routes: run() takes a command line and
 * returns status, output lines and error text, while direct calls such as scroll() or typeEvents()
 * need an Installed object alive first. Both routes leave their effects in the desktop in order.
 * trace() turns them into short strings for comparing sequence and timing, and posted() and
 * pauses() give the details. Effects pile up over several calls on one desktop, so forgetEffects()
 * separates commands whose effects must not mix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "input/keyboard.h"
#include "input/keys.h"
#include "input/mouse.h"
#include "cli/output.h"
#include "tests/support/memory_desktop.h"

using memdesk::Effect;
using memdesk::MemoryDesktop;
using memdesk::run;
using platform::InputEvent;

using memdesk::Installed;

namespace {

// Posted events and pauses in order, in a compact form: "down1", "up2", "drag6", "key36v", "key36^",
// "text", "scroll" and pauses as "60ms". Event details are checked through MemoryDesktop::posted().
std::vector<std::string> trace(const MemoryDesktop& desktop) {
  std::vector<std::string> steps;
  for (const Effect& effect : desktop.effects) {
    if (effect.kind == Effect::Kind::pause) {
      // Whole milliseconds print as ms and the rest as us: 60000 gives "60ms" and 71428 gives
      // "71428us". Nothing is rounded, so a pause that is one microsecond off shows up as a
      // difference.
      steps.push_back(effect.microseconds % 1000 == 0 ? std::to_string(effect.microseconds / 1000) + "ms"
                                                      : std::to_string(effect.microseconds) + "us");
      continue;
    }
    // Other kinds of effect leave no step, so a matching trace does not prove that nothing else
    // happened. Tests that need that look at desktop.effects itself.
    if (effect.kind != Effect::Kind::post) continue;
    const InputEvent& event = effect.event;
    switch (event.kind) {
      case InputEvent::Kind::mouse: {
        const int type = event.type;
        // Types 1, 3 and 25 are the presses and 6 is the drag. Whatever else arrives is labelled
        // "up" with its number, so the number and not the word identifies an unexpected type: 5
        // would read "up5".
        const bool down = type == 1 || type == 3 || type == 25;
        steps.push_back((type == 6 ? "drag" : down ? "down" : "up") + std::to_string(type));
        break;
      }
      case InputEvent::Kind::key:
        // An event with text loses its key code here and becomes "textv" or "text^". Tests that
        // care about the code or the characters read them from posted().
        steps.push_back(event.text.empty() ? "key" + std::to_string(event.keyCode) + (event.keyDown ? "v" : "^")
                                           : std::string("text") + (event.keyDown ? "v" : "^"));
        break;
      case InputEvent::Kind::scroll:
        steps.push_back("scroll");
        break;
    }
  }
  return steps;
}

// Comparing the whole list of lines also rejects extra output. EXPECT rather than ASSERT lets the
// caller go on to check the trace after a failure, and what names the case in the message.
void expectOk(const memdesk::RunResult& result, const std::string& what) {
  EXPECT_EQ(result.status, 0) << what;
  EXPECT_EQ(result.error, "") << what;
  EXPECT_EQ(result.lines, std::vector<std::string>{R"({"ok":true})"}) << what;
}

// Repeats a sequence of trace steps.
std::vector<std::string> times(int64_t n, const std::vector<std::string>& steps) {
  std::vector<std::string> all;
  // A count of zero or less gives an empty list.
  for (int64_t i = 0; i < n; ++i) all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// Lets an expected trace mix fixed steps with the result of times(): {"down1", "100ms"}, six drag
// steps with their pauses and {"up2"} make 2 + 12 + 1 = 15 strings.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Layer 0 and an integer owner make the entry a candidate when a command looks for the window
// under a point. Title, alpha and on-screen state are left out because that lookup works without
// them.
json window(int64_t number, int32_t pid, double x, double y, double width, double height) {
  return {{"number", number}, {"layer", 0}, {"ownerPid", pid},
          {"bounds", {{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}}}};
}

}  // namespace

// A list splits at both plus signs and commas, and names match in either case. Empty pieces are
// skipped, unknown names add no bit, and a missing list gives the same mask as an empty one.
TEST(Modifiers, Lists) {
  struct Case {
    std::optional<std::string> list;
    uint64_t mask;
  };
  // Synonyms combine by OR and not by addition: "command+cmd+meta" stays 0x100000, where a sum
  // would give 0x300000. Pieces are not trimmed, so a space after a comma costs that modifier
  // without an error.
  const Case cases[] = {
      {"Cmd+Shift", 0x100000 | 0x20000},
      {"cmd,alt", 0x100000 | 0x80000},
      {"ctrl+fn", 0x40000 | 0x800000},
      {"cmd++shift", 0x120000},
      {"+cmd+shift+", 0x120000},
      {"cmd, shift", 0x100000},  // " shift" is no name
      {"command+cmd+meta", 0x100000},
      {"OPTION,opt,Control", 0x80000 | 0x40000},
      {"hyper", 0},
      {"", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(modifiers(c.list), c.mask) << c.list.value_or("(absent)");
}

// The key command lower-cases the name it is given before the lookup, so a table entry with a
// capital letter could not be reached. The size check makes adding or dropping a name a deliberate
// change here too.
TEST(KeyTable, EightyLowerCaseNamesWithSharedCodes) {
  EXPECT_EQ(keyCodes.size(), 80u);
  for (const auto& [name, code] : keyCodes)
    for (const char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  // Pairs such as return and enter, or escape and esc, are separate entries with one code. The
  // code 0 for "a" is an ordinary key, so 0 can't serve as a sign for "not found".
  const std::pair<const char*, uint16_t> samples[] = {
      {"a", 0},        {"return", 36},    {"enter", 36},    {"delete", 51},    {"backspace", 51},
      {"forwarddelete", 117}, {"escape", 53}, {"esc", 53},  {"\\", 42},        {"`", 50},
      {"left", 123},   {"arrowleft", 123}, {"f1", 122},     {"f12", 111},      {"0", 29},
  };
  for (const auto& [name, code] : samples) {
    // The assertion stops the test on a missing name, since at() would throw on it.
    ASSERT_TRUE(keyCodes.count(name)) << name;
    EXPECT_EQ(keyCodes.at(name), code) << name;
  }
}

// One click is press, 60 ms, release, 20 ms. A further 70 ms separates two clicks and does not
// follow the last one. The click state counts up per click and is the same on press and release,
// so two clicks carry 1, 1, 2, 2.
TEST(ClickCommand, SeriesButtonsAndPauses) {
  const std::vector<std::string> leftClick = {"down1", "60ms", "up2", "20ms"};
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> trace;
    int button;
    std::vector<int64_t> clickStates;
  };
  // Fractional counts are cut, not rounded, so 3.9 gives three clicks. Zero, negative, infinite
  // and unreadable counts fall back to one. Button names are matched with case, which is why
  // "Right" ends up as a left click with types 1 and 2.
  const Case cases[] = {
      {{}, leftClick, 0, {1, 1}},
      {{"--count", "2"}, joined({leftClick, {"70ms"}, leftClick}), 0, {1, 1, 2, 2}},
      {{"--count", "3.9"}, joined({leftClick, {"70ms"}, leftClick, {"70ms"}, leftClick}), 0, {1, 1, 2, 2, 3, 3}},
      {{"--count", "0"}, leftClick, 0, {1, 1}},
      {{"--count", "-4"}, leftClick, 0, {1, 1}},
      {{"--count", "inf"}, leftClick, 0, {1, 1}},
      {{"--count", "many"}, leftClick, 0, {1, 1}},
      {{"--button", "right"}, {"down3", "60ms", "up4", "20ms"}, 1, {1, 1}},
      {{"--button", "middle"}, {"down25", "60ms", "up26", "20ms"}, 2, {1, 1}},
      {{"--button", "Right"}, leftClick, 0, {1, 1}},
      {{"--button", "left"}, leftClick, 0, {1, 1}},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    std::vector<std::string> words = {"click", "--pid", "42", "--x", "12.5", "--y", "30"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    // Relies on options being either empty or at least one name with its value; a lone word would
    // read past the end.
    const std::string what = c.options.empty() ? "plain click" : c.options[0] + " " + c.options[1];
    expectOk(run(desktop, words), what);
    EXPECT_EQ(trace(desktop), c.trace) << what;
    std::vector<int64_t> states;
    for (const auto& effect : desktop.effects) {
      if (effect.kind != Effect::Kind::post) continue;
      EXPECT_EQ(effect.pid, 42) << what;
      EXPECT_EQ(effect.event.button, c.button) << what;
      EXPECT_EQ(effect.event.location.x, 12.5) << what;
      EXPECT_EQ(effect.event.location.y, 30) << what;
      EXPECT_EQ(effect.event.flags, 0u) << what;
      // at() throws if the click state is absent, so an event without it fails the test even where
      // the other checks hold.
      states.push_back(effect.event.fields.at(platform::clickStateField));
    }
    EXPECT_EQ(states, c.clickStates) << what;
  }
}

// The window lookup goes by process and point. Comparing the whole field map also catches fields
// that should not be there. The second click sits at x = 100 on a window that spans 0 to 100, and
// the right edge is already outside.
TEST(ClickCommand, NamesTheWindowUnderThePointAndSetsModifiers) {
  MemoryDesktop desktop;
  desktop.windowEntries = json::array({window(77, 42, 0, 0, 100, 100)});
  expectOk(run(desktop, {"click", "--pid", "42", "--x", "50", "--y", "50", "--modifiers", "cmd+shift"}), "click");
  const auto events = desktop.posted();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.fields, (std::map<int, int64_t>{{1, 1}, {91, 77}, {92, 77}}));
    EXPECT_EQ(event.flags, 0x120000u);
  }
  // Outside every window of the process the events carry no window.
  desktop.forgetEffects();
  expectOk(run(desktop, {"click", "--pid", "42", "--x", "100", "--y", "50"}), "click outside");
  for (const auto& event : desktop.posted()) EXPECT_EQ(event.fields, (std::map<int, int64_t>{{1, 1}}));
}

// Timing does not depend on whether an event could be made. Two clicks without events still leave
// 60, 20, 70, 60 and 20 ms, and the command reports success.
TEST(ClickCommand, EventsThatCannotBeCreatedAreSkippedButPaced) {
  MemoryDesktop desktop;
  desktop.eventsCannotBeCreated = true;
  expectOk(run(desktop, {"click", "--pid", "42", "--x", "1", "--y", "1", "--count", "2"}), "click");
  EXPECT_EQ(trace(desktop), (std::vector<std::string>{"60ms", "20ms", "70ms", "60ms", "20ms"}));
}

TEST(ClickFunction, CountBelowOneClicksOnce) {
  MemoryDesktop desktop;
  // Direct calls go through the installed platform, so this must come before click(). Being
  // declared after the desktop, it is also destroyed first, while the desktop still exists.
  Installed installed(desktop);
  click(9, {5, 5}, std::nullopt, -1, platform::controlFlag);
  EXPECT_EQ(trace(desktop), (std::vector<std::string>{"down1", "60ms", "up2", "20ms"}));
  for (const auto& event : desktop.posted()) EXPECT_EQ(event.flags, platform::controlFlag);
}

// A drag takes one step per full 16 ms and no fewer than two: 100 / 16 = 6.25 gives 6, and 47.9 /
// 16 is just under 3 and gives 2. Zero, negative and non-finite durations get the minimum, while
// unreadable text such as "1s" gets the default of 43 steps.
TEST(DragCommand, StepsFollowTheDuration) {
  struct Case {
    std::vector<std::string> options;
    int64_t steps;
  };
  const Case cases[] = {
      {{}, 43}, {{"--ms", "100"}, 6}, {{"--ms", "48"}, 3}, {{"--ms", "47.9"}, 2}, {{"--ms", "40"}, 2},
      {{"--ms", "0"}, 2}, {{"--ms", "-300"}, 2}, {{"--ms", "inf"}, 2}, {{"--ms", "nan"}, 2}, {{"--ms", "1s"}, 43},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    std::vector<std::string> words = {"drag", "--pid", "42", "--x", "10", "--y", "20", "--to-x", "110", "--to-y", "-20"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const std::string what = c.options.empty() ? "default" : c.options[1];
    expectOk(run(desktop, words), what);
    EXPECT_EQ(trace(desktop), joined({{"down1", "100ms"}, times(c.steps, {"drag6", "16ms"}), {"up2"}})) << what;
    const auto events = desktop.posted();
    // Press and release add two events to the steps. The assertion guards the indexing below,
    // where events[0] is the press and events[i] is drag step i.
    ASSERT_EQ(events.size(), static_cast<size_t>(c.steps + 2)) << what;
    EXPECT_EQ(events.front().location.x, 10);
    EXPECT_EQ(events.front().location.y, 20);
    for (int64_t i = 1; i <= c.steps; ++i) {
      // Points lie evenly on a straight line. With six steps, step 3 has t = 0.5 and lands on x =
      // 10 + 50 = 60 and y = 20 - 20 = 0.
      const double t = static_cast<double>(i) / static_cast<double>(c.steps);
      EXPECT_DOUBLE_EQ(events[i].location.x, 10 + 100 * t) << what << " step " << i;
      EXPECT_DOUBLE_EQ(events[i].location.y, 20 - 40 * t) << what << " step " << i;
    }
    // Compared exactly, unlike the points between, so rounding on the way can't leave the drag
    // short of its target.
    EXPECT_EQ(events[c.steps].location.x, 110) << what;  // the last dragged point is the end point
    EXPECT_EQ(events[c.steps].location.y, -20) << what;
    EXPECT_EQ(events.back().location.x, 110);
    EXPECT_EQ(events.back().location.y, -20);
  }
}

// The drag starts in window 31 and ends in window 32, yet its events carry 31 from press to
// release. The lookup therefore happens at the start point and is not repeated along the way.
// Unlike a click, a drag sets neither field 1 nor field 92.
TEST(DragCommand, TagsTheStartWindowOnlyAndCarriesModifiers) {
  MemoryDesktop desktop;
  desktop.windowEntries = json::array({window(31, 42, 0, 0, 50, 50), window(32, 42, 100, 0, 50, 50)});
  expectOk(run(desktop, {"drag", "--pid", "42", "--x", "10", "--y", "10", "--to-x", "120", "--to-y", "10",
                         "--ms", "48", "--modifiers", "alt"}),
           "drag");
  for (const auto& event : desktop.posted()) {
    EXPECT_EQ(event.fields, (std::map<int, int64_t>{{91, 31}}));
    EXPECT_EQ(event.button, 0);
    EXPECT_EQ(event.flags, platform::optionFlag);
  }
  // Without options it starts and ends at the origin, where the process has no window here.
  MemoryDesktop elsewhere;
  elsewhere.windowEntries = json::array({window(31, 7, 0, 0, 50, 50)});
  expectOk(run(elsewhere, {"drag", "--pid", "42", "--ms", "40"}), "drag at the origin");
  const auto events = elsewhere.posted();
  // 40 ms gives the minimum of two steps, plus press and release.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) {
    EXPECT_TRUE(event.fields.empty());
    EXPECT_EQ(event.location.x, 0);
    EXPECT_EQ(event.location.y, 0);
  }
}

// The wheel values have the opposite sign of the distance, and the running total is what gets
// rounded. For 100 over four steps the totals are 6, 50, 94 and 100, so the steps are 6, 44, 44
// and 6. Rounding each step by itself could drift away from the requested distance.
TEST(Scroll, EasedStepsAddUpExactly) {
  struct Case {
    double dx, dy, ms;
    std::vector<int32_t> vertical;    // wheel 1 of each step
    std::vector<int32_t> horizontal;  // wheel 2 of each step
  };
  // A step lasts 16 ms as in a drag, but the minimum is one, so 31.9 ms gives one step and 32 ms
  // gives two. A distance of zero still posts its steps, with both wheels at 0.
  const Case cases[] = {
      {0, 100, 64, {-6, -44, -44, -6}, {0, 0, 0, 0}},
      {100, 0, 64, {0, 0, 0, 0}, {-6, -44, -44, -6}},
      {-8, 3, 31.9, {-3}, {8}},          // under two steps: one step with everything
      {0, 5, 0, {-5}, {0}},
      {0, 5, -100, {-5}, {0}},
      {0, 5, std::nan(""), {-5}, {0}},
      {0, 5, INFINITY, {-5}, {0}},
      {0, 2.5, 32, {-1, -2}, {0, 0}},    // halves round away from zero: totals 1 and 3
      {0, -2.5, 32, {1, 2}, {0, 0}},
      {0, 0, 64, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    Installed installed(desktop);
    scroll(5, {3, 4}, c.dx, c.dy, c.ms);
    std::vector<int32_t> vertical, horizontal;
    for (const auto& effect : desktop.effects) {
      if (effect.kind != Effect::Kind::post) continue;
      EXPECT_EQ(effect.pid, 5);
      EXPECT_EQ(effect.event.location.x, 3);
      EXPECT_EQ(effect.event.location.y, 4);
      EXPECT_EQ(effect.event.flags, 0u);
      vertical.push_back(effect.event.wheel1);
      horizontal.push_back(effect.event.wheel2);
    }
    EXPECT_EQ(vertical, c.vertical) << c.dx << " " << c.dy << " " << c.ms;
    EXPECT_EQ(horizontal, c.horizontal) << c.dx << " " << c.dy << " " << c.ms;
    EXPECT_EQ(trace(desktop), times(c.vertical.size(), {"scroll", "16ms"}));
  }
}

TEST(Scroll, SumsEqualTheRoundedDistance) {
  struct Case {
    double dx, dy, ms;
    size_t steps;
  };
  const Case cases[] = {{0, 10, 600, 37}, {-333.5, 1234.49, 600, 37}, {7, -3, 1000, 62}, {0.4, 0.6, 50, 3}};
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    Installed installed(desktop);
    scroll(1, {0, 0}, c.dx, c.dy, c.ms);
    const auto events = desktop.posted();
    ASSERT_EQ(events.size(), c.steps);
    // Takes a pointer to member so that one lambda can add up either wheel. The total is 64 bits
    // wide, although the wheel fields hold 32.
    const auto sum = [&](int32_t InputEvent::*wheel) {
      return std::accumulate(events.begin(), events.end(), int64_t{0},
                             [&](int64_t total, const InputEvent& event) { return total + event.*wheel; });
    };
    EXPECT_EQ(sum(&InputEvent::wheel1), -std::round(c.dy)) << c.dy;
    EXPECT_EQ(sum(&InputEvent::wheel2), -std::round(c.dx)) << c.dx;
  }
  // A small distance over many steps: ten one-pixel steps and the rest empty.
  MemoryDesktop desktop;
  Installed installed(desktop);
  scroll(1, {0, 0}, 0, 10, 600);
  size_t onePixel = 0;
  // The comparison adds 1 or 0. The first case above fixes the sum for this distance and duration
  // at -10, so ten events of -1 leave the others adding up to zero.
  for (const auto& event : desktop.posted()) onePixel += event.wheel1 == -1;
  EXPECT_EQ(onePixel, 10u);
}

// With no distance given the command still posts 37 empty steps and takes their full time. A
// position is optional too, unlike for a click.
TEST(ScrollCommand, DefaultsAndOptions) {
  MemoryDesktop desktop;
  expectOk(run(desktop, {"scroll", "--pid", "42"}), "defaults");
  EXPECT_EQ(trace(desktop), times(37, {"scroll", "16ms"}));
  for (const auto& event : desktop.posted()) {
    EXPECT_EQ(event.wheel1, 0);
    EXPECT_EQ(event.wheel2, 0);
  }
  desktop.forgetEffects();
  expectOk(run(desktop, {"scroll", "--pid", "42", "--x", "9", "--y", "8", "--dy", "100", "--ms", "64"}), "options");
  const auto events = desktop.posted();
  ASSERT_EQ(events.size(), 4u);
  // The second of four steps is picked because it differs from the first, which would be -6. This
  // shows that the duration and the easing reach the command route as well.
  EXPECT_EQ(events[1].wheel1, -44);
  EXPECT_EQ(events[1].location.x, 9);
  EXPECT_EQ(events[1].location.y, 8);
}

// A press is down, 30 ms, up, 10 ms, and the command adds 60 ms after it, also after the last one.
// Three repeats thus take 3 * 100 = 300 ms. Repeat counts follow the rules of click counts: 2.7 is
// cut to 2, and zero, negative or infinite values mean one press.
TEST(KeyCommand, PressesWithRepeatAndModifiers) {
  struct Case {
    std::vector<std::string> options;
    uint16_t code;
    int64_t presses;
    uint64_t flags;
  };
  const Case cases[] = {
      {{"--key", "RETURN"}, 36, 1, 0},
      {{"--key", "a", "--modifiers", "cmd"}, 0, 1, 0x100000},
      {{"--key", "Tab", "--repeat", "3"}, 48, 3, 0},
      {{"--key", "f5", "--repeat", "2.7"}, 96, 2, 0},
      {{"--key", "left", "--repeat", "0"}, 123, 1, 0},
      {{"--key", "left", "--repeat", "-2"}, 123, 1, 0},
      {{"--key", "left", "--repeat", "inf"}, 123, 1, 0},
      {{"--key", "`", "--modifiers", "ctrl+shift"}, 50, 1, 0x60000},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    std::vector<std::string> words = {"key", "--pid", "42"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const std::string what = c.options[1];
    expectOk(run(desktop, words), what);
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(trace(desktop), times(c.presses, {"key" + code + "v", "30ms", "key" + code + "^", "10ms", "60ms"}))
        << what;
    for (const auto& effect : desktop.effects) {
      if (effect.kind != Effect::Kind::post) continue;
      EXPECT_EQ(effect.pid, 42);
      EXPECT_EQ(effect.event.flags, c.flags) << what;
      EXPECT_TRUE(effect.event.text.empty());
    }
  }
}

// The 60 ms after a press belong to the command's repeat loop, so the trace of a direct call ends
// with 10 ms. Both events carry the modifier flag, the release included.
TEST(KeyFunction, CommandA) {
  MemoryDesktop desktop;
  Installed installed(desktop);
  key(3, 0, 0x100000);
  const auto events = desktop.posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].keyDown);
  EXPECT_FALSE(events[1].keyDown);
  for (const auto& event : events) {
    EXPECT_EQ(event.keyCode, 0);
    EXPECT_EQ(event.flags, platform::commandFlag);
  }
  EXPECT_EQ(trace(desktop), (std::vector<std::string>{"key0v", "30ms", "key0^", "10ms"}));
}

// A line feed becomes a press of key 36 with its own 30 and 10 ms, and then gets the pause between
// characters like the rest. At 10 characters a second that pause is 1000000 / 10 = 100000
// microseconds, and the single random fraction serves all three pauses.
TEST(TypeEvents, ClustersReturnAndJitteredPauses) {
  MemoryDesktop desktop;
  desktop.randomFractions = {0.5};  // a jitter factor of exactly 1
  Installed installed(desktop);
  typeEvents(8, "a\nb", 10);
  EXPECT_EQ(trace(desktop), (std::vector<std::string>{"textv", "text^", "100ms", "key36v", "30ms", "key36^", "10ms",
                                                      "100ms", "textv", "text^", "100ms"}));
  const auto events = desktop.posted();
  // Two events per character: indexes 0 and 1 are "a", 2 and 3 the Return key, 4 and 5 "b". Text
  // goes on both the down and the up event.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].text, u"a");
  EXPECT_EQ(events[1].text, u"a");
  EXPECT_EQ(events[5].text, u"b");
  for (const auto& event : events) {
    EXPECT_EQ(event.flags, 0u);
    EXPECT_EQ(event.keyCode, event.text.empty() ? 36 : 0);
  }
}

// Characters are what a reader sees as one, not code points or UTF-16 units. Splitting a combining
// mark or a joined emoji from its base would type something else. A carriage return, alone or
// before a line feed, is sent as text; the Return key is kept for a lone line feed.
TEST(TypeEvents, WhatCountsAsOneCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::u16string> characters;
  };
  const Case cases[] = {
      {"carriage return and line feed", "x\r\ny", {u"x", u"\r\n", u"y"}},
      {"lone carriage return and tab", "\r\t", {u"\r", u"\t"}},
      {"emoji outside the basic plane", "\xF0\x9F\x98\x80", {u"\U0001F600"}},
      {"letter with a combining mark", "e\xCC\x81!", {u"e\u0301", u"!"}},
      {"family emoji sequence", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       {u"\U0001F469\u200D\U0001F467"}},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    Installed installed(desktop);
    typeEvents(8, c.text, 14);
    std::vector<std::u16string> downs;
    for (const auto& event : desktop.posted()) {
      EXPECT_EQ(event.keyCode, 0) << c.what;
      if (event.keyDown) downs.push_back(event.text);
    }
    EXPECT_EQ(downs, c.characters) << c.what;
    EXPECT_EQ(desktop.posted().size(), 2 * c.characters.size()) << c.what;
    // One pause per character shows that a sequence of several code points does not slow the
    // typing down.
    EXPECT_EQ(desktop.pauses().size(), c.characters.size()) << c.what;
  }
  MemoryDesktop desktop;
  Installed installed(desktop);
  typeEvents(8, "\xF0\x9F\x98\x80", 14);
  ASSERT_FALSE(desktop.posted().empty());
  EXPECT_EQ(desktop.posted()[0].text.size(), 2u);  // a surrogate pair
}

// The factor runs from 0.7 at random fraction 0 to 1.3 at fraction 1. At 14 characters a second
// the base is 71428.57 microseconds, which gives 50000 to 92857.14. Rates below 1, and NaN, are
// treated as 1, so the pause stays finite.
TEST(TypeEvents, PauseRange) {
  struct Case {
    double perSecond;
    double low, high;  // microseconds at jitter 0.7 and 1.3
  };
  const Case cases[] = {
      {14, 50000, 92857.14}, {1, 700000, 1300000}, {0.5, 700000, 1300000}, {0, 700000, 1300000},
      {-3, 700000, 1300000}, {std::nan(""), 700000, 1300000}, {100, 7000, 13000},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    desktop.randomFractions = {0, 1, 0.5};
    Installed installed(desktop);
    typeEvents(1, "abc", c.perSecond);
    const auto pauses = desktop.pauses();
    ASSERT_EQ(pauses.size(), 3u) << c.perSecond;
    // Pauses are whole microseconds while the expected values have fractions, hence the tolerance
    // of 1.
    EXPECT_NEAR(static_cast<double>(pauses[0]), c.low, 1) << c.perSecond;
    EXPECT_NEAR(static_cast<double>(pauses[1]), c.high, 1) << c.perSecond;
    EXPECT_NEAR(static_cast<double>(pauses[2]), (c.low + c.high) / 2, 1) << c.perSecond;
  }
  // At an infinite rate there is no pause at all.
  MemoryDesktop desktop;
  Installed installed(desktop);
  typeEvents(1, "abc", INFINITY);
  EXPECT_EQ(desktop.posted().size(), 6u);
  EXPECT_TRUE(desktop.pauses().empty());
}

// The letter leaves its 100 ms and the line feed leaves 30, 10 and 100 ms, just as if their events
// had been posted.
TEST(TypeEvents, EventsThatCannotBeCreatedKeepThePace) {
  MemoryDesktop desktop;
  desktop.eventsCannotBeCreated = true;
  desktop.randomFractions = {0.5};
  Installed installed(desktop);
  typeEvents(1, "a\n", 10);
  EXPECT_EQ(trace(desktop), (std::vector<std::string>{"100ms", "30ms", "10ms", "100ms"}));
}

// Missing and empty text both count as success with nothing to do, unlike a missing key name in
// the key command.
TEST(TypeCommand, TextAndRate) {
  MemoryDesktop desktop;
  desktop.randomFractions = {0.5};
  expectOk(run(desktop, {"type", "--pid", "42", "--text", "hi", "--cps", "20"}), "type");
  EXPECT_EQ(trace(desktop), (std::vector<std::string>{"textv", "text^", "50ms", "textv", "text^", "50ms"}));
  desktop.forgetEffects();
  expectOk(run(desktop, {"type", "--pid", "42"}), "no text");
  EXPECT_TRUE(desktop.effects.empty());
  expectOk(run(desktop, {"type", "--pid", "42", "--text", ""}), "empty text");
  EXPECT_TRUE(desktop.effects.empty());
  // The default rate is 14 characters a second.
  expectOk(run(desktop, {"type", "--pid", "42", "--text", "x", "--cps", "fast"}), "default rate");
  // The two runs before this one recorded nothing, so the single pause comes from the last command
  // and forgetEffects() was not needed in between.
  ASSERT_EQ(desktop.pauses().size(), 1u);
  EXPECT_NEAR(static_cast<double>(desktop.pauses()[0]), 1e6 / 14, 1);
}

// Arguments are checked before the first effect, so a failed command leaves the desktop untouched.
// The process id is looked at first, which decides the message when more than one argument is
// missing.
TEST(InputCommands, FailuresWriteOneLineAndPostNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // An option at the end of the line counts as absent, while an empty word counts as given:
  // "--key" alone asks for a key, but "--key" with "" is an unknown key. Numbers must be readable
  // to their end, and lower-casing reaches beyond ASCII. In the last case the first --pid is
  // followed by the word --pid and not by 42, so no id is found.
  const Case cases[] = {
      {{"click", "--x", "1", "--y", "1"}, "click needs --pid\n"},
      {{"click", "--x", "1", "--y", "1", "--pid"}, "click needs --pid\n"},
      {{"click", "--pid", "42", "--x", "5"}, "click needs --x and --y\n"},
      {{"click", "--pid", "42", "--y", "5"}, "click needs --x and --y\n"},
      {{"click", "--pid", "42", "--y", "5", "--x", "12px"}, "click needs --x and --y\n"},
      {{"click", "--pid", "42", "--x", "5", "--y", ""}, "click needs --x and --y\n"},
      {{"click", "--pid", "42", "--x", "5", "--y"}, "click needs --x and --y\n"},
      {{"drag", "--x", "1"}, "drag needs --pid\n"},
      {{"scroll", "--pid", "4.0"}, "scroll needs --pid\n"},
      {{"key", "--key", "a"}, "key needs --pid\n"},
      {{"key", "--pid", "42"}, "key needs --key\n"},
      {{"key", "--pid", "42", "--key"}, "key needs --key\n"},
      {{"key", "--pid", "42", "--key", "NoSuch"}, "Unknown key nosuch\n"},
      {{"key", "--pid", "42", "--key", ""}, "Unknown key \n"},
      {{"key", "--pid", "42", "--key", " a"}, "Unknown key  a\n"},
      {{"key", "--pid", "42", "--key", "\xC3\x84"}, "Unknown key \xC3\xA4\n"},
      {{"type", "--text", "--pid", "--pid", "42"}, "type needs --pid\n"},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    const auto result = run(desktop, c.words);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.lines.empty()) << c.error;
    EXPECT_TRUE(desktop.effects.empty()) << c.error;
  }
}
