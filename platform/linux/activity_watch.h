#pragma once

#include <xcb/damage.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "platform/activity.h"
#include "platform/linux/accessibility_loader.h"
#include "platform/linux/x11_connection.h"

namespace linuxbackend {

// Watches one application through the repaints of its windows (XDamage on each of its client windows, new
// ones included) and through its accessibility events. The repaints are read on a display connection of the
// watch's own, whose events nobody else takes.
class ActivityWatch : public platform::Activity {
 public:
  explicit ActivityWatch(AccessibilityLoader& accessibility) : accessibility_(accessibility) {}

  void watch(int32_t pid) override;
  std::optional<std::chrono::steady_clock::time_point> lastActivity() override;
  bool seesFocus() override;
  std::optional<std::string> lastFocused() override;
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
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace linuxbackend
