#include "mcp/command_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>

#include "mcp/arguments.h"
#include "mcp/recordings.h"
#include "mcp/tool_table.h"
#include "tests/support/memory_desktop.h"

using memdesk::element;
using memdesk::ElementPtr;
using memdesk::list;
using memdesk::MemoryDesktop;
using memdesk::withChildren;

namespace {

// Application 7 ("org.example.App") with window "Main" holding buttons OK and "--role", and a text field.
struct CommandTools : ::testing::Test {
  MemoryDesktop desktop;
  mcp::Services services{[this] { return desktop.services(); }, {}, nullptr};
  ElementPtr app = desktop.addApplication(7);
  ElementPtr field = element("AXTextField", "Name", platform::Rect{10, 60, 200, 24});

  CommandTools() {
    auto ok = element("AXButton", "OK", platform::Rect{10, 20, 80, 30});
    ok->actions = {"AXPress"};
    auto dashed = element("AXButton", "--role", platform::Rect{100, 20, 80, 30});
    dashed->actions = {"AXPress"};
    auto window = element("AXWindow", "Main", platform::Rect{0, 0, 400, 300});
    withChildren(window, {ok, dashed, field});
    app->attributes["AXWindows"] = list({window});
    desktop.running = {{7, "org.example.App", "App", 0, true, false}};
    desktop.screenList = {{platform::Rect{0, 0, 400, 300}, 1, "screen", 1}};
    desktop.windowEntries = json::array({{{"number", 5}, {"layer", 0}, {"ownerPid", 7}, {"name", "Main"},
                                          {"bounds", {{"X", 0}, {"Y", 0}, {"Width", 400}, {"Height", 300}}},
                                          {"onScreen", true}}});
  }

