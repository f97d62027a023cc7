#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether a line read from standard input asks the recording to stop: "stop" between blanks, a trailing
// line feed or CR LF not counted.
bool isStopLine(std::string_view line);

// Splits input into lines and tells when one asks to stop. A line longer than `longestKept` bytes is no
// stop line however it is padded; only its start is kept, so input without line breaks cannot grow memory.
class StopLines {
 public:
  static constexpr size_t longestKept = 4096;
  // Takes the next bytes; true once a complete line asked to stop (the rest is not looked at).
  bool take(std::string_view bytes);

 private:
  std::string line_;
  bool overlong_ = false;
};

// Why watching the standard streams ended.
enum class StopCause {
  stopLine,     // the line "stop" came in
  endOfInput,   // standard input ended (or cannot be read)
  outputGone,   // the reader of standard output went away
};

// Watches standard input for a stop line and standard output for its reader going away. Reads never block
// the caller beyond what `wait` is asked to; a non-blocking input and interrupted calls are waited out.
class StopInput {
 public:
  StopInput(int input, int output) : input_(input), output_(output) {}
  // Takes in what is there now without waiting: a cause when it already asks to stop.
  std::optional<StopCause> look();
  // Waits until the input asks to stop or ends, or the output is gone.
  StopCause wait();

 private:
  std::optional<StopCause> step(int timeoutMilliseconds);
  int input_;
  int output_;
  StopLines lines_;
};
