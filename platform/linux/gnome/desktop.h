#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/desktop_windows.h"
#include "platform/linux/gnome/shell_module.h"
#include "platform/linux/window_geometry.h"

namespace linuxbackend {

// The GNOME Shell module, opened on first use (see shell_module.h). Each call throws platform::DesktopFailure
// with one line when the module cannot be loaded or the call fails.
class GnomeShell {
 public:
  GnomeShell();
  ~GnomeShell();
  GnomeShell(const GnomeShell&) = delete;
  GnomeShell& operator=(const GnomeShell&) = delete;

  std::string listWindows();
  std::string listMonitors();
  bool activate(uint32_t id);
  bool moveResize(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height);
  bool commitText(const std::string& text);
  uint32_t windowAt(int32_t x, int32_t y);
  // Mutter's remote desktop (see GnomeShellModule); each throws when the shell did not take the event.
  void notifyKey(uint32_t evdevCode, bool pressed);
  void notifyKeysym(uint32_t keysym, bool pressed);
  void notifyButton(int32_t evdevButton, bool pressed);
  void notifyPointer(double x, double y);
  void notifyScroll(uint32_t axis, int32_t steps);
  // What can be reached, or the line saying why the module cannot be loaded.
  GnomeShellModule::Reach reach();
  // Enables the extension for this user; throws with the line that says what else it takes.
  void enableExtension();
  // A screen cast (see GnomeShellModule::openCast), or the line saying why there is none. Safe on any thread.
  std::variant<std::unique_ptr<GnomeCast>, std::string> openCast(uint64_t windowId, bool cursor);
  std::optional<std::string> loadFailure();

 private:
  GnomeShellModule& module();

  std::mutex loading_;  // the capture's thread may open the module too
  std::unique_ptr<GnomeShellModule> module_;
  std::optional<std::string> loadFailure_;
  bool loaded_ = false;
};

// One window as the shell lists it, beyond the window list: where its pixels and its client area lie.
struct GnomeView {
  uint32_t id = 0;
  uint64_t shellId = 0;   // the shell's own id for the window, which its screen cast names it by
  platform::Rect buffer;  // the whole surface, shadow included, in screen coordinates
  platform::Rect client;  // the client's own area (an X11 client's window, inside the shell's decorations)
  bool x11 = false;
  bool showing = false;
  bool fullscreen = false;
};

struct GnomeLayout {
  WindowSnapshot snapshot;  // no window is active while the shell itself takes the keys (see shellHasKeys)
  bool shellHasKeys = false;  // the overview, or a menu or dialog of the shell's, is up
  std::vector<GnomeView> views;  // in the snapshot's order
  const GnomeView* view(uint32_t id) const;
};

struct GnomeMonitor {
  int index = 0;
  platform::Rect frame;     // screen coordinates
  platform::Rect workArea;  // what the shell's panels leave to windows
  double scale = 1;
};

// The monitors, the primary first, in screen coordinates (the primary's top-left corner at 0,0); `origin` is
// where that corner lies in the shell's stage.
struct GnomeMonitors {
  std::vector<GnomeMonitor> monitors;
  platform::Point origin;
};

// The extension's answers read; malformed parts are left out, never guessed.
GnomeMonitors gnomeMonitors(const std::string& listed);
GnomeLayout gnomeLayout(const std::string& listed, platform::Point origin);

// Windows, running applications and screens of a GNOME Shell session, read through our Shell extension: the
// window source of the GNOME backend.
class GnomeDesktop : public platform::WindowServer, public platform::Workspace, public platform::Screens {
 public:
  explicit GnomeDesktop(GnomeShell& shell) : shell_(shell) {}

  nlohmann::json windowList(platform::WindowListScope scope) override;
  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> runningApplication(int32_t pid) override;
  std::optional<int32_t> frontmostPid() override;
  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  bool runsApplication(int32_t pid, const std::string& bundleId) override;
  // Activates the process's frontmost window and waits, within a bound, until the shell says it has the focus.
  void activate(int32_t pid) override;
  std::vector<platform::Screen> screens() override;

  bool focus(int32_t pid);
  const GnomeLayout& layout(bool fresh = false);
  const GnomeMonitors& monitors();
  // The window the hint names, chosen as on sway: the only one of the process, else the one with that title
  // whose size is nearest the hint's frame, else the process's frontmost.
  std::optional<uint32_t> windowOf(const WindowHint& hint);
  bool moveWindow(uint32_t id, double x, double y);
  bool resizeWindow(uint32_t id, double width, double height);

 private:
  bool placeAndWait(uint32_t id, const platform::Rect& wanted, bool sizeMatters);

  GnomeShell& shell_;
  DesktopEntries entries_;
  std::optional<GnomeLayout> layout_;
  std::chrono::steady_clock::time_point layoutTime_{};
  std::optional<GnomeMonitors> monitors_;
};

// Accessibility's window side on GNOME: Wayland toolkits report positions relative to their window, XWayland
// ones relative to the X root, which is the shell's stage.
class GnomeWindowGeometry : public WindowGeometry {
 public:
  explicit GnomeWindowGeometry(GnomeDesktop& desktop) : desktop_(desktop) {}
  bool framePerWindow() override { return true; }
  std::optional<ExtentsFrame> extentsFrame(const WindowHint& window, bool fromWindowCorner) override;
  bool moveWindow(const WindowHint& window, double x, double y) override;
  bool resizeWindow(const WindowHint& window, double width, double height) override;

 private:
  GnomeDesktop& desktop_;
};

}  // namespace linuxbackend
