#pragma once

#include <xcb/damage.h>

#include <chrono>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/activity.h"
#include "platform/linux/accessibility_loader.h"
#include "platform/linux/x11_connection.h"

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
// the action (until ActivityWatch::actionStarts) every repaint is activity, and its box is kept. A new place, or a
// small one repainted once or twice, is the application reacting; so is a repaint that reaches beyond what was
// repainting before.
bool isAnimation(RepaintHistory& history, const Repaint& repaint);

// Watches one application through the repaints of its windows (XDamage on each of its client windows, new
// ones included; an animation's repaints left out, see isAnimation) and through its accessibility events. The repaints
// are read on a display connection of the watch's own, whose events nobody else takes.
class ActivityWatch : public platform::Activity {
 public:
  explicit ActivityWatch(AccessibilityLoader& accessibility) : accessibility_(accessibility) {}

  void watch(int32_t pid) override;
  std::optional<std::chrono::steady_clock::time_point> lastActivity() override;
  bool seesFocus() override;
  std::optional<std::string> lastFocused() override;
  void actionStarts() override;
  void unwatch() override;

 private:
  // Starts damage reports on the windows of the pid not yet watched; true when its set of windows changed.
  bool followWindows();
  // Takes the display's events in: repaints, and changes of the window list.
  void takeEvents();

  AccessibilityLoader& accessibility_;
  int32_t pid_ = 0;
  std::unique_ptr<X11Connection> x11_;  // only while watching; closing it ends every damage report
  uint8_t damageEvent_ = 0;
  xcb_atom_t clientList_ = XCB_ATOM_NONE;
  std::set<xcb_window_t> windows_;
  RepaintHistory repaints_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace linuxbackend
