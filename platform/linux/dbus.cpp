/*
 * Connects to the user's session bus and to the accessibility bus, and reads or sets the
 * accessibility switches there. The free functions open a connection and drive it until its daemon
 * has answered; AccessibilityBus holds one connection of each kind and caches what the session bus
 * told it. askSession fills that cache in a single exchange, and the address lookup and the status
 * methods build on it. Each connection is tried once per object, so one that failed or was dropped
 * stays null.
 */
#include "platform/linux/dbus.h"

#include <chrono>
#include <cstdlib>

namespace linuxbackend {
namespace {

constexpr const char* a11yService = "org.a11y.Bus";
constexpr const char* a11yPath = "/org/a11y/bus";

// Takes ownership of `raw`, and passes null through. The limit set here is the one that calls
// without a timeout of their own use, such as those in setStatusProperty.
Bus started(sd_bus* raw, uint64_t timeout) {
  Bus bus(raw);
  if (!bus) return nullptr;
  sd_bus_set_method_call_timeout(bus.get(), timeout);
  return bus;
}

// A blocking round trip: false covers an error reply as well as a call that timed out.
bool setStatusProperty(sd_bus* session, const char* property) {
  BusError error;
  return sd_bus_set_property(session, a11yService, a11yPath, "org.a11y.Status", property, &error.error, "b",
                             1) >= 0;
}

}  // namespace

Bus openSessionBus(uint64_t timeout) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return nullptr;
  return started(raw, timeout);
}

Bus openBusAt(const std::string& address, uint64_t timeout) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  // The address and the client flag must be set before the start; the flag makes sd-bus send the
  // Hello that awaitRunning then waits for.
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_start(bus.get()) < 0 || !awaitRunning(bus.get(), timeout))
    return nullptr;
  return started(bus.release(), timeout);
}

// sd-bus's own waits for a connection to come up (in its blocking calls, flushes and the unique name) have no
// limit, so a daemon that accepts and never answers would hang them: connections are brought up here instead.
bool awaitRunning(sd_bus* bus, uint64_t timeout) {
  // One deadline covers the whole handshake: each wait below gets only the time that is left, not
  // a fresh `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
  for (;;) {
    // Negative means the connection broke, zero that it is still coming up, positive that Hello
    // was answered.
    const int ready = sd_bus_is_ready(bus);
    if (ready != 0) return ready > 0;
    const int progressed = sd_bus_process(bus, nullptr);
    if (progressed < 0) return false;
    // One step may have left more queued, so process again and sleep only when nothing is left to
    // do.
    if (progressed > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0) return false;
  }
}

sd_bus* AccessibilityBus::session() {
  if (!triedSession_) {
    // Set before the attempt, so that a failure is remembered too and later calls return null at
    // once.
    triedSession_ = true;
    session_ = openSessionBus();
  }
  return session_.get();
}

sd_bus* AccessibilityBus::runningSession() {
  sd_bus* sessionBus = session();
  // Needed before the blocking property calls, which would otherwise wait for the connection
  // without a limit. After the reset session() does not reconnect, because triedSession_ stays
  // set.
  if (sessionBus != nullptr && !awaitRunning(sessionBus, defaultCallTimeout)) session_.reset();
  return session_.get();
}

