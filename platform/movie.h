#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/media.h"

namespace platform {

enum class VideoCodec { h264, hevc };

// What a movie can hold, read by the record command's options and by every writer, so that a value the
// options take is never refused later.
constexpr int64_t largestMovieFrameRate = 1000;  // frames per second
constexpr int64_t largestMovieSide = 16384;      // pixels, either side

// The one video input of a movie.
struct VideoSettings {
  VideoCodec codec = VideoCodec::h264;
  int64_t width = 0;                 // pixels, even
  int64_t height = 0;                // pixels, even
  int64_t averageBitRate = 0;        // bits per second
  int64_t expectedFrameRate = 0;     // frames per second
  int64_t maxKeyFrameInterval = 0;   // frames
  bool realTime = true;              // fed live: never block the caller, drop instead
};

// Writes one QuickTime movie with one video track. Calls come from one thread at a time, in the order
// startWriting, startSession, (readyForMoreMediaData, append)*, endSession, markAsFinished, finishWriting.
class MovieWriter {
 public:
  virtual ~MovieWriter() = default;
  // Opens the file for writing. False when it cannot; finishWriting then reports why.
  virtual bool startWriting() = 0;
  // The movie's time zero is `sourceTime` on the samples' clock.
  virtual void startSession(MediaTime sourceTime) = 0;
  // Whether append would take a sample now without waiting. False after a failure.
  virtual bool readyForMoreMediaData() = 0;
  // Adds the sample's picture at its presentation time (scaled to fit the configured size, aspect kept,
  // when its size differs). Never waits for the encoder. False when refused.
  virtual bool append(const Sample& sample) = 0;
  // The movie ends at `sourceTime`.
  virtual void endSession(MediaTime sourceTime) = 0;
  virtual void markAsFinished() = 0;
  // Encodes what is queued, writes the rest of the file and closes it. `completion` runs once, on a thread
  // of the writer's, with whether the movie is complete and, when not, an error description if any.
  virtual void finishWriting(std::function<void(bool completed, std::optional<std::string> error)> completion) = 0;
};

class MovieWriters {
 public:
  virtual ~MovieWriters() = default;
  // Removes whatever file stands at `path`; failures are not reported.
  virtual void removeItem(const std::string& path) = 0;
  // A writer of a QuickTime movie at `path` with one video input of `settings`, or an error description
  // (a folder that does not exist, no permission, an encoder that is missing).
  virtual std::variant<std::unique_ptr<MovieWriter>, std::string> create(const std::string& path,
                                                                         const VideoSettings& settings) = 0;
};

}  // namespace platform
