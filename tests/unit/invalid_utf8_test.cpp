/*
 * Feeds byte strings that are not UTF-8 through the command line and checks that commands neither
 * break nor write them back. A fixture builds a small application tree for each test. The first
 * test pairs many commands with the bad words and checks just the shape of the answer; the second
 * follows single values to where they end up, in messages, actions, events and attribute writes.
 * run() is the way in throughout, and the effects recorded by the memory desktop show what came
 * out.
 */
#include <gtest/gtest.h>

#include "tests/support/memory_desktop.h"
#include "text/unicode.h"

using json = nlohmann::json;

using memdesk::element;
using memdesk::ElementPtr;
using memdesk::list;
using memdesk::MemoryDesktop;
using memdesk::run;
using memdesk::withChildren;

namespace {

// Spelled as bytes, because the command output and the names in the tree are UTF-8 strings.
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// Byte strings that are not UTF-8: a lone lead byte, a truncated sequence, a stray continuation byte, an
// overlong form, an encoded surrogate, a code point past U+10FFFF, a byte never used, Latin-1 text.
const std::vector<std::string> invalidWords = {
    "\xC3", "\xE2\x82", "a\x80z", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "caf\xE9",
};

// Bytes count as valid when text::validUtf8 hands them back unchanged. The qualifier matters:
// without it the function would call itself.
bool validUtf8(const std::string& bytes) { return text::validUtf8(bytes) == bytes; }

// Application 7: a window with a button and a text field, and a menu bar with File > New.
struct InvalidUtf8 : ::testing::Test {
  // Has to stay the first member, since app is initialised from it and members are built in the
  // order of their declaration.
  MemoryDesktop desktop;
  ElementPtr app = desktop.addApplication(7);
  ElementPtr button = element("AXButton", "Go", platform::Rect{100, 200, 80, 30});
  ElementPtr field = element("AXTextField", "Field", platform::Rect{100, 300, 200, 30});

