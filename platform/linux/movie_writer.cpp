#include "platform/linux/movie_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace linuxbackend {
namespace {

constexpr AVRational microseconds{1, 1000000};
// Pictures waiting for conversion, the one being converted included. The capture lends at most 8 pictures
// and the recorder keeps one, so a few here leave the capture room to grab.
constexpr size_t pictureQueueDepth = 3;
constexpr size_t frameQueueDepth = 2;          // converted pictures waiting for the encoder
constexpr int64_t fragmentLength = 1000000;    // µs of movie in one fragment, at most
constexpr auto idleFragmentWait = std::chrono::seconds(1);

std::string describe(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

struct FreeCodecContext {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeScaler {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct FreeMuxer {
  void operator()(AVFormatContext* muxer) const {
    if (muxer->pb != nullptr) {
      av_freep(&muxer->pb->buffer);
      avio_context_free(&muxer->pb);
    }
    avformat_free_context(muxer);
  }
};
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Scaler = std::unique_ptr<SwsContext, FreeScaler>;
using Muxer = std::unique_ptr<AVFormatContext, FreeMuxer>;

// The muxer's bytes gather here until a fragment is complete; a thread of its own then writes the fragment
// in one go and syncs it, so the file grows by whole fragments and the encoder never waits for the disk.
class FragmentFile {
 public:
  explicit FragmentFile(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~FragmentFile() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    close(fd_);
  }

  static int gather(void* file, uint8_t* data, int size) {
    auto& self = *static_cast<FragmentFile*>(file);
    self.pending_.insert(self.pending_.end(), data, data + size);
    return size;
  }
  // Hands what was gathered to the disk.
  void commit() {
    if (pending_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(pending_));
    }
    pending_.clear();
    wake_.notify_all();
  }
  // Waits until every committed byte is on the disk; the first write error if any.
  std::optional<std::string> drain() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return chunks_.empty() && !busy_; });
    return error_;
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !chunks_.empty(); });
      if (chunks_.empty()) return;
      std::vector<uint8_t> chunk = std::move(chunks_.front());
      chunks_.pop_front();
      if (!error_) {  // after a failure the rest is dropped, so the file ends with whole fragments
        busy_ = true;
        lock.unlock();
        std::optional<std::string> failure = writeOut(chunk);
        lock.lock();
        busy_ = false;
        if (failure) error_ = failure;
      }
      drained_.notify_all();
    }
  }

  std::optional<std::string> writeOut(const std::vector<uint8_t>& chunk) {
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t written = write(fd_, chunk.data() + done, chunk.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        const std::string error = strerror(errno);
        // A fragment written in part would leave a tail that readers stumble on.
        if (ftruncate(fd_, size_) == 0) fdatasync(fd_);
        return error;
      }
      done += static_cast<size_t>(written);
    }
    size_ += static_cast<off_t>(chunk.size());
    // A device or pipe that cannot be synced is not a failure of the movie.
    if (fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::string(strerror(errno));
    return std::nullopt;
  }

  int fd_;
  off_t size_ = 0;                // the disk thread only
  std::vector<uint8_t> pending_;  // the muxer's thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::vector<uint8_t>> chunks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<std::string> error_;
  std::thread thread_;
};

// The x264 preset by pixel rate, measured on two cores with the capture running: ultrafast holds 1080p60,
// superfast about 1280×800 at 60 fps, veryfast half of that.
const char* presetFor(const platform::VideoSettings& settings) {
  const int64_t pixelRate = settings.width * settings.height * settings.expectedFrameRate;
  if (settings.codec == platform::VideoCodec::hevc || pixelRate > 64'000'000) return "ultrafast";
  if (pixelRate > 32'000'000) return "superfast";
  return "veryfast";
}

