#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/x11_connection.h"

namespace linuxbackend {

// What a client window is for, from _NET_WM_WINDOW_TYPE (and WM_TRANSIENT_FOR when it has none).
enum class WindowKind { normal, dialog, utility, desktop, dock, notification, popup };

// One managed client window, as read in one snapshot.
struct ClientWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  std::optional<int32_t> pid;               // _NET_WM_PID, else the creating client's (X-Resource)
  std::optional<std::string> instanceName;  // WM_CLASS, first string
  std::optional<std::string> className;     // WM_CLASS, second string
  std::optional<std::string> title;         // _NET_WM_NAME, else WM_NAME; valid UTF-8
  std::optional<std::string> applicationId; // _GTK_APPLICATION_ID
  WindowKind kind = WindowKind::normal;
  bool keepAbove = false;
  bool hidden = false;    // minimized
  bool viewable = false;  // mapped, with every ancestor mapped
  bool answersPing = false;
  std::optional<platform::Rect> frame;  // with the window manager's frame, in screen coordinates
  std::optional<double> alpha;          // _NET_WM_WINDOW_OPACITY, 0 to 1
};

struct WindowSnapshot {
  std::vector<ClientWindow> frontToBack;
  std::vector<xcb_window_t> mappingOrder;  // _NET_CLIENT_LIST: the order the windows first appeared
  xcb_window_t active = XCB_WINDOW_NONE;   // _NET_ACTIVE_WINDOW
  bool managed = false;                    // a window manager lists the windows (EWMH)
  const ClientWindow* find(xcb_window_t window) const;
};

// The managed client windows of the display (EWMH; the top-level windows when no window manager lists
// them), read with pipelined requests: a few round trips whatever the number of windows. Empty without
// a display.
WindowSnapshot readWindows(X11Connection& x11);

// The window-list layer: 0 for normal windows and dialogs, non-zero above or below them.
int64_t layerOf(const ClientWindow& window);
// Whether the window counts as an ordinary application window (what makes its process an application).
bool isApplicationWindow(const ClientWindow& window);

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
