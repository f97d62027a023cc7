#include "platform/linux/input_events.h"

#include <cmath>

#include "platform/rounding.h"

namespace linuxbackend {

platform::InputEvent mouseInputEvent(int type, platform::Point at, int button) {
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::mouse;
  event.type = type;
  event.location = at;
  event.button = button;
  return event;
}

platform::InputEvent keyInputEvent(uint16_t code, bool down) {
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::key;
  event.keyCode = code;
  event.keyDown = down;
  return event;
}

platform::InputEvent scrollInputEvent(int32_t vertical, int32_t horizontal) {
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::scroll;
  event.wheel1 = vertical;
  event.wheel2 = horizontal;
  return event;
}

WheelClicks::Clicks WheelClicks::add(int32_t wheel1, int32_t wheel2) {
  scrolledVertical_ += wheel1;
  scrolledHorizontal_ += wheel2;
  const auto vertical = platform::roundedToInteger(scrolledVertical_ / pixelsPerClick_);
  const auto horizontal = platform::roundedToInteger(scrolledHorizontal_ / pixelsPerClick_);
  const Clicks clicks{vertical - clicksVertical_, horizontal - clicksHorizontal_};
  clicksVertical_ = vertical;
  clicksHorizontal_ = horizontal;
  return clicks;
}

std::string inputProgress(uint64_t charactersSent, std::optional<uint64_t> charactersAhead, uint64_t eventsSent) {
  if (charactersSent > 0) {
    std::string sent = std::to_string(charactersSent);
    if (charactersAhead && *charactersAhead >= charactersSent) sent += " of " + std::to_string(*charactersAhead);
    return sent + (charactersSent == 1 ? " character was" : " characters were") +
           " typed before that, the rest was not sent";
  }
  if (eventsSent > 0) {
    return std::to_string(eventsSent) + (eventsSent == 1 ? " input event was" : " input events were") +
           " sent before that, nothing more was";
  }
  return "nothing was sent";
}

std::string inputRefusal(const std::string& why, const std::string& progress) {
  std::string line = why;
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  return line + "; " + progress;
}

}  // namespace linuxbackend