std::variant<CodecContext, std::string> openEncoder(const platform::VideoSettings& settings) {
  const char* name = settings.codec == platform::VideoCodec::hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return std::string("The ") + name + " encoder is missing";
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!encoder) return std::string("Out of memory");
  encoder->width = static_cast<int>(settings.width);
  encoder->height = static_cast<int>(settings.height);
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = microseconds;
  encoder->framerate = AVRational{static_cast<int>(settings.expectedFrameRate), 1};
  encoder->bit_rate = settings.averageBitRate;
  encoder->gop_size = static_cast<int>(settings.maxKeyFrameInterval);
  encoder->max_b_frames = 0;
  encoder->color_primaries = AVCOL_PRI_BT709;
  encoder->color_trc = AVCOL_TRC_BT709;
  encoder->colorspace = AVCOL_SPC_BT709;
  encoder->color_range = AVCOL_RANGE_MPEG;
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // QuickTime keeps the parameter sets in the sample entry
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", presetFor(settings), 0);
  // Sliced threads, no look-ahead: a frame is out as soon as it is in, and stopping is quick.
  av_dict_set(&options, "tune", "zerolatency", 0);
  if (settings.codec == platform::VideoCodec::hevc) av_dict_set(&options, "x265-params", "log-level=none", 0);
  const int opened = avcodec_open2(encoder.get(), codec, &options);
  av_dict_free(&options);
  if (opened < 0) return std::string("Could not open the ") + name + " encoder: " + describe(opened);
  return encoder;
}

// The largest even-sized rectangle of the picture's aspect that fits `width` × `height`, centred.
struct Placement {
  int x, y, width, height;
};
Placement fit(int pictureWidth, int pictureHeight, int width, int height) {
  const double scale = std::min(static_cast<double>(width) / pictureWidth, static_cast<double>(height) / pictureHeight);
  const int fittedWidth = std::clamp(static_cast<int>(pictureWidth * scale) & ~1, 2, width);
  const int fittedHeight = std::clamp(static_cast<int>(pictureHeight * scale) & ~1, 2, height);
  return {((width - fittedWidth) / 2) & ~1, ((height - fittedHeight) / 2) & ~1, fittedWidth, fittedHeight};
}

class FfmpegMovieWriter : public platform::MovieWriter {
 public:
  FfmpegMovieWriter(const platform::VideoSettings& settings, CodecContext encoder, Muxer muxer,
                    std::unique_ptr<FragmentFile> file)
      : settings_(settings), encoder_(std::move(encoder)), muxer_(std::move(muxer)), file_(std::move(file)) {}

  ~FfmpegMovieWriter() override {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
      if (!failure_) failure_ = "The movie was abandoned";
    }
    changed_.notify_all();
    // A completion that ends the process may destroy the writer on the encoder's own thread.
    for (std::thread* thread : {&converter_, &encoderThread_}) {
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
      AVDictionary* options = nullptr;
      // An empty movie header, then fragments that we close ourselves.
      av_dict_set(&options, "movflags", "empty_moov+frag_custom+write_colr", 0);
      const int written = avformat_write_header(muxer_.get(), &options);
      av_dict_free(&options);
      if (written < 0) return fail("Could not write the movie: " + describe(written));
      packet_.reset(av_packet_alloc());
      held_.reset(av_packet_alloc());
      if (!packet_ || !held_) return fail("Out of memory");
      avio_flush(muxer_->pb);
      file_->commit();
      writing_ = true;
      converter_ = std::thread([this] { convertPictures(); });
      encoderThread_ = std::thread([this] { encodeFrames(); });
      return true;
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  }

  void startSession(platform::MediaTime sourceTime) override { sessionStart_ = sourceTime; }

  bool readyForMoreMediaData() override {
    std::lock_guard lock(mutex_);
    return writing_ && !finishing_ && !failure_ && pictures_.size() < pictureQueueDepth;
  }

  bool append(const platform::Sample& sample) override {
    if (!sample.picture || sample.picture->pixels == nullptr || sample.picture->width <= 0 ||
        sample.picture->height <= 0)
      return false;
    const int64_t pts = sinceSessionStart(sample.presentationTime);
    if (pts == AV_NOPTS_VALUE || pts < 0 || pts <= lastPts_) return false;  // the muxer needs rising times
    try {
      std::lock_guard lock(mutex_);
      if (!writing_ || finishing_ || failure_ || pictures_.size() >= pictureQueueDepth) return false;
      pictures_.push_back({sample.picture, pts});
    } catch (const std::exception&) {
      return false;
    }
    lastPts_ = pts;
    changed_.notify_all();
    return true;
  }

