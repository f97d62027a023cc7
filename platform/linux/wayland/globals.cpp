/*
 * Collects the registry's announcements in a map over a connection of its own, closed on return.
 * The listener runs inside the round trip, whose sync request follows the registry request, so the
 * answer comes after the initial globals.
 */
#include "platform/linux/wayland/globals.h"

#include <chrono>
#include <memory>

#include "platform/linux/wayland/client.h"
#include "platform/linux/wayland/dispatch.h"

namespace linuxbackend {
namespace {

constexpr auto answerBound = std::chrono::milliseconds(2000);

void addGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t version) {
  auto& globals = *static_cast<std::map<std::string, uint32_t>*>(data);
  // A new name starts at 0; an interface announced more than once keeps its highest version: 3,
  // then 4, then 2 gives 4.
  uint32_t& known = globals[interface];
  if (version > known) known = version;
}

void removeGlobal(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener{addGlobal, removeGlobal};

}  // namespace

std::optional<std::map<std::string, uint32_t>> waylandGlobals() {
  const std::unique_ptr<wl_display, void (*)(wl_display*)> display(wl_display_connect(nullptr), wl_display_disconnect);
  if (!display) return std::nullopt;
  std::map<std::string, uint32_t> globals;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &registryListener, &globals);
  const bool answered = roundtrip(display.get(), answerBound);
  wl_registry_destroy(registry);
  if (!answered) return std::nullopt;
  return globals;
}

}  // namespace linuxbackend
