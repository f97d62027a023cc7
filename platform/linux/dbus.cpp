#include "platform/linux/dbus.h"

#include <cstdlib>

namespace linuxbackend {
namespace {

constexpr const char* a11yService = "org.a11y.Bus";
constexpr const char* a11yPath = "/org/a11y/bus";

Bus started(sd_bus* raw, uint64_t timeout) {
  Bus bus(raw);
  if (!bus) return nullptr;
  sd_bus_set_method_call_timeout(bus.get(), timeout);
  return bus;
}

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
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_start(bus.get()) < 0)
    return nullptr;
  return started(bus.release(), timeout);
}

sd_bus* AccessibilityBus::session() {
  if (!triedSession_) {
    triedSession_ = true;
    session_ = openSessionBus();
  }
  return session_.get();
}

sd_bus* AccessibilityBus::get() {
  if (triedBus_) return bus_.get();
  triedBus_ = true;
  std::string address;
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') {
    address = given;
  } else if (sd_bus* sessionBus = session()) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(sessionBus, a11yService, a11yPath, "org.a11y.Bus", "GetAddress", &error.error, &raw,
                           "") < 0)
      return nullptr;
    Message reply(raw);
    const char* text = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &text) < 0 || text == nullptr) return nullptr;
    address = text;
  }
  if (address.empty()) return nullptr;
  bus_ = openBusAt(address);
  if (!bus_) return nullptr;
  // The bus answers when its daemon answers a ping.
  BusError error;
  if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                         "Ping", &error.error, nullptr, "") < 0)
    bus_.reset();
  return bus_.get();
}

std::optional<bool> AccessibilityBus::statusEnabled() {
  sd_bus* sessionBus = session();
  if (sessionBus == nullptr) return std::nullopt;
  BusError error;
  int enabled = 0;
  if (sd_bus_get_property_trivial(sessionBus, a11yService, a11yPath, "org.a11y.Status", "IsEnabled", &error.error,
                                  'b', &enabled) < 0)
    return std::nullopt;
  return enabled != 0;
}

bool AccessibilityBus::enableStatus(bool screenReader) {
  sd_bus* sessionBus = session();
  if (sessionBus == nullptr) return false;
  bool accepted = setStatusProperty(sessionBus, "IsEnabled");
  if (screenReader) accepted = setStatusProperty(sessionBus, "ScreenReaderEnabled") && accepted;
  return accepted;
}

bool AccessibilityBus::ensureStatus(bool screenReader) {
  sd_bus* sessionBus = session();
  if (sessionBus == nullptr) return false;
  auto isOn = [&](const char* property) {
    BusError error;
    int on = 0;
    return sd_bus_get_property_trivial(sessionBus, a11yService, a11yPath, "org.a11y.Status", property, &error.error,
                                       'b', &on) >= 0 &&
           on != 0;
  };
  bool accepted = isOn("IsEnabled") || setStatusProperty(sessionBus, "IsEnabled");
  if (screenReader)
    accepted = (isOn("ScreenReaderEnabled") || setStatusProperty(sessionBus, "ScreenReaderEnabled")) && accepted;
  return accepted;
}

}  // namespace linuxbackend
