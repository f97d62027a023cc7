#include "platform/linux/backend.h"

#include <cstdlib>

#include "platform/linux/atspi/loader.h"
#include "platform/linux/activity_watch.h"
#include "platform/linux/gnome/capture.h"
#include "platform/linux/gnome/desktop.h"
#include "platform/linux/gnome/health.h"
#include "platform/linux/gnome/input.h"
#include "platform/linux/health.h"
#include "platform/linux/movie/loader.h"
#include "platform/linux/sway/desktop.h"
#include "platform/linux/sway/health.h"
#include "platform/linux/sway/ipc.h"
#include "platform/linux/system.h"
#include "platform/linux/wayland/capture.h"
#include "platform/linux/wayland/input.h"
#include "platform/linux/x11/capture.h"
#include "platform/linux/x11/capture_permission.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/desktop.h"
#include "platform/linux/x11/health.h"
#include "platform/linux/x11/repaint_watch.h"
#include "platform/linux/x11/window_control.h"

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
struct X11Services {
  X11Connection x11;
  PosixConsole console;
  SystemPacing pacing;
  SystemClock clock;
  X11CapturePermission capturePermission{x11};
  X11Desktop desktop{x11};
  X11WindowGeometry windowGeometry{x11};
  AccessibilityLoader accessibility{windowGeometry, desktop};
  PausePacing pausing{pacing, accessibility};
  X11ScreenCapture screenCapture{x11};
  MovieWritersLoader movieWriters;
  X11RepaintWatch repaints;
  ActivityWatch activity{accessibility, &repaints};
  LinuxHealth health{[this](auto& checks) { x11Checks(x11, capturePermission, checks); }, accessibility,
                     movieWriters};
};

struct SwayServices {
  PosixConsole console;
  SystemPacing pacing;
  SystemClock clock;
  SwayDesktop desktop{swaySocketPath().value_or("")};
  SwayWindowGeometry windowGeometry{desktop};
  AccessibilityLoader accessibility{windowGeometry, desktop};
  // Declared after the accessibility service: releasing the input at the end asks the application over it.
  SwayInputTargets inputTargets{desktop, accessibility, swaySocketPath().value_or("")};
  WaylandInput input{inputTargets};
  WaylandCapturePermission capturePermission;
  PausePacing pausing{pacing, accessibility};
  SwayCaptureWindows captureWindows{swaySocketPath().value_or("")};
  WaylandScreenCapture screenCapture{captureWindows};
  MovieWritersLoader movieWriters;
  // The repaints of XWayland's windows; sway tells none of its own clients'.
  X11RepaintWatch repaints;
  ActivityWatch activity{accessibility, &repaints};
  LinuxHealth health{[this](auto& checks) { swayChecks(desktop, checks); }, accessibility, movieWriters};
};

struct GnomeServices {
  PosixConsole console;
  SystemPacing pacing;
  SystemClock clock;
  GnomeShell shell;
  GnomeDesktop desktop{shell};
  GnomeWindowGeometry windowGeometry{desktop};
  AccessibilityLoader accessibility{windowGeometry, desktop};
  GnomeInput input{shell, desktop, accessibility};
  GnomeCapturePermission capturePermission{shell};
  PausePacing pausing{pacing, accessibility};
  GnomeScreenCapture screenCapture{shell, desktop};
  MovieWritersLoader movieWriters;
  // The repaints of XWayland's windows; the shell tells none of its Wayland clients'.
  X11RepaintWatch repaints;
  ActivityWatch activity{accessibility, &repaints};
  LinuxHealth health{[this](auto& checks) { gnomeChecks(shell, checks); }, accessibility, movieWriters};
};

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

template <typename Services>
platform::Platform platformOf(std::shared_ptr<Services> services, platform::Events& events,
                              platform::WindowServer& windowServer, platform::Workspace& workspace,
                              platform::Screens& screens) {
  platform::Platform platform;
  platform.accessibility = &services->accessibility;
  platform.events = &events;
  platform.windowServer = &windowServer;
  platform.workspace = &workspace;
  platform.screens = &screens;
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

}  // namespace

namespace {

bool namesGnome(const std::optional<std::string>& desktopNames) {
  if (!desktopNames) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = desktopNames->find(':', start);
    if (desktopNames->compare(start, end == std::string::npos ? std::string::npos : end - start, "GNOME") == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

BackendKind chooseBackend(const std::optional<std::string>& forced, bool waylandDisplay, bool swaySocket,
                          const std::optional<std::string>& desktopNames) {
  if (forced == "x11") return BackendKind::x11;
  if (forced == "sway") return BackendKind::sway;
  if (forced == "gnome") return BackendKind::gnome;
  if (waylandDisplay && swaySocket) return BackendKind::sway;
  return waylandDisplay && namesGnome(desktopNames) ? BackendKind::gnome : BackendKind::x11;
}

platform::Platform makeConsolePlatform() {
  auto console = std::make_shared<PosixConsole>();
  platform::Platform platform;
  platform.console = console.get();
  platform.owner = std::move(console);
  return platform;
}

platform::Platform makePlatform() {
  const BackendKind kind = chooseBackend(variable("ZELK_BACKEND"), variable("WAYLAND_DISPLAY").has_value(),
                                         variable("SWAYSOCK").has_value(), variable("XDG_CURRENT_DESKTOP"));
  if (kind == BackendKind::gnome) {
    auto services = std::make_shared<GnomeServices>();
    return platformOf(services, services->input, services->desktop, services->desktop, services->desktop);
  }
  if (kind == BackendKind::sway) {
    auto services = std::make_shared<SwayServices>();
    return platformOf(services, services->input, services->desktop, services->desktop, services->desktop);
  }
  auto services = std::make_shared<X11Services>();
  return platformOf(services, services->desktop, services->desktop, services->desktop, services->desktop);
}

}  // namespace linuxbackend