void AccessibilityBus::askSession() {
  if (asked_) return;
  asked_ = true;
  sd_bus* sessionBus = session();
  if (sessionBus == nullptr) return;
  // Both calls go out behind the connection's Hello, without waiting for it: one round trip for all three.
  struct Answers {
    std::optional<bool>* enabled;
    std::optional<bool>* screenReader;
    std::optional<std::string>* address;
    int pending = 2;
  } answers{&enabled_, &screenReader_, &address_};
  const auto onStatus = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
    auto* into = static_cast<Answers*>(data);
    // Counted first, so that an error or a malformed reply still lets the loop below end.
    --into->pending;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_enter_container(reply, 'a', "{sv}") < 0)
      return 0;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* name = nullptr;
      int on = 0;
      if (sd_bus_message_read(reply, "s", &name) < 0 || name == nullptr) return 0;
      const std::string property = name;
      std::optional<bool>* target = property == "IsEnabled"             ? into->enabled
                                   : property == "ScreenReaderEnabled" ? into->screenReader
                                                                       : nullptr;
      if (target != nullptr) {
        if (sd_bus_message_read(reply, "v", "b", &on) < 0) return 0;
        *target = on != 0;
      } else if (sd_bus_message_skip(reply, "v") < 0) {
        // A property of no interest must still be skipped, or the entry could not be closed and
        // the next one read.
        return 0;
      }
      if (sd_bus_message_exit_container(reply) < 0) return 0;
    }
    return 0;
  };
  const auto onAddress = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
    auto* into = static_cast<Answers*>(data);
    --into->pending;
    const char* text = nullptr;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "s", &text) >= 0 &&
        text != nullptr)
      *into->address = text;
    return 0;
  };
  sd_bus_slot* statusSlot = nullptr;
  sd_bus_slot* addressSlot = nullptr;
  // A call that could not be queued gets no callback, so its share of `pending` is taken off here.
  if (sd_bus_call_method_async(sessionBus, &statusSlot, a11yService, a11yPath, "org.freedesktop.DBus.Properties",
                               "GetAll", onStatus, &answers, "s", "org.a11y.Status") < 0)
    --answers.pending;
  if (sd_bus_call_method_async(sessionBus, &addressSlot, a11yService, a11yPath, "org.a11y.Bus", "GetAddress",
                               onAddress, &answers, "") < 0)
    --answers.pending;
  uint64_t timeout = 0;
  sd_bus_get_method_call_timeout(sessionBus, &timeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
  while (answers.pending > 0) {
    const int progressed = sd_bus_process(sessionBus, nullptr);
    if (progressed < 0) break;
    if (progressed > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || sd_bus_wait(sessionBus, static_cast<uint64_t>(left.count())) < 0) break;
  }
  // Unanswered calls must not call back into `answers` once it is gone.
  sd_bus_slot_unref(statusSlot);
  sd_bus_slot_unref(addressSlot);
  // A daemon that let the time pass without taking the connection is not asked again in this command.
  if (sd_bus_is_ready(sessionBus) <= 0) session_.reset();
}

sd_bus* AccessibilityBus::get() {
  if (triedBus_) return bus_.get();
  triedBus_ = true;
  std::string address;
  // An address from the environment wins and spares the exchange with the session bus; an empty
  // one counts as unset.
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') {
    address = given;
  } else {
    askSession();
    address = address_.value_or("");
  }
  if (address.empty()) return nullptr;
  bus_ = openBusAt(address);
  return bus_.get();
}

std::optional<bool> AccessibilityBus::statusEnabled() {
  askSession();
  return enabled_;
}

bool AccessibilityBus::enableStatus(bool screenReader) {
  sd_bus* sessionBus = runningSession();
  if (sessionBus == nullptr) return false;
  bool accepted = setStatusProperty(sessionBus, "IsEnabled");
  // The call stands left of `&&` so that the second switch is sent even when the first was
  // refused.
  if (screenReader) accepted = setStatusProperty(sessionBus, "ScreenReaderEnabled") && accepted;
  asked_ = false;  // the status is read anew after a change
  return accepted;
}

bool AccessibilityBus::ensureStatus(bool screenReader) {
  askSession();
  sd_bus* sessionBus = runningSession();
  if (sessionBus == nullptr) return false;
  // An unknown state counts as off and is set. The cache is updated in place on success, so no new
  // read is needed.
  if (!enabled_.value_or(false) && setStatusProperty(sessionBus, "IsEnabled")) enabled_ = true;
  if (screenReader && !screenReader_.value_or(false) && setStatusProperty(sessionBus, "ScreenReaderEnabled"))
    screenReader_ = true;
  return enabled_.value_or(false) && (!screenReader || screenReader_.value_or(false));
}

}  // namespace linuxbackend
