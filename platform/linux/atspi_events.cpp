#include "platform/linux/atspi_events.h"

#include <cstring>

#include "platform/linux/atspi_calls.h"

namespace linuxbackend {
namespace {

constexpr const char* eventInterfacePrefix = "org.a11y.atspi.Event.";
// The event classes that show an application reacting: its objects (states, text, children, names), its
// windows, and the focus.
constexpr const char* wantedEvents[] = {"object:", "window:", "focus:"};
// One look dispatches at most this many messages, so a flood of events cannot hold it.
constexpr int mostDispatched = 10'000;

int ignoreReply(sd_bus_message*, void*, sd_bus_error*) { return 0; }

}  // namespace

AtspiEvents::AtspiEvents(sd_bus* bus, const std::string& applicationBus) : bus_(bus) {
  if (bus_ == nullptr || applicationBus.empty()) return;
  const std::string rule = "type='signal',sender='" + applicationBus + "'";
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), &AtspiEvents::onSignal, nullptr, this) >= 0)
    match_.reset(slot);
  for (const char* event : wantedEvents) {
    Message call = methodCall(bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                              "RegisterEvent");
    if (!call || sd_bus_message_append(call.get(), "s", event) < 0 ||
        sd_bus_message_append_strv(call.get(), nullptr) < 0 ||
        sd_bus_message_append(call.get(), "s", applicationBus.c_str()) < 0)
      continue;
    // Floating: the answer is not waited for, and the call goes out with the next look or call on the bus.
    sd_bus_call_async(bus_, nullptr, call.get(), ignoreReply, nullptr, 0);
  }
}

int AtspiEvents::onSignal(sd_bus_message* message, void* data, sd_bus_error*) {
  const char* interface = sd_bus_message_get_interface(message);
  if (interface != nullptr && std::strncmp(interface, eventInterfacePrefix, std::strlen(eventInterfacePrefix)) == 0)
    static_cast<AtspiEvents*>(data)->last_ = std::chrono::steady_clock::now();
  return 0;
}

std::optional<std::chrono::steady_clock::time_point> AtspiEvents::lastEvent() {
  if (bus_ != nullptr) {
    for (int i = 0; i < mostDispatched && sd_bus_process(bus_, nullptr) > 0; ++i) {
    }
  }
  return last_;
}

}  // namespace linuxbackend
