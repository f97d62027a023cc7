#include "record/recording.h"

#include <cmath>
#include <limits>
#include <utility>

#include "cli/options.h"
#include "cli/output.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace {

// A decimal unsigned 32-bit number, or nothing.
std::optional<uint32_t> windowNumber(const std::string& word) {
  size_t start = (!word.empty() && word.front() == '+') ? 1 : 0;
  if (start == word.size()) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = start; i < word.size(); ++i) {
    const char digit = word[i];
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> screenNumber(const platform::Screen& screen) {
  if (!screen.number || *screen.number < 0 || *screen.number > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(*screen.number);
}

bool contains(const platform::Rect& rect, double x, double y) {
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

// Whole pixels, even, for a length in points; nothing when it is past any picture's side.
std::optional<int64_t> evenPixels(double points, double scale) {
  const double pixels = std::trunc(points * scale);
  if (!std::isfinite(pixels) || pixels < 0 || pixels > static_cast<double>(platform::largestMovieSide) + 1)
    return std::nullopt;
  return static_cast<int64_t>(pixels) / 2 * 2;
}

double wallMilliseconds() { return platform::clock().wallSeconds() * 1000; }

}  // namespace

RecordOptions recordOptions() {
  RecordOptions options;
  const auto output = option("output");
  if (!output) fail("record needs --output");
  options.output = *output;
  const double fps = number("fps", 60);
  if (!std::isfinite(fps) || std::trunc(fps) < 1 || std::trunc(fps) > platform::largestMovieFrameRate)
    fail("record needs --fps between 1 and " + std::to_string(platform::largestMovieFrameRate));
  options.fps = static_cast<int32_t>(std::trunc(fps));
  if (const auto id = option("window-id")) options.windowId = windowNumber(*id);
  const double display = number("display", 1);
  if (!std::isfinite(display) || std::trunc(display) < 1) fail("record needs --display of 1 or more");
  options.display = wholeNumber(display);
  if (const auto max = option("max")) {
    const auto seconds = readNumber(*max);
    if (seconds && !std::isnan(*seconds)) options.max = *seconds;
  }
  options.cursor = flag("cursor");
  return options;
}

ContentSelection selectContent(const std::optional<platform::ShareableContent>& content,
                               const std::optional<std::string>& error,
                               const std::vector<platform::Screen>& screens, const RecordOptions& options) {
  if (!content)
    failAtOnce("Screen capture refused: " + error.value_or("no content") +
               ". Screen Recording permission may be missing.");
  ContentSelection selection;
  selection.scale = screens.empty() ? 2.0 : screens.front().scale;
  if (!options.windowId) {
    std::vector<uint32_t> numbers;
    for (const auto& screen : screens)
      if (const auto number = screenNumber(screen)) numbers.push_back(*number);
    std::optional<uint32_t> wanted;
    if (static_cast<uint64_t>(options.display - 1) < numbers.size())
      wanted = numbers[static_cast<size_t>(options.display - 1)];
    else if (!numbers.empty())
      wanted = numbers.front();
    if (content->displays.empty()) failAtOnce("No display to record");
    const platform::CaptureDisplay* chosen = &content->displays.front();
    for (const auto& display : content->displays)
      if (wanted && display.id == *wanted) {
        chosen = &display;
        break;
      }
    selection.filter = {platform::ContentFilter::Kind::display, chosen->id};
    selection.width = static_cast<double>(chosen->width);
    selection.height = static_cast<double>(chosen->height);
    for (const auto& screen : screens)
      if (screenNumber(screen) == chosen->id) {
        selection.scale = screen.scale;
        break;
      }
    return selection;
  }
  const platform::CaptureWindow* chosen = nullptr;
  for (const auto& window : content->windows)
    if (window.id == *options.windowId) {
      chosen = &window;
      break;
    }
  if (chosen == nullptr) failAtOnce("Window " + std::to_string(*options.windowId) + " is gone");
  selection.filter = {platform::ContentFilter::Kind::window, chosen->id};
  selection.width = chosen->frame.width;
  selection.height = chosen->frame.height;
  // The window's centre in the screens' bottom-up space.
  const double primaryHeight = screens.empty() ? 0 : screens.front().frame.height;
  const double x = chosen->frame.x + chosen->frame.width / 2;
  const double y = primaryHeight - (chosen->frame.y + chosen->frame.height / 2);
  for (const auto& screen : screens)
    if (contains(screen.frame, x, y)) {
      selection.scale = screen.scale;
      break;
    }
  return selection;
}

platform::StreamConfiguration streamConfiguration(const ContentSelection& selection, const RecordOptions& options) {
  const auto width = evenPixels(selection.width, selection.scale);
  const auto height = evenPixels(selection.height, selection.scale);
  if (!width || !height || *width < 2 || *height < 2)
    failAtOnce("Could not start recording: a movie's picture is 2 to " + std::to_string(platform::largestMovieSide) +
               " pixels a side");
  platform::StreamConfiguration configuration;
  configuration.width = *width;
  configuration.height = *height;
  configuration.minimumFrameIntervalFps = options.fps;
  configuration.pixelFormat = platform::pixelFormatBGRA;
  configuration.showsCursor = options.cursor;
  configuration.queueDepth = 8;
  configuration.scalesToFit = true;
  configuration.ignoreShadowsSingleWindow = true;
  return configuration;
}

platform::VideoSettings videoSettings(int64_t width, int64_t height, int64_t fps) {
  platform::VideoSettings settings;
  settings.codec = std::max(width, height) < 4097 ? platform::VideoCodec::h264 : platform::VideoCodec::hevc;
  settings.width = width;
  settings.height = height;
  // A product past the 64-bit range is far past the ceiling.
  int64_t p = 0;
  const bool huge = __builtin_mul_overflow(width, height, &p) || __builtin_mul_overflow(p, fps, &p);
  constexpr int64_t floorRate = 12000000;
  constexpr int64_t ceilingRate = 120000000;
  settings.averageBitRate = huge ? ceilingRate : (p < 48000000 ? floorRate : std::min(p / 4, ceilingRate));
  settings.expectedFrameRate = fps;
  settings.maxKeyFrameInterval = fps > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max()
                                                                               : 2 * fps;
  settings.realTime = true;
  return settings;
}

Recorder::Recorder(std::unique_ptr<platform::MovieWriter> writer, platform::SerialQueue queue)
    : writer_(std::move(writer)), queue_(std::move(queue)) {}

std::variant<std::unique_ptr<Recorder>, std::string> Recorder::make(const std::string& output, int64_t width,
                                                                    int64_t height, int64_t fps,
                                                                    platform::SerialQueue queue) {
  auto& movies = platform::movieWriters();
  movies.removeItem(output);
  auto created = movies.create(output, videoSettings(width, height, fps));
  if (auto* error = std::get_if<std::string>(&created)) return std::move(*error);
  return std::unique_ptr<Recorder>(
      new Recorder(std::move(std::get<std::unique_ptr<platform::MovieWriter>>(created)), std::move(queue)));
}

void Recorder::setStream(std::unique_ptr<platform::CaptureStream> stream) {
  stream_ = stream.get();
  ownedStream_ = std::move(stream);
}

void Recorder::didOutputSample(const platform::Sample& sample) {
  if (!sample.valid || !sample.status) return;
  const int64_t status = *sample.status;
  ++statuses_[status];
  if (status != lastStatus_) {
    if (status == platform::frameSuspended)
      writeEvent({{"event", "suspended"}, {"at", wallMilliseconds()}});
    else if (status == platform::frameComplete && lastStatus_ == platform::frameSuspended)
      writeEvent({{"event", "resumed"}, {"at", wallMilliseconds()}});
  }
  lastStatus_ = status;
  if (status != platform::frameComplete) return;
  if (!started_) {
    writer_->startWriting();
    writer_->startSession(sample.presentationTime);
    firstTime_ = sample.presentationTime;
    started_ = true;
    const double age =
        platform::mediaTimeSeconds(platform::mediaTimeSubtract(platform::clock().hostTime(), sample.presentationTime));
    writeEvent({{"event", "started"}, {"origin", (platform::clock().wallSeconds() - age) * 1000}});
  }
  if (!writer_->readyForMoreMediaData()) return;
  writer_->append(sample);
  ++frames_;
  lastBuffer_ = sample;
  lastFrameTime_ = sample.presentationTime;
}

void Recorder::didStopWithError(const std::string& description) {
  writeEvent({{"event", "error"}, {"message", description}});
  // Cleared on the queue, so the guard step that finish posts next sees it.
  queue_([this] { stream_ = nullptr; });
  finish();
}

void Recorder::finish() {
  stopAsked_ = true;
  queue_([this] { guardStep(); });
}

void Recorder::writeEvent(const nlohmann::json& event) {
  if (outputLost_ || tryEmit(event)) return;
  outputGone();
}

void Recorder::outputGone() {
  outputLost_ = true;
  finish();
}

void Recorder::guardStep() {
  if (finishing_) return;
  finishing_ = true;
  if (stream_ == nullptr) {
    closingStep();
    return;
  }
  // The stop's error is of no use: the movie is closed all the same. Closing on the queue puts it after
  // every sample the stream delivered before it stopped.
  stream_->stopCapture([this](std::optional<std::string>) { queue_([this] { closingStep(); }); });
}

nlohmann::json Recorder::statusList() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [code, count] : statuses_) list.push_back(std::to_string(code) + ":" + std::to_string(count));
  return list;
}

