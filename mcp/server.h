#pragma once

#include <memory>
#include <string>

#include "mcp/tools.h"

// The MCP server over a pair of descriptors: both handshake revisions and the stateless one.
namespace mcp {

struct ServerInfo {
  std::string name;
  std::string version;
  // Told to the client at initialize and discovery; left out when empty.
  std::string instructions;
};

class Server {
 public:
  Server(ToolTable tools, ServerInfo info);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the messages read from `input` (one a line), writing answers and notifications to `output`,
  // until the input ends and everything read before its end has been answered. Requests are served one
  // at a time on the calling thread while a second thread keeps reading, so that a cancellation reaches a
  // running call. Neither descriptor is closed. Runs once.
  void run(int input, int output);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mcp
