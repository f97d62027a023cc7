#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/media.h"
#include "platform/movie.h"

// The options of one recording, read once from the command line.
struct RecordOptions {
  std::string output;
  int32_t fps = 60;
  std::optional<uint32_t> windowId;
  int64_t display = 1;          // 1-based position among the screens
  std::optional<double> max;    // seconds; never NaN
  bool cursor = false;
};

// Reads the record command's options; fails on a missing --output and on an --fps or --display that
// cannot name a rate or a position.
RecordOptions recordOptions();

// What the stream is to show and at what size in points and scale.
struct ContentSelection {
  platform::ContentFilter filter;
  double width = 0;   // points
  double height = 0;  // points
  double scale = 2.0; // pixels per point
};

// Picks the display or window to record; fails with the command's messages when there is none.
ContentSelection selectContent(const std::optional<platform::ShareableContent>& content,
                               const std::optional<std::string>& error,
                               const std::vector<platform::Screen>& screens, const RecordOptions& options);

// The stream's settings for the selection: its pixel size is whole and even. Fails when the size does not fit
// a picture.
platform::StreamConfiguration streamConfiguration(const ContentSelection& selection, const RecordOptions& options);

// The movie's video settings: the codec by size, a quarter of a bit per pixel per frame kept between 12 and
// 120 Mbit/s, and a key frame at least every two seconds.
platform::VideoSettings videoSettings(int64_t width, int64_t height, int64_t fps);

// Owns one recording's movie writer and stream, takes the stream's samples on its serial queue, and closes
// the movie and writes the summary when the recording stops. Lives until the process ends.
class Recorder : public platform::StreamOutput {
 public:
  // Removes any file at `output` and creates the movie writer; an error description when it cannot.
  // `queue` is the serial queue of every sample and of the first step of finishing.
  static std::variant<std::unique_ptr<Recorder>, std::string> make(const std::string& output, int64_t width,
                                                                   int64_t height, int64_t fps,
                                                                   platform::SerialQueue queue);

  const platform::SerialQueue& queue() const { return queue_; }
  // Hands over the stream; set once, before the capture starts.
  void setStream(std::unique_ptr<platform::CaptureStream> stream);
  platform::CaptureStream* stream() const { return stream_; }

  void didOutputSample(const platform::Sample& sample) override;
  void didStopWithError(const std::string& description) override;

  // Stops the stream, closes the movie, writes the "stopped" summary and ends the process with status 0 (1
  // when the output was lost). Returns at once; only the first call has an effect. Any thread.
  void finish();
  // Whether finish was called; any thread.
  bool stopAsked() const { return stopAsked_.load(); }
  // Writes one event. A lost output stops the recording: nothing more is written, the movie is still
  // finished, and the process then ends with status 1. Any thread.
  void writeEvent(const nlohmann::json& event);
  // The reader of the output went away: finishes as writeEvent does when a write fails.
  void outputGone();

 private:
  Recorder(std::unique_ptr<platform::MovieWriter> writer, platform::SerialQueue queue);
  void guardStep();
  void closingStep();
  nlohmann::json statusList() const;

  std::unique_ptr<platform::MovieWriter> writer_;
  platform::SerialQueue queue_;
  std::unique_ptr<platform::CaptureStream> ownedStream_;  // kept alive: its threads may still call back
  platform::CaptureStream* stream_ = nullptr;              // cleared on the queue when the stream stopped itself
  bool started_ = false;
  int64_t frames_ = 0;
  std::map<int64_t, int64_t> statuses_;
  std::optional<platform::Sample> lastBuffer_;
  platform::MediaTime firstTime_ = platform::invalidTime;
  int64_t lastStatus_ = -1;
  platform::MediaTime lastFrameTime_ = platform::invalidTime;
  bool finishing_ = false;
  std::atomic<bool> stopAsked_{false};
  std::atomic<bool> outputLost_{false};
};

// One record command's shared state: the stop handlers see either no recorder or the fully built one.
struct RecordingState {
  std::atomic<Recorder*> slot{nullptr};
  std::unique_ptr<Recorder> recorder;  // written once, on the set-up thread
  bool limitReached = false;           // on the main queue only
};

// Requests the shareable content and, when it comes, selects, configures, builds the recorder and its
// stream on `mainQueue`, publishes the recorder and starts the capture; writes "capturing" once it runs.
// Fails on the way. `framesQueue` becomes the recorder's queue.
void startRecording(const RecordOptions& options, RecordingState& state, platform::SerialQueue mainQueue,
                    platform::SerialQueue framesQueue);
// A stop condition: finishes the recording, or ends the process quietly before there is one.
void stopRecording(RecordingState& state);
// The time limit: finishes the recording, at once or as soon as the recorder exists. On the main queue.
void timeLimitReached(RecordingState& state);
// The reader of the output went away: finishes the recording, then ends with status 1; before there is a
// recording, ends the process with status 1 at once.
void outputGone(RecordingState& state);
