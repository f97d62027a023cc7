#include "platform/linux/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace linuxbackend {
namespace {

// False, with errno set, when the bytes could not all be written.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

volatile std::sig_atomic_t interruptSignal = 0;

void noteInterrupt(int signal) { interruptSignal = signal; }

}  // namespace

void openMissingStandardStreams() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != -1 && opened != descriptor) ::close(opened);
  }
}

void deferInterrupts() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a sleep ends early and sees the signal
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

int pendingInterrupt() { return interruptSignal; }

void endByInterrupt() {
  const int signal = interruptSignal;
  platform::uninstall();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

bool waitMicroseconds(uint64_t microseconds) {
  if (interruptSignal != 0) return false;
  timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    if (interruptSignal != 0) return false;
  }
  return interruptSignal == 0;
}

PosixConsole::PosixConsole() {
  // A closed pipe shows as EPIPE from write(), so the process can end in order instead of by signal.
  std::signal(SIGPIPE, SIG_IGN);
}

bool PosixConsole::writeOutput(std::string_view bytes) {
  if (outputLost_) return false;
  if (writeAll(STDOUT_FILENO, bytes)) return true;
  outputLost_ = true;
  // A reader that went away wants nothing more; any other loss of the answer is said.
  if (errno != EPIPE) writeError(std::string("Cannot write the output: ") + std::strerror(errno) + "\n");
  return false;
}

void PosixConsole::writeError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

void PosixConsole::exit(int status) {
  // Off the main thread (a recording's events), destructors would race the threads still running.
  if (std::this_thread::get_id() != mainThread_) std::_Exit(status);
  std::exit(status);
}

// Output goes out with write(2), unbuffered, so there is nothing left to flush.
void PosixConsole::exitAtOnce(int status) { std::_Exit(status); }

void SystemPacing::sleepMicroseconds(uint64_t microseconds) {
  if (!waitMicroseconds(microseconds)) endByInterrupt();
}

double SystemPacing::uniform(double low, double high) {
  // 53 random bits over 2^53 - 1 reach both ends of the range.
  if (!generator_) generator_.emplace(std::random_device{}());
  const double fraction = static_cast<double>((*generator_)() >> 11) / 9007199254740991.0;
  return low + (high - low) * fraction;
}

platform::MediaTime SystemClock::hostTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec, 1000000000, true};
}

double SystemClock::wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace linuxbackend
