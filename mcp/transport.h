#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// Line framing over file descriptors: one message per line, nothing else.
namespace mcp {

// Longest line read whole. A longer one is skipped to its end without being held in memory.
constexpr size_t maxLineBytes = size_t{4} << 20;

struct Line {
  enum class Kind { text, tooLong, end };
  Kind kind = Kind::end;
  // The line without its line feed (and without a carriage return before it); empty unless kind is text.
  std::string text;
};

// Reads lines from a descriptor it does not own. Blocks in read(2); not thread-safe.
class LineReader {
 public:
  explicit LineReader(int fd, size_t limit = maxLineBytes);
  // The input counts as ended as soon as `stop` (a descriptor it does not own) becomes readable.
  void endWhenReadable(int stop) { stop_ = stop; }
  // `watch` sees the bytes of each line over the limit as they are dropped, in order, without the line feed.
  void watchSkipped(std::function<void(std::string_view)> watch) { watchSkipped_ = std::move(watch); }
  // The next non-empty line, a line over the limit (skipped), or the end of input (also on a read error).
  Line next();

 private:
  bool fill();
  void skip(std::string_view bytes);

  int fd_;
  size_t limit_;
  int stop_ = -1;
  std::function<void(std::string_view)> watchSkipped_;
  std::string buffer_;
  bool ended_ = false;
};

// Writes whole lines to a descriptor it does not own, one write sequence under one lock, so that lines
// written from different threads never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes the text and a line feed. False once the output is lost; every later line is then dropped.
  bool write(const std::string& line);

 private:
  int fd_;
  std::mutex writing_;
  bool lost_ = false;
};

}  // namespace mcp