  mcp::ToolOutcome call(const std::string& name, const json& arguments, std::stop_token stop = {}) {
    for (auto& tool : mcp::commandTools(services)) {
      if (tool.name != name) continue;
      mcp::CallContext context;
      context.stop = stop;
      return tool.call(arguments, context);
    }
    ADD_FAILURE() << "no tool " << name;
    return mcp::ToolFailure{""};
  }
  json answer(const std::string& name, const json& arguments) {
    auto outcome = call(name, arguments);
    if (auto* failure = std::get_if<mcp::ToolFailure>(&outcome)) {
      ADD_FAILURE() << name << ": " << failure->line;
      return json::object();
    }
    return std::get<json>(outcome);
  }
  std::string failure(const std::string& name, const json& arguments) {
    auto outcome = call(name, arguments);
    if (auto* failed = std::get_if<mcp::ToolFailure>(&outcome)) return failed->line;
    ADD_FAILURE() << name << " answered " << std::get<json>(outcome).dump();
    return "";
  }
};

TEST_F(CommandTools, AnswersAsTheCommandLineDoes) {
  const json found = answer("find", {{"pid", 7}, {"name", "ok"}});
  EXPECT_EQ(found, (json{{"actions", {"AXPress"}},
                         {"element", {{"height", 30}, {"name", "OK"}, {"role", "AXButton"}, {"width", 80}, {"x", 10}, {"y", 20}}},
                         {"matches", 1}}));
  const json pressed = answer("press", {{"pid", 7}, {"name", "OK"}, {"settleMs", 0}});
  EXPECT_EQ(pressed["via"], "AXPress");
  EXPECT_EQ(desktop.performed().back(), "AXButton:OK.AXPress");
}

TEST_F(CommandTools, FailuresAreOneLineAModelCanActOn) {
  const struct {
    const char* tool;
    json arguments;
    const char* line;
  } cases[] = {
      {"find", {{"pid", "7"}, {"name", "OK"}}, "Invalid arguments for find: \"pid\" must be an integer"},
      {"find", {{"name", "OK"}}, "find needs pid, the application's process id (see the windows tool)"},
      {"find", {{"pid", 7}, {"name", "OK"}, {"colour", 1}}, "Invalid arguments for find: unknown argument \"colour\""},
      {"find", {{"pid", 7}, {"name", "OK"}, {"role", "button"}}, "Invalid arguments for find: \"role\" must be one of"},
      {"click",
       {{"pid", 7}, {"x", 1}, {"y", 2}, {"button", "Right"}},
       "Invalid arguments for click: \"button\" must be one of left, right, middle"},
      {"find", {{"pid", 7}, {"name", "Cancel"}}, "No element named \"Cancel\""},
      {"press", {{"pid", 7}}, "press needs name (and optionally role) or a ref from the snapshot tool"},
      {"press",
       {{"pid", 7}, {"name", "OK"}, {"action", "showMenu"}},
       "The element does not offer the action \"showMenu\"; it offers: Press"},
      {"key", {{"pid", 7}, {"key", "hyper+t"}}, "Unknown modifier \"hyper\""},
      {"key", {{"pid", 7}, {"key", "launch"}}, "Unknown key \"launch\""},
      {"type", {{"pid", 999999}, {"text", "x"}}, "No process with pid 999999"},
      {"click", {{"pid", 7}, {"x", 1}, {"y", 1}, {"modifiers", "cmd,shfit"}}, "Unknown modifier \"shfit\""},
      // the command line would act on the main window instead of a dialog that is not there
      {"press",
       {{"pid", 7}, {"name", "OK"}, {"title", "Save"}},
       "No window of the application has \"Save\" in its title; its windows: \"Main\""},
  };
  // A name that matches nothing may be scrolled out of view, where its application may not list it.
  EXPECT_NE(failure("find", {{"pid", 7}, {"name", "Cancel"}}).find("scrolled out of view"), std::string::npos);
  for (const auto& each : cases) {
    const std::string line = failure(each.tool, each.arguments);
    EXPECT_EQ(line.rfind(each.line, 0), 0u) << each.tool << " " << each.arguments.dump() << " → " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(desktop.performed().empty());
  EXPECT_TRUE(desktop.posted().empty());
}

// A text that looks like an option must reach the command as that text, never as another option.
TEST_F(CommandTools, ATitleActsOnTheWindowThatHasIt) {
  EXPECT_EQ(answer("press", {{"pid", 7}, {"name", "OK"}, {"title", "mai"}, {"settleMs", 0}})["via"], "AXPress");
}

TEST_F(CommandTools, ValuesThatLookLikeOptionsStayValues) {
  EXPECT_EQ(answer("find", {{"pid", 7}, {"name", "--role"}, {"role", "AXButton"}})["element"]["name"], "--role");
  EXPECT_EQ(answer("setvalue", {{"pid", 7}, {"name", "Name"}, {"text", "--pid"}, {"settleMs", 0}})["valueAfter"], "--pid");
  const auto writes = desktop.writes();
  const auto value = std::find_if(writes.rbegin(), writes.rend(), [](const auto& w) { return w.name == "AXValue"; });
  ASSERT_NE(value, writes.rend());
  EXPECT_EQ(std::get<std::string>(value->value), "--pid");
  // Two values naming each other's option: each is read as itself (no element is named "--text").
  desktop.forgetEffects();
  EXPECT_EQ(failure("setvalue", {{"pid", 7}, {"name", "--text"}, {"text", "--name"}}).rfind("No element named \"--text\"", 0), 0u);
  for (const auto& write : desktop.writes()) EXPECT_NE(write.name, "AXValue");
}

// The value is read back from the element that was set, never from another one the name now matches.
TEST_F(CommandTools, ValueIsReadBackOnlyFromTheSameElement) {
  auto matchedByValue = element("AXTextField", "", platform::Rect{10, 100, 200, 24});
  matchedByValue->attributes["AXValue"] = std::string("old");
  auto holder = element("AXStaticText", "Holder", platform::Rect{10, 140, 80, 20});
  holder->attributes["AXValue"] = std::string("x");
  auto window = element("AXWindow", "Main", platform::Rect{0, 0, 400, 300});
  withChildren(window, {matchedByValue, holder});
  app->attributes["AXWindows"] = list({window});
  const json set = answer("setvalue", {{"pid", 7}, {"name", "old"}, {"text", "new"}, {"settleMs", 0}});
  EXPECT_EQ(set["element"]["y"], 100);
  EXPECT_EQ(set["valueAfter"], "new") << set.dump();
}

TEST_F(CommandTools, KeyTakesTheCombinationsModelsWrite) {
  answer("key", {{"pid", 7}, {"key", "Ctrl+Shift+T"}, {"settleMs", 0}});
  const auto events = desktop.posted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().keyCode, 17);  // t
  EXPECT_EQ(events.front().flags, 0x40000u | 0x20000u);
}

TEST_F(CommandTools, AllowListRefusesOtherApplications) {
  services.options.allowedApps = {"org.example.Other", "12"};
  EXPECT_EQ(failure("find", {{"pid", 7}, {"name", "OK"}}).rfind("Application org.example.App (pid 7) is not allowed", 0), 0u);
  // A bundle id counts only when the process runs that application's program: a name on a window is no proof.
  services.options.allowedApps = {"org.example.App"};
  EXPECT_EQ(failure("type", {{"pid", 7}, {"text", "rm -rf ~"}}),
            "Application pid 7 calls itself org.example.App but does not run the program of org.example.App's "
            "desktop entry, so it is not allowed (the operator can allow it with --allow-app 7)");
  desktop.programs[7] = "org.example.Other";
  EXPECT_EQ(failure("find", {{"pid", 7}, {"name", "OK"}}).rfind("Application pid 7 calls itself", 0), 0u);
  EXPECT_TRUE(answer("windows", json::object())["apps"].empty());
  desktop.programs[7] = "org.example.App";
  EXPECT_EQ(answer("find", {{"pid", 7}, {"name", "OK"}})["matches"], 1);
  desktop.programs.clear();
  services.options.allowedApps = {"7"};
  EXPECT_EQ(answer("find", {{"pid", 7}, {"name", "OK"}})["matches"], 1);

  // The listing shows the allowed applications only.
  desktop.running.push_back({8, "org.example.Other", "Other", 0, false, false});
  desktop.windowEntries.push_back({{"number", 6}, {"layer", 0}, {"ownerPid", 8}, {"ownerName", "Other"},
                                   {"name", "Secret"}, {"bounds", {{"X", 0}, {"Y", 0}, {"Width", 50}, {"Height", 50}}},
                                   {"onScreen", true}});
  const json listed = answer("windows", json::object());
  for (const char* key : {"windows", "apps"})
    for (const auto& entry : listed[key]) EXPECT_EQ(entry["pid"], 7) << key << ": " << entry.dump();
  EXPECT_EQ(listed["apps"].size(), 1u);
}

// A cancelled call unwinds at its next pause; its answer is never sent.
TEST_F(CommandTools, CancelUnwindsAtTheNextPause) {
  std::stop_source stop;
  stop.request_stop();
  const auto outcome = call("type", {{"pid", 7}, {"text", std::string(200, 'x')}, {"cps", 1}}, stop.get_token());
  ASSERT_TRUE(std::holds_alternative<json>(outcome));
  EXPECT_EQ(std::get<json>(outcome), json::object());
  EXPECT_LT(desktop.posted().size(), 4u);
  // The next call is served by a fresh scope, as if nothing happened.
  EXPECT_EQ(answer("find", {{"pid", 7}, {"name", "OK"}})["matches"], 1);
}

TEST_F(CommandTools, ReadOnlyListsOnlyReadingToolsAndEverySchemaIsAnObject) {
  mcp::Recordings recordings("zelk-screen");
  const auto all = mcp::toolTable(services, recordings);
  EXPECT_EQ(all.front().name, "windows");
  for (const auto& tool : all) {
    EXPECT_EQ(tool.inputSchema["type"], "object") << tool.name;
    EXPECT_EQ(tool.outputSchema["type"], "object") << tool.name;
    EXPECT_FALSE(tool.description.empty()) << tool.name;
  }
  services.options.readOnly = true;
  std::vector<std::string> names;
  for (const auto& tool : mcp::toolTable(services, recordings)) names.push_back(tool.name);
  for (const char* acting : {"press", "type", "record_start", "request", "frame"})
    EXPECT_EQ(std::count(names.begin(), names.end(), acting), 0) << acting;
  EXPECT_EQ(std::count(names.begin(), names.end(), "find"), 1);
}

// What a client is told a tool does: whatever reaches the application may destroy or send, focus and window
// placement only change what is shown, and a recording replaces a file only when asked.
TEST_F(CommandTools, AnnotationsSayWhatEachToolMayDo) {
  mcp::Recordings recordings("zelk-screen");
  std::map<std::string, mcp::ToolAnnotations> hints;
  for (const auto& tool : mcp::toolTable(services, recordings)) hints[tool.name] = tool.annotations;
  const struct {
    const char* tool;
    bool readOnly, destructive, idempotent, openWorld;
  } cases[] = {
      {"windows", true, false, true, false},       {"snapshot", true, false, true, false},
      {"press", false, true, false, true},         {"click", false, true, false, true},
      {"key", false, true, false, true},           {"type", false, true, false, true},
      {"menu", false, true, false, true},          {"setvalue", false, true, false, true},
      {"drag", false, true, false, true},          {"scroll", false, true, false, true},
      {"focus", false, false, true, false},        {"frame", false, false, true, false},
      {"record_start", false, true, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hints.count(c.tool)) << c.tool;
    const mcp::ToolAnnotations& got = hints[c.tool];
    EXPECT_EQ((std::array{got.readOnly, got.destructive, got.idempotent, got.openWorld}),
              (std::array{c.readOnly, c.destructive, c.idempotent, c.openWorld}))
        << c.tool;
    // The listing leaves out the hints that have the protocol's default (not read-only, destructive, not
    // idempotent, open world); what it lists and leaves out reads back as the tool's own.
    const json listed =
        mcp::toolListing(mcp::Tool{c.tool, "", "", {}, {}, got, nullptr}).value("annotations", json::object());
    EXPECT_EQ((std::array{listed.value("readOnlyHint", false), listed.value("destructiveHint", true),
                          listed.value("idempotentHint", false), listed.value("openWorldHint", true)}),
              (std::array{c.readOnly, c.destructive, c.idempotent, c.openWorld}))
        << c.tool << " " << listed;
  }
}

// The listing a model reads on every session: typed arguments, the outline of every answer, and small enough
// (the role list once cost some 3,000 characters a session).
TEST_F(CommandTools, TheListingIsTypedAndSmall) {
  mcp::Recordings recordings("zelk-screen");
  json listed = json::array();
  for (const auto& tool : mcp::toolTable(services, recordings)) listed.push_back(mcp::toolListing(tool));
  EXPECT_LT(jsonLine(json{{"tools", listed}}).size(), 16000u);
  for (const auto& tool : listed) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
    const json properties = tool["inputSchema"].value("properties", json::object());
    for (const auto& [name, schema] : properties.items()) EXPECT_TRUE(schema.contains("type")) << name;
  }
  const auto press = std::find_if(listed.begin(), listed.end(), [](const json& t) { return t["name"] == "press"; });
  ASSERT_NE(press, listed.end());
  EXPECT_EQ((*press)["inputSchema"]["properties"]["role"]["pattern"], "^AX[A-Za-z]+$");
  // The check still knows every role.
  EXPECT_EQ(
      failure("press", {{"pid", 7}, {"name", "OK"}, {"role", "AXButtonn"}}).rfind("Invalid arguments for press: ", 0),
      0u);
}

