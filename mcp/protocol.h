#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/output.h"

// JSON-RPC 2.0 messages as MCP uses them, and their JSON conversions.
namespace mcp {

namespace code {
constexpr int parseError = -32700;
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;
constexpr int internalError = -32603;
constexpr int unsupportedProtocolVersion = -32022;
}  // namespace code

// Revisions with the initialize handshake, newest first.
inline const std::vector<std::string> handshakeVersions = {"2025-11-25", "2025-06-18"};
// Revisions whose requests carry their version in _meta, newest first.
inline const std::vector<std::string> statelessVersions = {"2026-07-28"};

inline constexpr std::string_view metaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view metaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view metaServerInfo = "io.modelcontextprotocol/serverInfo";

struct RpcError {
  int code = code::internalError;
  std::string message;
  std::optional<json> data;
};

// A request (with an id) or a notification (without one). `params` is an object (empty when absent).
struct Message {
  std::optional<json> id;
  std::string method;
  json params = json::object();
};

// A line that cannot be served, with the id to answer it under (null when none could be read).
struct Refusal {
  json id;
  RpcError error;
};

// What one line from the client holds: a message, a refusal to answer, or nothing to act on (a response
// from the client: this server sends no requests).
using Incoming = std::variant<Message, Refusal, std::monostate>;
Incoming parseLine(std::string_view line);

// Finds the top-level "id" of a message in its bytes as they pass, holding none of the rest: a line too long to
// be read whole is still answered under its own id.
class IdScanner {
 public:
  void feed(std::string_view bytes);
  // The id seen since the last finish (a string or an integer), else null; the next feed starts a new line.
  json finish();

 private:
  // Longest id value kept; a longer one is no id this server answers under.
  static constexpr size_t valueLimit = 1024;

  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  // At the top level: the next string is a member's name, the string read is one, its name is "id".
  bool nameNext_ = false;
  bool readingName_ = false;
  bool nameIsId_ = false;
  std::string name_;
  // Reading the value of "id", or done with the line (found, or not an object).
  bool capturing_ = false;
  bool done_ = false;
  std::string value_;
  std::optional<std::string> found_;
};

json resultMessage(const json& id, const json& result);
json errorMessage(const json& id, const RpcError& error);
json notificationMessage(const std::string& method, const json& params);

}  // namespace mcp
