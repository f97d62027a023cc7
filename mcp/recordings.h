#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/services.h"
#include "mcp/tools.h"

// Recordings that outlive calls. Each runs as a record process of the command line, fed its stop through its
// standard input: a server that ends, however it ends, closes that input, and the recording then finishes its
// movie on its own.
namespace mcp {

class Recordings {
 public:
  explicit Recordings(std::string commandLine);
  // Stops every recording still running and waits (bounded) until each has finished its movie.
  ~Recordings();
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  // Starts `record` with the words after the command word; answers the handle and the first event once the
  // capture runs, or the summary when the recording already ended, or fails with its line.
  json start(const std::vector<std::string>& words, CallContext& context);
  // Stops the recording named `handle` and answers its summary; throws CommandFailure (it runs outside a
  // call scope).
  json stop(const std::string& handle, CallContext& context);

 private:
  struct Recording;
  std::string commandLine_;
  std::vector<std::shared_ptr<Recording>> running_;
  int next_ = 1;
};

std::vector<Tool> recordingTools(Services& services, Recordings& recordings);

}  // namespace mcp
