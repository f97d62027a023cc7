#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/linux/dbus.h"

namespace linuxbackend {

// Takes in the accessibility events one application sends on the accessibility bus. Applications send only
// the events some client asked the registry for, so the watch asks for them (for that application alone);
// the registry forgets the request when this connection leaves the bus. Nothing here waits on the
// application; the registry's answers to the request are waited for, briefly, so that the application has
// been told before the action the watch is for.
class AtspiEvents {
 public:
  AtspiEvents(sd_bus* bus, const std::string& applicationBus);
  AtspiEvents(const AtspiEvents&) = delete;
  AtspiEvents& operator=(const AtspiEvents&) = delete;

  // Dispatches what has arrived on the bus, without waiting, and answers when the last event of the
  // application came (when it was taken in); nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> lastEvent();

  // Whether the application's focus events reach this watch: the match is in place and the registry took
  // every request in time.
  bool seesFocus() const { return registered_ && match_ != nullptr; }
  // Dispatches like lastEvent, and answers the address (bus name and object path) of the object that last
  // took the keyboard focus; nothing before the first.
  std::optional<std::string> lastFocused();

 private:
  static int onSignal(sd_bus_message* message, void* data, sd_bus_error* error);
  void takeIn();

  sd_bus* bus_;
  Slot match_;
  bool registered_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<std::string> focused_;
};

}  // namespace linuxbackend
