#pragma once

#include "platform/health.h"
#include "platform/system.h"

namespace linuxbackend {

class AccessibilityLoader;
class MovieWritersLoader;
class X11Connection;

// What the Linux backend needs, checked part by part: the X display and the extensions the tools use, the
// screen's pixels, the accessibility module and its buses, the movie module.
class LinuxHealth : public platform::Health {
 public:
  LinuxHealth(X11Connection& x11, platform::CapturePermission& capture, AccessibilityLoader& accessibility,
              MovieWritersLoader& movies)
      : x11_(x11), capture_(capture), accessibility_(accessibility), movies_(movies) {}

  std::vector<platform::HealthCheck> checks() override;

 private:
  X11Connection& x11_;
  platform::CapturePermission& capture_;
  AccessibilityLoader& accessibility_;
  MovieWritersLoader& movies_;
};

}  // namespace linuxbackend
