/*
 * Checks how the accessibility logic picks an application's window, types text into a field and
 * presses a menu item, against an in-memory desktop. Each fixture builds its element tree and
 * keeps that desktop installed for the length of a test, so the `ax::` calls reach it through the
 * platform seam. A test sets attributes, refusals or hidden reads, makes the call, then compares
 * the result with the desktop's log of writes, presses and pauses. Tables of cases share one
 * desktop, so state left by one case has to be cleared or overwritten before the next.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ax/menu_path.h"
#include "ax/target_window.h"
#include "ax/value_typing.h"
#include "tests/support/memory_desktop.h"

using memdesk::InstalledDesktop;

using memdesk::element;
using memdesk::ElementPtr;
using memdesk::list;
using memdesk::withChildren;

namespace {

// Keeps attempts in order, refused ones included, so a result can end with a value the field did
// not take. `std::get` throws if something other than a string was written to "AXValue".
std::vector<std::string> valueWrites(const memdesk::MemoryDesktop& desktop) {
  std::vector<std::string> written;
  for (const auto& write : desktop.writes())
    if (write.name == "AXValue") written.push_back(std::get<std::string>(write.value));
  return written;
}

// `InstalledDesktop` comes first among the bases, so the desktop is built and installed before the
// member initializers call `addApplication`, and it is uninstalled after the fixture's own element
// pointers are gone.
struct AppWindow : InstalledDesktop, ::testing::Test {
  ElementPtr app = desktop.addApplication(1);
  ElementPtr inbox = element("AXWindow", "Inbox");
  ElementPtr settings = element("AXWindow", "Settings");
  ElementPtr inbound = element("AXWindow", "Inbound");
};

TEST_F(AppWindow, ChoosesByTitleThenMainThenFirst) {
  const struct {
    const char* what;
    std::vector<ElementPtr> windows;
    ElementPtr main;
    std::optional<std::string> title;
    ElementPtr chosen;
  } cases[] = {
      {"part of a title", {inbox, settings}, inbox, "sett", settings},
      {"title in other case", {inbox, settings}, settings, "INBOX", inbox},
      {"end of a title", {inbox, settings}, settings, "box", inbox},
      {"no title takes the main window", {inbox, settings}, settings, std::nullopt, settings},
      {"empty title is no title", {inbox, settings}, settings, "", settings},
      {"unmatched title takes the main window", {inbox, settings}, settings, "Mail", settings},
      {"without a main window, the first", {inbox, settings}, nullptr, "Mail", inbox},
      {"the first of two matches beats the main window", {inbox, inbound}, inbound, "in", inbox},
      {"main window without a window list", {}, settings, std::nullopt, settings},
  };
  for (const auto& c : cases) {
    app->attributes["AXWindows"] = list(c.windows);
    // The application is shared by the cases, so a case without a main window has to erase the one
    // the case before it set.
    if (c.main)
      app->attributes["AXMainWindow"] = platform::Element(c.main);
    else
      app->attributes.erase("AXMainWindow");
    const auto chosen = ax::appWindow(app, c.title);
    // Ends the test on an empty result, since the next line dereferences it.
    ASSERT_TRUE(chosen) << c.what;
    // Compares addresses, so another element with the same title would not pass.
    EXPECT_EQ(chosen->get(), c.chosen.get()) << c.what;
  }
  // With no main window and a window attribute of the wrong type, there is nothing left to fall
  // back on.
  app->attributes.erase("AXMainWindow");
  app->attributes["AXWindows"] = std::string("not a list");
  EXPECT_FALSE(ax::appWindow(app, std::nullopt));
}

TEST_F(AppWindow, TargetWindowWakesOnceAndRetriesOnceAfter400ms) {
  app->attributes["AXWindows"] = list({inbox});
  // The first read gives nothing and the second gives the list, so success needs exactly one more
  // look.
  app->hiddenForReads["AXWindows"] = 1;
  EXPECT_EQ(ax::targetWindow(1).get(), inbox.get());
  EXPECT_EQ(desktop.pauses(), std::vector<uint64_t>{400000});
  std::vector<std::string> written;
  for (const auto& write : desktop.writes()) written.push_back(write.name);
  EXPECT_EQ(written, (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
}

TEST_F(AppWindow, TargetWindowFailsAfterTheRetry) {
  for (int32_t pid : {1, 77}) {  // an application without windows, and no application at all
    // Clears the log so that the single pause expected below belongs to this pid alone.
    desktop.forgetEffects();
    const auto result = memdesk::run(desktop, {"elements", "--pid", std::to_string(pid)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "That app has no window Zelk can read\n");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(desktop.pauses(), std::vector<uint64_t>{400000});
  }
}

TEST_F(AppWindow, WindowInfoLeavesOutAnUnreadableFrame) {
  // The negative width comes back as its size, 700, while x stays at 5 and does not move to the
  // other edge at -695.
  auto placed = element("AXWindow", "Doc", platform::Rect{5, 6, -700, 500});
  EXPECT_EQ(ax::windowInfo(placed), (json{{"title", "Doc"}, {"x", 5}, {"y", 6}, {"width", 700}, {"height", 500}}));
  auto unplaced = element("AXWindow", "", std::nullopt);
  // A missing frame drops all four numbers, but the title stays even when it is empty.
  EXPECT_EQ(ax::windowInfo(unplaced), (json{{"title", ""}}));
}

struct TypeValue : InstalledDesktop, ::testing::Test {
  ElementPtr field = element("AXTextField", "Name");
};

// Each write carries the whole text so far, not just the new character. With append the old value
// goes in front, "xy" and "z" giving "xyz", unless it is not a string, in which case typing starts
// from nothing. The flag is two code points and the accented e is two more, yet the four make two
// writes.
TEST_F(TypeValue, WritesEverythingTypedSoFar) {
  std::string longOld(150, 'o');
  const struct {
    const char* what;
    std::optional<platform::Value> old;
    bool append;
    std::string text;
    std::vector<std::string> writes;
  } cases[] = {
      {"plain", std::string("old"), false, "abc", {"a", "ab", "abc"}},
      {"append", std::string("xy"), true, "z", {"xyz"}},
      {"append keeps a long old value whole", longOld, true, "z", {longOld + "z"}},
      {"append after a number", 5.0, true, "z", {"z"}},
      {"append after nothing readable", std::nullopt, true, "z", {"z"}},
      {"a character of several code points is one write",
       std::nullopt,
       false,
       "\U0001F1EB\U0001F1F7e\u0301",
       {"\U0001F1EB\U0001F1F7", "\U0001F1EB\U0001F1F7e\u0301"}},
      {"empty text", std::string("old"), true, "", {}},
  };
  for (const auto& c : cases) {
    desktop.forgetEffects();
    field->attributes.erase("AXValue");
    if (c.old) field->attributes["AXValue"] = *c.old;
    EXPECT_TRUE(ax::typeValue(field, c.text, 10, c.append)) << c.what;
    // Focus is asked for before the first value write, even when the text is empty and no value is
    // written.
    EXPECT_EQ(desktop.writes().front().name, "AXFocused") << c.what;
    EXPECT_EQ(valueWrites(desktop), c.writes) << c.what;
    EXPECT_EQ(desktop.pauses().size(), c.writes.size()) << c.what;
  }
}

// A refused focus does not stop the typing, but a refused value does: "a" is taken, "ab" is tried
// and refused, and "abc" is not tried. The one pause follows the accepted write, and the field
// keeps "a".
TEST_F(TypeValue, StopsAtTheFirstRefusedWrite) {
  field->refusedWrites.insert("AXFocused");
  field->acceptedWritesBefore["AXValue"] = 1;
  EXPECT_FALSE(ax::typeValue(field, "abc", 10, false));
  EXPECT_EQ(valueWrites(desktop), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(desktop.pauses().size(), 1u);
  EXPECT_EQ(std::get<std::string>(field->attributes["AXValue"]), "a");
}

// At 10 per second the base pause is 100000 microseconds, so the two fractions give 70000 and
// 130000. Rates below 1, zero, negative and NaN all act as 1 per second: 0.5 gives 700000, not
// 1400000.
TEST_F(TypeValue, PausesFollowTheRate) {
  desktop.randomFractions = {0, 1};  // the ends of the 0.7 to 1.3 range
  const struct {
    double perSecond;
    std::vector<uint64_t> pauses;
  } cases[] = {
      {10, {70000, 130000}},
      {0.5, {700000, 1300000}},
      {0, {700000, 1300000}},
      {-4, {700000, 1300000}},
      {std::numeric_limits<double>::quiet_NaN(), {700000, 1300000}},
  };
  for (const auto& c : cases) {
    desktop.forgetEffects();
    // Two characters use up both fractions, so each case begins at the low end again. A text of
    // another length would shift the cases after it.
    ax::typeValue(field, "ab", c.perSecond, false);
    EXPECT_EQ(desktop.pauses(), c.pauses) << c.perSecond;
  }
}

// A menu bar item or submenu item titled `title` whose entries are `items`.
ElementPtr menu(const std::string& role, const std::string& title, const std::vector<ElementPtr>& items) {
  // Puts an "AXMenu" element between the item and its entries, so a path lookup has to step
  // through it.
  return withChildren(element(role, title), {withChildren(element("AXMenu"), items)});
}

ElementPtr item(const std::string& title) {
  auto made = element("AXMenuItem", title);
  made->actions = {"AXPress"};
  return made;
}

// The File and Edit menus hold similar titles in different orders, which lets the cases tell an
// exact match from a prefix and the first prefix from a later one.
struct PressMenu : InstalledDesktop, ::testing::Test {
  const std::string longTitle = std::string(130, 'L');
  ElementPtr app = desktop.addApplication(1);
  ElementPtr refused = item("Locked");
  PressMenu() {
    // The item still lists "AXPress" among its actions; the failure shows when the action is
    // performed.
    refused->refusedActions.insert("AXPress");
    auto file = menu("AXMenuBarItem", "File",
                     {item("New"), item("Nothing"), element("AXMenuItem", "", std::nullopt),
                      menu("AXMenuItem", "Recent", {item("Notes.txt")}), item("Save\u2026"), item("Save As\u2026"),
                      item(longTitle), refused});
    file->actions = {"AXPress"};
    auto edit = menu("AXMenuBarItem", "Edit", {item("Save As\u2026"), item("Save")});
    // An item whose entries are its direct children, with no menu between.
    auto view = withChildren(element("AXMenuBarItem", "View"), {item("Zoom")});
    app->attributes["AXMenuBar"] = platform::Element(withChildren(element("AXMenuBar"), {file, edit, view}));
  }
};

// Case is ignored, and an exact title wins over an earlier prefix: in Edit, "Save" passes over
// "Save As…". Without an exact title the first prefix wins, so "N" takes New before Nothing. The
// 130-character title matches 120 letters but not its own full text, so it is compared in a
// shortened form.
TEST_F(PressMenu, PressesExactTitlesBeforePrefixes) {
  const struct {
    std::vector<std::string> path;
    std::optional<std::string> pressed;
  } cases[] = {
      {{"File", "New"}, "AXMenuItem:New"},
      {{"file", "NEW"}, "AXMenuItem:New"},
      {{"File"}, "AXMenuBarItem:File"},
      {{"Fi", "N"}, "AXMenuItem:New"},
      {{"File", "Recent", "notes"}, "AXMenuItem:Notes.txt"},
      {{"File", "Save"}, "AXMenuItem:Save\u2026"},
      {{"Edit", "Save"}, "AXMenuItem:Save"},
      {{"View", "Zoom"}, "AXMenuItem:Zoom"},
      {{"File", std::string(120, 'l')}, "AXMenuItem:" + longTitle},
      {{"File", longTitle}, std::nullopt},
      {{"File", "Open"}, std::nullopt},
      {{"File", "New", "More"}, std::nullopt},
      {{"Help"}, std::nullopt},
      {{"File", "Locked"}, std::nullopt},
  };
  for (const auto& c : cases) {
    desktop.forgetEffects();
    const bool pressed = ax::pressMenu(1, c.path);
    EXPECT_EQ(pressed, c.pressed.has_value()) << c.path.back();
    const auto performed = desktop.performed();
    if (c.pressed) {
      // Expects a single press, on the last item of the path; the menus on the way to it are not
      // pressed.
      EXPECT_EQ(performed, std::vector<std::string>{*c.pressed + ".AXPress"}) << c.path.back();
    } else if (c.path.back() != "Locked") {
      // A path that fails partway, such as File, New, More, must leave New unpressed. Locked is
      // exempt because its path does match an item, whose press is refused.
      EXPECT_TRUE(performed.empty()) << c.path.back();
    }
  }
}

// Covers a menu bar attribute of the wrong type, then a pid for which no application was added.
TEST_F(PressMenu, FalseWithoutAMenuBar) {
  app->attributes["AXMenuBar"] = std::string("not an element");
  EXPECT_FALSE(ax::pressMenu(1, {"File"}));
  EXPECT_FALSE(ax::pressMenu(2, {"File"}));
}

}  // namespace
