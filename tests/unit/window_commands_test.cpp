#include <gtest/gtest.h>

#include "tests/support/memory_desktop.h"

using json = nlohmann::json;
using memdesk::element;
using memdesk::ElementPtr;
using memdesk::list;
using memdesk::MemoryDesktop;
using memdesk::run;
using memdesk::withChildren;
using platform::Geometry;

namespace {

struct WindowCommands : ::testing::Test {
  MemoryDesktop desktop;
  ElementPtr app = desktop.addApplication(7);
  ElementPtr window = element("AXWindow", "Main", platform::Rect{0, 20, 800, 600});
  WindowCommands() { app->attributes["AXWindows"] = list({window}); }

  memdesk::RunResult runWords(const std::vector<std::string>& words) {
    desktop.forgetEffects();
    return run(desktop, words);
  }
};

TEST_F(WindowCommands, FrameWritesTheWholePairsItReads) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, Geometry>> writes;
  } cases[] = {
      {"position only", {"--x", "100", "--y", "50"}, {{"AXPosition", {Geometry::Kind::point, 100, 50}}}},
      {"half a size", {"--width", "800"}, {}},
      {"numbers that are not finite", {"--x", "nan", "--y", "5", "--width", "inf", "--height", "10"}, {}},
      {"no options", {}, {}},
      {"an unreadable x leaves the size",
       {"--x", "10px", "--y", "5", "--width", "300", "--height", "200"},
       {{"AXSize", {Geometry::Kind::size, 300, 200}}}},
      {"position before size, fractions kept",
       {"--height", "2.5", "--width", "1", "--y", "20.25", "--x", "-10.5"},
       {{"AXPosition", {Geometry::Kind::point, -10.5, 20.25}}, {"AXSize", {Geometry::Kind::size, 1, 2.5}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"frame", "--pid", "7"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const auto result = runWords(words);
    ASSERT_EQ(result.lines.size(), 1u) << c.what << result.error;
    std::vector<std::pair<std::string, Geometry>> writes;
    for (const auto& write : desktop.writes())
      if (write.element == "AXWindow:Main") writes.emplace_back(write.name, std::get<Geometry>(write.value));
    ASSERT_EQ(writes.size(), c.writes.size()) << c.what;
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].first, c.writes[i].first) << c.what;
      EXPECT_EQ(writes[i].second.kind, c.writes[i].second.kind) << c.what;
      EXPECT_EQ(writes[i].second.first, c.writes[i].second.first) << c.what;
      EXPECT_EQ(writes[i].second.second, c.writes[i].second.second) << c.what;
    }
  }
}

TEST_F(WindowCommands, FrameAnswersWhatTheApplicationReportsAfterwards) {
  window->refusedWrites.insert("AXSize");
  const auto result = runWords({"frame", "--pid", "7", "--x", "5", "--y", "6", "--width", "10", "--height", "10"});
  ASSERT_EQ(result.lines.size(), 1u) << result.error;
  EXPECT_EQ(json::parse(result.lines[0]),
            (json{{"height", 600}, {"title", "Main"}, {"width", 800}, {"x", 5}, {"y", 6}}));

  app->attributes.erase("AXWindows");
  const auto none = runWords({"frame", "--pid", "7", "--x", "5", "--y", "6"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.error, "That app has no window Zelk can read\n");
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(runWords({"frame"}).error, "frame needs --pid\n");
}

TEST_F(WindowCommands, RestoreActivatesAndReportsTheFrontmostApplication) {
  const struct {
    const char* what;
    bool running;
    bool refused;
    int32_t pid;
    bool activated;
    bool frontmost;
  } cases[] = {
      {"running application", true, false, 7, true, true},
      {"not among the running applications", false, false, 7, false, true},
      {"activation refused", true, true, 7, true, false},
      {"no application at all", false, false, 99, false, false},
  };
  for (const auto& c : cases) {
    desktop.running.clear();
    if (c.running) {
      platform::RunningApplication running;
      running.pid = c.pid;
      desktop.running.push_back(running);
    }
    desktop.activationRefused = c.refused;
    desktop.frontmost = 3;
    const auto result = runWords({"restore", "--pid", std::to_string(c.pid)});
    ASSERT_EQ(result.lines.size(), 1u) << c.what << result.error;
    EXPECT_EQ(result.lines[0], c.frontmost ? R"({"frontmost":true})" : R"({"frontmost":false})") << c.what;
    std::vector<std::string> steps;
    for (const auto& effect : desktop.effects) {
      if (effect.kind == memdesk::Effect::Kind::activate) steps.push_back("activate");
      if (effect.kind == memdesk::Effect::Kind::write) steps.push_back(effect.name);
    }
    std::vector<std::string> expected{"AXFrontmost"};
    if (c.activated) expected.insert(expected.begin(), "activate");
    EXPECT_EQ(steps, expected) << c.what;
  }
  EXPECT_EQ(runWords({"restore", "--pid", "x"}).error, "restore needs --pid\n");
}

TEST_F(WindowCommands, MenuTrimsThePathAndNamesWhatItMissed) {
  auto item = [](const std::string& title) {
    auto made = element("AXMenuItem", title);
    made->actions = {"AXPress"};
    return made;
  };
  auto file =
      withChildren(element("AXMenuBarItem", "File"), {withChildren(element("AXMenu"), {item("New"), item("Open")})});
  app->attributes["AXMenuBar"] = platform::Element(withChildren(element("AXMenuBar"), {file}));
  const struct {
    std::vector<std::string> words;
    const char* error;
    std::vector<std::string> performed;
  } cases[] = {
      {{"menu", "--pid", "7", "--path", "File > New"}, "", {"AXMenuItem:New.AXPress"}},
      {{"menu", "--path", "File>>New", "--pid", "7"}, "", {"AXMenuItem:New.AXPress"}},
      {{"menu", "--pid", "7", "--path", "\t File\u00a0>\u3000open "}, "", {"AXMenuItem:Open.AXPress"}},
      {{"menu", "--pid", "7", "--path", "File>Nope"}, "No menu item File > Nope\n", {}},
      {{"menu", "--pid", "7", "--path", " File >> Nope > "}, "No menu item File > Nope\n", {}},
      {{"menu", "--path", " > >\t"}, "menu needs --path \"File > New\"\n", {}},
      {{"menu", "--pid", "7"}, "menu needs --path \"File > New\"\n", {}},
      {{"menu", "--path", "File > New"}, "menu needs --pid\n", {}},
      {{"menu", "--pid", "8", "--path", "File"}, "No menu item File\n", {}},
  };
  for (const auto& c : cases) {
    const auto result = runWords(c.words);
    EXPECT_EQ(result.error, c.error) << c.words.back();
    EXPECT_EQ(result.status, *c.error ? 1 : 0) << c.words.back();
    EXPECT_EQ(result.lines, *c.error ? std::vector<std::string>{} : std::vector<std::string>{R"({"ok":true})"})
        << c.words.back();
    EXPECT_EQ(desktop.performed(), c.performed) << c.words.back();
  }
}

}  // namespace
