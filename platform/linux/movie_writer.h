#pragma once

#include <memory>

#include "platform/movie.h"

namespace linuxbackend {

// Movies written with FFmpeg: a fragmented QuickTime movie (each fragment of at most one second written out
// and synced as it closes, so a killed process leaves a playable movie), H.264 or HEVC, 4:2:0 with BT.709
// tags, time stamps in microseconds from the session start. Conversion and encoding run on threads of the
// writer's behind a short queue.
std::unique_ptr<platform::MovieWriters> makeFfmpegMovieWriters();

}  // namespace linuxbackend
