#pragma once

#include <memory>

#include "platform/linux/movie/clock.h"
#include "platform/movie.h"

namespace linuxbackend {

// Movies written with FFmpeg: a fragmented QuickTime movie (each fragment written out and synced within about a
// second, so a killed process leaves a playable movie), H.264 or HEVC, 4:2:0 with BT.709 tags, time stamps in
// microseconds from the session start. Conversion, encoding and writing run on threads of the writer's behind
// short queues. The file is created when writing starts. `clock` times the repeats of a still picture and the
// closing of fragments.
std::unique_ptr<platform::MovieWriters> makeFfmpegMovieWriters(std::shared_ptr<MovieClock> clock = systemMovieClock());

}  // namespace linuxbackend
