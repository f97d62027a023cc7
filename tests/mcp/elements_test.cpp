/*
 * Runs the server's snapshot, element, command and waiting tools against an in-memory desktop and
 * checks both their answers and what they did to that desktop. A typical test builds a small
 * window, takes a snapshot to obtain references such as "e1", changes elements behind the server's
 * back, then acts through a reference and inspects the outcome, which is either JSON or a one-line
 * failure. The services object is the shared state: references and listings kept by one call are
 * what the next call is measured against, so a snapshot has to come before any action by
 * reference. The recorded effects are cleared at the start of an action, so they describe the
 * latest one. Two tests need no desktop and check the listing comparison and the reference store
 * by themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <utility>

#include "cli/output.h"
#include "mcp/command_tools.h"
#include "mcp/references.h"
#include "mcp/snapshot.h"
#include "mcp/waiting.h"
#include "tests/support/memory_desktop.h"

using memdesk::element;
using memdesk::ElementPtr;
using memdesk::list;
using memdesk::withChildren;

namespace {

// The AXPress action is what makes the element pressable: the press cases expect "via" to be
// AXPress, and the refusal of an unknown action lists it as "Press".
ElementPtr button(const std::string& title, platform::Rect box) {
  auto made = element("AXButton", title, box);
  made->actions = {"AXPress"};
  return made;
}

// Application 7 with one window "Main" at (0, 20): a button "OK", a field "Search", a checked box "Bold" and a
// label; the server's tools run on it as on a real desktop.
struct Desk {
  // Members are initialised in declaration order, and the application on the next line is created
  // by the desktop, so the desktop has to stay first.
  memdesk::MemoryDesktop desktop;
  ElementPtr app = desktop.addApplication(7);
  ElementPtr window = element("AXWindow", "Main", platform::Rect{0, 20, 800, 600});
  ElementPtr ok = button("OK", {100, 200, 80, 30});
  ElementPtr search = element("AXTextField", "Search", platform::Rect{100, 100, 200, 30});
  ElementPtr bold = element("AXCheckBox", "Bold", platform::Rect{100, 300, 60, 20});
  ElementPtr label = element("AXStaticText", "Hello", platform::Rect{100, 400, 60, 20});
  mcp::Services services;
  mcp::Tool snapshotTool;

  Desk() {
    // The lambda keeps a pointer to this Desk, so a copied or moved Desk would still serve the old
    // one's desktop.
    services.makePlatform = [this] { return desktop.services(); };
    // The tool is built once here, yet tests that change the service options later expect it to
    // obey the new options; it has to work on this services object and not on a copy of its
    // settings.
    snapshotTool = mcp::elementTools(services).at(0);
    search->attributes["AXFocused"] = true;
    // A check box holds its state as a number: 1.0 is listed as the state "checked", and after a
    // change to 0.0 the value reads "0".
    bold->attributes["AXValue"] = 1.0;
    show({ok, search, bold, label});
  }
  // Replaces the window's whole content and also makes it the application's sole window again, so
  // other windows a test has added disappear from the list. The order given here is the order in
  // which snapshots list the elements and number new references.
  void show(const std::vector<ElementPtr>& children) {
    withChildren(window, children);
    app->attributes["AXWindows"] = list({window});
  }
  // Returns the raw outcome so that tests of refusals can look at the failure; tests that expect
  // success go through listed() instead.
  mcp::ToolOutcome snapshot(const json& arguments) {
    mcp::CallContext context;
    return snapshotTool.call(arguments, context);
  }
  // The answer of a successful snapshot.
  json listed(const json& arguments) {
    auto outcome = snapshot(arguments);
    // The failure is recorded without ending the test, because a fatal assertion cannot be used in
    // a function that returns a value; the caller gets an empty object.
    if (auto* failure = std::get_if<mcp::ToolFailure>(&outcome)) ADD_FAILURE() << failure->line;
    return std::get_if<json>(&outcome) ? std::get<json>(outcome) : json::object();
  }
  // The reference of the element named `name` in a fresh snapshot.
  std::string refOf(const std::string& name) {
    // Each call takes another snapshot. Unchanged elements keep their references, so several calls
    // in a row give references that all remain usable. If two elements share a name, the first one
    // listed is returned.
    const json answer = listed({{"pid", 7}});
    for (const auto& each : answer["elements"])
      if (each.value("name", "") == name) return each["ref"];
    ADD_FAILURE() << "no " << name;
    return "";
  }
  // A tool of the server called as a client would.
  mcp::ToolOutcome tool(const std::string& name, const json& arguments) {
    // Clearing the record first means that actions() afterwards tells what this one call did,
    // without traces of snapshots or earlier calls.
    desktop.forgetEffects();
    std::vector<mcp::Tool> tools = mcp::commandTools(services);
    // The waiting tools get the check of a reference as a callback, so a wait for an element by
    // reference asks the same reference store that the snapshots filled.
    for (auto& each : mcp::waitingTools(services, [this](const json& arguments, mcp::CallScope& scope) {
           return mcp::referenceHolds(services, arguments, scope);
         }))
      tools.push_back(std::move(each));
    for (const auto& each : tools) {
      if (each.name != name) continue;
      mcp::CallContext context;
      return each.call(arguments, context);
    }
    ADD_FAILURE() << "no tool " << name;
    return mcp::ToolFailure{""};
  }
  // Goes straight to the action on a reference inside a scope of its own, without passing through
  // a tool's entry point as tool() does. Tests use it to check the reference handling itself.
  mcp::ToolOutcome act(const std::string& tool, const json& arguments) {
    desktop.forgetEffects();
    mcp::CallContext context;
    return mcp::inScope(services, context,
                        [&](mcp::CallScope& scope) { return mcp::actOnReference(services, tool, arguments, scope); });
  }
  // What the desktop was asked to do, reads and pauses left out.
  std::vector<std::string> actions() const {
    // The order of the effects is kept, so an expected list also fixes the sequence, for example
    // focus before value. Posted events carry no detail here; their positions are read from
    // desktop.posted().
    std::vector<std::string> done;
    for (const auto& effect : desktop.effects) {
      if (effect.kind == memdesk::Effect::Kind::write) done.push_back("write " + effect.element + "." + effect.name);
      if (effect.kind == memdesk::Effect::Kind::perform) done.push_back("perform " + effect.element + "." + effect.name);
      if (effect.kind == memdesk::Effect::Kind::post) done.push_back("post");
    }
    return done;
  }
};

// Google Test constructs a new fixture for each test, so reference numbers start again at e1.
// Keeping Desk as a separate base lets a test create further desks, and lets case lambdas take
// either kind as Desk&.
struct Elements : ::testing::Test, Desk {};

TEST_F(Elements, SnapshotNamesTheApplicationsOtherWindowsSoThatADialogIsSeen) {
  EXPECT_EQ(listed({{"pid", 7}})["otherWindows"], json::array());
  auto dialog = element("AXWindow", "Save changes?", platform::Rect{200, 200, 300, 150});
  // The palette below is left without this attribute and is expected to report "modal" as false,
  // so a missing attribute counts as not modal.
  dialog->attributes["AXModal"] = true;
  auto palette = element("AXWindow", "Colours", platform::Rect{900, 20, 200, 300});
  app->attributes["AXWindows"] = list({window, dialog, palette});
  const json answer = listed({{"pid", 7}});
  EXPECT_EQ(answer["window"]["title"], "Main");
  EXPECT_EQ(answer["otherWindows"],
            (json{{{"title", "Save changes?"}, {"modal", true}}, {{"title", "Colours"}, {"modal", false}}}));
}

TEST_F(Elements, SnapshotListsTheWindowCompactlyWithReferences) {
  const json answer = listed({{"pid", 7}});
  EXPECT_EQ(answer["window"], (json{{"title", "Main"}, {"x", 0}, {"y", 20}, {"width", 800}, {"height", 600}}));
  EXPECT_EQ(answer["total"], 4);
  EXPECT_EQ(answer["from"], 0);
  EXPECT_EQ(answer["truncated"], false);
  EXPECT_FALSE(answer.contains("nextCursor"));
  EXPECT_EQ(answer["elements"],
            (json{{{"ref", "e1"}, {"role", "AXButton"}, {"name", "OK"}, {"box", {100, 200, 80, 30}}},
                  {{"ref", "e2"},
                   {"role", "AXTextField"},
                   {"name", "Search"},
                   {"states", {"focused"}},
                   {"box", {100, 100, 200, 30}}},
                  {{"ref", "e3"}, {"role", "AXCheckBox"}, {"name", "Bold"}, {"states", {"checked"}},
                   {"box", {100, 300, 60, 20}}},
                  {{"ref", "e4"}, {"role", "AXStaticText"}, {"name", "Hello"}, {"box", {100, 400, 60, 20}}}}));

  // Listed again unchanged, or with the whole window moved, an element keeps its reference.
  for (const auto& each : {window, ok, search, bold, label}) {
    // Window and elements move by the same amount, so the place within the window stays: OK was at
    // (100, 200) in a window at (0, 20), an offset of (100, 180), and (150, 250) less (50, 70) is
    // (100, 180) again. A shift of the element alone makes its reference stale, as a later test
    // shows.
    const auto at = std::get<platform::Geometry>(each->attributes["AXPosition"]);
    each->attributes["AXPosition"] = platform::Geometry{platform::Geometry::Kind::point, at.first + 50, at.second + 50};
  }
  const json again = listed({{"pid", 7}, {"interactiveOnly", true}});
  std::vector<std::string> refs;
  for (const auto& each : again["elements"]) refs.push_back(each["ref"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"e1", "e2", "e3"}));  // the label is not a control
}

TEST_F(Elements, EachToolActsOnTheElementItsReferenceNames) {
  const std::string okRef = refOf("OK");
  const std::string searchRef = refOf("Search");
  // An empty action list means the tool may only read. The two characters of "hi" arrive as two
  // writes of the value after one write of the focus, and a click with count 2 is four posted
  // events, a press and a release for each click.
  const struct {
    std::string tool;
    json arguments;
    json answer;
    std::vector<std::string> actions;
  } cases[] = {
      {"press", {{"ref", okRef}}, {{"matches", 1}, {"via", "AXPress"}}, {"perform AXButton:OK.AXPress"}},
      {"find", {{"ref", okRef}}, {{"matches", 1}, {"actions", {"AXPress"}}}, {}},
      {"focus", {{"ref", searchRef}}, {{"matches", 1}}, {"write AXTextField:Search.AXFocused"}},
      {"setvalue",
       {{"ref", searchRef}, {"text", "hi"}, {"cps", 1000}, {"append", true}},
       {{"matches", 1}, {"via", "value"}},
       {"write AXTextField:Search.AXFocused", "write AXTextField:Search.AXValue",
        "write AXTextField:Search.AXValue"}},
      {"click", {{"ref", okRef}, {"count", 2}}, {{"ok", true}}, {"post", "post", "post", "post"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.tool);
    const auto outcome = act(each.tool, each.arguments);
    // The message after << is evaluated only when the assertion fails, which is when the outcome
    // does hold a ToolFailure; evaluated on success, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<mcp::ToolFailure>(outcome).line;
    const json& answer = std::get<json>(outcome);
    // Just the keys named in the case are compared, so a tool may answer with further fields
    // without breaking the test.
    for (const auto& [key, value] : each.answer.items()) EXPECT_EQ(answer[key], value) << key;
    if (each.tool != "click") {
      EXPECT_EQ(answer["element"]["name"], each.arguments["ref"] == okRef ? "OK" : "Search");
    }
    EXPECT_EQ(actions(), each.actions);
  }
  // A click lands on the centre of the box.
  act("click", {{"ref", okRef}});
  ASSERT_FALSE(desktop.posted().empty());
  // The box of OK is (100, 200, 80, 30), so its centre is 100 + 80 / 2 = 140 across and 200 + 30 /
  // 2 = 215 down.
  EXPECT_EQ(desktop.posted().front().location.x, 140);
  EXPECT_EQ(desktop.posted().front().location.y, 215);
}

TEST_F(Elements, AnActionAnswersTheElementAsItIsNowAndWhatChangedSinceTheSnapshot) {
  const std::string boldRef = refOf("Bold");
  const std::string searchRef = refOf("Search");
  const std::string labelRef = refOf("Hello");
  auto apply = button("Apply", {100, 500, 80, 30});
  bool reacted = false;
  // The hook runs when the tool pauses, after the press has been performed and before the answer
  // is put together. The flag makes the reaction happen once; later pauses change nothing, so the
  // window can come to rest for the 20 ms asked for. The lambda refers to locals of this test and
  // is therefore removed before the next press.
  desktop.onPause = [&] {  // the application's reaction, after the press
    if (std::exchange(reacted, true)) return;
    bold->attributes["AXValue"] = 0.0;
    label->attributes["AXTitle"] = std::string("Saved");
    show({ok, bold, label, apply});
  };
  auto outcome = tool("press", {{"ref", boldRef}, {"quietMs", 20}});
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<mcp::ToolFailure>(outcome).line;
  // A copy, because outcome is assigned again further down while references into the answer are
  // still in scope.
  const json answer = std::get<json>(outcome);
  EXPECT_EQ(answer["settled"]["quietMs"], 20);
  EXPECT_EQ(answer["element"]["name"], "Bold");
  EXPECT_EQ(answer["element"]["value"], "0");  // read after the press, not as it was found
  const json& changes = answer["changes"];
  ASSERT_EQ(changes["added"].size(), 1u) << changes;
  EXPECT_EQ(changes["added"][0]["name"], "Apply");
  EXPECT_EQ(changes["removed"], (json{{{"ref", searchRef}, {"role", "AXTextField"}, {"name", "Search"}}}));
  // The renamed label counts as one changed element and not as one removed plus one added,
  // although its reference is new. For the check box, "was" holds just the field that differed.
  ASSERT_EQ(changes["changed"].size(), 2u) << changes;
  EXPECT_EQ(changes["changed"][0]["ref"], boldRef);
  EXPECT_EQ(changes["changed"][0]["was"], (json{{"states", {"checked"}}}));
  EXPECT_EQ(changes["changed"][1]["name"], "Saved");
  EXPECT_EQ(changes["changed"][1]["was"]["name"], "Hello");
  EXPECT_EQ(changes["changed"][1]["was"]["ref"], labelRef);  // a renamed element gets a new reference
  EXPECT_FALSE(changes.contains("more"));

  // The next action answers what changed since this one: nothing.
  desktop.onPause = nullptr;
  // No snapshot is taken between the two presses, so an empty object here shows that the first
  // press stored its own listing as the new base for comparison.
  outcome = tool("press", {{"ref", boldRef}, {"quietMs", 20}});
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<mcp::ToolFailure>(outcome).line;
  EXPECT_EQ(std::get<json>(outcome)["changes"], json::object());
}

TEST(ListingChanges, StayWithinTheBudgetAndCountWhatWasLeftOut) {
  mcp::Listing before, after;
  for (int i = 0; i < 50; ++i) {
    // Elements and addresses are filled in step, entry i of one belonging to entry i of the other.
    // An entry is roughly 80 bytes of JSON, so fifty take about 4000 and around a dozen fit into
    // the 1000 allowed.
    after.elements.push_back({{"ref", "e" + std::to_string(i)}, {"role", "AXButton"}, {"name", std::string(40, 'x')}});
    after.addresses.push_back("/" + std::to_string(i));
  }
  const json changes = mcp::listingChanges(before, after, 1000);
  const size_t kept = changes["added"].size();
  // Without a lower bound, an answer that listed nothing and counted all fifty under "more" would
  // pass too.
  EXPECT_GT(kept, 5u);
  EXPECT_LE(jsonLine(changes).size(), 1000u);
  EXPECT_EQ(changes["more"], 50 - static_cast<int>(kept));
  EXPECT_FALSE(changes.contains("window"));  // an unnamed window of the same title is the same window

  // Another window listed now: its elements are new, the first window's are not gone.
  mcp::Listing dialog;
  dialog.window = {{"title", "Save changes?"}};
  dialog.elements = {{{"ref", "e90"}, {"role", "AXButton"}, {"name", "Save"}}};
  dialog.addresses = {"/90"};
  const json switched = mcp::listingChanges(after, dialog, 1000);
  // Comparing the whole object also proves that there is no "removed" list for the fifty elements
  // of the first window.
  EXPECT_EQ(switched, (json{{"window", {{"title", "Save changes?"}}}, {"added", dialog.elements}}));
}

TEST_F(Elements, AStaleReferenceActsOnNothingAndOffersFreshOnes) {
  // Each case alters the desk after the reference was taken, and why is the reason the refusal has
  // to give. In the second case the window stays where it is while the button goes from y 200 to y
  // 260, so its offset in the window changes.
  const struct {
    const char* what;
    std::function<void(Desk&)> change;
    const char* why;
  } cases[] = {
      {"gone, another OK elsewhere",
       [](Desk& t) {
         // The desk's own pointer is dropped along with the window's, so that the test itself does
         // not keep the old button alive.
         t.ok.reset();
         t.show({button("OK", {400, 500, 80, 30}), t.search});
       },
       "it is gone"},
      {"moved within its window (a recycled row)",
       [](Desk& t) { t.ok->attributes["AXPosition"] = platform::Geometry{platform::Geometry::Kind::point, 100, 260}; },
       "it moved within its window"},
      {"renamed", [](Desk& t) { t.ok->attributes["AXTitle"] = std::string("Cancel"); },
       "it is now named \"Cancel\""},
      {"window gone", [](Desk& t) { t.app->attributes["AXWindows"] = list({}); t.window.reset(); },
       "it is gone"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // The changes cannot be undone, so each case gets its own desk, with its own reference store.
    Desk fresh;
    const std::string ref = fresh.refOf("OK");
    each.change(fresh);
    for (const char* tool : {"press", "click", "setvalue"}) {
      const auto outcome = fresh.act(tool, {{"ref", ref}, {"text", "x"}});
      ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome)) << tool;
      const std::string line = std::get<mcp::ToolFailure>(outcome).line;
      // A search within the line, because a refusal may go on with the elements that resemble the
      // lost one.
      EXPECT_NE(line.find("Reference " + ref + " (AXButton \"OK\") is stale: " + each.why + "; nothing was done."),
                std::string::npos)
          << line;
      EXPECT_EQ(fresh.actions(), std::vector<std::string>{}) << tool;
    }
  }

  // The candidate is the OK button now in the window, under a new reference that acts on it.
  const std::string ref = refOf("OK");
  ok.reset();
  show({button("OK", {400, 500, 80, 30}), search});
  const auto outcome = act("press", {{"ref", ref}});
  ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome));
  const std::string line = std::get<mcp::ToolFailure>(outcome).line;
  // The first snapshot handed out e1 to e4, so the new button gets e5. No snapshot lists it in
  // between: the refusal itself registers the reference that the next press uses.
  const std::string offered = "Elements like it now: e5 AXButton \"OK\" at 400,500 80x30";
  ASSERT_NE(line.find(offered), std::string::npos) << line;
  const auto pressed = act("press", {{"ref", "e5"}});
  ASSERT_TRUE(std::holds_alternative<json>(pressed)) << std::get<mcp::ToolFailure>(pressed).line;
  EXPECT_EQ(actions(), std::vector<std::string>{"perform AXButton:OK.AXPress"});
}

TEST_F(Elements, RefusalsAreOneLineAModelCanActOn) {
  const std::string okRef = refOf("OK");
  // Set after the snapshot, since application 7 could not have been listed under this restriction.
  services.options.allowedApps = {"8"};
  // The expected lines also fix the order of the checks. A pid that contradicts the reference, an
  // unknown argument, a wrong type or a bad cursor is reported as such, even though application 7
  // is not allowed either. "5" does not have the form of a cursor, whereas "99:0" does but names a
  // snapshot that is not kept.
  const struct {
    std::function<mcp::ToolOutcome(Desk&)> call;
    const char* line;
  } cases[] = {
      {[](Desk& t) { return t.act("press", {{"ref", "e99"}}); },
       "No element has the reference \"e99\": take a new snapshot"},
      {[&](Desk& t) { return t.act("press", {{"ref", okRef}, {"pid", 8}}); },
       "Reference e1 is an element of pid 7, not of pid 8"},
      {[&](Desk& t) { return t.tool("setvalue", {{"ref", okRef}, {"pid", 8}, {"text", "x"}}); },
       "Reference e1 is an element of pid 7, not of pid 8"},
      {[&](Desk& t) { return t.act("press", {{"ref", okRef}}); },
       "Application pid 7 is not allowed: the server was started with --allow-app for other applications"},
      {[](Desk& t) { return t.snapshot({{"pid", 7}}); },
       "Application pid 7 is not allowed: the server was started with --allow-app for other applications"},
      {[](Desk& t) { return t.snapshot({{"title", "Main"}}); }, "snapshot needs pid, or a cursor to page on"},
      {[](Desk& t) { return t.snapshot({{"pid", 7}, {"interactive", true}}); },
       "Invalid arguments for snapshot: unknown argument \"interactive\" (known: budget, cursor, interactiveOnly, "
       "limit, pid, title)"},
      {[](Desk& t) { return t.snapshot({{"pid", 7}, {"limit", "5"}}); },
       "Invalid arguments for snapshot: \"limit\" must be an integer"},
      {[](Desk& t) { return t.tool("press", {{"name", "OK"}}); },
       "press needs pid, the application's process id (see the windows tool)"},
      {[](Desk& t) { return t.snapshot({{"pid", 7}, {"cursor", "5"}}); },
       "The cursor \"5\" is not one that snapshot gave"},
      {[](Desk& t) { return t.snapshot({{"pid", 7}, {"cursor", "99:0"}}); },
       "The cursor's snapshot is no longer kept: take a new snapshot"},
  };
  for (const auto& each : cases) {
    const auto outcome = each.call(*this);
    ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome)) << each.line;
    EXPECT_EQ(std::get<mcp::ToolFailure>(outcome).line, each.line);
  }
  EXPECT_EQ(actions(), std::vector<std::string>{});
}

// A ref names its element and its application: the tools take it without pid, and act as they do by name.
TEST_F(Elements, ARefIsEnoughAndActsAsTheNameWould) {
  const std::string okRef = refOf("OK");
  const std::string searchRef = refOf("Search");
  search->attributes["AXValue"] = std::string("hello");
  // The text "--append" looks like a command-line option; it has to end up in the field as plain
  // text, whether the field is named by reference or by name.
  const struct {
    const char* tool;
    json arguments;
    const char* value;  // the field's text afterwards; nullptr: unchanged
  } cases[] = {
      {"find", {{"ref", searchRef}}, nullptr},
      {"press", {{"ref", okRef}, {"settleMs", 0}}, nullptr},
      {"focus", {{"ref", searchRef}, {"settleMs", 0}}, nullptr},
      {"setvalue", {{"ref", searchRef}, {"text", "--append"}, {"cps", 1000}, {"settleMs", 0}}, "--append"},
      {"setvalue", {{"name", "Search"}, {"pid", 7}, {"text", "--append"}, {"cps", 1000}, {"settleMs", 0}}, "--append"},
      {"setvalue", {{"ref", searchRef}, {"text", "!"}, {"append", true}, {"cps", 1000}, {"settleMs", 0}}, "hello!"},
      // no text: the field is emptied, by ref and by name
      {"setvalue", {{"ref", searchRef}, {"settleMs", 0}}, ""},
      {"setvalue", {{"name", "Search"}, {"pid", 7}, {"text", ""}, {"settleMs", 0}}, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.arguments.dump());
    // Restored for each case so that the result does not depend on the case before: appending "!"
    // gives "hello!" and a case without an expected value has to leave "hello".
    search->attributes["AXValue"] = std::string("hello");
    const auto outcome = tool(each.tool, each.arguments);
    ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<mcp::ToolFailure>(outcome).line;
    const json& answer = std::get<json>(outcome);
    const std::string now = std::get<std::string>(search->attributes["AXValue"]);
    EXPECT_EQ(now, each.value ? each.value : "hello");
    if (std::string(each.tool) == "setvalue") {
      EXPECT_EQ(answer["via"], "value");
      EXPECT_EQ(answer["valueAfter"], now);
    }
  }

  // An action the element does not offer is refused by ref as by name, and nothing is pressed.
  for (const json& arguments : {json{{"ref", okRef}}, json{{"pid", 7}, {"name", "OK"}}}) {
    json press = arguments;
    press["action"] = "showMenu";
    const auto refused = tool("press", press);
    ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(refused)) << press;
    EXPECT_EQ(std::get<mcp::ToolFailure>(refused).line,
              "The element does not offer the action \"showMenu\"; it offers: Press");
    EXPECT_EQ(desktop.performed(), std::vector<std::string>{});
    // The same arguments with an offered action succeed, which shows that the action's name was
    // the reason for the refusal. The lower-case "press" is accepted for AXPress.
    press["action"] = "press";
    press["settleMs"] = 0;
    EXPECT_TRUE(std::holds_alternative<json>(tool("press", press))) << press;
    EXPECT_EQ(desktop.performed(), std::vector<std::string>{"AXButton:OK.AXPress"});
  }
}

// The records cut a text to 120 characters; the server says so, and reads and compares whole values.
TEST_F(Elements, ALongValueIsMarkedCutAndCanBeReadWhole) {
  std::string longText;
  // The letters run through the alphabet, so the cut is visible in the text: the 120th character
  // has index 119, and 119 % 26 = 15 makes it a "p".
  for (int i = 0; i < 200; ++i) longText += static_cast<char>('a' + i % 26);
  search->attributes["AXValue"] = longText;
  label->attributes["AXValue"] = std::string(120, 'x');  // exactly 120: whole
  const json answer = listed({{"pid", 7}});
  EXPECT_EQ(answer["elements"][1]["value"], longText.substr(0, 120));
  EXPECT_EQ(answer["elements"][1]["valueTruncated"], true);
  EXPECT_FALSE(answer["elements"][3].contains("valueTruncated"));
  const std::string ref = answer["elements"][1]["ref"];

  const json found = std::get<json>(tool("find", {{"ref", ref}}));
  EXPECT_EQ(found["element"]["valueTruncated"], true);
  EXPECT_EQ(std::get<json>(tool("find", {{"ref", ref}, {"wholeValue", true}}))["element"]["value"], longText);
  EXPECT_EQ(std::get<json>(tool("find", {{"pid", 7}, {"name", "Search"}, {"wholeValue", true}}))["element"]["value"],
            longText);
  const auto set = tool("setvalue", {{"ref", ref}, {"text", "!"}, {"append", true}, {"settleMs", 0}});
  // The result has 201 characters. Had the tool appended to the value cut for the listing, it
  // would have 121.
  EXPECT_EQ(std::get<json>(set)["valueAfter"], longText + "!");

  // The old and new values agree in their first 120 characters and differ at the very end, so a
  // comparison of cut texts could not tell them apart. With a timeout of 0 the condition has to
  // hold without waiting for a change.
  for (const json& wait : {json{{"ref", ref}, {"value", longText + "!"}, {"timeoutMs", 0}},
                           json{{"pid", 7}, {"name", "Search"}, {"value", longText + "!"}, {"timeoutMs", 0}}}) {
    const auto waited = tool("wait_for", wait);
    ASSERT_TRUE(std::holds_alternative<json>(waited)) << std::get<mcp::ToolFailure>(waited).line;
    EXPECT_EQ(std::get<json>(waited)["element"]["value"], longText + "!");
  }
}

// An application that does not answer still has its elements: a wait for one to go says so instead.
TEST_F(Elements, ABusyApplicationIsNotGone) {
  const int32_t running = static_cast<int32_t>(::getpid());  // a process that exists
  ElementPtr busyApp = desktop.addApplication(running);
  ElementPtr busyWindow = element("AXWindow", "Busy", platform::Rect{0, 20, 400, 300});
  ElementPtr stop = button("Stop", {10, 40, 80, 30});
  withChildren(busyWindow, {stop});
  busyApp->attributes["AXWindows"] = list({busyWindow});
  const json answer = listed({{"pid", running}});
  const std::string ref = answer["elements"][0]["ref"];

  // The button and its window both stop answering, so neither the element nor its surroundings can
  // show whether it still exists. A wait for "gone" must then fail rather than take silence for
  // absence.
  stop->unresponsive = true;
  busyWindow->unresponsive = true;
  const auto waited = tool("wait_for", {{"ref", ref}, {"gone", true}, {"timeoutMs", 300}});
  ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(waited)) << std::get<json>(waited);
  EXPECT_EQ(std::get<mcp::ToolFailure>(waited).line,
            "That app is not responding (pid " + std::to_string(running) + "): whether " + ref +
                " is still there cannot be told");

  // Once it answers and the element is really gone, the wait is met.
  stop->unresponsive = false;
  busyWindow->unresponsive = false;
  withChildren(busyWindow, {});
  stop.reset();
  const auto gone = tool("wait_for", {{"ref", ref}, {"gone", true}, {"timeoutMs", 300}});
  ASSERT_TRUE(std::holds_alternative<json>(gone)) << std::get<mcp::ToolFailure>(gone).line;
  EXPECT_EQ(std::get<json>(gone)["gone"], true);
}

TEST_F(Elements, ALargeWindowComesInPagesWithinTheBudget) {
  std::vector<ElementPtr> buttons;
  // Forty buttons to a row, 20 apart across and 10 apart down: button 85 is in column 5 of row 2,
  // at x 10 + 5 * 20 = 110 and y 40 + 2 * 10 = 60. At 18 by 8 they do not overlap.
  for (int i = 0; i < 2000; ++i)
    buttons.push_back(button("Button " + std::to_string(i), {double(10 + i % 40 * 20), double(40 + i / 40 * 10), 18, 8}));
  show(buttons);

  for (const json& request : {json{{"pid", 7}}, json{{"pid", 7}, {"limit", 2000}, {"budget", 5000}}}) {
    SCOPED_TRACE(request.dump());
    // The fallbacks state the defaults expected of the server when a request names none: a budget
    // of 20000 and 300 elements.
    const int64_t budget = request.value("budget", 20000);
    const size_t limit = request.value("limit", 300);
    json answer = listed(request);
    // The total counts what the limit lets through, 300 for the first request, and not the 2000
    // buttons in the window; "truncated" tells of the rest.
    EXPECT_EQ(answer["total"], limit);
    EXPECT_EQ(answer["truncated"], true);
    std::vector<std::string> names;
    std::set<std::string> refs;
    // The bound keeps a cursor that never ends from hanging the test. An entry is roughly 75
    // bytes, so the second request needs somewhere near 31 pages.
    for (int pages = 0; pages < 100; ++pages) {
      int64_t used = 0;
      for (const auto& each : answer["elements"]) {
        // The extra byte stands for the comma between entries.
        used += static_cast<int64_t>(jsonLine(each).size()) + 1;
        names.push_back(each["name"]);
        refs.insert(each["ref"].get<std::string>());
      }
      EXPECT_LE(used, budget);
      EXPECT_LT(jsonLine(answer).size(), size_t(budget) + 1000);
      if (!answer.contains("nextCursor")) break;
      // The next page is asked for by cursor and budget alone, so the cursor has to carry the
      // application and the limit of the first request.
      answer = listed({{"cursor", answer["nextCursor"]}, {"budget", budget}});
      EXPECT_EQ(answer["from"], names.size());
    }
    ASSERT_EQ(names.size(), limit);
    // A set drops duplicates, so equal sizes prove that no reference was given to two elements,
    // across pages too.
    EXPECT_EQ(refs.size(), limit);
    for (size_t i = 0; i < limit; ++i) ASSERT_EQ(names[i], "Button " + std::to_string(i));
  }
}

TEST_F(Elements, MarksComeFromTheSnapshotTheReferencesComeFrom) {
  std::vector<mcp::Mark> marks;
  mcp::CallContext context;
  // The scope's function has to return JSON, so the marks leave through the captured vector and
  // the returned object stays empty.
  const auto outcome = mcp::inScope(services, context, [&](mcp::CallScope&) {
    mcp::SnapshotRequest request;
    request.pid = 7;
    request.interactiveOnly = true;
    marks = mcp::snapshotMarks(services, request);
    return json::object();
  });
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<mcp::ToolFailure>(outcome).line;
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].label, "e1");
  EXPECT_EQ(marks[0].box.x, 100);
  EXPECT_EQ(marks[0].box.width, 80);
  EXPECT_EQ(marks[2].label, "e3");
  // The marked references act.
  const auto pressed = act("press", {{"ref", marks[0].label}});
  EXPECT_TRUE(std::holds_alternative<json>(pressed));
}

TEST(ReferenceStore, DropsTheLeastRecentlyListedBeyondItsCapacity) {
  // With room for two, adding a, b and then a again leaves b as the oldest, so c pushes out b and
  // e2 is no longer found. Numbers go on counting and are not handed out again.
  mcp::References references(2);
  auto at = [](const char* address) {
    mcp::Reference reference;
    reference.pid = 7;
    reference.address = address;
    reference.role = "AXButton";
    return reference;
  };
  EXPECT_EQ(references.add(at("a")), "e1");
  EXPECT_EQ(references.add(at("b")), "e2");
  EXPECT_EQ(references.add(at("a")), "e1");  // listed again: kept, and now the most recent
  EXPECT_EQ(references.add(at("c")), "e3");
  EXPECT_TRUE(references.find("e1"));
  EXPECT_FALSE(references.find("e2"));
  auto renamed = at("a");
  renamed.name = "Other";
  // Same pid, address and role, but another name: the name is part of what identifies an element,
  // so e1 is not reused.
  EXPECT_EQ(references.add(renamed), "e4");  // another element on the same object: a new reference
  EXPECT_EQ(references.find("e4")->name, "Other");
}

}  // namespace

namespace {

// A read-only server changes nothing: reading a window does not switch the session's accessibility on, and
// where it is off and the application shows nothing, the refusal says what is off and how to switch it on.
TEST_F(Elements, ReadOnlyReadsWithoutSwitchingAccessibilityOn) {
  services.options.readOnly = true;
  // Clears what was recorded while the desk was set up, so the writes checked below come from the
  // snapshots.
  desktop.forgetEffects();
  EXPECT_FALSE(listed({{"pid", 7}})["elements"].empty());
  EXPECT_TRUE(desktop.writes().empty()) << desktop.writes().front().name;

  // The refusal needs both conditions: accessibility is off and the application offers no windows.
  desktop.accessibilityTrusted = false;
  app->attributes.erase("AXWindows");
  const mcp::ToolOutcome outcome = snapshot({{"pid", 7}});
  ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome));
  EXPECT_EQ(std::get<mcp::ToolFailure>(outcome).line,
            "That app has no window Zelk can read: the session's accessibility support is off, and a read-only "
            "server does not switch it on: switch it on with `zelk-screen request` (or the request tool of a "
            "server without --read-only), then restart an application that started before");
  EXPECT_TRUE(desktop.writes().empty());
}

}  // namespace
