#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/gnome/shell_module.h"

namespace linuxbackend {

// Inside the GNOME module: a screen cast of mutter's (see GnomeShellModule::openCast).
GnomeCast* openGnomeCast(uint64_t windowId, bool cursor, std::string* failure);

}  // namespace linuxbackend
