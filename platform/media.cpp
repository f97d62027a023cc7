/*
 * Does arithmetic on rational media times, value / timescale seconds, with invalid input giving an
 * invalid time, a NaN or a defined order.
 */
#include "platform/media.h"

#include <cmath>
#include <limits>
#include <algorithm>

namespace platform {
namespace {

// `time` in units of 1/`timescale` s, rounded toward zero; saturates instead of overflowing.
int64_t rescaled(MediaTime time, int32_t timescale) {
  if (time.timescale == timescale) return time.value;
  const long double scaled = static_cast<long double>(time.value) * timescale / time.timescale;
  // The limit itself saturates too, as it may round up to 2^63 in long double, which the cast
  // could not hold.
  if (scaled >= static_cast<long double>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  if (scaled <= static_cast<long double>(std::numeric_limits<int64_t>::min()))
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

}  // namespace

MediaTime mediaTimeSubtract(MediaTime a, MediaTime b) {
  if (!a.valid || !b.valid || a.timescale <= 0 || b.timescale <= 0) return invalidTime;
  // The finer scale is kept: 3/2 s minus 1/3 s uses thirds, 4.5 cut to 4, minus 1, giving 3/3 s.
  const int32_t timescale = std::max(a.timescale, b.timescale);
  int64_t difference = 0;
  if (__builtin_sub_overflow(rescaled(a, timescale), rescaled(b, timescale), &difference)) return invalidTime;
  return MediaTime{difference, timescale, true};
}

int mediaTimeCompare(MediaTime a, MediaTime b) {
  // Invalid sorts before valid, and two invalid times are equal.
  if (!a.valid || !b.valid) return static_cast<int>(a.valid) - static_cast<int>(b.valid);
  // Cross-multiplying avoids division; the order holds for positive timescales.
  const long double left = static_cast<long double>(a.value) * b.timescale;
  const long double right = static_cast<long double>(b.value) * a.timescale;
  return left > right ? 1 : (left < right ? -1 : 0);
}

double mediaTimeSeconds(MediaTime time) {
  if (!time.valid || time.timescale <= 0) return std::nan("");
  return static_cast<double>(time.value) / time.timescale;
}

}  // namespace platform
