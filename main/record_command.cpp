#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "main/commands.h"
#include "platform/platform.h"
#include "record/recording.h"

namespace {

// Reads standard input until a stop line or its end, then posts the stop once.
void readStandardInput(asio::io_context& mainQueue, RecordingState& state) {
  // A line longer than this is no stop line however it is padded; it is not kept, so input without line
  // breaks cannot grow memory.
  constexpr size_t longestKept = 4096;
  std::string line;
  bool overlong = false;
  char buffer[4096];
  bool stop = false;
  while (!stop) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t i = 0; i < count && !stop; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < longestKept)
          line += buffer[i];
        else
          overlong = true;
        continue;
      }
      stop = !overlong && isStopLine(line);
      line.clear();
      overlong = false;
    }
  }
  asio::post(mainQueue, [&state] { stopRecording(state); });
}

void awaitSignal(asio::signal_set& signals, RecordingState& state) {
  signals.async_wait([&signals, &state](const std::error_code& error, int) {
    if (error) return;
    stopRecording(state);
    awaitSignal(signals, state);
  });
}

}  // namespace

// The process never returns from here: it ends when the summary is written, or on a failure. Every end is
// immediate, since the capture, encoder and reader threads may still run.
void recordCommand() {
  const RecordOptions options = recordOptions();

  asio::io_context mainQueue;
  auto keepMainQueue = asio::make_work_guard(mainQueue);
  RecordingState state;

  // A closed terminal (SIGHUP) finishes the movie as SIGINT and SIGTERM do, instead of cutting it.
  asio::signal_set signals(mainQueue, SIGINT, SIGTERM, SIGHUP);
  awaitSignal(signals, state);

  asio::io_context frames;
  auto keepFrames = asio::make_work_guard(frames);
  std::thread framesThread([&frames] { frames.run(); });
  const platform::SerialQueue framesQueue = [&frames](std::function<void()> task) {
    asio::post(frames, std::move(task));
  };

  std::thread([&mainQueue, &state] { readStandardInput(mainQueue, state); }).detach();

  asio::steady_timer limit(mainQueue);
  if (options.max && !(std::isinf(*options.max) && *options.max > 0)) {
    // Far limits are kept within the clock's range; a negative one is already due.
    const double seconds = std::clamp(*options.max, 0.0, 1e9);
    limit.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    limit.async_wait([&state](const std::error_code& error) {
      if (!error) timeLimitReached(state);
    });
  }

  const platform::SerialQueue mainTasks = [&mainQueue](std::function<void()> task) {
    asio::post(mainQueue, std::move(task));
  };
  startRecording(options, state, mainTasks, framesQueue);
  mainQueue.run();
  platform::console().exitAtOnce(0);  // not reached: the work guard keeps the loop running
}
