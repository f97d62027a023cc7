#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/movie.h"

namespace linuxbackend {

constexpr AVRational microseconds{1, 1000000};

struct FreeCodecContext {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;

// libx264 or libx265 for `settings`, without look-ahead or B-frames, time stamps in microseconds; or why not.
std::variant<CodecContext, std::string> openEncoder(const platform::VideoSettings& settings);

// A YUV420P frame of the encoder's size with the movie's colour tags. Throws std::bad_alloc.
Frame newFrame(const AVCodecContext& encoder);

// Encodes `frame` (null: drains the encoder) and hands each packet that comes out to `packetOut`; why not, when
// the encoder fails.
std::optional<std::string> encode(AVCodecContext& encoder, const AVFrame* frame, AVPacket& scratch,
                                  const std::function<void(AVPacket&)>& packetOut);

std::string describeAverror(int averror);

}  // namespace linuxbackend
