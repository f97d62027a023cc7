#pragma once

#include <vector>

#include "platform/health.h"

namespace linuxbackend {

class SwayDesktop;

// The sway compositor, its Wayland display and the protocols the tools use.
void swayChecks(SwayDesktop& sway, std::vector<platform::HealthCheck>& checks);

}  // namespace linuxbackend
