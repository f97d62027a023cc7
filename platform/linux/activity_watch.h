#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/activity.h"
#include "platform/linux/atspi/loader.h"

namespace linuxbackend {

// What a display server tells of one application's repaints, an animation's left out.
class RepaintWatch {
 public:
  virtual ~RepaintWatch() = default;
  // Starts watching the windows of process `pid`; bounded, it asks only the display server.
  virtual void watch(int32_t pid) = 0;
  // Takes in what arrived since the last look, without waiting: when the application last repainted.
  virtual std::optional<std::chrono::steady_clock::time_point> lastRepaint() = 0;
  // See platform::Activity::actionStarts.
  virtual void actionStarts() = 0;
  virtual void unwatch() = 0;
};

// Watches one application through its accessibility events and, where the display server tells them, the
// repaints of its windows.
class ActivityWatch : public platform::Activity {
 public:
  ActivityWatch(AccessibilityLoader& accessibility, RepaintWatch* repaints)
      : accessibility_(accessibility), repaints_(repaints) {}

  void watch(int32_t pid) override;
  std::optional<std::chrono::steady_clock::time_point> lastActivity() override;
  bool seesFocus() override;
  std::optional<std::string> lastFocused() override;
  void actionStarts() override;
  void unwatch() override;

 private:
  AccessibilityLoader& accessibility_;
  RepaintWatch* repaints_;
  bool watching_ = false;
};

}  // namespace linuxbackend
