#pragma once

#include <chrono>
#include <functional>

#include "platform/linux/wayland/client.h"

namespace linuxbackend {

// Sends what is queued on the display and dispatches what arrives until `done` holds or `deadline` passes,
// so that a compositor that stops answering cannot hold the caller. False when the deadline passed first or
// the connection broke.
bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& done);

// A bounded round trip: true once the compositor has handled every request sent before.
bool roundtrip(wl_display* display, std::chrono::milliseconds bound);

}  // namespace linuxbackend
