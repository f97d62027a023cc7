#include "ax/window_frame.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "ax/target_window.h"
#include "cli/options.h"
#include "platform/platform.h"

namespace ax {

namespace {

// No window can be placed at NaN or infinity, and backends could not convert such a value safely.
std::optional<double> numberOption(std::string_view name) {
  const auto word = option(name);
  if (!word) return std::nullopt;
  const auto value = readNumber(*word);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

json setFrame(int32_t pid) {
  const platform::Element window = targetWindow(pid);
  const auto x = numberOption("x");
  const auto y = numberOption("y");
  if (x && y)
    platform::accessibility().write(window, "AXPosition", platform::Geometry{platform::Geometry::Kind::point, *x, *y});
  const auto width = numberOption("width");
  const auto height = numberOption("height");
  if (width && height)
    platform::accessibility().write(window, "AXSize",
                                    platform::Geometry{platform::Geometry::Kind::size, *width, *height});
  return windowInfo(window);
}

}  // namespace ax
