#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/capture.h"
#include "platform/media.h"

namespace linuxbackend {

// What one tick of a capture found.
struct CaptureTick {
  int64_t status = platform::frameIdle;
  std::shared_ptr<const platform::PixelBuffer> picture;  // with frameComplete
  bool skipped = false;                // the picture changed but no buffer was free: no sample this tick
  std::optional<std::string> stopped;  // the content went away for good: the stream ends with this
};

// The pixels of one display (its monitor's region of the root, read with MIT-SHM) or one window (its
// frame's own composited pixmap), read on a connection of its own. Knows from XDamage whether anything
// changed, so that an idle screen is not read at all. Used by one thread only.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The next picture when the content changed since the last one (or the pointer moved over it, when
  // drawn), else the idle or suspended status.
  virtual CaptureTick next() = 0;
};

// Opens a connection to $DISPLAY and prepares `filter`'s content; an error description when it cannot.
std::variant<std::unique_ptr<CaptureSource>, std::string> openCaptureSource(
    const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration);

}  // namespace linuxbackend
