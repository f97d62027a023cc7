#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/accessibility.h"
#include "platform/desktop.h"
#include "platform/events.h"

namespace linuxbackend {

class WindowGeometry;

// The accessibility service lives in a module of its own (libzelk-atspi.so beside the executable), so that
// commands that never read another application's tree do not load D-Bus and its libraries at start-up.
//
// The module's one entry point builds the service. Calls on it never let an exception out of the module:
// when the application stops answering, a call answers like a failed one and leaves the message in
// `*failure`, which the caller turns into platform::ApplicationUnavailable on its own side.
// How far the service reaches, for a report of what works here.
struct AccessibilityReach {
  bool sessionBus = false;        // the session bus took the connection
  std::optional<bool> enabled;    // org.a11y.Status IsEnabled, when it could be read
  bool accessibilityBus = false;  // the accessibility bus took the connection
};

class AccessibilityModule : public platform::Accessibility {
 public:
  // Drops what the applications answered so far, so that what is read next is read as it is then.
  virtual void forgetAnswers() = 0;
  // Starts taking in the accessibility events of the application of `pid`, ending an earlier watch; asks only
  // the bus's daemons, never the application.
  virtual void watchEvents(int32_t pid) = 0;
  // Takes in what arrived, without waiting: when the watched application's last event came, or nothing.
  virtual std::optional<std::chrono::steady_clock::time_point> lastEvent() = 0;
  virtual void unwatchEvents() = 0;
  // Whether the watched application's focus events reach the watch, and the address of the object that last
  // took the keyboard focus since watchEvents (taking in what arrived, without waiting).
  virtual bool seesFocus() = 0;
  virtual std::optional<std::string> lastFocused() = 0;
  // Reaches for the buses (without changing the status) and says how far it got.
  virtual AccessibilityReach reach() = 0;
  // How many pixels one unit of a smooth Wayland axis value scrolls the view under `at` (screen coordinates) in
  // the process's windows, across and down, where its toolkit is known to scroll by such values (see
  // atspi::Toolkit::axisPixels); nothing otherwise.
  virtual std::optional<platform::Point> axisScale(int32_t pid, platform::Point at) = 0;
};
using OpenAccessibility = AccessibilityModule* (*)(WindowGeometry* windows, platform::Workspace* workspace,
                                                   std::string* failure);
constexpr const char* openAccessibilitySymbol = "zelkOpenAccessibility";
constexpr const char* accessibilityModuleName = "libzelk-atspi.so";

}  // namespace linuxbackend
