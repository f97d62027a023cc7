#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// What one application does by itself after an action: the accessibility events it sends and the repaints
// of its windows. Lets the logic tell when an application has finished reacting.
class Activity {
 public:
  virtual ~Activity() = default;

  // Starts watching process `pid`, ending any earlier watch. Bounded: it asks only the display and the
  // accessibility bus's daemons, never the application, so a hung application cannot hold it.
  virtual void watch(int32_t pid) = 0;

  // Takes in what arrived since the last look, without waiting, and answers when the watched application
  // was last seen active (steady clock). Nothing when it was not seen active since watch(), or without a watch.
  virtual std::optional<std::chrono::steady_clock::time_point> lastActivity() = 0;

  // Whether the watch takes in the watched application's focus events, so that lastFocused() tells where the
  // keyboard focus went; when not, the focus must be looked for in the application's tree.
  virtual bool seesFocus() { return false; }

  // The address (see Accessibility::address) of the object that last took the keyboard focus since watch();
  // nothing when none did, or without focus events.
  virtual std::optional<std::string> lastFocused() { return std::nullopt; }

  // Says that the action watched is about to be done: what the application kept doing until now (an animation
  // that repaints on its own) is not its reaction. Bounded; never asks the application.
  virtual void actionStarts() {}

  // Ends the watch; lastActivity() then answers nothing.
  virtual void unwatch() = 0;
};

}  // namespace platform
