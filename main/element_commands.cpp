#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "ax/attributes.h"
#include "ax/lookup.h"
#include "ax/target_window.h"
#include "ax/value_typing.h"
#include "cli/options.h"
#include "cli/output.h"
#include "input/keyboard.h"
#include "input/mouse.h"
#include "inventory/displays.h"
#include "main/commands.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace {

constexpr std::array<const char*, 4> preferredActions{"AXPress", "AXConfirm", "AXPick", "AXOpen"};

// "AX" and the --action value with its first character in upper case: showMenu gives AXShowMenu.
std::string requestedAction(const std::string& value) {
  // Clusters come back as repaired text, so the rest is cut from the repaired text too.
  const std::string name = text::validUtf8(value);
  const auto characters = text::graphemes(name);
  if (characters.empty()) return "AX";
  return "AX" + text::uppercase(characters.front()) + name.substr(characters.front().size());
}

std::optional<std::string> chosenAction(const platform::Element& element) {
  if (const auto value = option("action")) return requestedAction(*value);
  const auto offered = ax::actions(element);
  for (const char* preferred : preferredActions)
    for (const auto& name : offered)
      if (name == preferred) return name;
  return std::nullopt;
}

// Where a click at the element lands on it: its frame's centre, when the application shows the element, the
// centre lies inside the element's window and on a display. Nothing otherwise, since a click there would
// reach whatever is drawn in its place.
std::optional<platform::Point> shownCentre(const platform::Element& element, const platform::Rect& rect) {
  const platform::Point centre{rect.x + rect.width / 2, rect.y + rect.height / 2};
  if (!ax::shown(element) || !onDisplay(centre)) return std::nullopt;
  if (const auto window = ax::elementOf(element, "AXWindow"))
    if (const auto bounds = ax::frame(*window))
      if (centre.x < bounds->x || centre.y < bounds->y || centre.x >= bounds->x + std::fabs(bounds->width) ||
          centre.y >= bounds->y + std::fabs(bounds->height))
        return std::nullopt;
  return centre;
}

}  // namespace

void elementsCommand() {
  const int32_t pid = requiredPid();
  const platform::Element window = ax::targetWindow(pid);
  const int64_t limit = wholeNumber(number("limit", 300));
  const auto found = ax::walk(window, limit);
  const json info = ax::windowInfo(window);
  json elements = json::array();
  for (const auto& each : found) elements.push_back(each.entry);
  emit({{"elements", std::move(elements)},
        {"truncated", static_cast<int64_t>(found.size()) >= limit},
        {"window", info}});
}

void findCommand() {
  const int32_t pid = requiredPid();
  const auto [found, matches] = ax::findOne(pid);
  emit(findAnswer(found, matches));
}

void pressCommand() {
  const int32_t pid = requiredPid();
  const auto [found, matches] = ax::findOne(pid);
  emit(pressElement(pid, found, matches));
}

void focusCommand() {
  const int32_t pid = requiredPid();
  const auto [found, matches] = ax::findOne(pid);
  emit(focusElement(found, matches));
}

void setvalueCommand() {
  const int32_t pid = requiredPid();
  const auto [found, matches] = ax::findOne(pid);
  emit(setvalueElement(pid, found, matches));
}

json findAnswer(const ax::Found& found, int64_t matches) {
  return {{"actions", ax::actions(found.element)}, {"element", found.entry}, {"matches", matches}};
}

json pressElement(int32_t pid, const ax::Found& found, int64_t matches) {
  std::string via;
  if (const auto name = chosenAction(found.element); name && platform::accessibility().perform(found.element, *name)) {
    via = *name;
  } else if (const auto rect = ax::frame(found.element)) {
    auto centre = shownCentre(found.element, *rect);
    if (!centre && platform::accessibility().perform(found.element, "AXScrollToVisible"))
      if (const auto scrolled = ax::frame(found.element)) centre = shownCentre(found.element, *scrolled);
    if (!centre) fail("That element is not shown on screen, so no click was posted");
    click(pid, *centre, std::nullopt, 1, 0);
    via = "posted click";
  } else {
    via = "action";
  }
  return {{"element", found.entry}, {"matches", matches}, {"via", via}};
}

json focusElement(const ax::Found& found, int64_t matches) {
  platform::accessibility().write(found.element, "AXFocused", true);
  return {{"element", found.entry}, {"matches", matches}};
}

json setvalueElement(int32_t pid, const ax::Found& found, int64_t matches) {
  const std::string text = option("text").value_or("");
  const bool typed = ax::typeValue(found.element, text, number("cps", 14), flag("append"));
  if (!typed) typeEvents(pid, text, number("cps", 14));
  return {{"element", found.entry}, {"matches", matches}, {"via", typed ? "value" : "posted keys"}};
}
