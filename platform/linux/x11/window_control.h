#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/window_geometry.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {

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

// The window side of accessibility on X11: most applications report root coordinates, some (GTK 4) count from
// their window's corner; windows are placed through the window manager (EWMH), and a top-level window's frame
// is the window manager's, decorations included. The hint's frame is in root coordinates.
class X11WindowGeometry : public WindowGeometry {
 public:
  explicit X11WindowGeometry(X11Connection& x11) : x11_(x11) {}
  bool framePerWindow() override { return false; }
  std::optional<ExtentsFrame> extentsFrame(const WindowHint& window, bool fromWindowCorner) override;
  bool moveWindow(const WindowHint& window, double x, double y) override;
  bool resizeWindow(const WindowHint& window, double width, double height) override;

 private:
  X11Connection& x11_;
};

}  // namespace linuxbackend
