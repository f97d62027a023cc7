#include "platform/linux/sway/tree.h"

#include <gtest/gtest.h>

#include "platform/linux/backend.h"
#include "platform/linux/sway/ipc.h"
#include "platform/linux/wayland/input.h"

namespace linuxbackend {
namespace {

using nlohmann::json;

json rect(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

json view(int id, int pid, const std::string& name, json at, bool focused = false, const char* type = "con") {
  return {{"id", id},
          {"type", type},
          {"name", name},
          {"pid", pid},
          {"app_id", "org.example.App"},
          {"rect", at},
          {"window_rect", rect(2, 0, at["width"].get<double>() - 4, at["height"].get<double>() - 2)},
          {"deco_rect", rect(0, 0, at["width"].get<double>(), 25)},
          {"focused", focused},
          {"visible", true},
          {"shell", "xdg_shell"},
          {"nodes", json::array()},
          {"floating_nodes", json::array()}};
}

// Two outputs, the second left of the first; workspace 1 (shown on the first) holds two tiled windows, the
// one focused last second in the list, and two floating ones; workspace 2 is not shown; the scratchpad holds one.
json desktop() {
  json tiled = json::array({view(10, 100, "Editor", rect(0, 25, 640, 775)), view(11, 101, "Terminal", rect(640, 25, 640, 775), true)});
  json floating = json::array({view(12, 102, "Dialog below", rect(100, 100, 300, 200), false, "floating_con"),
                               view(13, 103, "Dialog above", rect(150, 150, 300, 200), false, "floating_con")});
  json shown = {{"id", 4}, {"type", "workspace"}, {"name", "1"}, {"nodes", tiled}, {"floating_nodes", floating},
                {"focus", {11, 13, 10, 12}}, {"rect", rect(0, 0, 1280, 800)}};
  json hidden = {{"id", 5}, {"type", "workspace"}, {"name", "2"},
                 {"nodes", json::array({view(14, 104, "Elsewhere", rect(0, 0, 1280, 800))})},
                 {"floating_nodes", json::array()}, {"focus", {14}}};
  json output = {{"id", 3}, {"type", "output"}, {"name", "HEADLESS-1"}, {"nodes", {shown, hidden}}, {"focus", {4, 5}}};
  json scratch = {{"id", 2}, {"type", "workspace"}, {"name", "__i3_scratch"}, {"nodes", json::array()},
                  {"floating_nodes", json::array({view(15, 105, "Stashed", rect(0, 0, 100, 100), false, "floating_con")})}};
  json scratchOutput = {{"id", 1000}, {"type", "output"}, {"name", "__i3"}, {"nodes", {scratch}}, {"focus", {2}}};
  return {{"id", 1}, {"type", "root"}, {"nodes", {scratchOutput, output}}, {"focus", {3, 1000}}};
}

TEST(SwayTree, ListsWindowsFrontToBackWithFramesAndFocus) {
  const SwayLayout layout = swayLayout(desktop(), {0, 0});
  std::vector<uint32_t> order;
  for (const ClientWindow& window : layout.snapshot.frontToBack) order.push_back(window.id);
  // Floating over tiled (the last floating one on top), tiled in focus order, then hidden workspaces and the
  // scratchpad.
  EXPECT_EQ(order, (std::vector<uint32_t>{13, 12, 11, 10, 14, 15}));
  EXPECT_EQ(layout.snapshot.active, 11u);
  const ClientWindow& terminal = *layout.snapshot.find(11);
  EXPECT_EQ(terminal.pid, 101);
  EXPECT_EQ(terminal.title, "Terminal");
  EXPECT_EQ(terminal.className, "org.example.App");
  EXPECT_TRUE(terminal.viewable);
  // The title bar above the container belongs to the frame.
  EXPECT_EQ(terminal.frame->y, 0);
  EXPECT_EQ(terminal.frame->height, 800);
  EXPECT_FALSE(layout.snapshot.find(14)->viewable);
  EXPECT_TRUE(layout.snapshot.find(15)->hidden);
  EXPECT_EQ(layout.view(11)->surface.x, 642);
  // The content's size tells same-titled windows apart.
  EXPECT_EQ(layout.view(11)->contentWidth, 636);
  EXPECT_EQ(layout.view(11)->contentHeight, 773);
  EXPECT_TRUE(layout.view(13)->floating);
  EXPECT_EQ(layout.snapshot.mappingOrder, (std::vector<uint32_t>{10, 11, 12, 13, 14, 15}));
}

TEST(SwayTree, ShiftsToThePrimaryOutput) {
  const json outputs = json::array({
      {{"id", 7}, {"name", "DP-1"}, {"active", true}, {"rect", rect(-1920, 0, 1920, 1080)}, {"scale", 1.0}},
      {{"id", 3}, {"name", "HEADLESS-1"}, {"active", true}, {"rect", rect(0, 0, 1280, 800)}, {"scale", 2.0}},
      {{"id", 9}, {"name", "OFF-1"}, {"active", false}, {"rect", rect(0, 0, 0, 0)}},
  });
  const SwayOutputs found = swayOutputs(outputs);
  ASSERT_EQ(found.outputs.size(), 2u);
  EXPECT_EQ(found.outputs[0].name, "HEADLESS-1");
  EXPECT_EQ(found.outputs[0].scale, 2.0);
  EXPECT_EQ(found.outputs[1].frame.x, -1920);

  // The tree's output nodes describe the same outputs; the scratchpad's is none of them.
  json tree = desktop();
  tree["nodes"][1].update({{"active", true}, {"rect", rect(0, 0, 1280, 800)}, {"scale", 1.0}});
  const SwayOutputs fromTree = treeOutputs(tree);
  ASSERT_EQ(fromTree.outputs.size(), 1u);
  EXPECT_EQ(fromTree.outputs[0].id, 3u);

  const SwayLayout layout = swayLayout(desktop(), {100, 50});
  EXPECT_EQ(layout.snapshot.find(10)->frame->x, -100);
  EXPECT_EQ(layout.view(10)->surface.y, -25);
}

TEST(SwayTree, SurvivesMalformedTrees) {
  for (const json& tree : {json(), json::array(), json{{"nodes", 5}},
                           json{{"nodes", {{{"type", "con"}, {"pid", "x"}, {"id", -1}}}}},
                           json{{"nodes", {{{"type", "con"}, {"pid", 5}, {"id", 3}, {"rect", "no"}}}}}}) {
    const SwayLayout layout = swayLayout(tree, {0, 0});
    EXPECT_LE(layout.snapshot.frontToBack.size(), 1u);
  }
  EXPECT_TRUE(swayOutputs(json{{"id", 1}}).outputs.empty());
}

// Focus is read from one seat and input goes on the seat of the same name, whatever order each side lists them.
TEST(SeatChoice, FocusAndInputAgreeOnOneSeat) {
  const auto seat = [](const char* name, int focus) { return json{{"name", name}, {"focus", focus}}; };
  const struct {
    const char* label;
    json seats;
    std::optional<std::string> chosen;
  } cases[] = {
      {"sway's own seat, listed second", json::array({seat("seat1", 7), seat("seat0", 0)}), "seat0"},
      {"else the one with a focus", json::array({seat("a", 0), seat("b", 9)}), "b"},
      {"else the first", json::array({seat("a", 0), seat("b", 0)}), "a"},
      {"none", json::array(), std::nullopt},
      {"not a list", json::object(), std::nullopt},
  };
  for (const auto& each : cases) {
    const json* chosen = inputSeat(each.seats);
    EXPECT_EQ(chosen ? std::optional<std::string>((*chosen)["name"]) : std::nullopt, each.chosen) << each.label;
  }
  const std::vector<std::string> announced = {"seat1", "", "seat0"};
  EXPECT_EQ(chooseSeat(announced, std::string("seat0")), 2u);
  EXPECT_EQ(chooseSeat(announced, std::string("seat1")), 0u);
  EXPECT_EQ(chooseSeat(announced, std::nullopt), 2u);  // sway's own when the compositor did not say
  EXPECT_EQ(chooseSeat({"a", "b"}, std::string("gone")), 0u);
}

TEST(SwayAnswer, AWindowTitleThatIsNotUtf8LosesOnlyItsBadBytes) {
  const std::optional<json> answer = swayAnswer("[{\"name\":\"bad \xff\xfe title\",\"id\":7}]");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0]["name"], "bad \uFFFD\uFFFD title");
  EXPECT_EQ((*answer)[0]["id"], 7);
  EXPECT_FALSE(swayAnswer("[{\"name\":"));
}

TEST(BackendChoice, FollowsTheSessionUnlessForced) {
  struct Case {
    std::optional<std::string> forced;
    bool wayland;
    bool sway;
    BackendKind expected;
  };
  const Case cases[] = {
      {std::nullopt, false, false, BackendKind::x11},  {std::nullopt, true, true, BackendKind::sway},
      {std::nullopt, true, false, BackendKind::x11},   {std::nullopt, false, true, BackendKind::x11},
      {"x11", true, true, BackendKind::x11},           {"sway", false, false, BackendKind::sway},
      {"gnome", true, true, BackendKind::sway},
  };
  for (const Case& each : cases)
    EXPECT_EQ(chooseBackend(each.forced, each.wayland, each.sway), each.expected) << each.forced.value_or("-");
}

}  // namespace
}  // namespace linuxbackend
