#pragma once

#include "platform/movie.h"

namespace linuxbackend {

// The movie writer lives in a module of its own (libzelk-movie.so beside the executable), so that only the
// record command maps FFmpeg and its codecs.
//
// The module's one entry point builds the writer factory. Nothing the module hands out lets an exception
// out: failures come back as error descriptions, refusals and a completion that reports them.
using OpenMovieWriters = platform::MovieWriters* (*)();
constexpr const char* openMovieWritersSymbol = "zelkOpenMovieWriters";
constexpr const char* movieModuleName = "libzelk-movie.so";

}  // namespace linuxbackend
