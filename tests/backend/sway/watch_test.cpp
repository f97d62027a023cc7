/*
 * Builds sway events by hand as JSON and checks the sentence, or the lack of one, that
 * inputTakenAway gives for them. Each case pairs a list of events, oldest first, with a flag that
 * tells whether they came while input was being sent or before it. The comparison covers the full
 * text, so a change of wording in the messages fails here too.
 */
#include "platform/linux/sway/watch.h"

#include <gtest/gtest.h>

namespace linuxbackend {
namespace {

using nlohmann::json;

SwayEvent windowFocus(int pid, const std::string& title) {
  return {SwayEventType::window, {{"change", "focus"}, {"container", {{"pid", pid}, {"name", title}}}}};
}

// Both child lists are present either way; withWindows only decides whether "nodes" gets one
// entry. With false both stay empty, which is the case reported as having no windows.
SwayEvent workspaceFocus(const std::string& name, bool withWindows) {
  json current = {{"name", name}, {"nodes", json::array()}, {"floating_nodes", json::array()}};
  if (withWindows) current["nodes"].push_back({{"id", 9}});
  return {SwayEventType::workspace, {{"change", "focus"}, {"current", current}}};
}

SwayEvent binding() {
  return {
      SwayEventType::binding,
      {{"change", "run"},
       {"binding",
        {{"command", "exec foot"}, {"event_state_mask", {"Mod4"}}, {"symbol", "Return"}, {"input_type", "keyboard"}}}}};
}

TEST(SwayWatch, TellsWhatTookInputAwayFromTheProcess) {
  const int target = 100;
  struct Case {
    const char* what;
    std::vector<SwayEvent> events;
    // True asks whether focus ever left, so pid 200 then 100 still reports 200. False asks where
    // focus ended, so 200 then 100 gives nothing, while 100 then 200 reports 200.
    bool afterSending;
    std::optional<std::string> expected;
  };
  // A binding counts only with the flag true. The malformed events hold an array and a string
  // where objects belong, and must give no answer without throwing.
  const Case cases[] = {
      {"nothing happened", {}, true, std::nullopt},
      {"the process's own dialog", {windowFocus(target, "Save")}, true, std::nullopt},
      {"another window",
       {windowFocus(200, "Other")},
       true,
       "the keyboard focus moved to another window (pid 200, \"Other\")"},
      {"away and back while sending",
       {windowFocus(200, "Other"), windowFocus(target, "T")},
       true,
       "the keyboard focus moved to another window (pid 200, \"Other\")"},
      {"away and back before sending", {windowFocus(200, "Other"), windowFocus(target, "T")}, false, std::nullopt},
      {"away before sending",
       {windowFocus(target, "T"), windowFocus(200, "Other")},
       false,
       "the keyboard focus is on another window (pid 200, \"Other\")"},
      {"an empty workspace",
       {workspaceFocus("2", false)},
       true,
       "the keyboard focus moved to workspace 2, which has no windows"},
      {"a workspace with windows says nothing itself", {workspaceFocus("2", true)}, true, std::nullopt},
      {"a binding while sending",
       {binding()},
       true,
       "the sway binding Mod4+Return took the input (it runs \"exec foot\")"},
      {"a binding before sending", {binding()}, false, std::nullopt},
      {"events of other kinds",
       {{SwayEventType::window, {{"change", "title"}, {"container", {{"pid", 200}}}}}},
       true,
       std::nullopt},
      {"malformed events",
       {{SwayEventType::window, json::array()}, {SwayEventType::binding, json("x")}},
       false,
       std::nullopt},
  };
  for (const Case& each : cases)
    EXPECT_EQ(inputTakenAway(each.events, target, each.afterSending), each.expected) << each.what;
}

}  // namespace
}  // namespace linuxbackend
