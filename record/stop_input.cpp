#include "record/stop_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "text/unicode.h"

bool isStopLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::trimBlanks(line) == "stop";
}

bool StopLines::take(std::string_view bytes) {
  for (const char byte : bytes) {
    if (byte != '\n') {
      if (line_.size() < longestKept)
        line_ += byte;
      else
        overlong_ = true;
      continue;
    }
    const bool stop = !overlong_ && isStopLine(line_);
    line_.clear();
    overlong_ = false;
    if (stop) return true;
  }
  return false;
}

std::optional<StopCause> StopInput::look() { return step(0); }

StopCause StopInput::wait() {
  for (;;) {
    if (const auto cause = step(-1)) return *cause;
  }
}

std::optional<StopCause> StopInput::step(int timeoutMilliseconds) {
  // Output is watched for errors only: a pipe whose reader closed reports POLLERR, a hung-up terminal POLLHUP.
  pollfd watched[2] = {{input_, POLLIN, 0}, {output_, 0, 0}};
  const int ready = ::poll(watched, 2, timeoutMilliseconds);
  if (ready < 0) return errno == EINTR || errno == EAGAIN ? std::nullopt : std::optional(StopCause::endOfInput);
  if (watched[1].revents & (POLLERR | POLLHUP)) return StopCause::outputGone;
  if (watched[0].revents == 0) return std::nullopt;
  if (watched[0].revents & POLLNVAL) return StopCause::endOfInput;
  char buffer[4096];
  const ssize_t count = ::read(input_, buffer, sizeof buffer);
  if (count < 0) {
    // Nothing after all (another reader of a shared input took it), or a signal: look again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return StopCause::endOfInput;
  }
  if (count == 0) return StopCause::endOfInput;
  if (lines_.take(std::string_view(buffer, static_cast<size_t>(count)))) return StopCause::stopLine;
  return std::nullopt;
}