void Recorder::closingStep() {
  if (!started_) {
    writeEvent({{"event", "stopped"}, {"frames", 0}, {"status", "no frames"}, {"statuses", statusList()}});
    platform::console().exitAtOnce(outputLost_ ? 1 : 0);
  }
  const platform::MediaTime endTime = platform::clock().hostTime();
  if (lastBuffer_ && platform::mediaTimeCompare(endTime, lastBuffer_->presentationTime) > 0) {
    // The last picture lasts until the stop; the copy is not a captured frame.
    platform::Sample copy = *lastBuffer_;
    copy.presentationTime = endTime;
    if (writer_->readyForMoreMediaData()) writer_->append(copy);
  }
  writer_->endSession(endTime);
  writer_->markAsFinished();
  writer_->finishWriting([this, endTime](bool completed, std::optional<std::string> error) {
    nlohmann::json summary{{"event", "stopped"}, {"frames", frames_}, {"statuses", statusList()}};
    summary["seconds"] = platform::mediaTimeSeconds(platform::mediaTimeSubtract(endTime, firstTime_));
    // Without an appended frame there is no last frame time: the key is left out.
    if (frames_ > 0)
      summary["lastFrame"] = platform::mediaTimeSeconds(platform::mediaTimeSubtract(lastFrameTime_, firstTime_));
    summary["status"] = completed ? std::string("ok") : error.value_or("failed");
    writeEvent(summary);
    platform::console().exitAtOnce(outputLost_ ? 1 : 0);
  });
}