  void endSession(platform::MediaTime sourceTime) override {
    std::lock_guard lock(mutex_);
    endPts_ = sinceSessionStart(sourceTime);
  }

  void markAsFinished() override {}

  void finishWriting(std::function<void(bool, std::optional<std::string>)> completion) override {
    try {
      std::unique_lock lock(mutex_);
      completion_ = std::move(completion);
      finishing_ = true;
      if (!writing_ && !encoderThread_.joinable()) {
        // Never started: nothing to close, but the completion still comes from a thread of ours.
        encoderThread_ = std::thread([this] {
          std::optional<std::string> failure;
          {
            std::lock_guard lock(mutex_);
            failure = failure_;
          }
          completion_(false, failure);
        });
        return;
      }
      lock.unlock();
      changed_.notify_all();
    } catch (const std::exception&) {
      // Out of threads or memory: nothing can report it.
    }
  }

 private:
  struct Picture {
    std::shared_ptr<const platform::PixelBuffer> pixels;
    int64_t pts;
  };

  int64_t sinceSessionStart(platform::MediaTime time) const {
    const platform::MediaTime offset = platform::mediaTimeSubtract(time, sessionStart_);
    if (!offset.valid) return AV_NOPTS_VALUE;
    return av_rescale_q(offset.value, AVRational{1, offset.timescale}, microseconds);
  }

