/*
 * Waits for Wayland events with poll under a deadline, running listeners on the calling thread. A
 * round trip is this wait with a sync callback's flag as its condition.
 */
#include "platform/linux/wayland/dispatch.h"

#include <poll.h>

#include <cerrno>

namespace linuxbackend {

bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  while (!done()) {
    if (wl_display_get_error(display) != 0) return false;
    // A read can be prepared only while the queue is empty, so queued events go first; their
    // listeners may fulfil done, hence the second check before poll.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    if (done()) {
      wl_display_cancel_read(display);
      break;
    }
    wl_display_flush(display);
    // Rounds towards zero: 0.9 ms left gives 0, which ends the wait without a poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd descriptor{wl_display_get_fd(display), POLLIN, 0};
    const int ready = left > 0 ? poll(&descriptor, 1, static_cast<int>(left)) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR && Clock::now() < deadline) continue;
      return false;
    }
    if (wl_display_read_events(display) != 0 || wl_display_dispatch_pending(display) < 0) return false;
  }
  return wl_display_get_error(display) == 0;
}

bool roundtrip(wl_display* display, std::chrono::milliseconds bound) {
  bool done = false;
  static const wl_callback_listener listener{[](void* data, wl_callback* callback, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
  }};
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return false;
  wl_callback_add_listener(callback, &listener, &done);
  // The flag can be set even on failure, if the connection breaks after the answer; the listener
  // has then already destroyed the callback.
  if (dispatchUntil(display, std::chrono::steady_clock::now() + bound, [&] { return done; })) return true;
  // The answer may still come; it then finds no listener.
  if (!done) wl_callback_destroy(callback);
  return false;
}

}  // namespace linuxbackend
