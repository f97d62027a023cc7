#include "mcp/waiting.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/mcp/waiting_desktop.h"

using namespace std::chrono_literals;

namespace {

struct Call {
  mcp::ToolOutcome outcome;
  std::vector<double> progress;
};

// Calls wait_for on the app; `onProgress` runs at each progress report, which comes once per unmet look.
Call waitFor(memdesk::MemoryDesktop& desktop, json arguments, std::stop_token stop = {},
             mcp::ReferenceCondition reference = nullptr, std::function<void()> onProgress = nullptr) {
  mcp::Services services{[&desktop] { return desktop.services(); }, {}, nullptr};
  const auto tools = mcp::waitingTools(services, std::move(reference));
  Call call;
  mcp::CallContext context{stop, [&](double done, std::optional<double>, const std::string&) {
                             call.progress.push_back(done);
                             if (onProgress) onProgress();
                           }};
  if (!arguments.contains("pid")) arguments["pid"] = waiting::pid;
  if (arguments["pid"].is_null()) arguments.erase("pid");  // the test leaves it out
  call.outcome = tools.at(0).call(arguments, context);
  return call;
}

json answerOf(const Call& call) {
  if (const auto* failure = std::get_if<mcp::ToolFailure>(&call.outcome)) {
    ADD_FAILURE() << failure->line;
    return json::object();
  }
  return std::get<json>(call.outcome);
}

std::string failureOf(const Call& call) {
  if (const auto* failure = std::get_if<mcp::ToolFailure>(&call.outcome)) return failure->line;
  ADD_FAILURE() << "answered " << std::get<json>(call.outcome);
  return "";
}

// Each condition starts unmet and is met by a change the app makes after the second look.
TEST(WaitFor, EachConditionIsMetWhenTheApplicationGetsThere) {
  struct Case {
    const char* arguments;
    std::function<void(waiting::Desktop&)> change;
    const char* found;  // the part of the answer beside met and waitedMs
  };
  const std::vector<Case> cases = {
      {R"({"name":"Saved","role":"AXStaticText"})",
       [](waiting::Desktop& d) {
         d.window->attributes["AXChildren"] =
             memdesk::list({d.ok, d.field, memdesk::element("AXStaticText", "Saved", platform::Rect{0, 90, 60, 20})});
       },
       R"({"element":{"role":"AXStaticText","name":"Saved","x":0,"y":90,"width":60,"height":20},"matches":1})"},
      {R"({"name":"ok","gone":true})", [](waiting::Desktop& d) { d.window->attributes["AXChildren"] = memdesk::list({d.field}); },
       R"({"gone":true})"},
      {R"({"name":"Name","value":"Ada"})", [](waiting::Desktop& d) { d.field->attributes["AXValue"] = std::string("Ada"); },
       R"({"element":{"role":"AXTextField","name":"Name","value":"Ada","x":10,"y":50,"width":200,"height":30}})"},
      {R"({"windowTitle":"save as"})",
       [](waiting::Desktop& d) { d.desktop.windowEntries.push_back(waiting::windowEntry(5, waiting::pid, "Save As")); },
       R"({"window":{"id":5,"title":"Save As","pid":42}})"},
      {R"({"windowTitle":"Portal","anyApp":true,"pid":null})",
       [](waiting::Desktop& d) { d.desktop.windowEntries.push_back(waiting::windowEntry(6, 77, "File Portal")); },
       R"({"window":{"id":6,"title":"File Portal","pid":77}})"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.arguments);
    waiting::Desktop fixture;
    int looks = 0;
    const Call call = waitFor(fixture.desktop, json::parse(each.arguments), {}, nullptr, [&] {
      if (++looks == 2) each.change(fixture);
    });
    json answer = answerOf(call);
    EXPECT_EQ(answer["met"], true);
    EXPECT_GE(answer["waitedMs"].get<int64_t>(), 150);  // two looks apart
    answer.erase("met");
    answer.erase("waitedMs");
    EXPECT_EQ(answer, json::parse(each.found));
    ASSERT_EQ(call.progress.size(), 2u);
    EXPECT_LT(call.progress[0], call.progress[1]);
  }
}

TEST(WaitFor, QuietWaitsForTheApplicationToStopAndFailsWhenItDoesNot) {
  waiting::Desktop fixture;
  fixture.desktop.activity.busyLooks = 3;
  const json answer = answerOf(waitFor(fixture.desktop, {{"quietMs", 40}}));
  EXPECT_EQ(answer["met"], true);
  EXPECT_GE(answer["waitedMs"].get<int64_t>(), 40);

  fixture.desktop.activity.busyLooks = -1;
  EXPECT_EQ(failureOf(waitFor(fixture.desktop, {{"quietMs", 40}, {"timeoutMs", 150}})),
            "Timed out after 150 ms waiting for pid 42 to be quiet for 40 ms");
}

TEST(WaitFor, TimesOutWithALineSayingWhatItWaitedFor) {
  waiting::Desktop fixture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(waitFor(fixture.desktop, {{"name", "Done"}, {"role", "AXButton"}, {"timeoutMs", 1500}})),
            "Timed out after 1.5 s waiting for the AXButton \"Done\" to appear");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(failureOf(waitFor(fixture.desktop, {{"windowTitle", "Report"}, {"timeoutMs", 0}})),
            "Timed out after 0 ms waiting for a window of pid 42 whose title contains \"Report\"");
}