namespace {

void setUpRecording(const RecordOptions& options, RecordingState& state, const platform::SerialQueue& framesQueue,
                    const std::optional<platform::ShareableContent>& content, const std::optional<std::string>& error) {
  const ContentSelection selection = selectContent(content, error, platform::screens().screens(), options);
  const platform::StreamConfiguration configuration = streamConfiguration(selection, options);
  auto made = Recorder::make(options.output, configuration.width, configuration.height, options.fps,
                             framesQueue);
  if (auto* failure = std::get_if<std::string>(&made)) failAtOnce("Could not start recording: " + *failure);
  auto recorder = std::move(std::get<std::unique_ptr<Recorder>>(made));
  auto stream = platform::screenCapture().makeStream(selection.filter, configuration, *recorder);
  if (const auto refused = stream->addOutput(*recorder, recorder->queue()))
    failAtOnce("Could not start recording: " + *refused);
  Recorder* published = recorder.get();
  platform::CaptureStream* capture = stream.get();
  published->setStream(std::move(stream));
  state.recorder = std::move(recorder);
  state.slot.store(published, std::memory_order_release);
  if (state.limitReached) {
    // The limit passed during set-up: the recording ends before it starts, with its summary.
    published->finish();
    return;
  }
  const double scale = selection.scale;
  const int64_t width = configuration.width;
  const int64_t height = configuration.height;
  capture->startCapture([published, scale, width, height](std::optional<std::string> error) {
    if (error) {
      // A stop that came first is answered by its summary; the start it overtook is no failure.
      if (published->stopAsked()) return;
      failAtOnce("Could not start recording: " + *error);
    }
    published->writeEvent({{"event", "capturing"}, {"width", width}, {"height", height}, {"scale", scale}});
  });
}

}  // namespace

void startRecording(const RecordOptions& options, RecordingState& state, platform::SerialQueue mainQueue,
                    platform::SerialQueue framesQueue) {
  // The set-up runs on the main queue, after any stop that came first: a stop before the recorder exists
  // ends the process quietly.
  platform::screenCapture().shareableContent(
      [options, &state, mainQueue, framesQueue](std::optional<platform::ShareableContent> content,
                                                std::optional<std::string> error) {
        mainQueue([options, &state, framesQueue, content = std::move(content), error = std::move(error)] {
          setUpRecording(options, state, framesQueue, content, error);
        });
      });
}

void stopRecording(RecordingState& state) {
  if (Recorder* recorder = state.slot.load(std::memory_order_acquire)) {
    recorder->finish();
    return;
  }
  platform::console().exitAtOnce(0);
}

void timeLimitReached(RecordingState& state) {
  state.limitReached = true;
  if (Recorder* recorder = state.slot.load(std::memory_order_acquire)) recorder->finish();
}

void outputGone(RecordingState& state) {
  if (Recorder* recorder = state.slot.load(std::memory_order_acquire)) {
    recorder->outputGone();
    return;
  }
  platform::console().exitAtOnce(1);
}
