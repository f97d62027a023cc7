/*
 * Sets up libx264 or libx265 through libavcodec and runs frames through it. openEncoder fixes
 * size, timing, colour tags and speed; newFrame makes frames that match the opened encoder; encode
 * pushes one frame in and passes on the packets that are ready. Failures of the encoder come back
 * as text, while newFrame throws when memory runs out.
 */
#include "platform/linux/movie/encoder.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <new>

namespace linuxbackend {
namespace {

// The x264 preset by pixel rate, measured on two cores with the capture running: ultrafast holds 1080p60,
// superfast about 1280×800 at 60 fps, veryfast half of that.
const char* presetFor(const platform::VideoSettings& settings) {
  // 1080p at 30 fps is 62.2 million pixels a second and gets superfast for H.264; at 60 fps it is
  // 124.4 million and gets ultrafast.
  const int64_t pixelRate = settings.width * settings.height * settings.expectedFrameRate;
  if (settings.codec == platform::VideoCodec::hevc || pixelRate > 64'000'000) return "ultrafast";
  if (pixelRate > 32'000'000) return "superfast";
  return "veryfast";
}

}  // namespace

std::string describeAverror(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

std::variant<CodecContext, std::string> openEncoder(const platform::VideoSettings& settings) {
  const char* name = settings.codec == platform::VideoCodec::hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return std::string("The ") + name + " encoder is missing";
  // Owned from here on, so the early returns below free the context.
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!encoder) return std::string("Out of memory");
  encoder->width = static_cast<int>(settings.width);
  encoder->height = static_cast<int>(settings.height);
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = microseconds;
  encoder->framerate = AVRational{static_cast<int>(settings.expectedFrameRate), 1};
  encoder->bit_rate = settings.averageBitRate;
  encoder->gop_size = static_cast<int>(settings.maxKeyFrameInterval);
  // Without B-frames packets leave in the order their frames are shown.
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
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether
  // opening worked or not.
  av_dict_free(&options);
  if (opened < 0) return std::string("Could not open the ") + name + " encoder: " + describeAverror(opened);
  return encoder;
}

Frame newFrame(const AVCodecContext& encoder) {
  Frame frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = encoder.width;
  frame->height = encoder.height;
  frame->color_primaries = AVCOL_PRI_BT709;
  frame->color_trc = AVCOL_TRC_BT709;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = AVCOL_RANGE_MPEG;
  // Allocates by the format, width and height, which must therefore be set first.
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  return frame;
}

std::optional<std::string> encode(AVCodecContext& encoder, const AVFrame* frame, AVPacket& scratch,
                                  const std::function<void(AVPacket&)>& packetOut) {
  // After a null frame the encoder is finished and takes no further frames.
  const int sent = avcodec_send_frame(&encoder, frame);
  if (sent < 0) return "Could not encode a frame: " + describeAverror(sent);
  for (;;) {
    const int received = avcodec_receive_packet(&encoder, &scratch);
    // EAGAIN means it wants another frame first, EOF that draining is complete; both are a normal
    // end. Emptying it on each call leaves room for the next frame.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return std::nullopt;
    if (received < 0) return "Could not encode a frame: " + describeAverror(received);
    packetOut(scratch);
    // The packet is reused, so packetOut must keep or copy what it needs before it returns.
    av_packet_unref(&scratch);
  }
}

}  // namespace linuxbackend
