#pragma once

#include <optional>
#include <random>
#include <thread>

#include "platform/media.h"
#include "platform/system.h"

namespace linuxbackend {

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no connection opened later takes the
// place of a standard stream. For the very start of the process.
void openMissingStandardStreams();

class PosixConsole : public platform::Console {
 public:
  PosixConsole();
  bool writeOutput(std::string_view bytes) override;
  void writeError(std::string_view bytes) override;
  [[noreturn]] void exit(int status) override;
  [[noreturn]] void exitAtOnce(int status) override;

 private:
  std::thread::id mainThread_ = std::this_thread::get_id();
  bool outputLost_ = false;  // written under the lock of the one caller, cli/output
};

// From the first call on, SIGINT, SIGTERM and SIGHUP no longer end the process at once: the next pause ends it in
// order (the platform is released first, so held keys go up and a changed keyboard mapping comes back).
void deferInterrupts();
// The deferred signal that arrived, or 0.
int pendingInterrupt();
// Releases the platform, then ends the process by the pending signal.
[[noreturn]] void endByInterrupt();
// Sleeps up to `microseconds`; false, early, when an interrupt is pending. For the backend's own waits.
bool waitMicroseconds(uint64_t microseconds);

class SystemPacing : public platform::Pacing {
 public:
  void sleepMicroseconds(uint64_t microseconds) override;
  double uniform(double low, double high) override;

 private:
  std::optional<std::mt19937_64> generator_;  // seeded when first used: most commands draw nothing
};

// Host time on CLOCK_MONOTONIC in nanoseconds; wall time from CLOCK_REALTIME.
class SystemClock : public platform::Clock {
 public:
  platform::MediaTime hostTime() override;
  double wallSeconds() override;
};

}  // namespace linuxbackend
