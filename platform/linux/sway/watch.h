#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sway/ipc.h"

namespace linuxbackend {

// What the compositor does with the keyboard focus and its own bindings while a command sends input, followed
// on an IPC connection of its own, subscribed to window, workspace and binding events for the command's life.
class SwayInputWatch {
 public:
  explicit SwayInputWatch(std::string socketPath) : ipc_(std::move(socketPath)) {}

  // The events since the last call, once the compositor has answered a request sent now: all it did before
  // it handled the request is among them. Subscribes on the first call. Throws as SwayIpc::ask does, and
  // platform::DesktopFailure when the compositor refuses the subscription.
  std::vector<SwayEvent> since();

 private:
  SwayIpc ipc_;
  bool subscribed_ = false;
};

// What, in `events`, took input away from process `pid`: the keyboard focus went to another process's window
// or to a workspace without windows, or one of the compositor's bindings ran. With `afterSending` false only
// where the focus ends counts: before any input went out, nothing reached another window. Nothing when input
// still goes to the process.
std::optional<std::string> inputTakenAway(const std::vector<SwayEvent>& events, int32_t pid, bool afterSending);

}  // namespace linuxbackend
