#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/output.h"
#include "tests/support/memory_desktop.h"

TEST(JsonLine, WritesTheCompactSortedForm) {
  struct Case {
    json value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"via", "AXPress"}, {"element", {{"y", 1}, {"x", 2}}}, {"matches", 3}},
       R"({"element":{"x":2,"y":1},"matches":3,"via":"AXPress"})"},
      {{{"path", "/usr/share/applications/a.desktop"}}, R"({"path":"\/usr\/share\/applications\/a.desktop"})"},
      {{{"a/b", {"x/y"}}}, R"({"a\/b":["x\/y"]})"},
      {{{"text", "one\ntwo\t\"q\" \\ \x01"}}, R"({"text":"one\ntwo\t\"q\" \\ \u0001"})"},
      {{{"name", "Überweisung — 東京 🇯🇵"}}, R"({"name":"Überweisung — 東京 🇯🇵"})"},
      {{{"ok", true}, {"count", -7}, {"width", 1440.5}}, R"({"count":-7,"ok":true,"width":1440.5})"},
      {{{"big", int64_t{9007199254740993}}}, R"({"big":9007199254740993})"},
      {{{"Zeta", 1}, {"alpha", 2}, {"Émile", 3}}, R"({"Zeta":1,"alpha":2,"Émile":3})"},  // byte order
      {json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonLine(c.value), c.line);
}

TEST(JsonLine, ReadsBackTheSameDoubles) {
  for (const double value : {0.1, 1.0 / 3.0, -1e-300, 123456789.125, 5e-324}) {
    const json parsed = json::parse(jsonLine({{"v", value}}));
    EXPECT_EQ(parsed["v"].get<double>(), value);
  }
}

TEST(JsonLine, NeverWritesNull) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const json value = {{"x", nan}, {"y", 2}, {"nested", {{"w", -inf}, {"h", 3.5}}}, {"list", {1.5, inf, 2}}};
  EXPECT_EQ(jsonLine(value), R"({"list":[1.5,2],"nested":{"h":3.5},"y":2})");
}

TEST(JsonLine, ReplacesInvalidUtf8) {
  const json value = {{"title", std::string("ab\xff\xfe" "c\xc3")}};
  EXPECT_EQ(jsonLine(value), "{\"title\":\"ab\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\"}");
}

TEST(Emit, WritesTheValueThenALineFeed) {
  memdesk::MemoryDesktop desktop;
  {
    memdesk::Installed installed(desktop);
    emit({{"ok", true}});
    emit({{"b", 1}, {"a", "x/y"}});
  }
  EXPECT_EQ(desktop.output, "{\"ok\":true}\n{\"a\":\"x\\/y\",\"b\":1}\n");
  EXPECT_EQ(desktop.error, "");
}

TEST(Fail, WritesOneLineToStandardErrorAndEndsWithStatusOne) {
  for (const std::string message : {"key needs --key", "", "No element named \"Save\""}) {
    memdesk::MemoryDesktop desktop;
    int status = 0;
    try {
      memdesk::Installed installed(desktop);
      fail(message);
    } catch (const memdesk::ProcessExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(desktop.error, message + "\n");
    EXPECT_EQ(desktop.output, "");
  }
}

TEST(Fail, KeepsAMessageWithLineBreaksOnOneLine) {
  memdesk::MemoryDesktop desktop;
  const auto result = memdesk::run(desktop, {"key", "--pid", "1", "--key", "a\nb\r"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error, "Unknown key a\\nb\\r\n");
}
