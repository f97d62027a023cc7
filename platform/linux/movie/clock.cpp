/*
 * Reads CLOCK_MONOTONIC as nanoseconds and waits on a condition variable in slices of at most a
 * second, checking the caller's condition and the deadline anew before each slice.
 */
#include "platform/linux/movie/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace linuxbackend {
namespace {

class SystemMovieClock : public MovieClock {
 public:
  int64_t now() override {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  }

  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadline,
                 const std::function<bool()>& ready) override {
    // condition_variable times its waits on the steady clock, which is CLOCK_MONOTONIC too.
    for (;;) {
      if (ready()) return;
      const int64_t left = deadline - now();
      if (left <= 0) return;
      // The cap keeps noDeadline from overflowing when the span is added to the current time; the
      // loop then simply waits again.
      wake.wait_for(lock, std::chrono::nanoseconds(std::min<int64_t>(left, 1'000'000'000)));
    }
  }
};

}  // namespace

std::shared_ptr<MovieClock> systemMovieClock() { return std::make_shared<SystemMovieClock>(); }

}  // namespace linuxbackend
