#include "platform/linux/sway/tree.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/linux/backend.h"
#include "platform/linux/sway/desktop.h"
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

// Every field the backend takes from a reading, to compare two readings.
json described(const SwayLayout& layout) {
  json windows = json::array();
  for (const ClientWindow& window : layout.snapshot.frontToBack) {
    const SwayView& view = *layout.view(window.id);
    windows.push_back({window.id,
                       window.pid.value_or(0),
                       window.title.value_or("-"),
                       window.className.value_or("-"),
                       window.instanceName.value_or("-"),
                       window.applicationId.value_or("-"),
                       window.hidden,
                       window.viewable,
                       window.frame->x,
                       window.frame->y,
                       window.frame->width,
                       window.frame->height,
                       view.surface.x,
                       view.surface.y,
                       view.contentWidth,
                       view.contentHeight,
                       view.floating,
                       view.focused,
                       view.xwayland,
                       view.fullscreen});
  }
  json areas = json::array();
  for (const platform::Rect& area : layout.usableAreas) areas.push_back({area.x, area.y, area.width, area.height});
  return {windows, layout.snapshot.active, layout.snapshot.mappingOrder, areas};
}

// The tree as sway sends it: every node carries much that the backend does not read.
json fullTree() {
  json tree = desktop();
  json& output = tree["nodes"][1];
  output.update({{"active", true},
                 {"rect", rect(0, 0, 1280, 800)},
                 {"scale", 2.0},
                 {"make", "headless"},
                 {"modes", json::array({{{"width", 640}, {"height", 480}, {"refresh", 60000}}})},
                 {"current_mode", {{"width", 1280}, {"height", 800}}}});
  json xwayland = view(16, 106, "", rect(700, 300, 400, 300), false, "floating_con");
  xwayland.update({{"shell", "xwayland"},
                   {"fullscreen_mode", 1},
                   {"window_properties", {{"class", "XTerm"}, {"instance", "xterm"}, {"title", "X title"}}}});
  output["nodes"][0]["floating_nodes"].push_back(xwayland);
  const std::function<void(json&)> pad = [&](json& node) {
    if (!node.is_object()) return;
    node.update({{"marks", {"a"}},
                 {"border", "normal"},
                 {"geometry", rect(1, 2, 3, 4)},
                 {"urgent", false},
                 {"idle_inhibitors", {{"user", "none"}}}});
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (json& child : node[key]) pad(child);
  };
  pad(tree);
  return tree;
}

TEST(SwayTree, AReadingKeepingOnlyWhatIsReadGivesTheSameLayoutAndOutputs) {
  const json tree = fullTree();
  const std::optional<json> kept = swayAnswer(tree.dump(), treeKey);
  ASSERT_TRUE(kept);
  EXPECT_EQ(described(swayLayout(*kept, {0, 0})), described(swayLayout(tree, {0, 0})));
  const SwayOutputs outputs = treeOutputs(*kept);
  ASSERT_EQ(outputs.outputs.size(), 1u);
  EXPECT_EQ(outputs.outputs[0].scale, 2.0);
  EXPECT_EQ(outputs.outputs[0].frame.width, 1280);
  const std::string text = kept->dump();
  for (const char* dropped : {"marks", "geometry", "modes", "current_mode", "idle_inhibitors", "refresh"})
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  // A bad byte in a title mends the whole answer, kept keys and all.
  const std::optional<json> mended = swayAnswer("{\"name\":\"a\xff\",\"marks\":[\"\xfe\"],\"id\":1}", treeKey);
  ASSERT_TRUE(mended);
  EXPECT_EQ(*mended, (json{{"name", "a\uFFFD"}, {"id", 1}}));
  EXPECT_FALSE(swayAnswer("{\"nodes\":[{\"id\":", treeKey));
}

// A sway IPC socket that answers get_tree with a fixed tree and get_seats with seat0's focus, and notes every request.
class FakeSway {
 public:
  explicit FakeSway(const json& tree) : tree_(tree.dump()) {
    path_ =
        (std::filesystem::temp_directory_path() / ("zelk-fake-sway-" + std::to_string(::getpid()) + ".sock")).string();
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0)
      ADD_FAILURE() << "no socket at " << path_;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSway() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<SwayRequest> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static bool exchange(int fd, char* data, size_t size, bool sending) {
    while (size > 0) {
      const ssize_t done = sending ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
      if (done <= 0) return false;
      data += done;
      size -= static_cast<size_t>(done);
    }
    return true;
  }
  void serve() {
    for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(client)) {
      char header[14];
      while (exchange(client, header, sizeof header, false)) {
        uint32_t length = 0, type = 0;
        std::memcpy(&length, header + 6, 4);
        std::memcpy(&type, header + 10, 4);
        std::string payload(length, '\0');
        if (!exchange(client, payload.data(), length, false)) break;
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(static_cast<SwayRequest>(type));
        }
        std::string body =
            type == static_cast<uint32_t>(SwayRequest::getTree) ? tree_ : R"([{"name":"seat0","focus":11}])";
        const uint32_t bodyLength = static_cast<uint32_t>(body.size());
        std::memcpy(header + 6, &bodyLength, 4);
        std::string answer = std::string(header, sizeof header) + body;
        if (!exchange(client, answer.data(), answer.size(), true)) break;
      }
    }
  }

  std::string tree_;
  std::string path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<SwayRequest> requests_;
  std::thread thread_;
};

