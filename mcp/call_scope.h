#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/output.h"
#include "platform/platform.h"

// One tool call's world: a platform of its own, made fresh for the call and released after it, so nothing
// that can go stale (caches, key mappings, held keys, a lost X connection or accessibility bus) outlives the
// call. Inside it the command logic runs unchanged: its lines are collected instead of written, its failure
// is thrown instead of ending the process, and its pauses wake when the call is cancelled.
namespace mcp {

// The failure line a command would print (without its line feed).
struct CommandFailure {
  std::string line;
};

// The call was cancelled during one of the logic's pauses; its answer is never sent.
struct CallCancelled {};

// Makes the platform of one call (the real backend, or an in-memory desktop in tests).
using PlatformMaker = std::function<platform::Platform()>;

class CallScope {
 public:
  // Installs `services` as the process-wide platform for the call, its console and pacing replaced.
  CallScope(platform::Platform services, std::stop_token stop);
  // Uninstalls the platform, releasing what the backend still holds (keys, key mappings, connections).
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Runs `body` inside the scope. Throws CommandFailure when the logic fails (fail(), or an end with a
  // status other than 0) and CallCancelled when a pause was cut short by the stop token. Runs nest: a body
  // that wants to go on after a failure of its own calls run around that part and catches CommandFailure.
  void run(const std::function<void()>& body);
  // The lines the logic emitted so far, taken out of the scope.
  std::vector<json> takeLines();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs one command word with its words ("--name", "value", ...) inside the current scope, as the command line
// would: its lines are answered, its failure thrown as CommandFailure.
std::vector<json> callCommand(CallScope& scope, const std::vector<std::string>& words);

}  // namespace mcp
