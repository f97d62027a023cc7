#pragma once

#include <cstdint>

#include "platform/capture.h"
#include "platform/linux/capture/source.h"

namespace linuxbackend {

// The X11 sources read on a connection of their own to $DISPLAY, know from XDamage what changed, and run
// every round trip under the connection's watchdog.

// A display: its RandR monitor's region of the root (the whole root without RandR). A change of the
// monitor's size or place, or its removal, stops the stream. An error description when it cannot be read.
OpenedSource openDisplaySource(uint32_t id, const platform::StreamConfiguration& configuration);

// A window: the composited pixmap of its top-level frame, so that it is read while covered; suspended while
// unmapped or hidden, stopped when destroyed. An error description when it cannot be read.
OpenedSource openWindowSource(uint32_t id, const platform::StreamConfiguration& configuration);

}  // namespace linuxbackend
