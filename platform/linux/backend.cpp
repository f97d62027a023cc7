#include "platform/linux/backend.h"

#include "platform/linux/accessibility_loader.h"
#include "platform/linux/activity_watch.h"
#include "platform/linux/capture_permission.h"
#include "platform/linux/health.h"
#include "platform/linux/movie_loader.h"
#include "platform/linux/system.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"

namespace linuxbackend {
namespace {

// A pause forgets the accessibility answers read before it, so that what the logic reads after a pause (a
// retry) shows the applications as they are then.
class PausePacing : public platform::Pacing {
 public:
  PausePacing(platform::Pacing& inner, AccessibilityLoader& accessibility)
      : inner_(inner), accessibility_(accessibility) {}
  void sleepMicroseconds(uint64_t microseconds) override {
    accessibility_.forgetAnswers();
    inner_.sleepMicroseconds(microseconds);
  }
  double uniform(double low, double high) override { return inner_.uniform(low, high); }

 private:
  platform::Pacing& inner_;
  AccessibilityLoader& accessibility_;
};

// Members are destroyed in reverse order: the services (which may release keys) before their connection.
struct LinuxServices {
  X11Connection x11;
  PosixConsole console;
  SystemPacing pacing;
  SystemClock clock;
  X11CapturePermission capturePermission{x11};
  X11Desktop desktop{x11};
  AccessibilityLoader accessibility{x11, desktop};
  PausePacing pausing{pacing, accessibility};
  X11ScreenCapture screenCapture{x11};
  MovieWritersLoader movieWriters;
  ActivityWatch activity{accessibility};
  LinuxHealth health{x11, capturePermission, accessibility, movieWriters};
};

}  // namespace

platform::Platform makePlatform() {
  auto services = std::make_shared<LinuxServices>();
  platform::Platform platform;
  platform.accessibility = &services->accessibility;
  platform.events = &services->desktop;
  platform.windowServer = &services->desktop;
  platform.workspace = &services->desktop;
  platform.screens = &services->desktop;
  platform.capturePermission = &services->capturePermission;
  platform.console = &services->console;
  platform.pacing = &services->pausing;
  platform.clock = &services->clock;
  platform.screenCapture = &services->screenCapture;
  platform.movieWriters = &services->movieWriters;
  platform.activity = &services->activity;
  platform.health = &services->health;
  platform.owner = services;
  return platform;
}

}  // namespace linuxbackend
