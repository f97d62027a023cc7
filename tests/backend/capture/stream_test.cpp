/*
 * Runs a capture stream on a source that never has a new picture and checks that the stream waits
 * on it in short slices, still delivers samples and can be stopped. The source reports its waits
 * through atomics owned by the test, while Counter's mutex and condition variable bring the
 * samples and the stop back to the test's thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/capture/stream.h"
#include "tests/backend/serial_thread.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

struct Counter : platform::StreamOutput {
  void didOutputSample(const platform::Sample&) override {
    const std::lock_guard lock(mutex);
    ++samples;
    changed.notify_all();
  }
  void didStopWithError(const std::string&) override {}
  // The predicate runs with the mutex held, so it may read samples and flags set by note() without
  // a lock of its own. The result is false when ten seconds pass without it coming true.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
  void note(bool& flag) {
    const std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int samples = 0;
};

// Idle ticks; between them it waits on its "server" until each deadline it is given, noting the longest wait
// asked of it.
class AwaitingSource : public CaptureSource {
 public:
  AwaitingSource(std::atomic<int>& awaits, std::atomic<int64_t>& longest) : awaits_(awaits), longest_(longest) {}
  CaptureTick next() override { return {}; }
  bool await(std::chrono::steady_clock::time_point deadline) override {
    // Taken on entry, before the sleep, so it is the wait asked for and not the time slept. A
    // deadline already past gives a negative number, which leaves the maximum as it is.
    const int64_t asked =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    longest_ = std::max<int64_t>(longest_, asked);
    ++awaits_;
    std::this_thread::sleep_until(deadline);
    return true;
  }

 private:
  std::atomic<int>& awaits_;
  std::atomic<int64_t>& longest_;
};

TEST(CaptureStream, SourceThatAwaitsItsServerIsAskedInSlicesBetweenSlotsAndAStopStillEndsIt) {
  std::atomic<int> awaits = 0;
  std::atomic<int64_t> longest = 0;
  Counter counter;
  SerialThread receiver;
  platform::StreamConfiguration configuration;
  configuration.minimumFrameIntervalFps = 10;  // slots far apart: many slices between them
  auto stream = makeCaptureStream(configuration, counter, [&]() -> OpenedSource {
    return std::unique_ptr<CaptureSource>(std::make_unique<AwaitingSource>(awaits, longest));
  });
  ASSERT_EQ(stream->addOutput(counter, receiver.queue()), std::nullopt);
  stream->startCapture({});
  ASSERT_TRUE(counter.waitFor([&] { return counter.samples >= 3; })) << "the slots still come";
  bool stopped = false;
  stream->stopCapture([&](std::optional<std::string>) { counter.note(stopped); });
  ASSERT_TRUE(counter.waitFor([&] { return stopped; }));
  stream.reset();
  EXPECT_GE(awaits, 1);
  // Slots at 10 fps lie 100 ms apart: a stream that waited out a whole gap in one go would ask for
  // about 100000 µs and break this limit of 20 ms.
  EXPECT_LE(longest, 20000) << "a wait on the source is short, so that a stop is seen soon";
}

}  // namespace
}  // namespace linuxbackend