  bool fail(const std::string& description) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = description;
    }
    changed_.notify_all();
    return false;
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }

  // Converter thread: BGRA pictures to 4:2:0 frames of the configured size.
  void convertPictures() {
    try {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return !pictures_.empty() || finishing_ || failure_; });
        if (pictures_.empty() || failure_) break;
        Picture picture = pictures_.front();
        Frame frame;
        if (!spareFrames_.empty()) {
          frame = std::move(spareFrames_.back());
          spareFrames_.pop_back();
        }
        lock.unlock();
        if (!frame) frame = newFrame();
        convert(*picture.pixels, *frame);
        frame->pts = picture.pts;
        picture.pixels.reset();
        lock.lock();
        pictures_.pop_front();  // only now, so that readiness counts the picture being converted
        changed_.wait(lock, [&] { return frames_.size() < frameQueueDepth || failure_; });
        if (failure_) break;
        frames_.push_back(std::move(frame));
        changed_.notify_all();
      }
      pictures_.clear();
      converted_ = true;
    } catch (const std::exception& error) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = error.what();
      pictures_.clear();
      converted_ = true;
    }
    changed_.notify_all();
  }

  Frame newFrame() {
    Frame frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = encoder_->width;
    frame->height = encoder_->height;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
    return frame;
  }

  void convert(const platform::PixelBuffer& picture, AVFrame& frame) {
    if (av_frame_make_writable(&frame) < 0) throw std::bad_alloc();
    const bool same = picture.width == frame.width && picture.height == frame.height;
    const Placement place = same ? Placement{0, 0, frame.width, frame.height}
                                 : fit(picture.width, picture.height, frame.width, frame.height);
    if (!scaler_ || scaledFrom_ != std::pair(picture.width, picture.height)) {
      scaler_.reset(sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGRA, place.width, place.height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!scaler_) throw std::runtime_error("Could not convert a picture of " + std::to_string(picture.width) +
                                             "×" + std::to_string(picture.height));
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(scaler_.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
      scaledFrom_ = {picture.width, picture.height};
    }
    uint8_t* planes[4] = {};
    if (!same) {
      // Black borders around the fitted picture.
      memset(frame.data[0], 16, static_cast<size_t>(frame.linesize[0]) * frame.height);
      memset(frame.data[1], 128, static_cast<size_t>(frame.linesize[1]) * (frame.height / 2));
      memset(frame.data[2], 128, static_cast<size_t>(frame.linesize[2]) * (frame.height / 2));
    }
    planes[0] = frame.data[0] + place.y * frame.linesize[0] + place.x;
    planes[1] = frame.data[1] + place.y / 2 * frame.linesize[1] + place.x / 2;
    planes[2] = frame.data[2] + place.y / 2 * frame.linesize[2] + place.x / 2;
    const uint8_t* source[4] = {picture.pixels};
    const int sourceStride[4] = {picture.bytesPerRow};
    sws_scale(scaler_.get(), source, sourceStride, 0, picture.height, planes, frame.linesize);
  }

  // Encoder thread: encodes, muxes, closes fragments, and at the end closes the movie.
  void encodeFrames() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool waited = changed_.wait_for(lock, idleFragmentWait, [&] { return !frames_.empty() || converted_; });
      if (!frames_.empty()) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        const bool stopped = failure_.has_value();
        lock.unlock();
        changed_.notify_all();
        if (!stopped) encode(frame.get());
        lock.lock();
        spareFrames_.push_back(std::move(frame));
        continue;
      }
      if (converted_) break;
      if (!waited && !failure_ && fragmentOpen_) {
        // Nothing new for a while: put what the movie has on disk (all but the newest frame, whose length
        // is still unknown).
        lock.unlock();
        closeFragment();
        lock.lock();
      }
    }
    lock.unlock();
    closeMovie();
    // After a failure the movie closes early; the completion still waits for finishWriting.
    std::optional<std::string> failure;
    std::function<void(bool, std::optional<std::string>)> completion;
    lock.lock();
    changed_.wait(lock, [&] { return finishing_; });
    failure = failure_;
    completion = std::move(completion_);
    lock.unlock();
    // The completion may end the process or destroy this writer: nothing may follow it.
    if (completion) completion(!failure, failure);
  }

  void encode(AVFrame* frame) {
    const int sent = avcodec_send_frame(encoder_.get(), frame);
    if (sent < 0) {
      fail("Could not encode a frame: " + describe(sent));
      return;
    }
    for (;;) {
      const int received = avcodec_receive_packet(encoder_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        fail("Could not encode a frame: " + describe(received));
        return;
      }
      mux(*packet_);
    }
  }

  // Holds each packet back until the next one gives its length, so that every sample's duration is exact
  // however long the screen stayed unchanged.
  void mux(AVPacket& packet) {
    av_packet_rescale_ts(&packet, encoder_->time_base, muxer_->streams[0]->time_base);
    if (held_->data != nullptr) {
      held_->duration = packet.dts - held_->dts;
      writeHeld();
    }
    av_packet_unref(held_.get());
    av_packet_move_ref(held_.get(), &packet);
  }

  void writeHeld() {
    if (failed()) return;
    if (fragmentOpen_ && held_->dts - fragmentStart_ >= fragmentLength) closeFragment();
    if (!fragmentOpen_) {
      fragmentOpen_ = true;
      fragmentStart_ = held_->dts;
    }
    held_->stream_index = 0;
    const int written = av_write_frame(muxer_.get(), held_.get());
    if (written < 0) fail(describe(written));
  }

  void closeFragment() {
    fragmentOpen_ = false;
    av_write_frame(muxer_.get(), nullptr);
    avio_flush(muxer_->pb);
    if (muxer_->pb->error < 0) fail(describe(muxer_->pb->error));
    file_->commit();
    if (auto error = file_->error()) fail(*error);
  }

  void closeMovie() {
    if (!failed()) encode(nullptr);  // drains the encoder
    if (held_->data != nullptr && !failed()) {
      int64_t end;
      {
        std::lock_guard lock(mutex_);
        end = endPts_;
      }
      // The last picture lasts until the session's end. The recorder repeats it at the end time itself, and
      // the copy only marks the end: it lasts a millisecond, so that the movie ends with the session.
      const int64_t length = end != AV_NOPTS_VALUE && end > held_->pts ? end - held_->pts : 1000;
      held_->duration = av_rescale_q(length, microseconds, muxer_->streams[0]->time_base);
      writeHeld();
    }
    if (!failed()) {
      const int closed = av_write_trailer(muxer_.get());
      avio_flush(muxer_->pb);
      if (closed < 0) fail(describe(closed));
      if (muxer_->pb->error < 0) fail(describe(muxer_->pb->error));
      file_->commit();
    }
    if (auto error = file_->drain()) fail(*error);
  }

  const platform::VideoSettings settings_;
  CodecContext encoder_;
  Muxer muxer_;
  std::unique_ptr<FragmentFile> file_;

  // The caller's thread.
  platform::MediaTime sessionStart_ = platform::invalidTime;
  int64_t lastPts_ = -1;

  // The converter's thread.
  Scaler scaler_;
  std::pair<int, int> scaledFrom_;

  // The encoder's thread.
  Packet packet_;
  Packet held_;
  bool fragmentOpen_ = false;
  int64_t fragmentStart_ = 0;

  // Shared, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;
  bool finishing_ = false;
  bool converted_ = false;  // the converter has stopped and passed on its last frame
  std::optional<std::string> failure_;
  std::deque<Picture> pictures_;
  std::deque<Frame> frames_;
  std::vector<Frame> spareFrames_;
  int64_t endPts_ = AV_NOPTS_VALUE;
  std::function<void(bool, std::optional<std::string>)> completion_;

  std::thread converter_;
  std::thread encoderThread_;
};

