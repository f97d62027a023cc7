#include "platform/linux/movie/writer.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/linux/movie/convert.h"
#include "platform/linux/movie/encoder.h"
#include "platform/linux/movie/file.h"
#include "platform/linux/movie/queue.h"
#include "platform/linux/movie/track.h"

namespace linuxbackend {
namespace {

// Pictures waiting for conversion; one more may be in conversion. The capture lends at most 8 pictures and the
// recorder keeps one, so a few here leave the capture room to grab.
constexpr size_t pictureQueueDepth = 2;
// Converted pictures waiting for the encoder: enough to ride out the encoder's slow moments on a busy machine
// (8 is about 130 ms at 60 fps), within a few dozen megabytes for large movies.
size_t frameQueueDepth(const platform::VideoSettings& settings) {
  const size_t frameBytes = static_cast<size_t>(settings.width * settings.height * 3 / 2);
  return std::clamp<size_t>((48u << 20) / frameBytes, 2, 8);
}

struct Picture {
  std::shared_ptr<const platform::PixelBuffer> pixels;
  int64_t pts;
};

// Three stages over bounded queues: the caller's pictures → conversion (a thread) → encoding and writing
// fragments (a thread, MovieTrack) → the disk (FragmentFile's thread).
class FfmpegMovieWriter : public platform::MovieWriter {
 public:
  FfmpegMovieWriter(const platform::VideoSettings& settings, std::shared_ptr<MovieClock> clock,
                    std::unique_ptr<FragmentFile> file, CodecContext encoder, Muxer muxer)
      : clock_(std::move(clock)),
        file_(std::move(file)),
        track_(std::move(encoder), std::move(muxer), *file_, failure_),
        frames_(frameQueueDepth(settings)),
        spareFrames_(frameQueueDepth(settings) + 2) {}

  ~FfmpegMovieWriter() override {
    failure_.set("The movie was abandoned");
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    finished_.notify_all();
    pictures_.close();
    // A completion that ends the process may destroy the writer on the track's own thread.
    for (std::thread* thread : {&converter_, &writer_}) {
      if (!thread->joinable()) continue;
      if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
      } else {
        thread->join();
      }
    }
  }

  bool startWriting() override {
    try {
      if (auto error = file_->open()) {
        failure_.set(*error);
        return false;
      }
      if (!track_.start()) return false;
      writing_ = true;
      converter_ = std::thread([this] { convertPictures(); });
      writer_ = std::thread([this] { writeFrames(); });
      return true;
    } catch (const std::exception& error) {
      failure_.set(error.what());
      return false;
    }
  }

  void startSession(platform::MediaTime sourceTime) override { sessionStart_ = sourceTime; }

  bool readyForMoreMediaData() override {
    return writing_ && !callerFinished_ && !failure_.has() && !pictures_.full();
  }

  bool append(const platform::Sample& sample) override {
    if (!sample.picture || sample.picture->pixels == nullptr || sample.picture->width <= 0 ||
        sample.picture->height <= 0)
      return false;
    const std::optional<int64_t> pts = sinceSessionStart(sample.presentationTime);
    if (!pts || *pts < 0 || *pts <= lastPts_) return false;  // the muxer needs rising times
    if (!writing_ || callerFinished_ || failure_.has()) return false;
    try {
      Picture picture{sample.picture, *pts};
      if (!pictures_.tryPush(picture)) return false;
    } catch (const std::exception&) {
      return false;
    }
    lastPts_ = *pts;
    return true;
  }

  void endSession(platform::MediaTime sourceTime) override {
    std::lock_guard lock(mutex_);
    end_ = sinceSessionStart(sourceTime);
  }

  void markAsFinished() override {}

  void finishWriting(std::function<void(bool, std::optional<std::string>)> completion) override {
    try {
      callerFinished_ = true;
      {
        std::lock_guard lock(mutex_);
        completion_ = std::move(completion);
        finishing_ = true;
      }
      finished_.notify_all();
      pictures_.close();
      if (!writer_.joinable()) {
        // Never started: nothing to close, but the completion still comes from a thread of ours.
        writer_ = std::thread([this] { complete(); });
      }
    } catch (const std::exception&) {
      // Out of threads or memory: nothing can report it.
    }
  }

 private:
  std::optional<int64_t> sinceSessionStart(platform::MediaTime time) const {
    const platform::MediaTime offset = platform::mediaTimeSubtract(time, sessionStart_);
    if (!offset.valid || offset.timescale <= 0) return std::nullopt;
    return av_rescale_q(offset.value, AVRational{1, offset.timescale}, microseconds);
  }

  std::optional<int64_t> endOfSession() {
    std::lock_guard lock(mutex_);
    return end_;
  }