// What the windows command asks, in its order: the screens, the list, the process in front, each window's
// application, the applications. One reading of the tree answers all of it.
TEST(SwayDesktopReading, TheWindowsCommandReadsTheTreeOnce) {
  // The applications' desktop entries are looked for where there are none, and nothing is noted.
  const char* const variables[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : variables) {
    saved.push_back(std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    ::setenv(name, "/nonexistent/zelk", 1);
  }
  FakeSway sway(fullTree());
  SwayDesktop desktop(sway.path());
  const std::vector<platform::Screen> screens = desktop.screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].scale, 2.0);
  const json list = desktop.windowList(platform::WindowListScope::withoutDesktopElements);
  std::vector<uint32_t> order;
  for (const json& window : list) order.push_back(window["number"]);
  // Floating windows over tiled ones, then the hidden workspace's and the scratchpad's.
  EXPECT_EQ(order, (std::vector<uint32_t>{16, 13, 12, 11, 10, 14, 15}));
  EXPECT_EQ(desktop.frontmostPid(), 101);  // the window the tree marks focused
  EXPECT_TRUE(desktop.runningApplication(101)->active);
  EXPECT_FALSE(desktop.runningApplication(105)->active);
  EXPECT_EQ(desktop.runningApplications().size(), 7u);
  EXPECT_EQ(sway.requests(), std::vector<SwayRequest>{SwayRequest::getTree});

  // Any other list is read anew: waiting and settling compare lists from before and after an action.
  desktop.windowList(platform::WindowListScope::all);
  EXPECT_EQ(sway.requests(), (std::vector<SwayRequest>{SwayRequest::getTree, SwayRequest::getTree}));
  for (size_t i = 0; i < saved.size(); ++i)
    saved[i] ? ::setenv(variables[i], saved[i]->c_str(), 1) : ::unsetenv(variables[i]);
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

TEST(SwayAnswer, ReadsAsTheJsonLibraryDoesAndRefusesWhatItRefuses) {
  // Whole answers read as the JSON library reads them: number kinds, escapes, text beyond ASCII, duplicate keys.
  for (const std::string& body : {
           std::string(R"({"id":4294967296,"neg":-3,"big":18446744073709551615,"f":0.1,"e":1e300,"t":true,"n":null})"),
           std::string(R"([{"name":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/","a":[],"o":{}}])"),
           std::string("{\"name\":\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\",\"name\":\"second\"}"),
           std::string(" \n[1, -0, 2.5e-3] \t"),
       }) {
    const std::optional<json> answer = swayAnswer(body);
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(*answer, json::parse(body)) << body;
    EXPECT_EQ(answer->dump(), json::parse(body).dump()) << body;  // the same number kinds too
  }
  // Not JSON, whatever mending the encoding does: cut short, trailing words, a bare NUL, a lone surrogate.
  for (const std::string& body : {std::string("{\"id\":1} x"), std::string("{\"id\":1}\0", 9),
                                 std::string("{\"name\":\"a\0b\"}", 14), std::string(R"(["\ud800"])"),
                                 std::string("[1,]"), std::string("")})
    EXPECT_FALSE(swayAnswer(body)) << body;
}

TEST(BackendChoice, FollowsTheSessionUnlessForced) {
  struct Case {
    std::optional<std::string> forced;
    bool wayland;
    bool sway;
    std::optional<std::string> desktop;
    BackendKind expected;
  };
  const Case cases[] = {
      {std::nullopt, false, false, std::nullopt, BackendKind::x11},
      {std::nullopt, true, true, std::nullopt, BackendKind::sway},
      {std::nullopt, true, false, std::nullopt, BackendKind::x11},
      {std::nullopt, false, true, std::nullopt, BackendKind::x11},
      {std::nullopt, true, false, "GNOME", BackendKind::gnome},
      {std::nullopt, true, false, "ubuntu:GNOME", BackendKind::gnome},
      {std::nullopt, true, false, "GNOME-Flashback:GNOME", BackendKind::gnome},
      {std::nullopt, true, false, "GNOME-Classic", BackendKind::x11},  // a name that only begins so
      {std::nullopt, false, false, "GNOME", BackendKind::x11},         // GNOME on X11
      {std::nullopt, true, true, "GNOME", BackendKind::sway},
      {"x11", true, true, std::nullopt, BackendKind::x11},
      {"sway", false, false, std::nullopt, BackendKind::sway},
      {"gnome", false, false, std::nullopt, BackendKind::gnome},
      {"kde", true, true, std::nullopt, BackendKind::sway},  // a name of no backend is not a choice
  };
  for (const Case& each : cases)
    EXPECT_EQ(chooseBackend(each.forced, each.wayland, each.sway, each.desktop), each.expected)
        << each.forced.value_or("-") << " " << each.desktop.value_or("-");
}

}  // namespace
}  // namespace linuxbackend
