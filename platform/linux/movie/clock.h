#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace linuxbackend {

// The movie writer's sense of time, so that tests can run long stretches of a recording on a clock of their own.
class MovieClock {
 public:
  virtual ~MovieClock() = default;
  // Now in nanoseconds on the samples' clock (CLOCK_MONOTONIC).
  virtual int64_t now() = 0;
  // With `lock` held, waits on `wake` until `ready()` holds or now() reaches `deadline` (nanoseconds).
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadline,
                         const std::function<bool()>& ready) = 0;
};

constexpr int64_t noDeadline = INT64_MAX;

// CLOCK_MONOTONIC and real waits.
std::shared_ptr<MovieClock> systemMovieClock();

}  // namespace linuxbackend
