#pragma once

#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/linux/x11_connection.h"

namespace linuxbackend {

// Windows (EWMH), running applications, screens (XRandR) and input (XTest) of the X display.
class X11Desktop : public platform::WindowServer,
                   public platform::Workspace,
                   public platform::Screens,
                   public platform::Events {
 public:
  explicit X11Desktop(X11Connection& x11) : x11_(x11) {}

  nlohmann::json windowList(platform::WindowListScope scope) override;

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> runningApplication(int32_t pid) override;
  std::optional<int32_t> frontmostPid() override;
  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  void activate(int32_t pid) override;

  std::vector<platform::Screen> screens() override;

  std::optional<platform::InputEvent> mouseEvent(int type, platform::Point at, int button) override;
  std::optional<platform::InputEvent> keyEvent(uint16_t code, bool down) override;
  std::optional<platform::InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) override;
  void post(int32_t pid, const platform::InputEvent& event) override;

 private:
  X11Connection& x11_;
};

}  // namespace linuxbackend
