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
  bool skipped = false;                // no sample this tick (no buffer free, or the read failed)
  std::optional<std::string> stopped;  // the content went away for good: the stream ends with this
};

// The pixels of one display or one window, read on a connection of its own to $DISPLAY. Knows from
// XDamage whether anything changed, so that an idle screen is not read at all. Every round trip runs under
// the connection's watchdog, so a server that stops answering ends a tick within its bound, with the
// connection lost. Used by one thread only.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The next picture when the content changed since the last one (or the pointer moved over it, when
  // drawn), else the idle or suspended status.
  virtual CaptureTick next() = 0;
};

using OpenedSource = std::variant<std::unique_ptr<CaptureSource>, std::string>;

// A display: its RandR monitor's region of the root (the whole root without RandR). A change of the
// monitor's size or place, or its removal, stops the stream. An error description when it cannot be read.
OpenedSource openDisplaySource(uint32_t id, const platform::StreamConfiguration& configuration);

// A window: the composited pixmap of its top-level frame, so that it is read while covered; suspended while
// unmapped or hidden, stopped when destroyed. An error description when it cannot be read.
OpenedSource openWindowSource(uint32_t id, const platform::StreamConfiguration& configuration);

}  // namespace linuxbackend