  // The children are kept as members so that a test can put the same button and field into another
  // window, as the second test does.
  InvalidUtf8() {
    button->actions = {"AXPress"};
    field->attributes["AXValue"] = std::string("old");
    auto window = withChildren(element("AXWindow", "Main", platform::Rect{0, 0, 800, 600}), {button, field});
    app->attributes["AXWindows"] = list({window});
    auto newItem = element("AXMenuItem", "New");
    newItem->actions = {"AXPress"};
    auto file = withChildren(element("AXMenuBarItem", "File"), {withChildren(element("AXMenu"), {newItem})});
    app->attributes["AXMenuBar"] = withChildren(element("AXMenuBar"), {file});
  }
};

// Every option that carries text, given each invalid word: the command answers or fails in the usual way,
// and whatever it writes is UTF-8 (the JSON reader refuses anything else).
TEST_F(InvalidUtf8, NoOptionWordCrashesOrLeaksInvalidBytes) {
  // Each line ends in an option that still lacks its value, and the loop below appends one bad
  // word. Thirteen lines and eight words give 104 runs.
  const std::vector<std::vector<std::string>> commandLines = {
      {"press", "--pid", "7", "--name", "go", "--action"},
      {"press", "--pid", "7", "--name"},
      {"find", "--pid", "7", "--name", "go", "--role"},
      {"elements", "--pid", "7", "--title"},
      {"setvalue", "--pid", "7", "--name", "field", "--text"},
      {"type", "--pid", "7", "--text"},
      {"key", "--pid", "7", "--key"},
      {"key", "--pid", "7", "--key", "a", "--modifiers"},
      {"click", "--pid", "7", "--x", "1", "--y", "1", "--button"},
      {"menu", "--pid", "7", "--path"},
      {"apppath", "--bundle"},
      {"frame", "--pid", "7", "--x"},
      {"restore", "--pid"},
  };
  for (const auto& words : commandLines) {
    for (const auto& invalid : invalidWords) {
      auto line = words;
      line.push_back(invalid);
      // The runs share one desktop, so effects and changed values carry over from one to the next.
      // The checks below therefore accept success or failure and do not expect a particular
      // result.
      const auto result = run(desktop, line);
      const std::string what = words[0] + " " + words.back();
      EXPECT_TRUE(result.status == 0 || result.status == 1) << what;
      if (result.status == 0) {
        ASSERT_EQ(result.lines.size(), 1u) << what;
        EXPECT_TRUE(json::accept(result.lines[0])) << what;
        EXPECT_EQ(result.error, "") << what;
      } else {
        EXPECT_TRUE(result.lines.empty()) << what;
        EXPECT_TRUE(validUtf8(result.error)) << what;
        // Must come before the newline check. On an empty string find() returns npos and size() -
        // 1 wraps around to the same value, so the comparison would hold.
        ASSERT_FALSE(result.error.empty()) << what;
        // The first newline is also the last character, which makes the message exactly one line.
        EXPECT_EQ(result.error.find('\n'), result.error.size() - 1) << what;
      }
    }
  }
}

// Where the replaced text goes: into messages, action names, typed text, written values, bundle ids and
// matching, as U+FFFD.
TEST_F(InvalidUtf8, InvalidBytesFlowOnAsTheReplacementCharacter) {
  // The name holds a real U+FFFD. A search word with a bad byte turns into the same character and
  // so can match it.
  auto cafe = element("AXButton", "Caf" + replacement, platform::Rect{100, 400, 80, 30});
  app->attributes["AXWindows"] = list({withChildren(element("AXWindow", "Main"), {button, field, cafe})});
  desktop.applicationPaths["org." + replacement] = "/apps/org.x.desktop";

  // The button offers AXPress but not the repaired action name. The action is still tried under
  // that name, as performed() shows, and the press then falls back to a posted click.
  const auto pressed = run(desktop, {"press", "--action", "\xC3", "--pid", "7", "--name", "go"});
  ASSERT_EQ(pressed.lines.size(), 1u) << pressed.error;
  EXPECT_EQ(json::parse(pressed.lines[0])["via"], "posted click");
  EXPECT_EQ(desktop.performed(), (std::vector<std::string>{"AXButton:Go.AX" + replacement}));

  // Messages quote the repaired word. In the menu case the replacement character takes part in
  // matching like a letter, so "F" followed by it does not find "File".
  const struct {
    std::vector<std::string> words;
    std::string error;
  } failures[] = {
      {{"find", "--pid", "7", "--name", "z\xFF"}, "No element named \"z" + replacement + "\"\n"},
      {{"key", "--pid", "7", "--key", "\xC3"}, "Unknown key " + replacement + "\n"},
      {{"menu", "--pid", "7", "--path", "F\xFF > New"}, "No menu item F" + replacement + " > New\n"},
      {{"apppath", "--bundle", "org.y\xFF"}, "No app with bundle id org.y" + replacement + "\n"},
  };
  for (const auto& c : failures) {
    const auto result = run(desktop, c.words);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.error, c.error);
  }

  const auto found = run(desktop, {"find", "--pid", "7", "--name", "caf\xE9"});
  ASSERT_EQ(found.lines.size(), 1u) << found.error;
  EXPECT_EQ(json::parse(found.lines[0])["element"]["name"], "Caf" + replacement);

  const auto path = run(desktop, {"apppath", "--bundle", "org.\xFF"});
  ASSERT_EQ(path.lines.size(), 1u) << path.error;
  // The raw line is compared, which also fixes that slashes are written escaped.
  EXPECT_EQ(path.lines[0], R"({"path":"\/apps\/org.x.desktop"})");

  desktop.forgetEffects();
  ASSERT_EQ(run(desktop, {"type", "--pid", "7", "--text", "a\xFF\n"}).status, 0);
  std::u16string typed;
  // Only down events are collected, so that a character is not counted twice. The Return key has
  // no text and gets a visible mark to keep its place in the order.
  for (const auto& event : desktop.posted())
    if (event.keyDown) typed += event.text.empty() ? u"⏎" : event.text;
  EXPECT_EQ(typed, u"a\uFFFD⏎");

  desktop.forgetEffects();
  ASSERT_EQ(run(desktop, {"setvalue", "--pid", "7", "--name", "field", "--text", "\xE9"}).status, 0);
  std::vector<std::string> written;
  // Filtering by name leaves out writes to other attributes. get() throws if the value was written
  // as something other than a string.
  for (const auto& write : desktop.writes())
    if (write.name == "AXValue") written.push_back(std::get<std::string>(write.value));
  EXPECT_EQ(written, (std::vector<std::string>{replacement}));
}

}  // namespace
