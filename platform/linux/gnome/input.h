#pragma once

#include <cstdint>

#include "platform/events.h"

namespace linuxbackend {

// Input on GNOME goes through mutter's remote desktop, which this build does not drive yet: events are made as
// on every display server, and posting one stops the command with one line before anything is sent.
class GnomeInput : public platform::Events {
 public:
  std::optional<platform::InputEvent> mouseEvent(int type, platform::Point at, int button) override;
  std::optional<platform::InputEvent> keyEvent(uint16_t code, bool down) override;
  std::optional<platform::InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) override;
  void post(int32_t pid, const platform::InputEvent& event) override;
};

}  // namespace linuxbackend
