#include "platform/linux/movie/module.h"

#include "platform/linux/movie/writer.h"

extern "C" __attribute__((visibility("default"))) platform::MovieWriters* zelkOpenMovieWriters() {
  try {
    return linuxbackend::makeFfmpegMovieWriters().release();
  } catch (...) {
    return nullptr;
  }
}
