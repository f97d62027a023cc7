#include <pthread.h>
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
#include "record/stop_input.h"

namespace {

void awaitSignal(asio::signal_set& signals, RecordingState& state) {
  signals.async_wait([&signals, &state](const std::error_code& error, int) {
    if (error) return;
    stopRecording(state);
    awaitSignal(signals, state);
  });
}

// What ends watching the standard streams, as the stop conditions take it.
void stopFor(StopCause cause, RecordingState& state) {
  if (cause == StopCause::outputGone)
    outputGone(state);
  else
    stopRecording(state);
}

}  // namespace

// The process never returns from here: it ends when the summary is written, or on a failure. Every end is
// immediate, since the capture, encoder and reader threads may still run.
void recordCommand() {
  const RecordOptions options = recordOptions();

  asio::io_context mainQueue;
  auto keepMainQueue = asio::make_work_guard(mainQueue);
  RecordingState state;

  // A closed terminal (SIGHUP) finishes the movie as SIGINT and SIGTERM do, instead of cutting it. The entry
  // held these signals since the process started; one that came meanwhile is taken now.
  asio::signal_set signals(mainQueue, SIGINT, SIGTERM, SIGHUP);
  awaitSignal(signals, state);

  // Input that has already ended, or a reader already gone, stops before anything starts, whichever thread
  // would have run first.
  auto input = std::make_shared<StopInput>(STDIN_FILENO, STDOUT_FILENO);
  if (const auto cause = input->look()) stopFor(*cause, state);

  asio::io_context frames;
  auto keepFrames = asio::make_work_guard(frames);
  std::thread framesThread([&frames] { frames.run(); });
  const platform::SerialQueue framesQueue = [&frames](std::function<void()> task) {
    asio::post(frames, std::move(task));
  };

  std::thread([input, &mainQueue, &state] {
    const StopCause cause = input->wait();
    asio::post(mainQueue, [cause, &state] { stopFor(cause, state); });
  }).detach();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signal);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  asio::steady_timer limit(mainQueue);
  if (options.max && *options.max <= 0) {
    // Due already: noted before the set-up can run, so the outcome never depends on which task runs first.
    timeLimitReached(state);
  } else if (options.max && !std::isinf(*options.max)) {
    // Far limits are kept within the clock's range.
    const double seconds = std::min(*options.max, 1e9);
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
  try {
    mainQueue.run();
  } catch (const platform::DesktopFailure& failure) {
    failAtOnce(failure.what());  // threads run: the process ends here, not by unwinding past them
  } catch (const platform::ApplicationUnavailable& gone) {
    failAtOnce(gone.what());
  }
  platform::console().exitAtOnce(0);  // not reached: the work guard keeps the loop running
}
