#include "input/mouse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "inventory/windows.h"
#include "platform/platform.h"
#include "platform/rounding.h"

namespace {

struct ButtonTypes {
  int button;
  int down;
  int up;
};

ButtonTypes buttonTypes(const std::optional<std::string>& button) {
  if (button == "right") return {1, 3, 4};
  if (button == "middle") return {2, 25, 26};
  return {0, 1, 2};
}

void postClickEvent(int32_t pid, int type, int button, platform::Point at, int64_t clickState, int64_t window,
                    uint64_t flags) {
  auto event = platform::events().mouseEvent(type, at, button);
  if (event) {
    event->fields[platform::clickStateField] = clickState;
    if (window != 0) {
      event->fields[platform::windowUnderPointerField] = window;
      event->fields[platform::windowThatCanHandleField] = window;
    }
    event->flags = flags;
  }
  post(event, pid);
}

// A step's scroll distance as a wheel value, in the other direction: wheels count upwards and leftwards.
int32_t wheelValue(double delta) {
  const double negated = -delta;
  if (std::isnan(negated)) return 0;
  return static_cast<int32_t>(std::clamp<double>(negated, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

// Cubic ease-in-out of a fraction of the way, 0 < p ≤ 1; 1 at the end.
double eased(double p) { return p < 0.5 ? 4 * p * p * p : 1 - (2 - 2 * p) * (2 - 2 * p) * (2 - 2 * p) / 2; }

}  // namespace

void click(int32_t pid, platform::Point at, const std::optional<std::string>& button, int64_t count, uint64_t flags) {
  const ButtonTypes types = buttonTypes(button);
  const int64_t window = windowNumber(at, pid);
  const int64_t clicks = std::max<int64_t>(count, 1);
  for (int64_t n = 1; n <= clicks; ++n) {
    postClickEvent(pid, types.down, types.button, at, n, window, flags);
    platform::pacing().sleepMicroseconds(60'000);
    postClickEvent(pid, types.up, types.button, at, n, window, flags);
    platform::pacing().sleepMicroseconds(20'000);
    if (n < count) platform::pacing().sleepMicroseconds(70'000);
  }
}

void send(int32_t pid, int64_t window, int type, platform::Point at, uint64_t flags) {
  auto event = platform::events().mouseEvent(type, at, 0);
  if (!event) return;
  if (window != 0) event->fields[platform::windowUnderPointerField] = window;
  event->flags = flags;
  post(event, pid);
}

void scroll(int32_t pid, platform::Point at, double dx, double dy, double ms) {
  // A duration that is not finite counts as none: the whole distance in one step.
  const double wholeSteps = std::trunc(ms * 0.0625);
  const int64_t steps = std::isfinite(wholeSteps) && wholeSteps >= 2
                            ? static_cast<int64_t>(std::min(wholeSteps, 9.2e18))
                            : 1;
  double previousVertical = 0;
  double previousHorizontal = 0;
  for (int64_t k = 1; k <= steps; ++k) {
    const double e = eased(static_cast<double>(k) / static_cast<double>(steps));
    const double vertical = static_cast<double>(platform::roundedToInteger(dy * e));
    const double horizontal = static_cast<double>(platform::roundedToInteger(dx * e));
    auto event = platform::events().scrollEvent(wheelValue(vertical - previousVertical),
                                                wheelValue(horizontal - previousHorizontal));
    if (event) event->location = at;
    post(event, pid);
    platform::pacing().sleepMicroseconds(16'000);
    previousVertical = vertical;
    previousHorizontal = horizontal;
  }
}

void post(const std::optional<platform::InputEvent>& event, int32_t pid) {
  if (event) platform::events().post(pid, *event);
}
