#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/linux/dbus.h"

namespace linuxbackend {

// Takes in the accessibility events one application sends on the accessibility bus. Applications send only
// the events some client asked the registry for, so the watch asks for them (for that application alone);
// the registry forgets the request when this connection leaves the bus. Nothing here waits on the
// application: the match and the request go out without waiting for their answers.
class AtspiEvents {
 public:
  AtspiEvents(sd_bus* bus, const std::string& applicationBus);
  AtspiEvents(const AtspiEvents&) = delete;
  AtspiEvents& operator=(const AtspiEvents&) = delete;

  // Dispatches what has arrived on the bus, without waiting, and answers when the last event of the
  // application came (when it was taken in); nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> lastEvent();

 private:
  static int onSignal(sd_bus_message* message, void* data, sd_bus_error* error);

  sd_bus* bus_;
  Slot match_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace linuxbackend
