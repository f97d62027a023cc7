#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/atspi/loader.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/sway/ipc.h"
#include "platform/linux/sway/tree.h"
#include "platform/linux/sway/watch.h"
#include "platform/linux/wayland/capture.h"
#include "platform/linux/wayland/input.h"
#include "platform/linux/window_geometry.h"

namespace linuxbackend {

// Windows, running applications and screens of a sway session, read through its IPC socket: the window
// source of the sway backend. XWayland windows are listed with the others. Every call that reads the
// compositor throws platform::DesktopFailure when sway cannot be reached or does not answer in time.
class SwayDesktop : public platform::WindowServer, public platform::Workspace, public platform::Screens {
 public:
  explicit SwayDesktop(std::string socketPath) : ipc_(std::move(socketPath)) {}

  nlohmann::json windowList(platform::WindowListScope scope) override;
  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> runningApplication(int32_t pid) override;
  std::optional<int32_t> frontmostPid() override;
  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  bool runsApplication(int32_t pid, const std::string& bundleId) override;
  // Focuses the process's frontmost window and waits, within a bound, until the compositor says it has the focus.
  void activate(int32_t pid) override;
  std::vector<platform::Screen> screens() override;

  // The process's frontmost window has the focus after the call (activating it first when it had not).
  bool focus(int32_t pid);
  // The process of the window the seat's keyboard focus is on, asked of the compositor now.
  std::optional<int32_t> focusedPid();
  // The name of the seat whose focus focusedPid reads (see inputSeat); input is sent on the seat of that name.
  std::optional<std::string> seatName();
  // The windows as they are now (read again when the last reading is older than a moment, or `fresh`).
  const SwayLayout& layout(bool fresh = false);
  const SwayOutputs& outputs();
  // The window that the hint names: among the process's windows, the only one, else the one with that title
  // (of several, the one whose content's size is nearest the hint's frame, the frontmost of equals), else its
  // frontmost.
  std::optional<uint32_t> windowOf(const WindowHint& hint);
  bool moveWindow(uint32_t id, double x, double y);
  bool resizeWindow(uint32_t id, double width, double height);

 private:
  // Runs `commands` on the window; waits until `reached` holds for its frame, within a bound.
  bool placeAndWait(uint32_t id, const std::string& commands, const std::function<bool(const platform::Rect&)>& reached);

  SwayIpc ipc_;
  DesktopEntries entries_;
  std::optional<SwayLayout> layout_;
  std::chrono::steady_clock::time_point layoutTime_{};
  std::optional<SwayOutputs> outputs_;
  bool outputsOnly_ = false;  // the reading was made for the screens, and nothing has used its windows yet
};

// Accessibility's window side on sway: Wayland toolkits report positions relative to their window's surface,
// XWayland ones relative to the X root, which is the compositor's layout.
class SwayWindowGeometry : public WindowGeometry {
 public:
  explicit SwayWindowGeometry(SwayDesktop& desktop) : desktop_(desktop) {}
  bool framePerWindow() override { return true; }
  std::optional<ExtentsFrame> extentsFrame(const WindowHint& window, bool fromWindowCorner) override;
  bool moveWindow(const WindowHint& window, double x, double y) override;
  bool resizeWindow(const WindowHint& window, double width, double height) override;

 private:
  SwayDesktop& desktop_;
};

// Input's window side on sway: the compositor's focus and stacking.
class SwayInputTargets : public InputTargets {
 public:
  SwayInputTargets(SwayDesktop& desktop, AccessibilityLoader& accessibility, std::string socketPath)
      : desktop_(desktop), accessibility_(accessibility), watch_(std::move(socketPath)) {}
  std::optional<std::string> focusFailure(int32_t pid) override;
  std::optional<std::string> coverAt(int32_t pid, platform::Point at) override;
  std::optional<std::string> inputTakenAway(int32_t pid) override;
  platform::Rect layout() override;
  // An answer of the application over the accessibility bus: it comes once the application's main loop has
  // turned, after the keys that reached it before.
  void catchUp(int32_t pid) override;
  // Asked of the application's accessibility (see AccessibilityModule::axisScale); nothing for an X11 client.
  std::optional<platform::Point> axisScale(int32_t pid, platform::Point at) override;
  std::optional<std::string> seatName() override { return desktop_.seatName(); }

 private:
  SwayDesktop& desktop_;
  AccessibilityLoader& accessibility_;
  SwayInputWatch watch_;
};

// Recording's window side on sway. Each call reads the compositor on a connection of its own, so that the
// capture's threads may ask at any time; each throws as SwayDesktop's calls do.
class SwayCaptureWindows : public CaptureWindows {
 public:
  explicit SwayCaptureWindows(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  std::vector<OutputPlace> outputs() override;
  std::vector<platform::CaptureWindow> windows() override;
  std::optional<WindowPlace> frameOf(uint32_t id) override;

 private:
  std::string socketPath_;
};

}  // namespace linuxbackend