  // Conversion thread: captured pictures to frames of the movie's size, straight from the capture's memory.
  void convertPictures() {
    PictureConverter converter;
    while (std::optional<Picture> picture = pictures_.pop()) {
      if (failure_.has()) continue;  // what is left is dropped
      try {
        std::optional<Frame> spare = spareFrames_.tryPop();
        Frame frame = spare ? std::move(*spare) : newFrame(track_.encoder());
        if (av_frame_make_writable(frame.get()) < 0) throw std::bad_alloc();
        converter.convert(*picture->pixels, *frame);
        frame->pts = picture->pts;
        picture.reset();  // the capture's memory goes back before any wait for the encoder
        frames_.push(std::move(frame));
      } catch (const std::exception& error) {
        failure_.set(error.what());
      }
    }
    frames_.close();
  }

  // Track thread: encodes and writes; repeats a still picture and closes fragments as the clock goes.
  void writeFrames() {
    for (;;) {
      const std::optional<int64_t> end = endOfSession();
      std::optional<Frame> frame = frames_.pop(*clock_, track_.deadline(end));
      if (frame) {
        Frame spare = track_.add(std::move(*frame), clock_->now());
        if (spare) spareFrames_.tryPush(spare);
      } else if (frames_.finished()) {
        break;
      }
      track_.tick(clock_->now(), end);
    }
    track_.close(endOfSession());
    complete();
  }

  // After a failure the movie closes early; the completion still waits for finishWriting.
  void complete() {
    std::function<void(bool, std::optional<std::string>)> completion;
    {
      std::unique_lock lock(mutex_);
      finished_.wait(lock, [&] { return finishing_; });
      completion = std::move(completion_);
    }
    const std::optional<std::string> failure = failure_.get();
    // The completion may end the process or destroy this writer: nothing may follow it.
    if (completion) completion(!failure && writing_, failure);
  }

  const std::shared_ptr<MovieClock> clock_;
  FirstFailure failure_;
  std::unique_ptr<FragmentFile> file_;
  MovieTrack track_;
  BoundedQueue<Picture> pictures_{pictureQueueDepth};
  BoundedQueue<Frame> frames_;
  BoundedQueue<Frame> spareFrames_;

  // The caller's thread.
  platform::MediaTime sessionStart_ = platform::invalidTime;
  int64_t lastPts_ = -1;
  bool callerFinished_ = false;
  std::atomic<bool> writing_ = false;

  std::mutex mutex_;
  std::condition_variable finished_;
  bool finishing_ = false;
  std::optional<int64_t> end_;
  std::function<void(bool, std::optional<std::string>)> completion_;

  std::thread converter_;
  std::thread writer_;
};

std::variant<std::unique_ptr<platform::MovieWriter>, std::string> createWriter(
    const std::string& path, const platform::VideoSettings& settings, const std::shared_ptr<MovieClock>& clock) {
  if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
      settings.width > platform::largestMovieSide || settings.height > platform::largestMovieSide)
    return "A movie cannot be " + std::to_string(settings.width) + "×" + std::to_string(settings.height) + " pixels";
  if (settings.expectedFrameRate <= 0 || settings.expectedFrameRate > platform::largestMovieFrameRate ||
      settings.averageBitRate <= 0)
    return std::string("A movie needs a positive frame rate and bit rate");
  // The file itself waits for the first frame, so that a recording that never starts leaves none.
  if (auto unwritable = unwritablePath(path)) return *unwritable;
  auto encoder = openEncoder(settings);
  if (auto* error = std::get_if<std::string>(&encoder)) return *error;
  auto file = std::make_unique<FragmentFile>(path);
  auto muxer = openMuxer(settings, *std::get<CodecContext>(encoder), *file);
  if (auto* error = std::get_if<std::string>(&muxer)) return *error;
  return std::make_unique<FfmpegMovieWriter>(settings, clock, std::move(file), std::move(std::get<CodecContext>(encoder)),
                                             std::move(std::get<Muxer>(muxer)));
}

class FfmpegMovieWriters : public platform::MovieWriters {
 public:
  explicit FfmpegMovieWriters(std::shared_ptr<MovieClock> clock) : clock_(std::move(clock)) {}

  void removeItem(const std::string& path) override { unlink(path.c_str()); }

  std::variant<std::unique_ptr<platform::MovieWriter>, std::string> create(
      const std::string& path, const platform::VideoSettings& settings) override {
    try {
      return createWriter(path, settings, clock_);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }

 private:
  std::shared_ptr<MovieClock> clock_;
};

}  // namespace

std::unique_ptr<platform::MovieWriters> makeFfmpegMovieWriters(std::shared_ptr<MovieClock> clock) {
  av_log_set_level(AV_LOG_QUIET);  // the command's output is its JSON lines; failures come back as text
  return std::make_unique<FfmpegMovieWriters>(std::move(clock));
}

}  // namespace linuxbackend
