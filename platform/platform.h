#pragma once

#include <memory>

#include "platform/accessibility.h"
#include "platform/activity.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/health.h"
#include "platform/media.h"
#include "platform/movie.h"
#include "platform/system.h"

namespace platform {

// The services of one backend. The pointers do not own; `owner` keeps them alive.
struct Platform {
  Accessibility* accessibility = nullptr;
  Events* events = nullptr;
  WindowServer* windowServer = nullptr;
  Workspace* workspace = nullptr;
  Screens* screens = nullptr;
  CapturePermission* capturePermission = nullptr;
  Console* console = nullptr;
  Pacing* pacing = nullptr;
  ScreenCapture* screenCapture = nullptr;
  MovieWriters* movieWriters = nullptr;
  Clock* clock = nullptr;
  Activity* activity = nullptr;
  Health* health = nullptr;
  std::shared_ptr<void> owner;
};

// Makes `services` the process-wide platform, replacing (and releasing) the one installed before.
void install(Platform services);
// Releases the installed platform, so its backend can undo what it changed (held keys, key mappings).
void uninstall();

Accessibility& accessibility();
Events& events();
WindowServer& windowServer();
Workspace& workspace();
Screens& screens();
CapturePermission& capturePermission();
Console& console();
Pacing& pacing();
ScreenCapture& screenCapture();
MovieWriters& movieWriters();
Clock& clock();
Activity& activity();
Health& health();

}  // namespace platform
