/*
 * Checks how one accessibility element becomes a JSON record, how a tree of them is walked into a
 * list, and how that list is searched by name and role. The first two groups build elements in an
 * in-memory desktop, call into ax and compare the answer, or the desktop's log of attribute reads,
 * with an exact expectation. That log grows from call to call, so a test that runs several cases
 * and looks at the reads clears it with forgetEffects before each one. The search tests need no
 * desktop, because matching works on finished records alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ax/attributes.h"
#include "ax/lookup.h"
#include "tests/support/memory_desktop.h"

using memdesk::InstalledDesktop;

using ax::Found;
using memdesk::element;
using memdesk::ElementPtr;
using memdesk::withChildren;
using platform::Geometry;

namespace {

// The desktop base supplies the member desktop, and being listed first it is constructed before
// the test base and destroyed after it.
struct Describe : InstalledDesktop, ::testing::Test {};

// The log is compared as a whole, so an extra, missing or reordered read fails here even when the
// record stays right.
TEST_F(Describe, ReadsNineAttributesInOrderForARecordedElement) {
  auto field = element("AXTextField");
  field->attributes["AXDescription"] = std::string("Search");
  field->attributes["AXValue"] = std::string("cats");
  field->attributes["AXHelp"] = std::string("Type to search");
  field->attributes["AXIdentifier"] = std::string("search-field");
  field->attributes["AXSubrole"] = std::string("AXSearchField");
  const auto record = ax::describe(field);
  ASSERT_TRUE(record);
  // Position and size are not set above: 10, 10, 100 and 30 come from the default frame that
  // element() gives.
  EXPECT_EQ(*record, (json{{"role", "AXTextField"},
                           {"x", 10},
                           {"y", 10},
                           {"width", 100},
                           {"height", 30},
                           {"name", "Search"},
                           {"value", "cats"},
                           {"help", "Type to search"},
                           {"identifier", "search-field"},
                           {"subrole", "AXSearchField"}}));
  // The title is read first and, being absent, leads to the description, whose text became the
  // name. A log entry is the element's label, a dot and the attribute; the label is the role, with
  // a colon and the title when there is one.
  EXPECT_EQ(desktop.reads(),
            (std::vector<std::string>{"AXTextField.AXRole", "AXTextField.AXTitle", "AXTextField.AXDescription",
                                      "AXTextField.AXPosition", "AXTextField.AXSize", "AXTextField.AXValue",
                                      "AXTextField.AXHelp", "AXTextField.AXIdentifier", "AXTextField.AXSubrole"}));
}

TEST_F(Describe, SkipsReadsItDoesNotNeed) {
  struct Case {
    const char* what;
    ElementPtr subject;
    std::vector<std::string> reads;
  };
  auto titled = element("AXButton", "OK");
  // A 2 by 2 element is too small for a record, so the reads stop after the size and value, help,
  // identifier and subrole are never asked for.
  auto tiny = element("AXButton", "", platform::Rect{0, 0, 2, 2});
  auto unplaced = element("AXButton");
  // With the position unreadable there can be no record, so even the size read is saved.
  unplaced->failingReads.insert("AXPosition");
  const Case cases[] = {
      {"a title hides the description",
       titled,
       {"AXButton:OK.AXRole", "AXButton:OK.AXTitle", "AXButton:OK.AXPosition", "AXButton:OK.AXSize",
        "AXButton:OK.AXValue", "AXButton:OK.AXHelp", "AXButton:OK.AXIdentifier", "AXButton:OK.AXSubrole"}},
      {"no record, no optional reads",
       tiny,
       {"AXButton.AXRole", "AXButton.AXTitle", "AXButton.AXDescription", "AXButton.AXPosition", "AXButton.AXSize"}},
      {"no position, no size",
       unplaced,
       {"AXButton.AXRole", "AXButton.AXTitle", "AXButton.AXDescription", "AXButton.AXPosition"}},
  };
  for (const auto& c : cases) {
    // Without this each case would also see the reads of the cases before it.
    desktop.forgetEffects();
    ax::describe(c.subject);
    EXPECT_EQ(desktop.reads(), c.reads) << c.what;
  }
}

TEST_F(Describe, RecordRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    ElementPtr subject;
    std::optional<json> record;
  };
  // The origin is fixed at 1, 2, so a record that shows 10, 10 instead comes from a case that
  // keeps the default frame.
  const auto box = [](double width, double height) { return platform::Rect{1, 2, width, height}; };
  // Changes the element it is given and returns the same pointer, which lets calls nest to set
  // several attributes.
  const auto with = [](ElementPtr made, const std::string& name, platform::Value value) {
    made->attributes[name] = std::move(value);
    return made;
  };
  // An empty record means the element is left out. That happens when either side is under 4 (3.9
  // fails, 4 passes), when a side is NaN, for groups and scroll areas even with a title, and for
  // static text without a name. A value that repeats the title is dropped, also when only the
  // Unicode composition differs, as with a precomposed and a decomposed é. A position of the wrong
  // geometry kind yields 0, 0, while one that is text yields no record.
  const Case cases[] = {
      {"button without name", element("AXButton", "", box(20, 20)),
       json{{"role", "AXButton"}, {"x", 1}, {"y", 2}, {"width", 20}, {"height", 20}}},
      {"3.9 wide", element("AXButton", "OK", box(3.9, 20)), std::nullopt},
      {"3.9 high", element("AXStaticText", "Hi", box(20, 3.9)), std::nullopt},
      {"4 by 4", element("AXButton", "", box(4, 4)),
       json{{"role", "AXButton"}, {"x", 1}, {"y", 2}, {"width", 4}, {"height", 4}}},
      {"negative size counts by its magnitude", element("AXButton", "", box(-20, -30)),
       json{{"role", "AXButton"}, {"x", 1}, {"y", 2}, {"width", 20}, {"height", 30}}},
      {"NaN width", element("AXButton", "OK", box(nan, 20)), std::nullopt},
      {"NaN height", element("AXButton", "OK", box(20, nan)), std::nullopt},
      {"titled group", element("AXGroup", "Tools"), std::nullopt},
      {"titled scroll area", element("AXScrollArea", "List"), std::nullopt},
      {"untitled group", element("AXGroup"), std::nullopt},
      {"static text with only a value", with(element("AXStaticText"), "AXValue", std::string("Hello")), std::nullopt},
      {"titled element without role", element("", "Note"),
       json{{"role", ""}, {"x", 10}, {"y", 10}, {"width", 100}, {"height", 30}, {"name", "Note"}}},
      {"value equal to the title", with(element("AXTextField", "Name"), "AXValue", std::string("Name")),
       json{{"role", "AXTextField"}, {"x", 10}, {"y", 10}, {"width", 100}, {"height", 30}, {"name", "Name"}}},
      {"value canonically equal to the title",
       with(element("AXTextField", "Caf\u00e9"), "AXValue", std::string("Cafe\u0301")),
       json{{"role", "AXTextField"}, {"x", 10}, {"y", 10}, {"width", 100}, {"height", 30}, {"name", "Caf\u00e9"}}},
      {"value unlike the title", with(element("AXTextField", "Name"), "AXValue", std::string("Ada")),
       json{{"role", "AXTextField"},
            {"x", 10},
            {"y", 10},
            {"width", 100},
            {"height", 30},
            {"name", "Name"},
            {"value", "Ada"}}},
      {"empty title gives way to the description",
       with(with(element("AXButton"), "AXTitle", std::string()), "AXDescription", std::string("Close")),
       json{{"role", "AXButton"}, {"x", 10}, {"y", 10}, {"width", 100}, {"height", 30}, {"name", "Close"}}},
      {"numeric title is no name", with(element("AXStaticText"), "AXTitle", 7.0), std::nullopt},
      {"position that is a size unwraps to zeros",
       with(element("AXButton"), "AXPosition", Geometry{Geometry::Kind::size, 5, 6}),
       json{{"role", "AXButton"}, {"x", 0}, {"y", 0}, {"width", 100}, {"height", 30}}},
      {"position that is text", with(element("AXButton"), "AXPosition", std::string("5,6")), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ax::describe(c.subject), c.record) << c.what;
}

TEST_F(Describe, TextIsCutTo120Characters) {
  std::string combining;
  // Each round adds one byte for the letter and two for the combining accent, so a cut that counts
  // bytes or code points would end too early or split a pair. 120 characters are 360 of the 390
  // bytes.
  for (int i = 0; i < 130; ++i) combining += "e\u0301";
  const struct {
    std::string title;
    std::string shown;
  } cases[] = {
      {std::string(200, 'a'), std::string(120, 'a')},
      {std::string(120, 'b'), std::string(120, 'b')},
      {combining, combining.substr(0, 120 * 3)},  // a letter with its mark is one character
  };
  for (const auto& c : cases) EXPECT_EQ(ax::text(element("AXButton", c.title), "AXTitle"), c.shown);
}

TEST_F(Describe, NumbersAreTextOnlyAsValue) {
  // Numbers are written out without an exponent, so 1e20 gets all its zeros and 1e-7 becomes
  // 0.0000001. Negative zero loses its sign, and booleans read as 1 and 0.
  const struct {
    platform::Value value;
    const char* shown;
  } cases[] = {
      {42.0, "42"},
      {0.5, "0.5"},
      {-3.25, "-3.25"},
      {-0.0, "0"},
      {true, "1"},
      {false, "0"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
  };
  for (const auto& c : cases) {
    auto subject = element("AXSlider");
    subject->attributes["AXValue"] = c.value;
    // The same value goes into both attributes, so the different answers below can only come from
    // the attribute's name.
    subject->attributes["AXHelp"] = c.value;
    EXPECT_EQ(ax::text(subject, "AXValue"), c.shown);
    EXPECT_EQ(ax::text(subject, "AXHelp"), std::nullopt);
  }
  auto huge = element("AXSlider");
  // Written without an exponent this number takes about 200 digits, well past the 120 characters
  // at which a title is cut.
  huge->attributes["AXValue"] = 1e200;
  EXPECT_GT(ax::text(huge, "AXValue")->size(), 120u) << "a number's text is not cut";
}

TEST_F(Describe, UnreadableActionsAreEmpty) {
  auto button = element("AXButton");
  button->actions = {"AXPress"};
  // The list above is not empty, so an empty answer can only come from this flag.
  button->actionsUnreadable = true;
  EXPECT_TRUE(ax::actions(button).empty());
}

// A button titled `title` with `children`.
ElementPtr node(const std::string& title, const std::vector<ElementPtr>& children = {}) {
  return withChildren(element("AXButton", title), children);
}

// An entry without a name shows as a dash, so it still takes its place and upsets the compared
// order instead of vanishing.
std::vector<std::string> names(const std::vector<Found>& found) {
  std::vector<std::string> names;
  for (const auto& each : found) names.push_back(each.entry.value("name", "-"));
  return names;
}

struct Walk : InstalledDesktop, ::testing::Test {};

TEST_F(Walk, CollectsDescribedElementsBreadthFirst) {
  // Three levels of three, named by their path: "1", "1.2", "1.2.3".
  std::vector<ElementPtr> top;
  // One list per level. The loops below build the tree depth first, so the names must be sorted by
  // level to give the breadth-first order.
  std::vector<std::string> expected[3];
  for (int a = 1; a <= 3; ++a) {
    std::vector<ElementPtr> middle;
    for (int b = 1; b <= 3; ++b) {
      std::vector<ElementPtr> leaves;
      for (int c = 1; c <= 3; ++c) {
        const std::string name = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
        leaves.push_back(node(name));
        expected[2].push_back(name);
      }
      const std::string name = std::to_string(a) + "." + std::to_string(b);
      // Untitled groups are not collected, but their children are.
      middle.push_back(b == 2 ? withChildren(element("AXGroup"), leaves) : node(name, leaves));
      // The middle group is missing from its level but its leaves were already added, so the
      // expected names are 3, then 6, then 27.
      if (b != 2) expected[1].push_back(name);
    }
    top.push_back(node(std::to_string(a), middle));
    expected[0].push_back(std::to_string(a));
  }
  std::vector<std::string> order;
  for (const auto& level : expected) order.insert(order.end(), level.begin(), level.end());
  const auto window = withChildren(element("AXWindow", "Main"), top);
  // The window has a title too, yet Main is not expected: the walk starts from it without
  // collecting it. The limit of 1000 is far above the 36 names.
  EXPECT_EQ(names(ax::walk(window, 1000)), order);
}

TEST_F(Walk, StopsAtTheLimit) {
  const auto window = withChildren(element("AXWindow", "Main"), {node("A"), node("B")});
  EXPECT_EQ(names(ax::walk(window, 1)), std::vector<std::string>{"A"});
  // Reaching the limit must also end the reading, so B may not appear in the log even though its
  // name would have been left out anyway.
  for (const auto& read : desktop.reads()) EXPECT_EQ(read.find("AXButton:B"), std::string::npos) << read;

  // With nothing to collect, the walk returns before it reads even the window's children.
  for (int64_t limit : {0, -5}) {
    desktop.forgetEffects();
    EXPECT_TRUE(ax::walk(window, limit).empty());
    EXPECT_TRUE(desktop.reads().empty()) << limit;
  }
}

TEST_F(Walk, TakesAtMost8000ElementsFromTheQueue) {
  // 100 rows of 100 cells: the window, the rows and the first 7899 cells are taken.
  std::vector<ElementPtr> rows;
  for (int row = 0; row < 100; ++row) {
    std::vector<ElementPtr> cells;
    for (int cell = 0; cell < 100; ++cell) cells.push_back(node(std::to_string(row) + "/" + std::to_string(cell)));
    rows.push_back(node("row " + std::to_string(row), cells));
  }
  const auto window = withChildren(element("AXWindow", "Main"), rows);
  // The limit is larger than the whole tree of 10,101 elements, so only the bound on elements
  // taken can end this walk.
  const auto found = ax::walk(window, 100000);
  // One of the 8000 taken is the window, which is not collected.
  ASSERT_EQ(found.size(), 7999u);
  EXPECT_EQ(found[99].entry["name"], "row 99");
  EXPECT_EQ(found[100].entry["name"], "0/0");
  // Cells count from zero, so the 7899th is number 7898: row 78, cell 98.
  EXPECT_EQ(found.back().entry["name"], "78/98");
}

TEST_F(Walk, ReadsNoChildrenFromDepth40) {
  ElementPtr chain = node("d45");
  // Built from the deepest node upwards, because each node needs its child at creation. The window
  // is depth 0, so d1 sits at depth 1 and the number in a name is its depth.
  for (int depth = 44; depth >= 1; --depth) chain = node("d" + std::to_string(depth), {chain});
  const auto window = withChildren(element("AXWindow", "Main"), {chain});
  const auto found = ax::walk(window, 1000);
  // The element at depth 40 is still described; only its children are not asked for, so d41 to d45
  // stay unseen.
  ASSERT_EQ(found.size(), 40u);
  EXPECT_EQ(found.back().entry["name"], "d40");
  const auto reads = desktop.reads();
  EXPECT_NE(std::find(reads.begin(), reads.end(), "AXButton:d39.AXChildren"), reads.end());
  EXPECT_EQ(std::find(reads.begin(), reads.end(), "AXButton:d40.AXChildren"), reads.end());
}

TEST_F(Walk, ACycleEndsAtTheDepthBound) {
  auto loop = node("again");
  // Set after creation, because the list has to contain the element itself.
  loop->attributes["AXChildren"] = platform::ElementList{loop};
  const auto window = withChildren(element("AXWindow", "Main"), {loop});
  // Elements already seen are not remembered, so the same one is collected once for each depth
  // from 1 to 40.
  EXPECT_EQ(ax::walk(window, 1000).size(), 40u);
  loop->attributes.erase("AXChildren");  // the element owns itself through its children list
}

TEST(Match, ExactBeforeContainedOverEveryField) {
  // The element pointers are null because matching looks only at the records. The entries spread
  // their text over name, value, identifier, help and subrole, so each field gets a turn.
  const std::vector<Found> entries = {
      {nullptr, {{"role", "AXButton"}, {"name", "Save As"}}},
      {nullptr, {{"role", "AXButton"}, {"name", "Autosave"}}},
      {nullptr, {{"role", "AXButton"}, {"name", "Save"}}},
      {nullptr, {{"role", "AXTextField"}, {"subrole", "AXSearchField"}, {"name", "Find"}, {"value", "cats"}}},
      {nullptr, {{"role", "AXButton"}, {"identifier", "close-button"}}},
      {nullptr, {{"role", "AXButton"}, {"help", "Shows the Inspector"}, {"value", 3}}},
      {nullptr, {{"role", "AXStaticText"}, {"name", "Cafe\u0301 menu"}, {"value", "\u00c9t\u00e9"}}},
  };
  // The chosen numbers are indexes into entries. An exact match in any field shuts out the
  // containing ones: "Save" gives only entry 2, while "sav" equals nothing and gives 0, 1 and 2 in
  // their given order. Names compare without regard to case or composition. The role must be
  // spelled exactly, but it may equal either the role or the subrole, which is why AXSearchField
  // finds entry 3.
  const struct {
    std::string name;
    std::optional<std::string> role;
    std::vector<size_t> chosen;
  } cases[] = {
      {"Save", std::nullopt, {2}},
      {"SAVE", std::nullopt, {2}},
      {"sav", std::nullopt, {0, 1, 2}},
      {"save a", std::nullopt, {0}},
      {"CATS", std::nullopt, {3}},
      {"close-button", std::nullopt, {4}},
      {"inspector", std::nullopt, {5}},
      {"3", std::nullopt, {}},                // a number is no match field
      {"\u00e9t\u00e9", std::nullopt, {6}},   // lowercase of the value, exact
      {"E\u0301T\u00c9", std::nullopt, {6}},  // decomposed against precomposed
      {"Save", std::string("AXButton"), {2}},
      {"find", std::string("AXSearchField"), {3}},
      {"find", std::string("AXTextField"), {3}},
      {"Save", std::string("axbutton"), {}},
      {"Save", std::string("AXTextField"), {}},
      {"zebra", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<json> expected;
    for (size_t i : c.chosen) expected.push_back(entries[i].entry);
    std::vector<json> got;
    // Only the records are compared, and in order, so a match that returns the right entries in
    // another sequence fails.
    for (const auto& each : ax::match(entries, c.name, c.role)) got.push_back(each.entry);
    EXPECT_EQ(got, expected) << c.name << " " << c.role.value_or("-");
  }
}

}  // namespace
