#pragma once

#include <vector>

#include "platform/health.h"
#include "platform/system.h"

namespace linuxbackend {

class X11Connection;

// The X display and the extensions the tools use, and whether the screen's pixels can be read.
void x11Checks(X11Connection& x11, platform::CapturePermission& capture, std::vector<platform::HealthCheck>& checks);

}  // namespace linuxbackend
