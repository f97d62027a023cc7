#pragma once

#include "platform/health.h"
#include "platform/system.h"

namespace linuxbackend {

class AccessibilityLoader;
class MovieWritersLoader;
class SwayDesktop;
class X11Connection;

// What the Linux backend needs, checked part by part: the display server (the X display and the extensions
// the tools use, or the sway compositor and the Wayland protocols), the screen's pixels, the accessibility
// module and its buses, the movie module. Exactly one of `x11` and `sway` is given: the backend in use.
class LinuxHealth : public platform::Health {
 public:
  LinuxHealth(X11Connection* x11, SwayDesktop* sway, platform::CapturePermission& capture,
              AccessibilityLoader& accessibility, MovieWritersLoader& movies)
      : x11_(x11), sway_(sway), capture_(capture), accessibility_(accessibility), movies_(movies) {}

  std::vector<platform::HealthCheck> checks() override;

 private:
  void x11Checks(std::vector<platform::HealthCheck>& checks);
  void swayChecks(std::vector<platform::HealthCheck>& checks);

  X11Connection* x11_;
  SwayDesktop* sway_;
  platform::CapturePermission& capture_;
  AccessibilityLoader& accessibility_;
  MovieWritersLoader& movies_;
};

}  // namespace linuxbackend
