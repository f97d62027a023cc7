#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/linux/desktop_entries.h"

namespace linuxbackend {

// What a client window is for, from _NET_WM_WINDOW_TYPE (and WM_TRANSIENT_FOR when it has none).
enum class WindowKind { normal, dialog, utility, desktop, dock, notification, popup };

// One managed client window, as read in one snapshot.
struct ClientWindow {
  uint32_t id = 0;  // the window's number: an X window id, or the compositor's id for it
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
  std::vector<uint32_t> mappingOrder;  // the order the windows first appeared
  uint32_t active = 0;                  // the active window, 0 for none
  bool managed = false;                 // a window manager lists the windows
  const ClientWindow* find(uint32_t window) const;
};

// The window-list layer: 0 for normal windows and dialogs, non-zero above or below them.
int64_t layerOf(const ClientWindow& window);
// Whether the window counts as an ordinary application window (what makes its process an application).
bool isApplicationWindow(const ClientWindow& window);

// Of the process `pid`'s windows in the snapshot, the one a top-level accessible names: the only one, else the
// one titled `title` whose size (as `sizeOf` tells it, nothing when unknown) is nearest `frame` (the frontmost of
// equals), else the process's frontmost. Nothing when the process has no window.
std::optional<uint32_t> windowNamed(const WindowSnapshot& snapshot, int32_t pid, const std::string& title,
                                    const std::optional<platform::Rect>& frame,
                                    const std::function<std::optional<platform::Rect>(const ClientWindow&)>& sizeOf);

// Whether the point lies in the rectangle (its right and bottom edges outside).
bool containsPoint(const platform::Rect& rect, platform::Point at);
// How input's refusals name a window that would take the input: "another window (pid 812, "Other")".
std::string otherWindowWords(const ClientWindow& window);

// The window server's list of the snapshot's windows, front to back (see platform::WindowServer).
nlohmann::json windowListOf(const WindowSnapshot& snapshot, platform::WindowListScope scope);

// The running applications of the snapshot: the order their windows first appeared, then any others front to
// back. `frontmost` is the process in front.
std::vector<platform::RunningApplication> applicationsOf(const WindowSnapshot& snapshot,
                                                         std::optional<int32_t> frontmost, DesktopEntries& entries);
// One process's application, when one of the snapshot's windows is its.
std::optional<platform::RunningApplication> applicationOf(const WindowSnapshot& snapshot, int32_t pid,
                                                          std::optional<int32_t> frontmost, DesktopEntries& entries);

}  // namespace linuxbackend
