#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/linux/movie/encoder.h"
#include "platform/linux/movie/file.h"
#include "platform/linux/movie/queue.h"
#include "platform/movie.h"

namespace linuxbackend {

struct FreeMuxer {
  void operator()(AVFormatContext* muxer) const;
};
using Muxer = std::unique_ptr<AVFormatContext, FreeMuxer>;

// A fragmented QuickTime muxer with one video stream like `encoder`'s, writing into `file`.
std::variant<Muxer, std::string> openMuxer(const platform::VideoSettings& settings, const AVCodecContext& encoder,
                                           FragmentFile& file);

// How long a picture stands in the movie before it is written again (µs of movie, and ns on the clock while
// nothing new comes), and when a fragment closes: at a second of movie, or a second after its oldest picture
// came. Together they keep the file at most about a second behind the screen, whatever the screen does.
constexpr int64_t holdLimit = 1'000'000;
constexpr int64_t fragmentLength = 1'000'000;
constexpr int64_t fragmentAge = 1'000'000'000;
// A repeat waits this much longer on the clock, so that a picture taken just before it was due, still on its
// way through conversion, comes first.
constexpr int64_t repeatGrace = 100'000'000;

// The last stage of the writer: encodes converted frames and writes them into fragments. Each packet is held
// back until the next one gives its length; a picture that stands longer than `holdLimit` is encoded again
// (a repeat inside the movie), so that no sample outlasts what the muxer takes and the held picture reaches
// the disk. Times of frames are in µs from the session start, times of arrival in ns on the writer's clock.
// One thread.
class MovieTrack {
 public:
  MovieTrack(CodecContext encoder, Muxer muxer, FragmentFile& file, FirstFailure& failure);

  const AVCodecContext& encoder() const { return *encoder_; }
  // Writes the movie's header; false after a failure.
  bool start();
  // Encodes `frame`, which came at `now`; gives back the frame it replaces as the last picture, for reuse.
  Frame add(Frame frame, int64_t now);
  // Repeats the last picture and closes the fragment when they are due at `now`; no repeat reaches `end`.
  void tick(int64_t now, std::optional<int64_t> end);
  // When tick has something to do next, on the clock.
  int64_t deadline(std::optional<int64_t> end) const;
  // Drains the encoder, lets the last picture last until `end`, closes the movie and waits for the disk.
  void close(std::optional<int64_t> end);

 private:
  bool repeatDue(int64_t now, std::optional<int64_t> end) const;
  void repeat(int64_t pts, int64_t arrival);
  void send(AVFrame* frame, int64_t arrival);
  void mux(AVPacket& packet, int64_t arrival);
  void writeHeld();
  void closeFragment();
  void fail(const std::string& description) { failure_.set(description); }

  CodecContext encoder_;
  Muxer muxer_;
  FragmentFile& file_;
  FirstFailure& failure_;
  Packet scratch_;
  Packet held_;
  int64_t heldArrival_ = 0;
  Frame last_;              // the last picture encoded
  int64_t lastPts_ = -1;
  int64_t lastArrival_ = 0;
  bool fragmentOpen_ = false;
  int64_t fragmentStart_ = 0;  // in the stream's time base
  int64_t fragmentSince_ = 0;  // the arrival of its oldest picture
};

}  // namespace linuxbackend
