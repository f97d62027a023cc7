#include "platform/linux/sway/watch.h"

#include "platform/desktop.h"

namespace linuxbackend {
namespace {

using nlohmann::json;

const json& member(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found != object.end() ? *found : none;
}

std::string textOf(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<int64_t> pidOf(const json& container) {
  const json& pid = member(container, "pid");
  if (!pid.is_number_integer()) return std::nullopt;
  return pid.get<int64_t>();
}

// Where the focus went, in words, when it is no longer on the process's windows; nothing while it is.
struct FocusMove {
  bool away = false;
  std::string where;
};

std::optional<FocusMove> focusMoveOf(const SwayEvent& event, int32_t pid) {
  if (textOf(member(event.body, "change")) != "focus") return std::nullopt;
  if (event.type == SwayEventType::window) {
    const json& container = member(event.body, "container");
    const std::optional<int64_t> owner = pidOf(container);
    if (owner == pid) return FocusMove{};
    std::string where = "another window";
    if (owner) where += " (pid " + std::to_string(*owner) + ", \"" + textOf(member(container, "name")) + "\")";
    return FocusMove{true, where};
  }
  if (event.type == SwayEventType::workspace) {
    const json& current = member(event.body, "current");
    // A workspace with windows hands the focus on to one of them, in a window event of its own.
    if (!member(current, "nodes").empty() || !member(current, "floating_nodes").empty()) return std::nullopt;
    return FocusMove{true, "workspace " + textOf(member(current, "name")) + ", which has no windows"};
  }
  return std::nullopt;
}

std::string bindingOf(const json& binding) {
  std::string keys;
  for (const json& modifier : member(binding, "event_state_mask")) {
    if (modifier.is_string()) keys += modifier.get<std::string>() + "+";
  }
  const std::string symbol = textOf(member(binding, "symbol"));
  const json& code = member(binding, "input_code");
  if (!symbol.empty()) {
    keys += symbol;
  } else if (code.is_number_integer()) {
    keys +=
        (textOf(member(binding, "input_type")) == "mouse" ? "button" : "code ") + std::to_string(code.get<int64_t>());
  }
  return "the sway binding " + keys + " took the input (it runs \"" + textOf(member(binding, "command")) + "\")";
}

}  // namespace

std::vector<SwayEvent> SwayInputWatch::since() {
  std::vector<SwayEvent> events;
  if (!subscribed_) {
    const json answer = ipc_.ask(SwayRequest::subscribe, R"(["window","workspace","binding"])", events);
    if (member(answer, "success") != true)
      throw platform::DesktopFailure("sway refused to tell this command of focus changes and bindings");
    subscribed_ = true;
    events.clear();  // what came before the subscription is no concern of this command
    return events;
  }
  // Any request will do: its answer comes after every event the compositor sent before handling it.
  ipc_.ask(SwayRequest::getVersion, "", events);
  return events;
}

std::optional<std::string> inputTakenAway(const std::vector<SwayEvent>& events, int32_t pid, bool afterSending) {
  std::optional<FocusMove> last;
  for (const SwayEvent& event : events) {
    if (event.type == SwayEventType::binding) {
      if (afterSending) return bindingOf(member(event.body, "binding"));
      continue;
    }
    const std::optional<FocusMove> move = focusMoveOf(event, pid);
    if (!move) continue;
    if (afterSending && move->away) return "the keyboard focus moved to " + move->where;
    last = move;
  }
  if (last && last->away) return "the keyboard focus is on " + last->where;
  return std::nullopt;
}

}  // namespace linuxbackend
