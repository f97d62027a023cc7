#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/x11_connection.h"

namespace linuxbackend {

// What is known of a top-level window from its accessible: the owning process, its title and its frame
// (window-manager decorations included) in X root coordinates.
struct WindowHint {
  int32_t pid = 0;
  std::string title;
  std::optional<platform::Rect> frame;
};

// The managed client window (_NET_CLIENT_LIST) of the hinted window: among the process's windows, the only
// one, else the one with that title, else the one with that frame. Nothing when none fits.
std::optional<uint32_t> findClientWindow(X11Connection& x11, const WindowHint& hint);

// Asks the window manager to put the window's frame with its top-left corner at (x, y) in screen coordinates
// (held to what X11 can place), then waits (about a second at most) until the window is there. False when
// the request could not be made.
bool moveFrame(X11Connection& x11, uint32_t window, double x, double y);

// Asks for a frame of `width` by `height` (decorations included, held to what X11 can size), the client's
// top-left corner staying put; waits like moveFrame.
bool resizeFrame(X11Connection& x11, uint32_t window, double width, double height);

}  // namespace linuxbackend
