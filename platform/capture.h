#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/desktop.h"
#include "platform/media.h"

namespace platform {

// A display that can be recorded. `id` is the same number as the matching Screen::number and the `id`
// that the windows command lists; `width` and `height` are whole points.
struct CaptureDisplay {
  uint32_t id = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// A window that can be recorded: `id` is its window number (the window list's), `frame` its bounds in
// screen coordinates (top-left origin, y downwards, frame included).
struct CaptureWindow {
  uint32_t id = 0;
  Rect frame;
};

// Everything that can be recorded, desktop windows and windows off screen included.
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  std::vector<CaptureWindow> windows;
};

// What a stream shows: one whole display (no window left out), or one window on its own, independent of
// the desktop (its own pixels, even where covered).
struct ContentFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  uint32_t id = 0;  // CaptureDisplay::id or CaptureWindow::id
};

constexpr uint32_t pixelFormatBGRA = 1111970369;  // 'BGRA'

struct StreamConfiguration {
  int64_t width = 0;                   // pixels
  int64_t height = 0;                  // pixels
  int32_t minimumFrameIntervalFps = 60;  // at most this many samples per second (interval 1/fps s)
  uint32_t pixelFormat = pixelFormatBGRA;
  bool showsCursor = false;            // blend the pointer image into the pictures
  int queueDepth = 8;                  // at most this many pictures held by the receiver at once
  bool scalesToFit = true;             // content of another size is scaled to fit, aspect kept
  bool ignoreShadowsSingleWindow = true;
};

// The receiver of a stream's samples and of its stop notice.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // A sample, delivered on the queue given to CaptureStream::addOutput, one at a time, in capture order.
  virtual void didOutputSample(const Sample& sample) = 0;
  // The stream stopped by itself (its window went away, its display changed, the display server failed).
  // Any thread, at most once, never once a stop was asked, and never after a stopCapture completion.
  virtual void didStopWithError(const std::string& description) = 0;
};

// Errors are descriptions: one line, meant for a person.
using Completion = std::function<void(std::optional<std::string> error)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Sends every sample to `output` on `queue` from the start on. An error description when refused.
  virtual std::optional<std::string> addOutput(StreamOutput& output, SerialQueue queue) = 0;
  // Starts capturing; `completion` runs once, on a thread of the stream's, with an error or nothing. A
  // stream starts once: a later start is refused with an error. A stop asked before the start was answered
  // completes, and the start is answered with "The capture was stopped before it started".
  virtual void startCapture(Completion completion) = 0;
  // Stops capturing; `completion` runs once, on a thread of the stream's, when no further sample will be
  // delivered (those handed to the output's queue before have run), with an error or nothing. It never
  // waits for the display server. Safe at any time: before the start, more than once, and after the stream
  // stopped by itself.
  virtual void stopCapture(Completion completion) = 0;
};

// One picture read at once, or why there is none (one line, meant for a person).
using Still = std::variant<std::shared_ptr<const PixelBuffer>, std::string>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The shareable content, or nothing and an error description (or neither). `completion` runs once, on any
  // thread, possibly before this call returns.
  virtual void shareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<std::string> error)> completion) = 0;
  // A stream of `filter`'s content with `configuration`; `output` hears its stop notice. The output must
  // outlive the stream.
  virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    StreamOutput& output) = 0;
  // One picture of `filter`'s content as a stream would show it, without the pointer: a display's region,
  // or a window's own pixels even where covered. An error description when the content is gone, shows
  // nothing (a minimized or unmapped window) or cannot be read. Waits a bounded time (about a second).
  virtual Still grab(const ContentFilter& filter) = 0;
};

}  // namespace platform
