#include "platform/linux/movie/track.h"

#include <algorithm>

namespace linuxbackend {

void FreeMuxer::operator()(AVFormatContext* muxer) const {
  if (muxer->pb != nullptr) {
    av_freep(&muxer->pb->buffer);
    avio_context_free(&muxer->pb);
  }
  avformat_free_context(muxer);
}

std::variant<Muxer, std::string> openMuxer(const platform::VideoSettings& settings, const AVCodecContext& encoder,
                                           FragmentFile& file) {
  AVFormatContext* rawMuxer = nullptr;
  avformat_alloc_output_context2(&rawMuxer, nullptr, "mov", nullptr);
  if (rawMuxer == nullptr) return std::string("The QuickTime muxer is missing");
  Muxer muxer(rawMuxer);
  constexpr int bufferSize = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
  muxer->pb = buffer == nullptr ? nullptr
                                : avio_alloc_context(buffer, bufferSize, 1, &file, nullptr, &FragmentFile::gather,
                                                     nullptr);
  if (muxer->pb == nullptr) {
    av_free(buffer);
    return std::string("Out of memory");
  }
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
  if (stream == nullptr) return std::string("Out of memory");
  avcodec_parameters_from_context(stream->codecpar, &encoder);
  if (settings.codec == platform::VideoCodec::hevc) stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  stream->time_base = microseconds;
  return muxer;
}

MovieTrack::MovieTrack(CodecContext encoder, Muxer muxer, FragmentFile& file, FirstFailure& failure)
    : encoder_(std::move(encoder)), muxer_(std::move(muxer)), file_(file), failure_(failure) {}

bool MovieTrack::start() {
  AVDictionary* options = nullptr;
  // An empty movie header, then fragments that we close ourselves.
  av_dict_set(&options, "movflags", "empty_moov+frag_custom+write_colr", 0);
  const int written = avformat_write_header(muxer_.get(), &options);
  av_dict_free(&options);
  if (written < 0) {
    fail("Could not write the movie: " + describeAverror(written));
    return false;
  }
  scratch_.reset(av_packet_alloc());
  held_.reset(av_packet_alloc());
  if (!scratch_ || !held_) {
    fail("Out of memory");
    return false;
  }
  avio_flush(muxer_->pb);
  file_.commit();
  return true;
}

Frame MovieTrack::add(Frame frame, int64_t now) {
  if (failure_.has()) return frame;
  if (last_) {
    // Pictures far apart in time: the repeats that the clock did not bring.
    while (frame->pts - lastPts_ > holdLimit && !failure_.has()) repeat(lastPts_ + holdLimit, now);
    // A repeat may have been stamped after this picture was taken; the muxer needs rising times.
    frame->pts = std::max(frame->pts, lastPts_ + 1);
  }
  send(frame.get(), now);
  lastPts_ = frame->pts;
  lastArrival_ = now;
  std::swap(frame, last_);
  return frame;
}

bool MovieTrack::repeatDue(int64_t now, std::optional<int64_t> end) const {
  return last_ && !failure_.has() && now - lastArrival_ >= holdLimit * 1000 + repeatGrace &&
         (!end || lastPts_ + holdLimit < *end);
}

void MovieTrack::tick(int64_t now, std::optional<int64_t> end) {
  while (repeatDue(now, end)) {
    lastArrival_ += holdLimit * 1000;
    repeat(lastPts_ + holdLimit, lastArrival_);
  }
  if (fragmentOpen_ && !failure_.has() && now - fragmentSince_ >= fragmentAge) closeFragment();
}

int64_t MovieTrack::deadline(std::optional<int64_t> end) const {
  if (failure_.has()) return noDeadline;
  int64_t next = noDeadline;
  if (last_ && (!end || lastPts_ + holdLimit < *end)) next = lastArrival_ + holdLimit * 1000 + repeatGrace;
  if (fragmentOpen_) next = std::min(next, fragmentSince_ + fragmentAge);
  return next;
}

void MovieTrack::repeat(int64_t pts, int64_t arrival) {
  last_->pts = pts;
  send(last_.get(), arrival);
  lastPts_ = pts;
}

void MovieTrack::send(AVFrame* frame, int64_t arrival) {
  if (auto error = encode(*encoder_, frame, *scratch_, [&](AVPacket& packet) { mux(packet, arrival); }))
    fail(*error);
}

void MovieTrack::mux(AVPacket& packet, int64_t arrival) {
  av_packet_rescale_ts(&packet, encoder_->time_base, muxer_->streams[0]->time_base);
  if (held_->data != nullptr) {
    held_->duration = packet.dts - held_->dts;
    writeHeld();
  }
  av_packet_unref(held_.get());
  av_packet_move_ref(held_.get(), &packet);
  heldArrival_ = arrival;
}

void MovieTrack::writeHeld() {
  if (failure_.has()) return;
  const AVRational timeBase = muxer_->streams[0]->time_base;
  if (fragmentOpen_ && held_->dts - fragmentStart_ >= av_rescale_q(fragmentLength, microseconds, timeBase))
    closeFragment();
  if (!fragmentOpen_) {
    fragmentOpen_ = true;
    fragmentStart_ = held_->dts;
    fragmentSince_ = heldArrival_;
  }
  held_->stream_index = 0;
  const int written = av_write_frame(muxer_.get(), held_.get());
  if (written < 0) fail(describeAverror(written));
}

void MovieTrack::closeFragment() {
  fragmentOpen_ = false;
  av_write_frame(muxer_.get(), nullptr);
  avio_flush(muxer_->pb);
  if (muxer_->pb->error < 0) fail(describeAverror(muxer_->pb->error));
  file_.commit();
  if (auto error = file_.error()) fail(*error);
}

void MovieTrack::close(std::optional<int64_t> end) {
  if (last_ && end)
    while (*end - lastPts_ > holdLimit && !failure_.has()) repeat(lastPts_ + holdLimit, lastArrival_);
  if (!failure_.has() && scratch_) send(nullptr, heldArrival_);  // drains the encoder
  if (held_ && held_->data != nullptr && !failure_.has()) {
    const AVRational timeBase = muxer_->streams[0]->time_base;
    // The last picture lasts until the session's end. The recorder repeats it at the end time itself, and the
    // copy only marks the end: it lasts a millisecond, so that the movie ends with the session.
    const int64_t endTime = end ? av_rescale_q(*end, microseconds, timeBase) : AV_NOPTS_VALUE;
    held_->duration = end && endTime > held_->pts ? endTime - held_->pts : av_rescale_q(1000, microseconds, timeBase);
    writeHeld();
  }
  if (!failure_.has()) {
    const int closed = av_write_trailer(muxer_.get());
    avio_flush(muxer_->pb);
    if (closed < 0) fail(describeAverror(closed));
    if (muxer_->pb->error < 0) fail(describeAverror(muxer_->pb->error));
    file_.commit();
  }
  if (auto error = file_.drain()) fail(*error);
}

}  // namespace linuxbackend
