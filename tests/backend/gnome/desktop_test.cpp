/*
 * Feeds hand-made JSON in the shell's form to gnomeMonitors and gnomeLayout and checks what they
 * read from it. Both move the coordinates to an origin: the first takes the primary monitor's
 * corner, the second the point it is given. Entries that cannot be used are dropped singly, and
 * text of the wrong shape gives an empty result.
 */
#include "platform/linux/gnome/desktop.h"

#include <gtest/gtest.h>

namespace linuxbackend {
namespace {

using nlohmann::json;

json rect(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

TEST(GnomeMonitors, ThePrimaryComesFirstAtTheOriginAndBrokenEntriesAreLeftOut) {
  const json listed = {
      {"primary", 1},
      {"monitors", json::array({
                       {{"index", 0}, {"geometry", rect(0, 0, 1024, 768)}, {"workArea", rect(0, 32, 1024, 736)},
                        {"scale", 1}},
                       {{"index", 1}, {"geometry", rect(1024, 0, 1920, 1080)}, {"scale", 2}},
                       {{"index", 2}, {"geometry", rect(0, 0, 0, 768)}},  // no size: no monitor
                       {{"index", 3}},
                       "not an object",
                   })}};
  const GnomeMonitors monitors = gnomeMonitors(listed.dump());
  ASSERT_EQ(monitors.monitors.size(), 2u);
  EXPECT_EQ(monitors.origin.x, 1024);
  EXPECT_EQ(monitors.monitors[0].index, 1);
  EXPECT_EQ(monitors.monitors[0].frame.x, 0);
  EXPECT_EQ(monitors.monitors[0].scale, 2);
  EXPECT_EQ(monitors.monitors[0].workArea.width, 1920);  // the whole monitor when the shell gave none
  // The origin is taken off each frame: monitor 0 is listed at x 0 and lands at 0 - 1024 = -1024,
  // left of the primary.
  EXPECT_EQ(monitors.monitors[1].frame.x, -1024);
  EXPECT_EQ(monitors.monitors[1].workArea.y, 32);
  for (const char* broken : {"", "[]", "{\"monitors\":7}", "not json"})
    EXPECT_TRUE(gnomeMonitors(broken).monitors.empty()) << broken;
}

TEST(GnomeLayout, WindowsKeepTheShellsOrderAndReadWhatTheyCan) {
  const json window = {{"id", 7},           {"pid", 4321},         {"title", "Notes"},
                       {"wmClass", ""},     {"appId", "org.ex.Notes"}, {"type", "normal"},
                       {"frame", rect(110, 60, 400, 300)}, {"buffer", rect(84, 34, 452, 352)},
                       {"client", rect(110, 60, 400, 300)}, {"focused", true}, {"showing", true},
                       {"clientType", "wayland"}};
  // The dialog and the menu are copies of the first window, so fields not changed here, such as
  // pid, frame and showing, keep its values.
  json dialog = window;
  dialog.update({{"id", 3}, {"type", "modal-dialog"}, {"focused", false}, {"clientType", "x11"},
                 {"wmClass", "Zenity"}, {"minimized", true}});
  json menu = window;
  menu.update({{"id", 9}, {"type", "popup-menu"}, {"focused", false}});
  const json listed = {{"windows", json::array({window, dialog, menu,
                                                {{"id", 0}, {"pid", 1}},         // no id
                                                {{"id", -4}},                     // no id
                                                {{"id", 7}, {"title", "again"}},  // the same window again
                                                {{"id", 12}, {"pid", -5}, {"frame", rect(0, 0, 10, 0)}}})}};
  const GnomeLayout layout = gnomeLayout(listed.dump(), {100, 50});
  // Seven entries are listed. Ids 0 and -4 and the second 7 are dropped, which leaves 7, 3, 9 and
  // 12; window 12 stays in spite of its bad pid and its frame without height.
  ASSERT_EQ(layout.snapshot.frontToBack.size(), 4u);
  const ClientWindow& front = layout.snapshot.frontToBack[0];
  EXPECT_EQ(front.id, 7u);
  EXPECT_EQ(front.pid, 4321);
  EXPECT_EQ(front.className, "org.ex.Notes");  // the application id when the class is empty
  ASSERT_TRUE(front.frame);
  // Listed at 110, 60 with the origin at 100, 50, so both coordinates come to 10. The buffer
  // checked below is moved the same way: 84 - 100 = -16.
  EXPECT_EQ(front.frame->x, 10);
  EXPECT_EQ(front.frame->y, 10);
  EXPECT_TRUE(front.viewable);
  EXPECT_EQ(layout.snapshot.active, 7u);
  EXPECT_EQ(layout.view(7)->buffer.x, -16);
  EXPECT_FALSE(layout.view(7)->x11);
  const ClientWindow& second = layout.snapshot.frontToBack[1];
  EXPECT_EQ(second.kind, WindowKind::dialog);
  // The copied showing is still true, but minimized makes the window hidden and so not viewable.
  EXPECT_TRUE(second.hidden);
  EXPECT_FALSE(second.viewable);
  EXPECT_TRUE(layout.view(3)->x11);
  EXPECT_EQ(layout.snapshot.frontToBack[2].kind, WindowKind::popup);
  EXPECT_FALSE(layout.snapshot.frontToBack[3].pid);  // a pid that is no process id
  // Sorted by rising id, whatever the stacking, which was 7, 3, 9, 12.
  EXPECT_EQ(layout.snapshot.mappingOrder, (std::vector<uint32_t>{3, 7, 9, 12}));
  EXPECT_TRUE(gnomeLayout("{\"windows\": {}}", {0, 0}).snapshot.frontToBack.empty());
}

}  // namespace
}  // namespace linuxbackend
