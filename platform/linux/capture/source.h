#pragma once

#include <chrono>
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

// The pixels of one display or one window, read on a connection of its own to the display server. Knows
// whether anything changed, so that an idle screen is not read at all. A tick never waits long: a server
// that stops answering ends a tick within a bound, and then the stream. Used by one thread only.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The next picture when the content changed since the last one (or the pointer moved over it, when
  // drawn), else the idle or suspended status.
  virtual CaptureTick next() = 0;
  // Takes in what the server sends until `deadline` at most, between ticks: a source whose server pushes
  // frames asks for the next one as soon as the last arrives. False, at once, when the source has nothing to
  // wait on (the stream then sleeps until its slot).
  virtual bool await(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return false;
  }
};

using OpenedSource = std::variant<std::unique_ptr<CaptureSource>, std::string>;

}  // namespace linuxbackend
