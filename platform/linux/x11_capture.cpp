#include "platform/linux/x11_capture.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_capture_source.h"
#include "platform/linux/x11_windows.h"

namespace linuxbackend {
namespace {

using Completion = platform::Completion;

// What the capture thread and its callers share. Tasks left on the receiver's queue hold it too, so it
// outlives the stream when they run late.
struct StreamState {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Completion> starts;
  std::vector<Completion> stops;
  bool closing = false;  // the stream is being destroyed
  bool drained = false;  // the receiver's queue has run every sample handed to it
};

class X11CaptureStream : public platform::CaptureStream {
 public:
  X11CaptureStream(const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration,
                   platform::StreamOutput& notice)
      : filter_(filter), configuration_(configuration), notice_(notice), state_(std::make_shared<StreamState>()) {
    worker_ = std::thread([this] { run(); });
  }

  ~X11CaptureStream() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->wake.notify_all();
    // A completion that ends the process may destroy the stream on its own thread.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  std::optional<std::string> addOutput(platform::StreamOutput& output, platform::SerialQueue queue) override {
    std::lock_guard lock(state_->mutex);
    if (output_ != nullptr) return "The stream has an output already";
    if (started_) return "The stream has started already";
    if (!queue) return "The stream needs a queue for its output";
    output_ = &output;
    queue_ = std::move(queue);
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->starts.push_back(std::move(completion));
    }
    state_->wake.notify_all();
  }

  void stopCapture(Completion completion) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stops.push_back(std::move(completion));
    }
    state_->wake.notify_all();
  }

 private:
  void run();
  void capture(CaptureSource& source);
  void drain();
  void answer(std::unique_lock<std::mutex>& lock, std::optional<std::string> startError);

  const platform::ContentFilter filter_;
  const platform::StreamConfiguration configuration_;
  platform::StreamOutput& notice_;
  std::shared_ptr<StreamState> state_;
  bool started_ = false;  // guarded by state_->mutex
  platform::StreamOutput* output_ = nullptr;
  platform::SerialQueue queue_;
  std::thread worker_;
};

// Runs the waiting completions, unlocked: starts with `startError`, stops with nothing.
void X11CaptureStream::answer(std::unique_lock<std::mutex>& lock, std::optional<std::string> startError) {
  std::vector<Completion> starts = std::move(state_->starts);
  std::vector<Completion> stops = std::move(state_->stops);
  state_->starts.clear();
  state_->stops.clear();
  lock.unlock();
  for (Completion& start : starts) {
    if (start) start(startError);
  }
  for (Completion& stop : stops) {
    if (stop) stop(std::nullopt);
  }
  lock.lock();
}

void X11CaptureStream::run() {
  std::unique_lock lock(state_->mutex);
  state_->wake.wait(lock, [&] { return state_->closing || !state_->starts.empty() || !state_->stops.empty(); });
  if (!state_->closing && state_->stops.empty()) {
    started_ = true;
    Completion start = std::move(state_->starts.front());
    state_->starts.erase(state_->starts.begin());
    lock.unlock();
    auto opened = openCaptureSource(filter_, configuration_);
    if (auto* error = std::get_if<std::string>(&opened)) {
      if (start) start(*error);
    } else {
      if (start) start(std::nullopt);
      capture(*std::get<std::unique_ptr<CaptureSource>>(opened));
      drain();
    }
    lock.lock();
  }
  // Stopped (or never started): later calls are answered at once, on this thread.
  while (true) {
    answer(lock, "The capture has ended");
    if (state_->closing) return;
    state_->wake.wait(lock, [&] { return state_->closing || !state_->starts.empty() || !state_->stops.empty(); });
  }
}

void X11CaptureStream::capture(CaptureSource& source) {
  const int32_t fps = std::max(1, configuration_.minimumFrameIntervalFps);
  const std::chrono::nanoseconds interval(1000000000 / fps);
  auto next = std::chrono::steady_clock::now();
  std::vector<Completion> starts;
  while (true) {
    {
      std::unique_lock lock(state_->mutex);
      const auto stopping = [&] { return state_->closing || !state_->stops.empty(); };
      if (state_->wake.wait_until(lock, next, stopping)) return;
      starts.swap(state_->starts);
    }
    for (Completion& start : starts) {
      if (start) start("The capture has started already");
    }
    starts.clear();
    // A sample is stamped with its slot on the frame grid, the latest one not after now, so samples stay at
    // least one interval apart however late the wake-up (players and editors round times to the rate).
    // Missed slots are skipped, not caught up in a burst.
    const auto now = std::chrono::steady_clock::now();
    const auto slot = now < next ? next : next + interval * ((now - next) / interval);
    next = slot + interval;
    // steady_clock is CLOCK_MONOTONIC, the host clock of every sample.
    const platform::MediaTime time{
        std::chrono::duration_cast<std::chrono::nanoseconds>(slot.time_since_epoch()).count(), 1000000000, true};
    CaptureTick tick = source.next();
    if (tick.stopped) {
      notice_.didStopWithError(*tick.stopped);
      return;
    }
    if (tick.skipped || output_ == nullptr) continue;
    platform::Sample sample{true, tick.status, time, std::move(tick.picture)};
    queue_([output = output_, sample = std::move(sample)] { output->didOutputSample(sample); });
  }
}

// Waits until the receiver's queue has run the samples handed to it, so that a stop completes after the
// last delivery.
void X11CaptureStream::drain() {
  if (output_ == nullptr) return;
  queue_([state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->drained = true;
    }
    state->wake.notify_all();
  });
  std::unique_lock lock(state_->mutex);
  state_->wake.wait(lock, [&] { return state_->drained || state_->closing; });
}

}  // namespace

void X11ScreenCapture::shareableContent(
    std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion) {
  const xcb_screen_t* screen = x11_.screen();
  if (screen == nullptr) {
    completion(std::nullopt, "Cannot open the X display");
    return;
  }
  platform::ShareableContent content;
  for (const Monitor& monitor : x11_.monitors()) {
    content.displays.push_back({monitor.name, monitor.width, monitor.height});
  }
  // Without RandR the root is the one display.
  if (x11_.monitors().empty()) content.displays.push_back({0, screen->width_in_pixels, screen->height_in_pixels});
  for (const ClientWindow& window : readWindows(x11_).frontToBack) {
    if (window.frame) content.windows.push_back({window.id, *window.frame});
  }
  completion(std::move(content), std::nullopt);
}

std::unique_ptr<platform::CaptureStream> X11ScreenCapture::makeStream(const platform::ContentFilter& filter,
                                                                      const platform::StreamConfiguration& configuration,
                                                                      platform::StreamOutput& output) {
  return std::make_unique<X11CaptureStream>(filter, configuration, output);
}

}  // namespace linuxbackend
