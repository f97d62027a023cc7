#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// A rational time: `value` / `timescale` seconds. An invalid time takes part in no arithmetic: a
// difference with it is invalid and its length in seconds is NaN.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;
};

constexpr MediaTime invalidTime{};
// a - b; invalid when either is. Exact when both share a time scale.
MediaTime mediaTimeSubtract(MediaTime a, MediaTime b);
// > 0 when a is later than b, 0 when equal, < 0 when earlier. An invalid time is earlier than every valid
// one and equal to another invalid time.
int mediaTimeCompare(MediaTime a, MediaTime b);
// The time in seconds; NaN for an invalid time.
double mediaTimeSeconds(MediaTime time);

// One captured picture: 8-bit blue, green, red, alpha per pixel, top row first, `bytesPerRow` apart. The
// pixels stay valid and unchanged while any holder of the buffer keeps its shared_ptr; the capture reuses
// the memory only after the last holder let go.
struct PixelBuffer {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
};

// Frame-status codes attached to captured samples.
constexpr int64_t frameComplete = 0;   // a new picture
constexpr int64_t frameIdle = 1;       // nothing changed since the last sample; no picture
constexpr int64_t frameBlank = 2;
constexpr int64_t frameSuspended = 3;  // the content cannot be seen (a minimized or unmapped window)
constexpr int64_t frameStarted = 4;
constexpr int64_t frameStopped = 5;

// One sample of a capture stream. Copying a sample shares its picture.
struct Sample {
  bool valid = false;
  std::optional<int64_t> status;          // the frame-status attachment; absent when the sample has none
  MediaTime presentationTime;             // on the host clock (Clock::hostTime)
  std::shared_ptr<const PixelBuffer> picture;  // set for complete frames
};

// Runs a task on a serial queue of the caller's; tasks run one at a time, in the order given.
using SerialQueue = std::function<void(std::function<void()>)>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Now on the monotonic host clock, the clock of every sample's presentation time. Always valid.
  virtual MediaTime hostTime() = 0;
  // Now in seconds since 1970-01-01 00:00 UTC, with a fraction.
  virtual double wallSeconds() = 0;
};

}  // namespace platform
