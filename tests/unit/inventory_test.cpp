/*
 * Each test fills a MemoryDesktop with raw desktop data and compares what the inventory code makes
 * of it. Some tests send a whole command through run and check its status, error text and output
 * lines. The others install the desktop with Installed and call displays(), windows(),
 * mainHeight() or windowNumber() directly. The data is set before the desktop is run or installed,
 * and Installed must stay in scope while those functions are called. Window entries are loose
 * JSON, so many cases drop a key or give it the wrong type to pin down how incomplete data is
 * read.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "inventory/applications.h"
#include "inventory/displays.h"
#include "inventory/windows.h"
#include "tests/support/memory_desktop.h"

using memdesk::MemoryDesktop;
using memdesk::run;

using memdesk::Installed;

namespace {

// A number of nullopt stands for a screen without an id; its record then shows id 0.
platform::Screen screen(platform::Rect frame, std::optional<int64_t> number, std::string name, double scale = 1) {
  return platform::Screen{frame, number, std::move(name), scale};
}

// A window-list entry that every test of the listing passes; cases patch it (null removes a key).
json listedEntry() {
  // At 300 x 200, opaque, on screen, titled and on layer 0, the entry meets every condition of the
  // listing with room to spare, so a case that patches one key tests that key alone.
  return {{"number", 7},        {"layer", 0},      {"ownerName", "Editor"},
          {"ownerPid", 42},     {"name", "Notes"}, {"bounds", {{"X", 10}, {"Y", 20}, {"Width", 300}, {"Height", 200}}},
          {"alpha", 1.0},       {"onScreen", true}};
}

json patched(const json& patch) {
  json entry = listedEntry();
  // A merge patch goes into nested objects: {"bounds": {"Width": 119}} changes the width and keeps
  // X, Y and the height of 200. A patch value that is an array replaces the old value whole, which
  // is how one case turns bounds into a list.
  entry.merge_patch(patch);
  return entry;
}

// Runs the windows command, which must succeed with exactly one line of output, and returns that
// line parsed, so tests can compare one list by content whatever the key order or spacing.
json runWindows(MemoryDesktop& desktop) {
  const auto result = run(desktop, {"windows"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "");
  // ASSERT macros work only in functions returning void, so the failure is recorded by hand. The
  // empty object lets the caller's lookup by key yield null and fail its comparison, where reading
  // lines[0] would go past the end.
  if (result.lines.size() != 1) {
    ADD_FAILURE() << "expected one line";
    return json::object();
  }
  return json::parse(result.lines[0]);
}

}  // namespace

TEST(Displays, RecordsInScreenCoordinates) {
  MemoryDesktop desktop;
  desktop.screenList = {
      screen({0, 0, 800, 600}, 1, "Primary", 2),
      screen({100, 600, 640, 480}, 5, "Above"),
      screen({-640, -480, 640, 480}, std::nullopt, "Below left"),
  };
  // Screens are given with y growing upward from the bottom of the first screen, while records
  // count y downward from its top: y = 600 - (y + height). "Above" gives 600 - (600 + 480) = -480
  // and "Below left" gives 600 - (-480 + 480) = 600. x is unchanged.
  const json expected = json::parse(R"([
    {"index":1,"id":1,"name":"Primary","main":true,"x":0,"y":0,"width":800,"height":600,"scale":2},
    {"index":2,"id":5,"name":"Above","main":false,"x":100,"y":-480,"width":640,"height":480,"scale":1},
    {"index":3,"id":0,"name":"Below left","main":false,"x":-640,"y":600,"width":640,"height":480,"scale":1}
  ])");
  EXPECT_EQ(runWindows(desktop)["displays"], expected);
  Installed installed(desktop);
  EXPECT_EQ(mainHeight(), 600);
}

TEST(Displays, NoScreens) {
  MemoryDesktop desktop;
  Installed installed(desktop);
  // Without screens the answer is an empty array, not null, and the height that y values are
  // measured against is 0.
  EXPECT_EQ(displays(), json::array());
  EXPECT_EQ(mainHeight(), 0);
}

TEST(WindowsCommand, EmptyDesktopStillAnswersThreeLists) {
  MemoryDesktop desktop;
  // A window list that isn't an array reads as an empty one; the command still succeeds, also with
  // a --pid option it is given here.
  desktop.windowEntries = "not a list";
  const auto result = run(desktop, {"windows", "--pid", "4"});
  EXPECT_EQ(result.status, 0);
  // Compared as raw text, so the order of the keys and the absence of spaces are part of the
  // expectation.
  EXPECT_EQ(result.lines, std::vector<std::string>{R"({"apps":[],"displays":[],"windows":[]})"});
}

TEST(WindowList, Filters) {
  struct Case {
    const char* what;
    json entry;
    bool listed;
  };
  // The size limits are inclusive, and a height of 79.5 is not rounded up to 80. Keys differ in
  // how they treat bad values: a missing or mistyped alpha passes, while the layer must be the
  // integer 0, so even 0.0 fails. A missing X or Y is accepted, but one that holds text rejects
  // the entry. A title is needed only when onScreen is not true, and the number 1 does not count
  // as true.
  const Case cases[] = {
      {"ordinary window", listedEntry(), true},
      {"exactly 120 x 80", patched({{"bounds", {{"Width", 120}, {"Height", 80}}}}), true},
      {"119 wide", patched({{"bounds", {{"Width", 119}}}}), false},
      {"79 high", patched({{"bounds", {{"Height", 79.5}}}}), false},
      {"fully transparent", patched({{"alpha", 0}}), false},
      {"half transparent", patched({{"alpha", 0.5}}), true},
      {"no alpha", patched({{"alpha", nullptr}}), true},
      {"alpha of the wrong type counts as missing", patched({{"alpha", "0"}}), true},
      {"layer above normal", patched({{"layer", 3}}), false},
      {"below the normal layer", patched({{"layer", -2}}), false},
      {"no layer", patched({{"layer", nullptr}}), false},
      {"layer as text", patched({{"layer", "0"}}), false},
      {"layer as a fraction", patched({{"layer", 0.0}}), false},
      {"no owner name", patched({{"ownerName", nullptr}}), false},
      {"owner name of the wrong type", patched({{"ownerName", 5}}), false},
      {"Dock", patched({{"ownerName", "Dock"}}), false},
      {"Window Server", patched({{"ownerName", "Window Server"}}), false},
      {"WindowManager", patched({{"ownerName", "WindowManager"}}), false},
      {"owner differing from a system owner in case", patched({{"ownerName", "dock"}}), true},
      {"owner differing from a system owner by a space", patched({{"ownerName", "Control  Center"}}), true},
      {"no bounds", patched({{"bounds", nullptr}}), false},
      {"bounds not an object", patched({{"bounds", json::array({10, 20, 300, 200})}}), false},
      {"bounds holding a non-number", patched({{"bounds", {{"X", "10"}}}}), false},
      {"bounds without a width", patched({{"bounds", {{"Width", nullptr}}}}), false},
      {"bounds without a position", patched({{"bounds", {{"X", nullptr}, {"Y", nullptr}}}}), true},
      {"off screen with a title", patched({{"onScreen", false}}), true},
      {"off screen without a title", patched({{"onScreen", false}, {"name", ""}}), false},
      {"no on-screen state and no title", patched({{"onScreen", nullptr}, {"name", nullptr}}), false},
      {"on-screen state of the wrong type, untitled", patched({{"onScreen", 1}, {"name", nullptr}}), false},
      {"on screen without a title", patched({{"name", nullptr}}), true},
      {"entry that is not an object", json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    desktop.windowEntries = json::array({c.entry});
    Installed installed(desktop);
    // All cases share this line, so the case's description is the only thing that tells which one
    // failed.
    EXPECT_EQ(windows().size(), c.listed ? 1u : 0u) << c.what;
  }
}

TEST(WindowList, SystemOwnersAreExactlyTheSeven) {
  // Comparing as sets ignores the order of systemOwners, but adding, dropping or respelling a name
  // fails.
  EXPECT_EQ(std::set<std::string>(systemOwners.begin(), systemOwners.end()), (std::set<std::string>{"Window Server", "Dock", "Control Center", "Notification Center",
                                                 "SystemUIServer", "Spotlight", "WindowManager"}));
}

TEST(WindowList, RecordsKeepWindowListOrder) {
  MemoryDesktop desktop;
  // Process 43 runs without a bundle id and 44 is not running at all; both get an empty bundleId.
  // The app name still appears for 44 because it comes from the window's ownerName.
  desktop.running = {{42, "org.example.Editor", "Editor", 0}, {43, std::nullopt, "Tool", 1}};
  desktop.frontmost = 42;
  desktop.windowEntries = json::array({
      patched({{"onScreen", false}}),
      patched({{"ownerName", "Dock"}}),
      {{"layer", 0}, {"ownerName", "Tool"}, {"ownerPid", 43}, {"bounds", {{"Width", 640}, {"Height", 480}}},
       {"onScreen", true}},
      patched({{"number", 9}, {"ownerPid", 44}, {"ownerName", "Gone"}, {"name", "Left behind"}}),
  });
  // Desktop elements are not part of the listing.
  desktop.desktopElementEntries = json::array({patched({{"number", 99}})});
  // Dock's entry is dropped and the others keep their order, even though the first is off screen.
  // The Tool entry has no number, name, X or Y, which become 0, "", 0 and 0. Only the window whose
  // pid equals frontmost, 42, is marked frontmostApp.
  const json expected = json::parse(R"([
    {"id":7,"app":"Editor","pid":42,"bundleId":"org.example.Editor","title":"Notes","x":10,"y":20,
     "width":300,"height":200,"onScreen":false,"frontmostApp":true},
    {"id":0,"app":"Tool","pid":43,"bundleId":"","title":"","x":0,"y":0,"width":640,"height":480,
     "onScreen":true,"frontmostApp":false},
    {"id":9,"app":"Gone","pid":44,"bundleId":"","title":"Left behind","x":10,"y":20,"width":300,"height":200,
     "onScreen":true,"frontmostApp":false}
  ])");
  EXPECT_EQ(runWindows(desktop)["windows"], expected);
}

TEST(WindowList, NoFrontmostApplicationMarksNone) {
  MemoryDesktop desktop;
  // The first entry has no owner pid and reads as pid 0. With no frontmost application set, that 0
  // must not be taken for a match.
  desktop.windowEntries = json::array({patched({{"ownerPid", nullptr}}), listedEntry()});
  Installed installed(desktop);
  const json records = windows();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pid"], 0);
  for (const auto& record : records) EXPECT_EQ(record["frontmostApp"], false);
}

TEST(WindowAtPoint, FrontmostNormalWindowOfTheProcess) {
  MemoryDesktop desktop;
  // The number, pid and layer are json so that a case can pass a wrong type; a null number leaves
  // the key out altogether.
  const auto window = [](json number, json pid, double x, double y, double width, double height, json layer = 0) {
    json entry = {{"layer", layer}, {"ownerPid", pid}, {"bounds", {{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}}}};
    if (!number.is_null()) entry["number"] = number;
    return entry;
  };
  // The list runs from front to back and the first match wins. Windows 60 and 61 cover the whole
  // 1000 x 1000 area ahead of the other windows of process 42, so if either were wrongly accepted,
  // its number would turn up in nearly every case below.
  desktop.windowEntries = json::array({
      window(50, 7, 0, 0, 1000, 1000),             // another process in front of everything
      window(60, 42, 0, 0, 1000, 1000, 25),        // a panel of the process, off the normal layer
      window(61, "42", 0, 0, 1000, 1000),          // owner of the wrong type
      window(1, 42, 100, 100, 200, 100),
      window(2, 42, 150, 150, 200, 200),
      window(3, 42, 600, 600, 5, 5),               // tiny windows count here
      window(nullptr, 42, 700, 0, 50, 50),         // no window number
      window(4, 42, 900, 900, -100, -100),         // a negative size extends up and left
      {{"layer", 0}, {"ownerPid", 42}, {"bounds", {{"Width", 20}, {"Height", 20}}}},  // origin missing: 0, 0
      {{"number", 5}, {"layer", 0}, {"ownerPid", 42}},                                 // no bounds
  });
  desktop.desktopElementEntries = json::array({window(8, 42, 2000, 0, 100, 100)});
  struct Case {
    platform::Point at;
    int32_t pid;
    int64_t expected;
  };
  // A frame includes its left and top edges but not its right and bottom ones: window 1 spans x
  // from 100 up to but not including 300, and window 2 ends at 150 + 200 = 350, so 349.9 is still
  // inside. Window 4, at 900 with size -100, covers 800 to 900 and so holds 850. An answer of 0
  // means that no window was found or that the one found has no number.
  const Case cases[] = {
      {{160, 160}, 42, 1},   // both windows hold it: the front one wins
      {{250, 250}, 42, 2},
      {{100, 100}, 42, 1},   // left and top edges are inside
      {{300, 120}, 42, 0},   // right edge of window 1 is outside, and window 2 starts lower
      {{120, 200}, 42, 0},   // bottom edge likewise
      {{349.9, 349.9}, 42, 2},
      {{602, 602}, 42, 3},
      {{710, 10}, 42, 0},
      {{850, 850}, 42, 4},
      {{10, 10}, 42, 0},     // the window at the origin has no number
      {{2050, 50}, 42, 8},   // found in the list of all windows
      {{160, 160}, 43, 0},
      {{10, 10}, 7, 50},
  };
  Installed installed(desktop);
  for (const auto& c : cases)
    EXPECT_EQ(windowNumber(c.at, c.pid), c.expected) << c.at.x << "," << c.at.y << " pid " << c.pid;
}

TEST(WindowAtPoint, NoWindowList) {
  MemoryDesktop desktop;
  // An object in place of the array gives no window at a point and an empty listing.
  desktop.windowEntries = json::object();
  Installed installed(desktop);
  EXPECT_EQ(windowNumber({0, 0}, 0), 0);
  EXPECT_EQ(windows(), json::array());
}

TEST(Applications, OrdinaryOnesInWorkspaceOrder) {
  MemoryDesktop desktop;
  // The fourth value decides what is listed: entries with 0 appear, those with 1 or 2 don't. The
  // last two values become active and hidden. The result keeps the order given here, pids 30, 10,
  // 5, sorted neither by pid nor by name, and a missing name or bundle id becomes an empty string.
  desktop.running = {
      {30, "org.example.Zed", "Zed", 0, false, true},
      {10, std::nullopt, std::nullopt, 0, true, false},
      {11, "org.example.Agent", "Agent", 1, false, false},
      {12, "org.example.Daemon", "Daemon", 2, false, false},
      {5, "org.example.Alpha", "Alpha", 0, false, false},
  };
  const json expected = json::parse(R"([
    {"name":"Zed","bundleId":"org.example.Zed","pid":30,"active":false,"hidden":true},
    {"name":"","bundleId":"","pid":10,"active":true,"hidden":false},
    {"name":"Alpha","bundleId":"org.example.Alpha","pid":5,"active":false,"hidden":false}
  ])");
  EXPECT_EQ(runWindows(desktop)["apps"], expected);
}

TEST(AppPath, AnswersAndFailures) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::vector<std::string> lines;
    std::string error;
  };
  // A --bundle without a value counts as not given, whereas an empty value is looked up and
  // reported as not found. Ids match exactly: a change of case or a leading space misses. A
  // failure gives status 1, no output lines and a message ending in a newline. The expected path
  // is raw output text, in which each slash is escaped as \/.
  const Case cases[] = {
      {{"apppath", "--bundle", "org.example.Editor"}, 0,
       {R"({"path":"\/usr\/share\/applications\/org.example.Editor.desktop"})"}, ""},
      {{"apppath", "--pid", "1"}, 1, {}, "apppath needs --bundle\n"},
      {{"apppath", "--bundle"}, 1, {}, "apppath needs --bundle\n"},
      {{"apppath", "--bundle", ""}, 1, {}, "No app with bundle id \n"},
      {{"apppath", "--bundle", "ORG.example.Editor"}, 1, {}, "No app with bundle id ORG.example.Editor\n"},
      {{"apppath", "--bundle", " org.example.Editor"}, 1, {}, "No app with bundle id  org.example.Editor\n"},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    desktop.applicationPaths["org.example.Editor"] = "/usr/share/applications/org.example.Editor.desktop";
    const auto result = run(desktop, c.words);
    EXPECT_EQ(result.status, c.status) << c.words.back();
    EXPECT_EQ(result.lines, c.lines) << c.words.back();
    EXPECT_EQ(result.error, c.error) << c.words.back();
  }
}
