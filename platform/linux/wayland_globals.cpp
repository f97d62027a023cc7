#include "platform/linux/wayland_globals.h"

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <memory>

namespace linuxbackend {
namespace {

constexpr auto answerBound = std::chrono::milliseconds(2000);

void addGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t version) {
  auto& globals = *static_cast<std::map<std::string, uint32_t>*>(data);
  uint32_t& known = globals[interface];
  if (version > known) known = version;
}

void removeGlobal(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener{addGlobal, removeGlobal};

void markDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener doneListener{markDone};

}  // namespace

std::optional<std::map<std::string, uint32_t>> waylandGlobals() {
  const std::unique_ptr<wl_display, void (*)(wl_display*)> display(wl_display_connect(nullptr), wl_display_disconnect);
  if (!display) return std::nullopt;
  std::map<std::string, uint32_t> globals;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &registryListener, &globals);
  bool done = false;
  wl_callback* sync = wl_display_sync(display.get());
  wl_callback_add_listener(sync, &doneListener, &done);
  // A round trip that a stalled compositor cannot hold beyond the bound.
  const auto deadline = std::chrono::steady_clock::now() + answerBound;
  bool answered = true;
  while (!done) {
    while (wl_display_prepare_read(display.get()) != 0) wl_display_dispatch_pending(display.get());
    if (done) {
      wl_display_cancel_read(display.get());
      break;
    }
    wl_display_flush(display.get());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{wl_display_get_fd(display.get()), POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display.get());
      answered = false;
      break;
    }
    if (wl_display_read_events(display.get()) != 0 || wl_display_dispatch_pending(display.get()) < 0) {
      answered = false;
      break;
    }
  }
  wl_callback_destroy(sync);
  wl_registry_destroy(registry);
  if (!answered) return std::nullopt;
  return globals;
}

}  // namespace linuxbackend
