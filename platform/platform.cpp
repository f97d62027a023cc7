#include "platform/platform.h"

#include <cstdlib>

namespace platform {
namespace {

Platform& installed() {
  static Platform services;
  return services;
}

template <typename Service>
Service& require(Service* service) {
  if (service == nullptr) std::abort();  // a backend that lacks a service is a build fault
  return *service;
}

}  // namespace

void install(Platform services) { installed() = std::move(services); }
void uninstall() { installed() = Platform{}; }

Accessibility& accessibility() { return require(installed().accessibility); }
Events& events() { return require(installed().events); }
WindowServer& windowServer() { return require(installed().windowServer); }
Workspace& workspace() { return require(installed().workspace); }
Screens& screens() { return require(installed().screens); }
CapturePermission& capturePermission() { return require(installed().capturePermission); }
Console& console() { return require(installed().console); }
Pacing& pacing() { return require(installed().pacing); }
ScreenCapture& screenCapture() { return require(installed().screenCapture); }
MovieWriters& movieWriters() { return require(installed().movieWriters); }
Clock& clock() { return require(installed().clock); }
Activity& activity() { return require(installed().activity); }
Health& health() { return require(installed().health); }

}  // namespace platform
