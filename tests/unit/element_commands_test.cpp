/*
 * Runs the commands elements, find, press, focus and setvalue from their command-line words and
 * checks the exit status, the JSON line, the error text and what reached the desktop. A test first
 * places its elements in the window with show, then calls runWords, then reads the answer and the
 * recorded actions, writes and posted events. The record belongs to the latest run alone, so it
 * has to be inspected before the next one starts.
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

// Application 7 with one window "Main" holding the given elements.
struct ElementCommands : ::testing::Test {
  // Must stay declared above app, whose initializer calls it; members are initialized in the order
  // of their declaration.
  MemoryDesktop desktop;
  ElementPtr app = desktop.addApplication(7);
  // Covers x 0 to 800 and y 20 to 620, so the centre of a default button, 140 by 215, lies inside
  // it.
  ElementPtr window = element("AXWindow", "Main", platform::Rect{0, 20, 800, 600});

  // Also gives the application its window list, which it lacks until this call. Tests that loop
  // over cases call it again each time and expect a single match, so the new children have to
  // replace the old ones.
  void show(const std::vector<ElementPtr>& children) {
    withChildren(window, children);
    app->attributes["AXWindows"] = list({window});
  }
  memdesk::RunResult runWords(std::vector<std::string> words) {
    // Clearing comes before the run, not after, so that the caller can still examine the effects.
    desktop.forgetEffects();
    return run(desktop, words);
  }
};

// The frame is fixed because other tests rely on it: the records expect 100, 200, 80 and 30, and
// the clicks expect its centre.
ElementPtr button(const std::string& title, std::vector<std::string> actions = {"AXPress"}) {
  auto made = element("AXButton", title, platform::Rect{100, 200, 80, 30});
  made->actions = std::move(actions);
  return made;
}

TEST_F(ElementCommands, ElementsListsTheWindowAndTellsTruncation) {
  // Three sits one level down in an untitled group, which is not listed itself. The walk goes
  // breadth first, so it comes after Two.
  show({button("One"), button("Two"), withChildren(element("AXGroup"), {button("Three")})});
  const auto result = runWords({"elements", "--pid", "7"});
  ASSERT_EQ(result.status, 0) << result.error;
  ASSERT_EQ(result.lines.size(), 1u);
  // A template with the keys shared by all three buttons; the empty name is filled in for each
  // below.
  const json button = {{"height", 30}, {"name", ""}, {"role", "AXButton"}, {"width", 80}, {"x", 100}, {"y", 200}};
  json listed = json::array();
  for (const char* name : {"One", "Two", "Three"}) {
    json entry = button;
    entry["name"] = name;
    listed.push_back(entry);
  }
  EXPECT_EQ(json::parse(result.lines[0]),
            (json{{"elements", listed},
                  {"truncated", false},
                  {"window", {{"height", 600}, {"title", "Main"}, {"width", 800}, {"x", 0}, {"y", 20}}}}));

  // Truncated means that the limit was reached, not that something was left out: limit 3 with
  // three elements says true and limit 4 says false. 2.9 is cut to 2, a negative limit lists
  // nothing, and a word that is no number falls back to a default with room for all three.
  const struct {
    const char* limit;
    size_t listed;
    bool truncated;
  } cases[] = {{"3", 3, true}, {"4", 3, false}, {"2.9", 2, true}, {"0", 0, true}, {"-1", 0, true}, {"many", 3, false}};
  for (const auto& c : cases) {
    const auto limited = runWords({"elements", "--limit", c.limit, "--pid", "7"});
    ASSERT_EQ(limited.lines.size(), 1u) << c.limit;
    const json answer = json::parse(limited.lines[0]);
    EXPECT_EQ(answer["elements"].size(), c.listed) << c.limit;
    EXPECT_EQ(answer["truncated"], c.truncated) << c.limit;
  }
}

TEST_F(ElementCommands, AHungApplicationFailsWithoutOutput) {
  auto hung = button("Stuck");
  hung->unresponsive = true;
  // Fine comes first and can be read, so a command that printed what it had gathered so far would
  // be caught by the check for empty output.
  show({button("Fine"), hung});
  for (const char* word : {"elements", "find", "press"}) {
    const auto result = runWords({word, "--pid", "7", "--name", "Stuck"});
    EXPECT_EQ(result.status, 1) << word;
    EXPECT_EQ(result.error, "That app is not responding\n") << word;
    EXPECT_TRUE(result.lines.empty()) << word;
  }
}

TEST_F(ElementCommands, FindAnswersTheChosenElementAndItsActions) {
  auto silent = button("Item 2");
  // Actions that cannot be read must give an empty list and not make the command fail.
  silent->actionsUnreadable = true;
  show({button("Item 1", {"AXPress", "AXShowMenu"}), silent, button("Item 3")});
  // The lower-case word is contained in all three titles and equals none, so all three match.
  // Without an index the first is chosen, while matches still counts them all.
  const auto first = runWords({"find", "--pid", "7", "--name", "item"});
  ASSERT_EQ(first.lines.size(), 1u) << first.error;
  EXPECT_EQ(json::parse(first.lines[0]),
            (json{{"actions", {"AXPress", "AXShowMenu"}},
                  {"element",
                   {{"height", 30}, {"name", "Item 1"}, {"role", "AXButton"}, {"width", 80}, {"x", 100}, {"y", 200}}},
                  {"matches", 3}}));
  // The index counts from zero, so 1 picks Item 2.
  const auto second = runWords({"find", "--pid", "7", "--name", "item", "--index", "1"});
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(json::parse(second.lines[0])["actions"], json::array());
}

TEST_F(ElementCommands, IndexIsClampedToTheMatches) {
  show({button("Item 1"), button("Item 2"), button("Item 3")});
  // Values past either end pick the last or first match, including infinity and -1e300. Fractions
  // are cut, so 1.9 picks the second, and both a word that is no number and nan give the first.
  const struct {
    const char* index;
    const char* chosen;
  } cases[] = {{"1", "Item 2"}, {"7", "Item 3"},   {"-2", "Item 1"},  {"1.9", "Item 2"},
               {"x", "Item 1"}, {"nan", "Item 1"}, {"inf", "Item 3"}, {"-1e300", "Item 1"}};
  for (const auto& c : cases) {
    const auto result = runWords({"focus", "--pid", "7", "--name", "item", "--index", c.index});
    ASSERT_EQ(result.lines.size(), 1u) << c.index << result.error;
    const json answer = json::parse(result.lines[0]);
    EXPECT_EQ(answer["element"]["name"], c.chosen) << c.index;
    EXPECT_EQ(answer["matches"], 3) << c.index;
  }
}

TEST_F(ElementCommands, LookupFailures) {
  show({button("Save")});
  // Missing options are reported before the application is contacted, so those cases leave no
  // effects. The others fail only after looking, and the message repeats the name as typed,
  // including letters outside ASCII. Application 8 was never added, so no window is found for it.
  const struct {
    std::vector<std::string> words;
    const char* message;
    bool touchesTheApp;
  } cases[] = {
      {{"find", "--pid", "7"}, "find needs --name\n", false},
      {{"setvalue", "--pid", "7", "--text", "x"}, "setvalue needs --name\n", false},
      {{"press", "--name", "Save"}, "press needs --pid\n", false},
      {{"press", "--pid", "7", "--name", "Zap Ö"}, "No element named \"Zap Ö\"\n", true},
      {{"focus", "--pid", "7", "--name", "Save", "--role", "AXTextField"}, "No element named \"Save\"\n", true},
      {{"focus", "--pid", "8", "--name", "Save"}, "That app has no window Zelk can read\n", true},
  };
  for (const auto& c : cases) {
    const auto result = runWords(c.words);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.error, c.message);
    EXPECT_TRUE(result.lines.empty()) << c.message;
    // The run began with an empty record, so any effect here was caused by this case.
    EXPECT_EQ(!desktop.effects.empty(), c.touchesTheApp) << c.message;
  }
}

TEST_F(ElementCommands, PressChoosesAnActionOrClicksTheCentre) {
  // Without a named action the command follows its own order of preference: AXPress before
  // AXConfirm, AXPick before AXOpen. If the action is refused it goes straight to a click and does
  // not try the next one offered. A named action gets its first letter upper-cased and AX put in
  // front, so "showMenu" becomes AXShowMenu and "AXPress" becomes AXAXPress. Full upper-casing
  // turns ß into SS, which makes "ßharp" AXSSharp.
  const struct {
    const char* what;
    std::vector<std::string> offered;
    std::vector<std::string> refused;
    std::optional<std::string> action;
    // Lists the attempts, successful or not: a refused action stays in the record even though the
    // answer then names the click.
    std::vector<std::string> performed;
    const char* via;
  } cases[] = {
      {"preferred order, not the element's", {"AXConfirm", "AXPress"}, {}, std::nullopt, {"AXPress"}, "AXPress"},
      {"pick before open", {"AXOpen", "AXShowMenu", "AXPick"}, {}, std::nullopt, {"AXPick"}, "AXPick"},
      {"no preferred action", {"AXShowMenu"}, {}, std::nullopt, {}, "posted click"},
      {"refused", {"AXPress", "AXConfirm"}, {"AXPress"}, std::nullopt, {"AXPress"}, "posted click"},
      {"named action", {"AXPress", "AXShowMenu"}, {}, "showMenu", {"AXShowMenu"}, "AXShowMenu"},
      {"a second prefix", {"AXPress"}, {}, "AXPress", {"AXAXPress"}, "posted click"},
      {"empty name", {"AXPress"}, {}, "", {"AX"}, "posted click"},
      {"full upper-casing", {"AXSSharp"}, {}, "\u00dfharp", {"AXSSharp"}, "AXSSharp"},
  };
  for (const auto& c : cases) {
    auto target = button("Go", c.offered);
    target->refusedActions.insert(c.refused.begin(), c.refused.end());
    show({target});
    std::vector<std::string> words{"press", "--pid", "7", "--name", "go"};
    // Tests whether an action was given, not whether it has text, so the empty name still reaches
    // the command as a word of its own.
    if (c.action) words.insert(words.end(), {"--action", *c.action});
    const auto result = runWords(words);
    ASSERT_EQ(result.lines.size(), 1u) << c.what << result.error;
    const json answer = json::parse(result.lines[0]);
    EXPECT_EQ(answer["via"], c.via) << c.what;
    EXPECT_EQ(answer["matches"], 1) << c.what;
    std::vector<std::string> performed;
    for (const auto& name : c.performed) performed.push_back("AXButton:Go." + name);
    EXPECT_EQ(desktop.performed(), performed) << c.what;
    const auto posted = desktop.posted();
    // Exactly one of the two ways is taken: events are posted if the answer names the click, and
    // none otherwise. The conversion to a string makes this compare text and not pointers.
    EXPECT_EQ(posted.empty(), std::string(c.via) != "posted click") << c.what;
    for (const auto& event : posted) {
      EXPECT_EQ(event.kind, platform::InputEvent::Kind::mouse) << c.what;
      // The centre of the button's frame: 100 + 80 / 2 = 140, and below it 200 + 30 / 2 = 215.
      EXPECT_EQ(event.location.x, 140) << c.what;
      EXPECT_EQ(event.location.y, 215) << c.what;
    }
    // Each run forgets the effects of the one before, so the posts are checked here, case by case.
    for (const auto& effect : desktop.effects) {
      if (effect.kind == memdesk::Effect::Kind::post) {
        EXPECT_EQ(effect.pid, 7) << c.what;
      }
    }
  }
}

TEST_F(ElementCommands, AClickIsPostedOnlyWhereTheElementIsShown) {
  // No action to perform, so press would click: only at a centre the application shows, in its window, on a display.
  desktop.screenList = {platform::Screen{{0, 0, 1280, 800}, 1, "", 1.0}};
  // The centre decides. At 100, 700 it is 140, 715, below the window's bottom edge at 620. At
  // 1300, 200 it is 1340, 215, past the display's right edge at 1280. An element that does not say
  // whether it is visible counts as shown.
  const struct {
    const char* what;
    std::optional<bool> visible;
    platform::Rect frame;
    bool clicked;
  } cases[] = {
      {"shown", true, {100, 200, 80, 30}, true},
      {"no word on it", std::nullopt, {100, 200, 80, 30}, true},
      {"not shown", false, {100, 200, 80, 30}, false},
      {"outside its window", true, {100, 700, 80, 30}, false},
      {"off every display", true, {1300, 200, 80, 30}, false},
  };
  for (const auto& c : cases) {
    auto target = element("AXButton", "Go", c.frame);
    if (c.visible) target->attributes["AXVisible"] = *c.visible;
    target->attributes["AXWindow"] = platform::Element(window);
    // Widened to 1400 so that the element at x 1300 still lies in its window and can fail only for
    // being off the display.
    window->attributes["AXSize"] = platform::Geometry{platform::Geometry::Kind::size, 1400, 600};
    show({target});
    const auto result = runWords({"press", "--pid", "7", "--name", "Go"});
    EXPECT_EQ(desktop.posted().empty(), !c.clicked) << c.what;
    if (c.clicked) {
      EXPECT_EQ(result.status, 0) << c.what << result.error;
    } else {
      EXPECT_EQ(result.status, 1) << c.what;
      EXPECT_EQ(result.error, "That element is not shown on screen, so no click was posted\n") << c.what;
      EXPECT_TRUE(result.lines.empty()) << c.what;
      // Before giving up, the command asks the element once to scroll into view; that request is
      // the only action in the record.
      EXPECT_EQ(desktop.performed(), std::vector<std::string>{"AXButton:Go.AXScrollToVisible"}) << c.what;
    }
  }
}

TEST_F(ElementCommands, ElementsNotShownMatchAfterShownOnes) {
  // Placed first in the window with the same title, so tree order alone would choose it.
  auto hidden = button("Back");
  hidden->attributes["AXVisible"] = false;
  auto drawn = button("Back");
  // Moved to x 300, because both records would otherwise be the same and the choice could not be
  // seen.
  drawn->attributes["AXPosition"] = platform::Geometry{platform::Geometry::Kind::point, 300, 200};
  show({hidden, drawn});
  const auto result = runWords({"find", "--pid", "7", "--name", "Back"});
  ASSERT_EQ(result.status, 0) << result.error;
  const json answer = json::parse(result.lines[0]);
  EXPECT_EQ(answer["matches"], 2);
  EXPECT_EQ(answer["element"]["x"], 300);
}

TEST_F(ElementCommands, FocusAnswersEvenWhenRefused) {
  auto field = element("AXTextField", "Name");
  // The answer reports the element that was found, so a refused write must not suppress it.
  field->refusedWrites.insert("AXFocused");
  show({field});
  const auto result = runWords({"focus", "--pid", "7", "--name", "name"});
  ASSERT_EQ(result.lines.size(), 1u) << result.error;
  EXPECT_EQ(json::parse(result.lines[0]),
            (json{{"element",
                   {{"height", 30}, {"name", "Name"}, {"role", "AXTextField"}, {"width", 100}, {"x", 10}, {"y", 10}}},
                  {"matches", 1}}));
  const auto writes = desktop.writes();
  // Stops the test here if nothing was written, since back() on an empty vector is undefined.
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().element, "AXTextField:Name");
  EXPECT_EQ(writes.back().name, "AXFocused");
  // Compares only which type the value holds, not whether it is true or false.
  EXPECT_EQ(writes.back().value.index(), platform::Value(true).index());
}

TEST_F(ElementCommands, SetvalueTypesThroughTheValueOrPostsKeys) {
  // Text is typed by writing the value again with one more character each time, so "hi" gives "h"
  // and then "hi". Appending starts from the old value, so "!" gives only "old!". Without text
  // nothing is written. After a refusal the whole new text goes out as keys, without the old
  // value, and the refused "oldh" still shows among the writes.
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool refuse;
    const char* via;
    std::vector<std::string> valueWrites;
    std::string keys;
  } cases[] = {
      {"value", {"--text", "hi"}, false, "value", {"h", "hi"}, ""},
      {"append", {"--append", "--text", "!"}, false, "value", {"old!"}, ""},
      {"no text", {}, false, "value", {}, ""},
      {"refused", {"--text", "h\u00e9!", "--append"}, true, "posted keys", {"oldh"}, "h\u00e9!"},
  };
  for (const auto& c : cases) {
    auto field = element("AXTextField", "Name");
    field->attributes["AXValue"] = std::string("old");
    // Zero accepted writes means that the very first one is refused, before any of the text has
    // gone in.
    if (c.refuse) field->acceptedWritesBefore["AXValue"] = 0;
    show({field});
    std::vector<std::string> words{"setvalue", "--pid", "7", "--name", "Name"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const auto result = runWords(words);
    ASSERT_EQ(result.lines.size(), 1u) << c.what << result.error;
    const json answer = json::parse(result.lines[0]);
    EXPECT_EQ(answer["via"], c.via) << c.what;
    EXPECT_EQ(answer["element"]["name"], "Name") << c.what;
    std::vector<std::string> written;
    // Only writes to the value count here, so a write to another attribute does not disturb the
    // comparison.
    for (const auto& write : desktop.writes())
      if (write.name == "AXValue") written.push_back(std::get<std::string>(write.value));
    EXPECT_EQ(written, c.valueWrites) << c.what;
    // Takes text from key-down events alone; counting the releases as well could double each
    // character.
    std::u16string keys;
    for (const auto& event : desktop.posted())
      if (event.kind == platform::InputEvent::Kind::key && event.keyDown) keys += event.text;
    EXPECT_EQ(keys, text::utf16(c.keys)) << c.what;
  }
}

}  // namespace
