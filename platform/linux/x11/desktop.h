#pragma once

#include <chrono>
#include <optional>

#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/input.h"
#include "platform/linux/x11/windows.h"

namespace linuxbackend {

// Windows (EWMH), running applications, screens (XRandR) and input (XTest) of the X display.
class X11Desktop : public platform::WindowServer,
                   public platform::Workspace,
                   public platform::Screens,
                   public platform::Events {
 public:
  explicit X11Desktop(X11Connection& x11) : x11_(x11), input_(x11) {}

  nlohmann::json windowList(platform::WindowListScope scope) override;

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> runningApplication(int32_t pid) override;
  std::optional<int32_t> frontmostPid() override;
  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  bool runsApplication(int32_t pid, const std::string& bundleId) override;
  // Makes the process's frontmost window active and waits, within a bound, until it has the keyboard
  // focus (falling back to raising it and setting the focus). Also the way to bring an application to
  // the front for other parts of the backend.
  void activate(int32_t pid) override;

  std::vector<platform::Screen> screens() override;

  std::optional<platform::InputEvent> mouseEvent(int type, platform::Point at, int button) override;
  std::optional<platform::InputEvent> keyEvent(uint16_t code, bool down) override;
  std::optional<platform::InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) override;
  void post(int32_t pid, const platform::InputEvent& event) override;

 private:
  // The last snapshot while it is fresh (read moments ago, and nothing posted or activated since).
  const WindowSnapshot& recentWindows();
  const WindowSnapshot& freshWindows();

  X11Connection& x11_;
  X11Input input_;
  DesktopEntries entries_;
  std::optional<WindowSnapshot> snapshot_;
  std::chrono::steady_clock::time_point snapshotTime_{};
  std::optional<int32_t> snapshotFrontmost_;  // the process in front when the snapshot was read
  std::optional<std::vector<platform::Screen>> screens_;
};

}  // namespace linuxbackend
