#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/events.h"

namespace linuxbackend {

// The events the logic asks the backends to make: plain records, the same on every display server.
platform::InputEvent mouseInputEvent(int type, platform::Point at, int button);
platform::InputEvent keyInputEvent(uint16_t code, bool down);
platform::InputEvent scrollInputEvent(int32_t vertical, int32_t horizontal);

// Scrolled pixels added up into whole wheel clicks, so that small scrolls are not lost: each call answers the
// clicks that the pixels so far complete. Wheel 1 is positive upwards, wheel 2 positive leftwards.
class WheelClicks {
 public:
  explicit WheelClicks(double pixelsPerClick) : pixelsPerClick_(pixelsPerClick) {}
  struct Clicks {
    int64_t vertical = 0;
    int64_t horizontal = 0;
  };
  Clicks add(int32_t wheel1, int32_t wheel2);

 private:
  double pixelsPerClick_;
  double scrolledVertical_ = 0;
  double scrolledHorizontal_ = 0;
  int64_t clicksVertical_ = 0;
  int64_t clicksHorizontal_ = 0;
};

// How much of a command's input went out before it stopped, for its failure line: "37 of 300 characters were
// typed before that, the rest was not sent", "2 input events were sent before that, nothing more was", "nothing
// was sent".
std::string inputProgress(uint64_t charactersSent, std::optional<uint64_t> charactersAhead, uint64_t eventsSent);
// The failure line of input stopped for `why` (its first letter made upper case), with the progress.
std::string inputRefusal(const std::string& why, const std::string& progress);

}  // namespace linuxbackend
