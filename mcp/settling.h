#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "cli/output.h"

// Settling: a tool that acts returns once the application has reacted, and says what changed.
namespace mcp {

struct SettleOptions {
  // How long nothing may happen (no accessibility event, no screen damage) to count as settled.
  std::chrono::milliseconds quiet{150};
  // The longest the wait lasts, quiet or not.
  std::chrono::milliseconds bound{1000};
};

// Watches one application from before an action until it is quiet again. Made inside a call scope, before
// the action; lives within that scope.
class Settling {
 public:
  explicit Settling(int32_t pid);
  ~Settling();
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

  // Waits until the application is quiet or the bound passed (or the call is cancelled), and answers what
  // changed since the watch began, e.g. {"settled":true,"waitedMs":180,"focused":{...},"windowsOpened":[...],
  // "windowsClosed":[...]}: "focused" (the element record) only when the focus moved to another element (where
  // the watch sees focus events: the element that last took the focus), the windows as {"id","title"};
  // "waitedMs" is all that settling cost the call, its looks before and after the action included. Quiet counts
  // from the call of finish at the earliest, so it waits at least `quiet`. Throws CallCancelled when
  // cancelled. Ends the watch.
  json finish(const SettleOptions& options, std::stop_token stop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mcp
