#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/desktop_windows.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {

// The managed client windows of the display (EWMH; the top-level windows when no window manager lists
// them), read with pipelined requests: a few round trips whatever the number of windows. Empty without
// a display.
WindowSnapshot readWindows(X11Connection& x11);

// The window manager's _NET_ACTIVE_WINDOW: `named` is false when no window manager keeps it.
struct ActiveWindow {
  bool named = false;
  std::optional<xcb_window_t> window;
};
ActiveWindow activeWindow(X11Connection& x11);
// The process id of the window's client: _NET_WM_PID, else the X-Resource extension's local client pid.
std::optional<int32_t> windowPid(X11Connection& x11, xcb_window_t window);
// The process id of the client that created the window (X-Resource), for any window, managed or not.
std::optional<int32_t> creatorPid(X11Connection& x11, xcb_window_t window);

}  // namespace linuxbackend
