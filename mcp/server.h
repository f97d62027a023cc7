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
  // until the input ends or `stop` (-1 for none) becomes readable. Requests are served one at a time on the
  // calling thread while a second thread keeps reading, answering pings and taking cancellations, so that
  // both reach a running call. At the end, a running call is cancelled (its answer never sent) and requests
  // not yet started are dropped. No descriptor is closed. Runs once.
  void run(int input, int output, int stop = -1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mcp
