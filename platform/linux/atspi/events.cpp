#include "platform/linux/atspi/events.h"

#include <cstring>
#include <vector>

#include "platform/linux/atspi/calls.h"

namespace linuxbackend {
namespace {

constexpr const char* eventInterfacePrefix = "org.a11y.atspi.Event.";
// The event classes that show an application reacting: its objects (states, text, children, names), its
// windows, and the focus.
constexpr const char* wantedEvents[] = {"object:", "window:", "focus:"};
// One look dispatches at most this many messages, so a flood of events cannot hold it.
constexpr int mostDispatched = 10'000;
// How long the registry may take to answer the requests; a registry slower than this leaves the watch without
// focus events, and the focus is looked for instead.
constexpr uint64_t registryAnswerMicroseconds = 100'000;

// The address of the object that took the keyboard focus, when the event says one did: its "focused" state
// turned on (detail1 1), or the older focus event. Both come as (kind, detail1, detail2, any, ...).
std::optional<std::string> focusTakenBy(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  const char* path = sd_bus_message_get_path(message);
  if (sender == nullptr || path == nullptr) return std::nullopt;
  if (sd_bus_message_is_signal(message, "org.a11y.atspi.Event.Focus", nullptr) > 0) return std::string(sender) + path;
  if (sd_bus_message_is_signal(message, "org.a11y.atspi.Event.Object", "StateChanged") <= 0) return std::nullopt;
  const char* kind = nullptr;
  int32_t detail1 = 0;
  int32_t detail2 = 0;
  if (sd_bus_message_read(message, "sii", &kind, &detail1, &detail2) < 0 || kind == nullptr) return std::nullopt;
  if (std::strcmp(kind, "focused") != 0 || detail1 != 1) return std::nullopt;
  return std::string(sender) + path;
}

}  // namespace

AtspiEvents::AtspiEvents(sd_bus* bus, const std::string& applicationBus) : bus_(bus) {
  if (bus_ == nullptr || applicationBus.empty()) return;
  const std::string rule = "type='signal',sender='" + applicationBus + "'";
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), &AtspiEvents::onSignal, nullptr, this) >= 0)
    match_.reset(slot);
  std::vector<Message> requests;
  for (const char* event : wantedEvents) {
    Message call = methodCall(bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                              "RegisterEvent");
    if (call &&
        (sd_bus_message_append(call.get(), "s", event) < 0 || sd_bus_message_append_strv(call.get(), nullptr) < 0 ||
         sd_bus_message_append(call.get(), "s", applicationBus.c_str()) < 0))
      call.reset();
    requests.push_back(std::move(call));
  }
  // The registry tells the application of a new listener before it answers, and the bus daemon has taken the
  // match, sent ahead of the requests, before it passes them on: once every answer is in, the application's
  // events from then on reach this watch.
  const std::vector<CallResult> answers = callAll(bus_, requests, Patience{registryAnswerMicroseconds, {}});
  registered_ = true;
  for (const CallResult& answer : answers) registered_ = registered_ && answer.answer == Answer::reply;
  // A focus change taken in meanwhile came before the action the watch is for.
  focused_.reset();
}

int AtspiEvents::onSignal(sd_bus_message* message, void* data, sd_bus_error*) {
  const char* interface = sd_bus_message_get_interface(message);
  if (interface == nullptr || std::strncmp(interface, eventInterfacePrefix, std::strlen(eventInterfacePrefix)) != 0)
    return 0;
  auto& events = *static_cast<AtspiEvents*>(data);
  events.last_ = std::chrono::steady_clock::now();
  if (std::optional<std::string> focused = focusTakenBy(message)) events.focused_ = std::move(focused);
  return 0;
}

void AtspiEvents::takeIn() {
  if (bus_ == nullptr) return;
  for (int i = 0; i < mostDispatched && sd_bus_process(bus_, nullptr) > 0; ++i) {
  }
}

std::optional<std::chrono::steady_clock::time_point> AtspiEvents::lastEvent() {
  takeIn();
  return last_;
}

std::optional<std::string> AtspiEvents::lastFocused() {
  takeIn();
  return focused_;
}

}  // namespace linuxbackend