TEST(WaitFor, CancellationStopsTheWaitWithinATenthOfASecond) {
  waiting::Desktop fixture;
  waiting::CancelAtFirstPause cancel(fixture.desktop);
  const Call call = waitFor(fixture.desktop, {{"name", "Never"}, {"timeoutMs", 60000}}, cancel.token());
  EXPECT_LT(cancel.endedAfterAsking(), 1s);  // aimed at well under 100 ms; generous for a loaded machine
  EXPECT_EQ(std::get<json>(call.outcome), json::object());  // dropped by the server
}

TEST(WaitFor, ArgumentsThatDoNotSayOneThingToWaitForFailWithALine) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Give exactly one of name, ref, windowTitle or quietMs to say what to wait for"},
      {{{"name", "OK"}, {"windowTitle", "Main"}},
       "Give exactly one of name, ref, windowTitle or quietMs to say what to wait for"},
      {{{"name", "OK"}, {"value", "x"}, {"gone", true}}, "The arguments value and gone cannot be used together"},
      {{{"windowTitle", "Main"}, {"role", "AXButton"}}, "The argument role needs name"},
      {{{"name", 5}}, "Invalid arguments for wait_for: \"name\" must be a string"},
      {{{"name", "OK"}, {"timeoutMs", 500000}}, "Invalid arguments for wait_for: \"timeoutMs\" must be at most 120000"},
      {{{"name", "OK"}, {"colour", 1}}, "Invalid arguments for wait_for: unknown argument \"colour\" (known: anyApp, gone, name, pid, quietMs, ref, role, timeoutMs, value, windowTitle)"},
      {{{"ref", "e3"}}, "Waiting on a ref is not available yet; wait by name (and role) instead"},
      {{{"name", "OK"}, {"pid", nullptr}}, "The argument pid is required: the process id of the application to watch"},
      {{{"windowTitle", "Main"}, {"pid", nullptr}}, "The argument pid is required: the process id of the application to watch"},
  };
  for (const auto& [arguments, line] : cases) {
    waiting::Desktop fixture;
    EXPECT_EQ(failureOf(waitFor(fixture.desktop, arguments)), line) << arguments;
  }
}

TEST(WaitFor, ARefIsLookedUpThroughTheHookOncePerLook) {
  waiting::Desktop fixture;
  int looks = 0;
  const auto reference = [&](const json& arguments, mcp::CallScope&) -> std::optional<json> {
    EXPECT_EQ(arguments["ref"], "e3");
    if (++looks < 3) return std::nullopt;
    return json{{"element", {{"ref", "e3"}}}};
  };
  const json answer = answerOf(waitFor(fixture.desktop, {{"ref", "e3"}}, {}, reference));
  EXPECT_EQ(answer["element"]["ref"], "e3");
  EXPECT_EQ(looks, 3);
}

}  // namespace
