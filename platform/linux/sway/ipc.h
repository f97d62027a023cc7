#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

// Message types of the compositor's IPC socket.
enum class SwayRequest : uint32_t {
  command = 0,
  subscribe = 2,
  getOutputs = 3,
  getTree = 4,
  getVersion = 7,
  getSeats = 101
};

// Events a subscribed connection receives, by their type without the event bit.
enum class SwayEventType : uint32_t { workspace = 0, window = 3, binding = 5 };

// Which keys of an answer's objects are worth keeping; the values of the others are read past, never stored.
using SwayKeyFilter = bool (*)(std::string_view key);

// One event the compositor pushed to a subscribed connection.
struct SwayEvent {
  SwayEventType type;
  nlohmann::json body;
};

// One connection to sway's IPC socket ($SWAYSOCK). Every exchange, connecting included, is bounded: a
// compositor that stops answering costs one bound, after which this connection fails at once for the rest of
// its life. Used by one thread.
class SwayIpc {
 public:
  explicit SwayIpc(std::string socketPath) : path_(std::move(socketPath)) {}
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;

  // The answer to one request, parsed. Throws platform::DesktopFailure, with a line that names sway and its
  // socket, when the socket cannot be reached, sway does not answer within the bound, or the answer cannot
  // be read. Connects on first use and again after a refused or broken connection. With `keep`, the answer's
  // objects hold only the keys it keeps.
  nlohmann::json ask(SwayRequest type, const std::string& payload = "", SwayKeyFilter keep = nullptr);
  // The same on a subscribed connection: the events that came before the answer are added to `events`, in
  // the order the compositor sent them, whole.
  nlohmann::json ask(SwayRequest type, const std::string& payload, std::vector<SwayEvent>& events,
                     SwayKeyFilter keep = nullptr);
  // Runs commands; true when every one of them succeeded. Throws as ask does.
  bool run(const std::string& commands);

 private:
  void connect(std::chrono::steady_clock::time_point deadline);
  void close();
  [[noreturn]] void lose(const std::string& line, bool forGood);

  std::string path_;
  int fd_ = -1;
  std::optional<std::string> stalled_;  // why this connection answers nothing any more
};

// An answer's body read as JSON; nothing when it is not JSON. A window title that is not valid UTF-8 (clients
// may send any bytes) reads with U+FFFD in its place rather than losing the whole answer. With `keep`, objects
// at any depth hold only the keys it keeps.
std::optional<nlohmann::json> swayAnswer(std::string_view body, SwayKeyFilter keep = nullptr);

// The socket named by $SWAYSOCK, or nothing when it is not set.
std::optional<std::string> swaySocketPath();

}  // namespace linuxbackend