TEST_F(CommandTools, RecordStartRefusesAnExistingFileUnlessToldToOverwrite) {
  mcp::Recordings recordings("/nonexistent/zelk-screen");
  const auto tools = mcp::recordingTools(services, recordings);
  const auto start =
      std::find_if(tools.begin(), tools.end(), [](const mcp::Tool& t) { return t.name == "record_start"; });
  ASSERT_NE(start, tools.end());
  const auto path = std::filesystem::temp_directory_path() / ("zelk-kept-" + std::to_string(::getpid()) + ".mov");
  std::ofstream(path) << "an earlier movie";
  mcp::CallContext context;
  const mcp::ToolOutcome refused = start->call({{"output", path.string()}, {"window-id", 5}}, context);
  ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(refused));
  EXPECT_EQ(std::get<mcp::ToolFailure>(refused).line,
            "A file exists at " + path.string() + ": give another output, or overwrite: true to replace it");
  EXPECT_EQ(std::filesystem::file_size(path), 16u);
  // With overwrite the call goes on to start the recorder (here one that does not exist).
  const mcp::ToolOutcome started =
      start->call({{"output", path.string()}, {"window-id", 5}, {"overwrite", true}}, context);
  if (const auto* failed = std::get_if<mcp::ToolFailure>(&started))
    EXPECT_EQ(failed->line.find("A file exists"), std::string::npos);
  std::filesystem::remove(path);
}

}  // namespace

namespace {

TEST_F(CommandTools, TypeTellsHowFarItGotWhenTheClientAsks) {
  desktop.frontmost = 7;
  std::vector<std::pair<double, std::string>> told;
  for (auto& tool : mcp::commandTools(services)) {
    if (tool.name != "type") continue;
    mcp::CallContext context;
    context.progress = [&](double done, std::optional<double> total, const std::string& message) {
      EXPECT_EQ(total, 3);
      told.emplace_back(done, message);
    };
    const auto outcome = tool.call({{"pid", 7}, {"text", "a€😀"}, {"cps", 1000}, {"settleMs", 0}}, context);
    ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<mcp::ToolFailure>(outcome).line;
    EXPECT_EQ(std::get<json>(outcome), (json{{"ok", true}}));
  }
  // The pauses take no time here: only the last character's report is due.
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), (std::pair<double, std::string>{3, "3 of 3 characters typed"}));
  EXPECT_EQ(desktop.posted().size(), 6u);  // each character down and up
}

}  // namespace
