#include "platform/linux/x11_desktop.h"

namespace linuxbackend {

nlohmann::json X11Desktop::windowList(platform::WindowListScope) { return nlohmann::json::array(); }

std::vector<platform::RunningApplication> X11Desktop::runningApplications() { return {}; }
std::optional<platform::RunningApplication> X11Desktop::runningApplication(int32_t) { return std::nullopt; }
std::optional<int32_t> X11Desktop::frontmostPid() { return std::nullopt; }
std::optional<std::string> X11Desktop::applicationPath(const std::string&) { return std::nullopt; }
void X11Desktop::activate(int32_t) {}

std::vector<platform::Screen> X11Desktop::screens() { return {}; }

std::optional<platform::InputEvent> X11Desktop::mouseEvent(int type, platform::Point at, int button) {
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::mouse;
  event.type = type;
  event.location = at;
  event.button = button;
  return event;
}

std::optional<platform::InputEvent> X11Desktop::keyEvent(uint16_t code, bool down) {
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::key;
  event.keyCode = code;
  event.keyDown = down;
  return event;
}

std::optional<platform::InputEvent> X11Desktop::scrollEvent(int32_t vertical, int32_t horizontal) {
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::scroll;
  event.wheel1 = vertical;
  event.wheel2 = horizontal;
  return event;
}

void X11Desktop::post(int32_t, const platform::InputEvent&) {}

}  // namespace linuxbackend
