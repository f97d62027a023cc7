#include "platform/linux/capture/stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linuxbackend {
namespace {

using Completion = platform::Completion;

constexpr char stoppedBeforeStart[] = "The capture was stopped before it started";
// A source that waits on its server between slots looks at the stream's phase at least this often.
constexpr auto awaitSlice = std::chrono::milliseconds(20);

enum class Phase {
  idle,      // not asked to start
  starting,  // the capture thread opens the source
  running,   // samples are posted
  stopping,  // no sample is posted any more; the receiver's queue runs those it was handed
  stopped,
};

// What the stream's two threads, its callers and the tasks it leaves on the receiver's queue share; those
// tasks keep it alive when they run after the stream is gone. Everything is guarded by `mutex`.
struct Shared : std::enable_shared_from_this<Shared> {
  std::mutex mutex;
  std::condition_variable paced;      // wakes the capture thread before its next slot: the phase changed
  std::condition_variable answering;  // wakes the answer thread
  Phase phase = Phase::idle;
  std::string refusal;            // why a start is refused once the phase is stopping or stopped
  Completion start;               // the start, until the source is open
  std::vector<Completion> stops;  // stops waiting for the receiver's queue
  std::deque<std::function<void()>> answers;  // run in order on the answer thread
  bool closing = false;                       // the stream is being destroyed
  platform::StreamOutput* output = nullptr;
  platform::SerialQueue queue;

  void answer(std::function<void()> task) {
    answers.push_back(std::move(task));
    answering.notify_one();
  }

  void answer(Completion completion, std::optional<std::string> error) {
    if (completion) answer([completion = std::move(completion), error = std::move(error)] { completion(error); });
  }

  void answerStart(std::optional<std::string> error) {
    answer(std::move(start), std::move(error));
    start = nullptr;
  }

  // From running: no sample is posted from here on, and the stops complete once the receiver's queue has run
  // the samples it was handed before.
  void beginStopping() {
    phase = Phase::stopping;
    refusal = "The capture has ended";
    paced.notify_all();
    if (output == nullptr) {
      finishStopping();
      return;
    }
    queue([self = shared_from_this()] {
      const std::lock_guard lock(self->mutex);
      self->finishStopping();
    });
  }

  void finishStopping() {
    phase = Phase::stopped;
    for (Completion& stop : stops) answer(std::move(stop), std::nullopt);
    stops.clear();
  }
};

class Stream : public platform::CaptureStream {
 public:
  Stream(const platform::StreamConfiguration& configuration, platform::StreamOutput& notice, SourceOpener open)
      : interval_(std::chrono::nanoseconds(1000000000 / std::max(1, configuration.minimumFrameIntervalFps))),
        notice_(notice), open_(std::move(open)), shared_(std::make_shared<Shared>()) {
    answerer_ = std::thread([shared = shared_] { answerAll(*shared); });
  }

  ~Stream() override {
    {
      const std::lock_guard lock(shared_->mutex);
      shared_->closing = true;
      if (shared_->phase == Phase::starting) shared_->answerStart(stoppedBeforeStart);
      shared_->finishStopping();
      shared_->paced.notify_all();
      shared_->answering.notify_all();
    }
    // Bounded: a source's tick, and its opening, wait a bounded time for the server.
    if (capturer_.joinable()) capturer_.join();
    // A completion that ends the process may destroy the stream on the answer thread.
    if (answerer_.get_id() == std::this_thread::get_id()) {
      answerer_.detach();
    } else {
      answerer_.join();
    }
  }

  std::optional<std::string> addOutput(platform::StreamOutput& output, platform::SerialQueue queue) override {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->output != nullptr) return "The stream has an output already";
    if (shared_->phase != Phase::idle) return "The stream has started already";
    if (!queue) return "The stream needs a queue for its output";
    shared_->output = &output;
    shared_->queue = std::move(queue);
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    const std::lock_guard lock(shared_->mutex);
    switch (shared_->phase) {
      case Phase::idle:
        shared_->phase = Phase::starting;
        shared_->start = std::move(completion);
        capturer_ = std::thread([this] { capture(); });
        return;
      case Phase::starting:
      case Phase::running:
        shared_->answer(std::move(completion), "The capture has started already");
        return;
      case Phase::stopping:
      case Phase::stopped:
        shared_->answer(std::move(completion), shared_->refusal);
        return;
    }
  }

