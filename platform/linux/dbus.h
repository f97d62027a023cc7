#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace linuxbackend {

// Closes without flushing: a flush waits, without a limit, for a peer that may never read.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  bool is(const char* name) const { return sd_bus_error_has_name(&error, name); }
};

// Every call on these buses gives up after `timeout` microseconds, so that no peer can hang the tool.
constexpr uint64_t defaultCallTimeout = 1'000'000;

// The session bus, or null when there is none. Its authentication and Hello may still be under way: calls
// made at once go out behind them.
Bus openSessionBus(uint64_t timeout = defaultCallTimeout);
// A bus at `address` (client side) whose daemon has answered its Hello within `timeout`, or null.
Bus openBusAt(const std::string& address, uint64_t timeout = defaultCallTimeout);
// Waits up to `timeout` microseconds until the daemon has taken the connection (authentication and Hello
// done); false when it has not, or the connection broke.
bool awaitRunning(sd_bus* bus, uint64_t timeout);

// The accessibility bus and its status switches on the session bus.
class AccessibilityBus {
 public:
  // The accessibility bus, opened on first use; null when it cannot be reached or its daemon does not answer.
  sd_bus* get();
  // The session bus, opened on first use; null when there is none, or once its daemon failed to answer.
  sd_bus* session();
  // org.a11y.Status IsEnabled, or nothing when it cannot be read.
  std::optional<bool> statusEnabled();
  // Switches org.a11y.Status IsEnabled (and ScreenReaderEnabled with `screenReader`) on; true when accepted.
  bool enableStatus(bool screenReader);
  // Like enableStatus, but sets only the switches that are off, so applications see no needless change.
  bool ensureStatus(bool screenReader);

 private:
  // Reads the status and the accessibility bus address in one exchange with the session bus.
  void askSession();
  // The session bus once its daemon has taken the connection; null (and dropped) when it does not in time.
  sd_bus* runningSession();

  bool triedSession_ = false;
  bool triedBus_ = false;
  bool asked_ = false;
  std::optional<bool> enabled_;
  std::optional<bool> screenReader_;
  std::optional<std::string> address_;
  Bus session_;
  Bus bus_;
};

}  // namespace linuxbackend
