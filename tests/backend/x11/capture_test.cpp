/*
 * Tests the frame buffer pool, the blending of the cursor into a picture, and the order in which a
 * capture stream answers starts and stops. The stream tests run a real stream over a
 * ScriptedSource, with one Gate holding the opening of the source and another its ticks, so a test
 * can place a call at the very moment the source is stuck. Log gathers samples, errors and
 * completions from all threads into one list, which makes their order checkable. The tests wait
 * for lines in that list or for a held gate, not for fixed delays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/capture/stream.h"
#include "platform/linux/x11/cursor.h"
#include "platform/linux/x11/frame_pool.h"
#include "tests/backend/serial_thread.h"

namespace linuxbackend {
namespace {

TEST(FramePool, HandsOutAtMostItsCountAndTakesBuffersBackFromTheLastHolder) {
  auto pool = FramePool::make(2, false);
  FramePool::Buffer* first = pool->acquire(nullptr, 64);
  FramePool::Buffer* second = pool->acquire(nullptr, 64);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // With both buffers out, acquire answers null at once; it neither waits nor grows the pool.
  EXPECT_EQ(pool->acquire(nullptr, 64), nullptr);

  // From here the picture holds the first buffer, so the test does not give it back by hand;
  // dropping the last copy does that.
  auto picture = pool->share(first, 4, 4, 16);
  auto copy = picture;  // a sample copied to another holder
  pool->giveBack(second);
  EXPECT_EQ(pool->acquire(nullptr, 64), second);
  picture.reset();
  // The second buffer was acquired again just above, so only the first could be free here, and the
  // copy keeps it.
  EXPECT_EQ(pool->acquire(nullptr, 64), nullptr) << "a copy still holds the first buffer";
  copy.reset();
  EXPECT_EQ(pool->acquire(nullptr, 64), first);
}

TEST(FramePool, RemakesAFreeBufferThatIsTooSmallAndOutlivesItsOwner) {
  auto pool = FramePool::make(1, false);
  FramePool::Buffer* small = pool->acquire(nullptr, 16);
  ASSERT_NE(small, nullptr);
  pool->giveBack(small);
  // The pool holds a single buffer, so 4096 bytes can only come from remaking the 16-byte one. The
  // pointer in small must not be used after this.
  FramePool::Buffer* large = pool->acquire(nullptr, 4096);
  ASSERT_NE(large, nullptr);
  EXPECT_GE(large->size, 4096u);
  large->memory[4095] = 7;  // the whole size is writable
  // 32 rows of 128 bytes are 4096 bytes, so the picture spans the whole buffer and its last byte
  // is the one written above.
  auto picture = pool->share(large, 32, 32, 128);
  // This drops only the test's hold on the pool; the memory has to last until the picture goes, or
  // the read below touches freed memory.
  pool.reset();  // the capture ended; the picture is still held
  EXPECT_EQ(picture->pixels[4095], 7);
}

// A 3 × 2 picture of opaque grey (BGRA 100,100,100,255).
std::vector<uint8_t> grey() {
  std::vector<uint8_t> pixels(3 * 2 * 4);
  // The commas keep the alpha assignment inside the loop body; a semicolon would end the loop
  // before it.
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = pixels[i + 1] = pixels[i + 2] = 100, pixels[i + 3] = 255;
  return pixels;
}

TEST(BlendCursor, DrawsPremultipliedPixelsClippedToThePicture) {
  // 2 × 2 cursor: opaque red, transparent, half-transparent white (premultiplied 128), opaque blue.
  const std::array<uint32_t, 4> cursor = {0xffff0000, 0x00000000, 0x80808080, 0xff0000ff};
  struct Case {
    int32_t left, top;
    std::vector<std::array<uint8_t, 4>> expected;  // the six pixels, row by row
  };
  // half is the premultiplied white over grey: 128 + 100 × (255 − 128) / 255 = 177.8, rounded to
  // 178, and the alpha comes back to 255.
  const std::array<uint8_t, 4> g{100, 100, 100, 255}, red{0, 0, 255, 255}, blue{255, 0, 0, 255},
      half{178, 178, 178, 255};
  // The index of a picture pixel is y × 3 + x. At 0,0 the cursor's lower row covers indexes 3 and
  // 4; at -1,-1 its blue pixel falls on index 0.
  const std::vector<Case> cases = {
      {0, 0, {red, g, g, half, blue, g}},
      {2, 1, {g, g, g, g, g, red}},       // only the top-left pixel lands inside
      {-1, -1, {blue, g, g, g, g, g}},    // only the bottom-right pixel lands inside
      {3, 0, {g, g, g, g, g, g}},         // right of the picture
      {-2, 0, {g, g, g, g, g, g}},        // left of it
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels = grey();
    // A row is 12 bytes, 3 pixels of 4 bytes with no padding.
    blendCursor(pixels.data(), 3, 2, 12, {c.left, c.top, 2, 2, cursor.data()});
    for (size_t i = 0; i < 6; ++i) {
      const std::array<uint8_t, 4> got{pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]};
      EXPECT_EQ(got, c.expected[i]) << "cursor at " << c.left << "," << c.top << ", pixel " << i;
    }
  }
}

// Everything a stream tells its receiver and its callers, as lines in the order they came.
class Log : public platform::StreamOutput {
 public:
  void didOutputSample(const platform::Sample&) override { add("sample"); }
  void didStopWithError(const std::string& description) override { add("error: " + description); }
  platform::Completion completion(const std::string& name) {
    // Success logs the bare name, failure the name and the reason, as in "start: ...". The
    // callback keeps a pointer to this log, so the log must outlive the stream.
    return [this, name](std::optional<std::string> error) { add(name + (error ? ": " + *error : "")); };
  }
  // Waits (a bounded time) until `line` came; false when it did not.
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so a line that came earlier counts too.
    // Completions therefore need different names within a test.
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // The lines but samples.
  std::vector<std::string> answers() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> answers;
    // Samples are left out because their number depends on timing, while the other lines can be
    // compared exactly.
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(answers), [](auto& l) { return l != "sample"; });
    return answers;
  }
  // Samples that came after `line`.
  long samplesAfter(const std::string& line) {
    const std::lock_guard lock(mutex_);
    const auto at = std::find(lines_.begin(), lines_.end(), line);
    // A line that never came also gives 0, so a test must first make sure that it is there.
    return at == lines_.end() ? 0 : std::count(at, lines_.end(), "sample");
  }

 private:
  void add(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Holds a thread until the test lets it go: a display server that stopped answering.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    // Nothing resets held_, so waitUntilHeld reports only the first hold; a test closes a given
    // gate once.
    held_ = true;
    // The test waiting for held_ and the thread waiting for the opening share this condition
    // variable, hence notify_all and a predicate on each wait.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool held_ = false;
};

// Idle ticks through `gate`; the stream ends with `stopAt`'s description on that tick.
class ScriptedSource : public CaptureSource {
 public:
  ScriptedSource(Gate& gate, int stopAt) : gate_(gate), stopAt_(stopAt) {}
  CaptureTick next() override {
    gate_.pass();
    CaptureTick tick;
    // The count is raised before the comparison, so the first tick is 1 and a stopAt of 0 never
    // matches: the source then runs until it is stopped.
    if (++ticks_ == stopAt_) tick.stopped = "The content went away";
    return tick;
  }

 private:
  Gate& gate_;
  const int stopAt_;
  int ticks_ = 0;
};

struct StreamFixture : testing::Test {
  // Fast ticks; the source opens through `opening`.
  void make(std::function<OpenedSource()> open) {
    platform::StreamConfiguration configuration;
    // 500 frames a second make a tick about 2 ms long, which keeps the tests short.
    configuration.minimumFrameIntervalFps = 500;
    stream = makeCaptureStream(configuration, log, std::move(open));
    // A failed ASSERT returns from make only; the test that called it goes on.
    ASSERT_EQ(stream->addOutput(log, receiver.queue()), std::nullopt);
  }
  std::function<OpenedSource()> scripted(int stopAt = 0) {
    return [this, stopAt]() -> OpenedSource {
      opening.pass();
      // The pointer is converted to the base type first, as OpenedSource takes either a
      // CaptureSource pointer or the text of a refusal.
      return std::unique_ptr<CaptureSource>(std::make_unique<ScriptedSource>(ticking, stopAt));
    };
  }

  Log log;
  Gate opening;
  Gate ticking;
  SerialThread receiver;
  std::unique_ptr<platform::CaptureStream> stream;  // last: destroyed before what it uses
};

TEST_F(StreamFixture, StopBeforeTheStartWasServedCompletesAndRefusesTheStart) {
  opening.close();  // the source takes its time to open
  make(scripted());
  stream->startCapture(log.completion("start"));
  ASSERT_TRUE(opening.waitUntilHeld());
  stream->stopCapture(log.completion("stop"));
  // The gate is still closed here, so the stop has to complete without waiting for the source to
  // open.
  ASSERT_TRUE(log.waitFor("stop"));
  opening.open();
  stream->startCapture(log.completion("again"));
  ASSERT_TRUE(log.waitFor("again: The capture was stopped before it started"));
  EXPECT_EQ(log.answers(), (std::vector<std::string>{"start: The capture was stopped before it started", "stop",
                                                     "again: The capture was stopped before it started"}));
  // Destroying the stream before counting makes the count cover its whole life.
  stream.reset();
  EXPECT_EQ(log.samplesAfter("start: The capture was stopped before it started"), 0);
}

TEST_F(StreamFixture, StopCompletesWhileTheSourceIsStuckAndNoSampleFollowsIt) {
  make(scripted());
  stream->startCapture(log.completion("start"));
  // A first sample proves that the capture is running, so the second start is refused for that
  // reason and not for coming too early.
  ASSERT_TRUE(log.waitFor("sample"));
  stream->startCapture(log.completion("second start"));
  ticking.close();
  ASSERT_TRUE(ticking.waitUntilHeld());
  stream->stopCapture(log.completion("stop"));
  // EXPECT and not ASSERT: the test must go on to open the gate, or the source's thread would stay
  // held while the fixture is torn down.
  EXPECT_TRUE(log.waitFor("stop")) << "the stop waits for the stuck source";
  // The held tick now returns after the stop has completed; the sample count at the end checks
  // that it is not delivered.
  ticking.open();
  stream->stopCapture(log.completion("stop again"));
  stream->startCapture(log.completion("late start"));
  ASSERT_TRUE(log.waitFor("late start: The capture has ended"));
  stream.reset();
  EXPECT_EQ(log.answers(), (std::vector<std::string>{"start", "second start: The capture has started already", "stop",
                                                     "stop again", "late start: The capture has ended"}));
  EXPECT_EQ(log.samplesAfter("stop"), 0);
}

TEST_F(StreamFixture, StreamThatStopsByItselfTellsOnceBeforeALaterStopCompletes) {
  // Two idle ticks, then the third carries the description that ends the stream.
  make(scripted(3));
  stream->startCapture(log.completion("start"));
  ASSERT_TRUE(log.waitFor("error: The content went away"));
  stream->stopCapture(log.completion("stop"));
  ASSERT_TRUE(log.waitFor("stop"));
  stream.reset();
  // The exact list shows that the error came once and that the later stop completed without an
  // error of its own.
  EXPECT_EQ(log.answers(), (std::vector<std::string>{"start", "error: The content went away", "stop"}));
  EXPECT_EQ(log.samplesAfter("stop"), 0);
}

TEST_F(StreamFixture, SourceThatCannotOpenRefusesTheStartAndAStopStillCompletes) {
  const std::string refusal = "Cannot open the X display :99: no X server listens there";
  make([&]() -> OpenedSource { return refusal; });
  stream->startCapture(log.completion("start"));
  ASSERT_TRUE(log.waitFor("start: " + refusal));
  stream->stopCapture(log.completion("stop"));
  stream->startCapture(log.completion("again"));
  // The first start gets the refusal word for word, a later one gets it behind a prefix, so the
  // stream has to remember why it failed.
  ASSERT_TRUE(log.waitFor("again: The capture could not start: " + refusal));
  // Index 0 is the refused start; the stop comes next and completes plainly although nothing was
  // running.
  EXPECT_EQ(log.answers().at(1), "stop");
}

}  // namespace
}  // namespace linuxbackend
