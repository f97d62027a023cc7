#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/linux/x11/connection.h"

namespace linuxbackend {

// _NET_WM_PING: an application that answers has handled every event sent to it before the ping.
class Pinger {
 public:
  explicit Pinger(X11Connection& x11) : x11_(x11) {}
  // Pings the process's window within `bound`; false when it has no window that answers pings or misses
  // the bound (then it is not pinged again).
  bool ping(int32_t pid, std::chrono::milliseconds bound);

 private:
  std::optional<xcb_window_t> windowOf(int32_t pid);

  X11Connection& x11_;
  std::map<int32_t, std::optional<xcb_window_t>> windows_;
  bool watchingRoot_ = false;
  uint32_t pings_ = 0;
};

}  // namespace linuxbackend
