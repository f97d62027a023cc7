#include "platform/linux/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace linuxbackend {
namespace {

// False when the reader went away.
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

}  // namespace

PosixConsole::PosixConsole() {
  // A closed pipe shows as EPIPE from write(), so the process can end in order instead of by signal.
  std::signal(SIGPIPE, SIG_IGN);
}

void PosixConsole::writeOutput(std::string_view bytes) {
  if (!writeAll(STDOUT_FILENO, bytes)) std::exit(1);
}

void PosixConsole::writeError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

void PosixConsole::exit(int status) { std::exit(status); }

void SystemPacing::sleepMicroseconds(uint64_t microseconds) {
  timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

double SystemPacing::uniform(double low, double high) {
  // 53 random bits over 2^53 - 1 reach both ends of the range.
  const double fraction = static_cast<double>(generator_() >> 11) / 9007199254740991.0;
  return low + (high - low) * fraction;
}

}  // namespace linuxbackend
