#include "platform/linux/sway/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "platform/desktop.h"
#include "text/unicode.h"

namespace linuxbackend {
namespace {

constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t headerSize = sizeof(magic) + 8;
constexpr uint32_t eventBit = 0x80000000u;
constexpr int exchangeBoundMs = 2000;
constexpr auto connectRetry = std::chrono::milliseconds(10);
// A whole tree of a busy desktop is a few hundred kilobytes; anything far larger is not an answer.
constexpr uint32_t largestAnswer = 64u << 20;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string silentLine(const std::string& path) {
  return "sway does not answer on its IPC socket SWAYSOCK=" + path + " (no answer within " +
         std::to_string(exchangeBoundMs / 1000) + " s)";
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
    // Returns only once the deadline has passed, so that the caller can tell silence from a closed socket.
    if (ready == 0 && Clock::now() >= deadline) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool sendAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool receiveAll(int fd, char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Builds the answer as the JSON library's own reader would, without storing the values of keys that `keep`
// refuses (every key is kept without a filter). RapidJSON's reader reads a whole tree several times faster than
// the JSON library's, which matters to a command that reads sway's tree once and answers in a millisecond.
class KeptKeys {
 public:
  explicit KeptKeys(SwayKeyFilter keep) : keep_(keep) {}
  nlohmann::json take() { return std::move(root_); }

  bool Null() { return add(nullptr); }
  bool Bool(bool value) { return add(value); }
  bool Int(int value) { return add(static_cast<nlohmann::json::number_integer_t>(value)); }
  bool Uint(unsigned value) { return add(static_cast<nlohmann::json::number_unsigned_t>(value)); }
  bool Int64(int64_t value) { return add(static_cast<nlohmann::json::number_integer_t>(value)); }
  bool Uint64(uint64_t value) { return add(static_cast<nlohmann::json::number_unsigned_t>(value)); }
  bool Double(double value) { return add(value); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not asked for
  bool String(const char* value, rapidjson::SizeType length, bool) { return add(std::string(value, length)); }
  bool StartObject() { return open(nlohmann::json::object()); }
  bool StartArray() { return open(nlohmann::json::array()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    if (skippedDepth_ > 0) return true;
    const std::string_view key(name, length);
    if (keep_ == nullptr || keep_(key)) {
      slot_ = &(*open_.back())[std::string(key)];
    } else {
      skipNext_ = true;
    }
    return true;
  }

 private:
  nlohmann::json* place(nlohmann::json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& parent = *open_.back();
    if (!parent.is_array()) return &(*slot_ = std::move(value));
    parent.push_back(std::move(value));
    return &parent.back();
  }
  bool skipped() { return skippedDepth_ > 0 || std::exchange(skipNext_, false); }
  bool add(nlohmann::json&& value) {
    if (!skipped()) place(std::move(value));
    return true;
  }
  bool open(nlohmann::json&& value) {
    if (skipped()) {
      ++skippedDepth_;
    } else {
      open_.push_back(place(std::move(value)));
    }
    return true;
  }
  bool close() {
    if (skippedDepth_ > 0) {
      --skippedDepth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  SwayKeyFilter keep_;
  nlohmann::json root_;
  // The objects and arrays being filled, innermost last. Only the innermost one grows, so none of them moves.
  std::vector<nlohmann::json*> open_;
  nlohmann::json* slot_ = nullptr;  // the innermost object's member that the next value fills
  bool skipNext_ = false;           // the next value is a refused key's
  size_t skippedDepth_ = 0;         // how deep inside a refused key's object or array the reader is
};

bool plainAscii(std::string_view body) {
  unsigned char high = 0;
  for (const char c : body) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

// Strict JSON, numbers read to the last bit, one value and nothing after it but space; with `validated`, only
// valid UTF-8 in strings.
template <unsigned flags>
std::optional<nlohmann::json> parse(std::string_view body, SwayKeyFilter keep) {
  KeptKeys reader(keep);
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Reader parser;
  if (parser.Parse<flags | rapidjson::kParseFullPrecisionFlag>(stream, reader).IsError()) return std::nullopt;
  return reader.take();
}

std::optional<nlohmann::json> readAnswer(std::string_view body, SwayKeyFilter keep) {
  // The reader stops at a NUL byte, which JSON allows only escaped: one in the body makes it no answer.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  // Most trees are plain ASCII, which needs no check of its strings' encoding.
  if (plainAscii(body)) return parse<rapidjson::kParseNoFlags>(body, keep);
  return parse<rapidjson::kParseValidateEncodingFlag>(body, keep);
}

}  // namespace

SwayIpc::~SwayIpc() { close(); }

void SwayIpc::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SwayIpc::lose(const std::string& line, bool forGood) {
  close();
  if (forGood) stalled_ = line;
  throw platform::DesktopFailure(line);
}

void SwayIpc::connect(Clock::time_point deadline) {
  if (fd_ >= 0) return;
  if (path_.empty()) throw platform::DesktopFailure("sway's IPC socket is not known: SWAYSOCK is not set");
  const std::string where = "sway's IPC socket SWAYSOCK=" + path_;
  sockaddr_un address{};
  if (path_.size() >= sizeof(address.sun_path)) lose(where + " is too long a path to connect to", false);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) lose(where + " cannot be reached: " + std::strerror(errno), false);
  while (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // A full backlog: sway has not taken the connections made before, as a stopped compositor does not. A
    // blocking connect would wait for it for ever.
    if (error == EAGAIN) {
      if (Clock::now() >= deadline) lose(silentLine(path_), true);
      std::this_thread::sleep_for(connectRetry);
      continue;
    }
    lose(where + " cannot be reached: " + std::strerror(error), false);
  }
}

nlohmann::json SwayIpc::ask(SwayRequest type, const std::string& payload, SwayKeyFilter keep) {
  std::vector<SwayEvent> ignored;
  return ask(type, payload, ignored, keep);
}

nlohmann::json SwayIpc::ask(SwayRequest type, const std::string& payload, std::vector<SwayEvent>& events,
                            SwayKeyFilter keep) {
  if (stalled_) throw platform::DesktopFailure(*stalled_);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(exchangeBoundMs);
  connect(deadline);
  std::string message(magic, sizeof(magic));
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const uint32_t kind = static_cast<uint32_t>(type);
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&kind), 4);
  message += payload;
  // A failed exchange is sway's silence when the bound has passed, else a connection it closed.
  const auto failedExchange = [&] {
    const bool late = Clock::now() >= deadline;
    lose(late ? silentLine(path_) : "sway closed its IPC socket SWAYSOCK=" + path_ + " without answering", late);
  };
  if (!sendAll(fd_, message.data(), message.size(), deadline)) failedExchange();
  const std::string unreadable = "sway's answer on its IPC socket SWAYSOCK=" + path_ + " cannot be read";
  for (;;) {
    char header[headerSize] = {};
    if (!receiveAll(fd_, header, headerSize, deadline)) failedExchange();
    uint32_t answerLength = 0;
    uint32_t answerType = 0;
    std::memcpy(&answerLength, header + sizeof(magic), 4);
    std::memcpy(&answerType, header + sizeof(magic) + 4, 4);
    const bool event = (answerType & eventBit) != 0;
    if (std::memcmp(header, magic, sizeof(magic)) != 0 || answerLength > largestAnswer ||
        (!event && answerType != kind))
      lose(unreadable, false);
    std::string body(answerLength, '\0');
    if (!receiveAll(fd_, body.data(), body.size(), deadline)) failedExchange();
    std::optional<nlohmann::json> answer = swayAnswer(body, event ? nullptr : keep);
    if (!event) {
      if (!answer) lose(unreadable, false);
      return std::move(*answer);
    }
    if (answer) events.push_back({static_cast<SwayEventType>(answerType & ~eventBit), std::move(*answer)});
  }
}

std::optional<nlohmann::json> swayAnswer(std::string_view body, SwayKeyFilter keep) {
  // The parser refuses invalid UTF-8 anywhere; only then is the whole body mended and read again.
  if (std::optional<nlohmann::json> answer = readAnswer(body, keep)) return answer;
  return readAnswer(text::validUtf8(body), keep);
}

bool SwayIpc::run(const std::string& commands) {
  const nlohmann::json answer = ask(SwayRequest::command, commands);
  if (!answer.is_array() || answer.empty()) return false;
  for (const nlohmann::json& outcome : answer) {
    if (!outcome.is_object() || outcome.value("success", false) != true) return false;
  }
  return true;
}

std::optional<std::string> swaySocketPath() {
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

}  // namespace linuxbackend