  void stopCapture(Completion completion) override {
    const std::lock_guard lock(shared_->mutex);
    switch (shared_->phase) {
      case Phase::idle:
      case Phase::starting:
        // Nothing was posted yet: the stop completes now, and the source, once open, is closed unused.
        shared_->answerStart(stoppedBeforeStart);
        shared_->phase = Phase::stopped;
        shared_->refusal = stoppedBeforeStart;
        shared_->paced.notify_all();
        shared_->answer(std::move(completion), std::nullopt);
        return;
      case Phase::running:
        shared_->stops.push_back(std::move(completion));
        shared_->beginStopping();
        return;
      case Phase::stopping:
        shared_->stops.push_back(std::move(completion));
        return;
      case Phase::stopped:
        shared_->answer(std::move(completion), std::nullopt);
        return;
    }
  }

 private:
  static void answerAll(Shared& shared);
  void capture();
  bool awaitSlot(CaptureSource& source, std::chrono::steady_clock::time_point slot);

  const std::chrono::nanoseconds interval_;
  platform::StreamOutput& notice_;
  const SourceOpener open_;
  const std::shared_ptr<Shared> shared_;
  std::thread capturer_;
  std::thread answerer_;
};

// Waits for the slot: on the source, in slices, when it takes in its server's news meanwhile, else asleep.
// False once the stream no longer runs.
bool Stream::awaitSlot(CaptureSource& source, std::chrono::steady_clock::time_point slot) {
  while (true) {
    std::unique_lock lock(shared_->mutex);
    const auto running = [&] { return shared_->phase == Phase::running; };
    if (!running()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= slot) return true;
    lock.unlock();
    // Unlocked, and a slice at a time, so that a stop is seen within one.
    if (!source.await(std::min(slot, now + awaitSlice))) {
      lock.lock();
      return !shared_->paced.wait_until(lock, slot, [&] { return !running(); });
    }
  }
}

// Runs the answers one at a time, unlocked; once the stream is destroyed, those left, then ends.
void Stream::answerAll(Shared& shared) {
  std::unique_lock lock(shared.mutex);
  while (true) {
    shared.answering.wait(lock, [&] { return shared.closing || !shared.answers.empty(); });
    if (shared.answers.empty()) return;
    std::function<void()> task = std::move(shared.answers.front());
    shared.answers.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void Stream::capture() {
  OpenedSource opened = open_();
  auto* source = std::get_if<std::unique_ptr<CaptureSource>>(&opened);
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->phase != Phase::starting) return;  // stopped meanwhile
    if (source == nullptr) {
      const std::string& error = std::get<std::string>(opened);
      shared_->phase = Phase::stopped;
      shared_->refusal = "The capture could not start: " + error;
      shared_->answerStart(error);
      return;
    }
    shared_->phase = Phase::running;
    shared_->answerStart(std::nullopt);
  }
  auto next = std::chrono::steady_clock::now();
  while (true) {
    if (!awaitSlot(**source, next)) return;
    // A sample is stamped with its slot on the frame grid, the latest one not after now, so samples stay at
    // least one interval apart however late the wake-up (players and editors round times to the rate).
    // Missed slots are skipped, not caught up in a burst.
    const auto now = std::chrono::steady_clock::now();
    const auto slot = now < next ? next : next + interval_ * ((now - next) / interval_);
    next = slot + interval_;
    // steady_clock is CLOCK_MONOTONIC, the host clock of every sample.
    const platform::MediaTime time{
        std::chrono::duration_cast<std::chrono::nanoseconds>(slot.time_since_epoch()).count(), 1000000000, true};
    CaptureTick tick = (*source)->next();

    // Checked and posted under one lock: once a stop is asked, nothing more reaches the receiver.
    const std::lock_guard lock(shared_->mutex);
    if (shared_->phase != Phase::running) return;
    if (tick.stopped) {
      shared_->answer([&notice = notice_, description = *tick.stopped] { notice.didStopWithError(description); });
      shared_->beginStopping();
      return;
    }
    if (tick.skipped || shared_->output == nullptr) continue;
    platform::Sample sample{true, tick.status, time, std::move(tick.picture)};
    shared_->queue([output = shared_->output, sample = std::move(sample)] { output->didOutputSample(sample); });
  }
}

}  // namespace

std::unique_ptr<platform::CaptureStream> makeCaptureStream(const platform::StreamConfiguration& configuration,
                                                           platform::StreamOutput& notice, SourceOpener open) {
  return std::make_unique<Stream>(configuration, notice, std::move(open));
}

}  // namespace linuxbackend
