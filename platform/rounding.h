#pragma once

#include <cstdint>

namespace platform {

// The nearest integer, halves away from zero (std::llround), for values within ±2^53, beyond which every double
// is an integer already; NaN gives 0. Written out so that no command maps the math library for it.
inline int64_t roundedToInteger(double value) {
  constexpr double exactLimit = 9007199254740992.0;  // 2^53
  if (!(value == value)) return 0;
  if (value >= exactLimit || value <= -exactLimit) return static_cast<int64_t>(value >= 0 ? exactLimit : -exactLimit);
  auto whole = static_cast<int64_t>(value);                // toward zero
  const double rest = value - static_cast<double>(whole);  // exact for these magnitudes
  if (rest >= 0.5) ++whole;
  if (rest <= -0.5) --whole;
  return whole;
}

}  // namespace platform
