#include "mcp/settling.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mcp/call_scope.h"
#include "tests/mcp/waiting_desktop.h"

using namespace std::chrono_literals;
using memdesk::element;

namespace {

// Runs `action` between the start of a watch on the app and its finish, inside a call scope.
json settle(memdesk::MemoryDesktop& desktop, const std::function<void()>& action, mcp::SettleOptions options,
            std::stop_token stop = {}) {
  mcp::CallScope scope(desktop.services(), stop);
  json answer;
  scope.run([&] {
    mcp::Settling settling(waiting::pid);
    action();
    answer = settling.finish(options, stop);
  });
  return answer;
}

TEST(Settling, WaitsForQuietThenSaysWhichWindowsCameAndWentAndWhereTheFocusMoved) {
  waiting::Desktop fixture;
  auto& desktop = fixture.desktop;
  fixture.ok->attributes["AXFocused"] = true;
  desktop.windowEntries.push_back(waiting::windowEntry(3, waiting::pid, "Progress"));
  desktop.windowEntries.push_back(waiting::windowEntry(9, 77, "Other app"));

  const json answer = settle(
      desktop,
      [&] {
        fixture.ok->attributes["AXFocused"] = false;
        fixture.field->attributes["AXFocused"] = true;
        desktop.windowEntries.erase(1);  // Progress
        desktop.windowEntries.push_back(waiting::windowEntry(2, waiting::pid, "Save As"));
        desktop.activity.busyLooks = 3;  // the app keeps repainting for a while
      },
      {60ms, 5s});

  EXPECT_EQ(answer["settled"], true);
  EXPECT_EQ(answer["quietMs"], 60);
  EXPECT_GE(answer["waitedMs"].get<int64_t>(), 60);
  EXPECT_EQ(answer["windowsOpened"], json::parse(R"([{"id":2,"title":"Save As"}])"));
  EXPECT_EQ(answer["windowsClosed"], json::parse(R"([{"id":3,"title":"Progress"}])"));
  EXPECT_EQ(answer["focused"]["name"], "Name");
  EXPECT_EQ(answer["focused"]["role"], "AXTextField");
  EXPECT_EQ(desktop.activity.watched, std::vector<int32_t>{waiting::pid});
  EXPECT_FALSE(desktop.activity.watching);
}

TEST(Settling, WithFocusEventsTheFocusIsWhatTheLastEventNamedAndNoTreeIsSearched) {
  waiting::Desktop fixture;
  auto& desktop = fixture.desktop;
  desktop.activity.focusEvents = true;
  fixture.ok->attributes["AXFocused"] = true;  // a search would name OK
  const std::string ok = *desktop.address(fixture.ok);
  const std::string field = *desktop.address(fixture.field);

  json answer = settle(desktop,
                       [&] {
                         desktop.activity.focused = ok;
                         desktop.activity.focused = field;
                       },
                       {30ms, 5s});
  EXPECT_EQ(answer["focused"]["name"], "Name") << answer;
  EXPECT_EQ(answer["focused"]["role"], "AXTextField");
  for (const std::string& read : desktop.reads()) EXPECT_EQ(read.rfind("AXTextField:Name.", 0), 0u) << read;

  // No focus event: no focus, and nothing read at all.
  desktop.forgetEffects();
  answer = settle(desktop, [] {}, {30ms, 5s});
  EXPECT_FALSE(answer.contains("focused")) << answer;
  EXPECT_EQ(desktop.reads(), std::vector<std::string>{});
}

TEST(Settling, WithoutFocusEventsTheSearchLooksInTheActiveWindowFirst) {
  waiting::Desktop fixture;
  auto& desktop = fixture.desktop;
  const auto cancel = element("AXButton", "Cancel");
  const auto dialog = memdesk::withChildren(element("AXWindow", "Confirm"), {cancel});
  fixture.app->attributes["AXWindows"] = memdesk::list({fixture.window, dialog});
  fixture.app->attributes["AXFocusedWindow"] = platform::Element(dialog);
  fixture.ok->attributes["AXFocused"] = true;  // the inactive window keeps its focused element

  const json answer = settle(desktop,
                             [&] {
                               cancel->attributes["AXFocused"] = true;
                               desktop.forgetEffects();
                             },
                             {30ms, 5s});
  EXPECT_EQ(answer["focused"]["name"], "Cancel") << answer;
  for (const std::string& read : desktop.reads()) EXPECT_EQ(read.find("Main"), std::string::npos) << read;
}

TEST(Settling, AnUnfinishedSearchReportsNoFocusRatherThanOneThatNeverMoved) {
  waiting::Desktop fixture;
  std::vector<memdesk::ElementPtr> items;
  for (int i = 0; i < 5000; ++i) items.push_back(element("AXMenuItem", "Item " + std::to_string(i)));
  const auto menu = memdesk::withChildren(element("AXWindow", "Menu"), items);
  fixture.app->attributes["AXWindows"] = memdesk::list({menu, fixture.window});
  fixture.field->attributes["AXFocused"] = true;

  // Closing the menu lets the search after the action reach the field, which had the focus all along.
  const json answer = settle(
      fixture.desktop, [&] { fixture.app->attributes["AXWindows"] = memdesk::list({fixture.window}); }, {30ms, 5s});
  EXPECT_FALSE(answer.contains("focused")) << answer["focused"];
}

TEST(Settling, ABusyApplicationStillGetsTheActionAndTheAnswerSaysItWasNotWatched) {
  waiting::Desktop fixture;
  fixture.desktop.activity.unanswered = true;
  bool acted = false;
  const json answer = settle(fixture.desktop, [&] { acted = true; }, {60ms, 5s});
  EXPECT_TRUE(acted);
  EXPECT_EQ(answer["settled"], false);
  EXPECT_EQ(answer["quietMs"], 60);
  EXPECT_EQ(answer["unwatched"],
            "The action was done, but its effect could not be watched: That app is not responding");
}

TEST(Settling, AnActionThatChangesNothingAnswersNoFocusAndNoWindows) {
  waiting::Desktop fixture;
  fixture.ok->attributes["AXFocused"] = true;
  const json answer = settle(fixture.desktop, [&] { fixture.ok->attributes["AXValue"] = std::string("typed"); },
                             {30ms, 5s});
  EXPECT_EQ(answer["settled"], true);
  EXPECT_FALSE(answer.contains("focused")) << answer;
  EXPECT_EQ(answer["windowsOpened"], json::array());
  EXPECT_EQ(answer["windowsClosed"], json::array());
}

TEST(Settling, AnApplicationThatNeverQuietsDownEndsAtTheBound) {
  waiting::Desktop fixture;
  fixture.desktop.activity.busyLooks = -1;
  const auto start = std::chrono::steady_clock::now();
  const json answer = settle(fixture.desktop, [] {}, {50ms, 200ms});
  EXPECT_EQ(answer["settled"], false);
  EXPECT_GE(answer["waitedMs"].get<int64_t>(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // generous: a busy machine
}

TEST(Settling, CancellationEndsTheWaitAtOnce) {
  waiting::Desktop fixture;
  fixture.desktop.activity.busyLooks = -1;
  waiting::CancelAtFirstPause cancel(fixture.desktop);
  EXPECT_THROW(settle(fixture.desktop, [] {}, {50ms, 30s}, cancel.token()), mcp::CallCancelled);
  EXPECT_LT(cancel.endedAfterAsking(), 1s);  // aimed at well under 100 ms; generous for a loaded machine
}

}  // namespace
