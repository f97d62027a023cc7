#pragma once

#include <xcb/damage.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/linux/activity_watch.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {

// What one damage report says a window repainted: the bounding box, in the window's coordinates.
struct Repaint {
  xcb_window_t window = XCB_NONE;
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  auto operator<=>(const Repaint&) const = default;
};

// What one watch has seen repainted.
struct RepaintHistory {
  std::map<Repaint, int> small;  // how often each small rectangle was repainted
  // Each window's box repainted before the action, and in how many reports: what the application was doing
  // anyway, when it kept repainting (one report may be the end of an earlier reaction).
  std::map<xcb_window_t, std::pair<Repaint, int>> before;
  bool beforeAction = false;  // the action is yet to come
};

// Takes one repaint into `history` and answers whether it is an animation's (a spinner, a blinking caret, a
// pulsing bar), which tells nothing an agent could read: after the action, one that lies within the box its window
// was repainting before the action, or a small rectangle repainted again and again at the same place. Before
// the action (until RepaintWatch::actionStarts) every repaint is activity, and its box is kept. A new place, or a
// small one repainted once or twice, is the application reacting; so is a repaint that reaches beyond what was
// repainting before.
bool isAnimation(RepaintHistory& history, const Repaint& repaint);

// The repaints of one application's windows: XDamage on each of its client windows, new ones included, an
// animation's repaints left out (see isAnimation). They are read on a display connection of the watch's own,
// whose events nobody else takes.
class X11RepaintWatch : public RepaintWatch {
 public:
  void watch(int32_t pid) override;
  std::optional<std::chrono::steady_clock::time_point> lastRepaint() override;
  void actionStarts() override;
  void unwatch() override;

 private:
  // Starts damage reports on the windows of the pid not yet watched; true when its set of windows changed.
  bool followWindows();
  // Takes the display's events in: repaints, and changes of the window list.
  void takeEvents();

  int32_t pid_ = 0;
  std::unique_ptr<X11Connection> x11_;  // only while watching; closing it ends every damage report
  uint8_t damageEvent_ = 0;
  xcb_atom_t clientList_ = XCB_ATOM_NONE;
  std::set<xcb_window_t> windows_;
  RepaintHistory repaints_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace linuxbackend