std::variant<std::unique_ptr<platform::MovieWriter>, std::string> createWriter(
    const std::string& path, const platform::VideoSettings& settings) {
  if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
      settings.width > platform::largestMovieSide || settings.height > platform::largestMovieSide)
    return "A movie cannot be " + std::to_string(settings.width) + "×" + std::to_string(settings.height) + " pixels";
  if (settings.expectedFrameRate <= 0 || settings.expectedFrameRate > platform::largestMovieFrameRate || settings.averageBitRate <= 0)
    return std::string("A movie needs a positive frame rate and bit rate");
  auto encoder = openEncoder(settings);
  if (auto* error = std::get_if<std::string>(&encoder)) return *error;

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return path + ": " + strerror(errno);
  auto file = std::make_unique<FragmentFile>(fd);

  AVFormatContext* rawMuxer = nullptr;
  avformat_alloc_output_context2(&rawMuxer, nullptr, "mov", nullptr);
  if (rawMuxer == nullptr) return std::string("The QuickTime muxer is missing");
  Muxer muxer(rawMuxer);
  constexpr int bufferSize = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
  muxer->pb = buffer == nullptr ? nullptr
                                : avio_alloc_context(buffer, bufferSize, 1, file.get(), nullptr,
                                                     &FragmentFile::gather, nullptr);
  if (muxer->pb == nullptr) {
    av_free(buffer);
    return std::string("Out of memory");
  }
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
  if (stream == nullptr) return std::string("Out of memory");
  auto& context = std::get<CodecContext>(encoder);
  avcodec_parameters_from_context(stream->codecpar, context.get());
  if (settings.codec == platform::VideoCodec::hevc) stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  stream->time_base = microseconds;
  return std::make_unique<FfmpegMovieWriter>(settings, std::move(context), std::move(muxer), std::move(file));
}

class FfmpegMovieWriters : public platform::MovieWriters {
 public:
  void removeItem(const std::string& path) override { unlink(path.c_str()); }

  std::variant<std::unique_ptr<platform::MovieWriter>, std::string> create(
      const std::string& path, const platform::VideoSettings& settings) override {
    try {
      return createWriter(path, settings);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }
};

}  // namespace

std::unique_ptr<platform::MovieWriters> makeFfmpegMovieWriters() {
  av_log_set_level(AV_LOG_QUIET);  // the command's output is its JSON lines; failures come back as text
  return std::make_unique<FfmpegMovieWriters>();
}

}  // namespace linuxbackend
