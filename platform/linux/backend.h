#pragma once

#include "platform/platform.h"

namespace linuxbackend {

// The real desktop: X11 for windows, screens and input, AT-SPI over D-Bus for accessibility. Nothing
// connects until a command first needs it.
platform::Platform makePlatform();

}  // namespace linuxbackend
