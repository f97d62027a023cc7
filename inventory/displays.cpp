#include "inventory/displays.h"

#include "platform/platform.h"

namespace {

double heightOfPrimary(const std::vector<platform::Screen>& screens) {
  return screens.empty() ? 0 : screens.front().frame.height;
}

}  // namespace

json displays() {
  // One reading of the screen list, so that every record is converted with the same primary height.
  const std::vector<platform::Screen> screens = platform::screens().screens();
  const double primaryHeight = heightOfPrimary(screens);
  json records = json::array();
  for (size_t i = 0; i < screens.size(); ++i) {
    const platform::Screen& screen = screens[i];
    const platform::Rect& frame = screen.frame;
    records.push_back({
        {"index", static_cast<int64_t>(i + 1)},
        {"id", screen.number.value_or(0)},
        {"name", screen.name},
        {"main", i == 0},
        {"x", frame.x},
        {"y", primaryHeight - frame.y - frame.height},
        {"width", frame.width},
        {"height", frame.height},
        {"scale", screen.scale},
    });
  }
  return records;
}

double mainHeight() { return heightOfPrimary(platform::screens().screens()); }

bool onDisplay(platform::Point at) {
  const std::vector<platform::Screen> screens = platform::screens().screens();
  const double primaryHeight = heightOfPrimary(screens);
  for (const platform::Screen& screen : screens) {
    const platform::Rect& frame = screen.frame;
    const double top = primaryHeight - frame.y - frame.height;
    if (at.x >= frame.x && at.x < frame.x + frame.width && at.y >= top && at.y < top + frame.height) return true;
  }
  return screens.empty();
}
