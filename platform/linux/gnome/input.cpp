#include "platform/linux/gnome/input.h"

#include "platform/desktop.h"
#include "platform/linux/input_events.h"

namespace linuxbackend {

std::optional<platform::InputEvent> GnomeInput::mouseEvent(int type, platform::Point at, int button) {
  return mouseInputEvent(type, at, button);
}

std::optional<platform::InputEvent> GnomeInput::keyEvent(uint16_t code, bool down) { return keyInputEvent(code, down); }

std::optional<platform::InputEvent> GnomeInput::scrollEvent(int32_t vertical, int32_t horizontal) {
  return scrollInputEvent(vertical, horizontal);
}

void GnomeInput::post(int32_t pid, const platform::InputEvent&) {
  throw platform::DesktopFailure("Input to process " + std::to_string(pid) +
                                 " on GNOME needs mutter's remote desktop, which this version of zelk-screen does not "
                                 "drive yet: nothing was sent");
}

}  // namespace linuxbackend
