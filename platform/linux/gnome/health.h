#pragma once

#include <vector>

#include "platform/health.h"

namespace linuxbackend {

class GnomeShell;

// GNOME Shell, its session bus and our extension: loaded, enabled and answering this program.
void gnomeChecks(GnomeShell& shell, std::vector<platform::HealthCheck>& checks);

}  // namespace linuxbackend
