#include "mcp/transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mcp {

namespace {

constexpr size_t chunkBytes = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

void LineReader::skip(std::string_view bytes) {
  if (watchSkipped_ && !bytes.empty()) watchSkipped_(bytes);
}

bool LineReader::fill() {
  if (ended_) return false;
  char chunk[chunkBytes];
  for (;;) {
    if (stop_ >= 0) {
      pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        return false;
      }
      if (watched[1].revents != 0) {
        ended_ = true;
        return false;
      }
    }
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

Line LineReader::next() {
  for (;;) {
    size_t scanned = 0;
    bool skipping = false;
    for (;;) {
      const size_t newline = buffer_.find('\n', scanned);
      if (newline != std::string::npos) {
        if (skipping || newline > limit_) {
          skip(std::string_view(buffer_).substr(0, newline));
          buffer_.erase(0, newline + 1);
          return {Line::Kind::tooLong, {}};
        }
        std::string text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) break;
        return {Line::Kind::text, std::move(text)};
      }
      // Past the limit, the bytes are dropped as they come: an endless line costs one chunk of memory.
      if (buffer_.size() > limit_) {
        skipping = true;
        skip(buffer_);
        buffer_.clear();
      }
      scanned = buffer_.size();
      if (!fill()) {
        if (skipping) {
          skip(buffer_);
          buffer_.clear();
          return {Line::Kind::tooLong, {}};
        }
        if (buffer_.empty()) return {Line::Kind::end, {}};
        // A last line without a line feed still counts.
        std::string text = std::move(buffer_);
        buffer_.clear();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) return {Line::Kind::end, {}};
        return {Line::Kind::text, std::move(text)};
      }
    }
  }
}

bool LineWriter::write(const std::string& line) {
  const std::lock_guard<std::mutex> hold(writing_);
  if (lost_) return false;
  std::string whole = line + "\n";
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t put = ::write(fd_, whole.data() + done, whole.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      lost_ = true;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace mcp
