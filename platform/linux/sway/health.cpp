/*
 * Probes the running session and appends the outcome to the caller's list: first the compositor
 * over its IPC socket, then the Wayland display, then the protocols that input and capture need. A
 * failed probe becomes a failed entry with advice and does not stop the later ones. The Wayland
 * globals are read once and serve both the display check and the protocol checks.
 */
#include "platform/linux/sway/health.h"

#include <map>
#include <optional>
#include <string>

#include "platform/linux/health.h"
#include "platform/linux/sway/desktop.h"
#include "platform/linux/wayland/client.h"
#include "platform/linux/wayland/globals.h"

namespace linuxbackend {

using platform::HealthCheck;

void swayChecks(SwayDesktop& sway, std::vector<HealthCheck>& checks) {
  const char* usedFor = "every tool";
  const std::string socket = environmentValue("SWAYSOCK");
  // A question that needs an answer: a socket that takes the connection and says nothing is not sway.
  try {
    sway.layout(true);  // asked now, not an earlier reading of this call
    // Also asks sway and may throw, so the passed entry is pushed only after both reads; a failure
    // in either leaves exactly one compositor entry.
    const size_t outputs = sway.outputs().outputs.size();
    checks.push_back(passedCheck("compositor", usedFor,
                            "sway answers at SWAYSOCK=" + socket + ": " + std::to_string(outputs) +
                                (outputs == 1 ? " output" : " outputs")));
  } catch (const platform::DesktopFailure& failure) {
    checks.push_back(failedCheck("compositor", usedFor, failure.what(),
                            "Run inside the sway session, or set SWAYSOCK to its socket (sway --get-socketpath)"));
  }
  const std::optional<std::map<std::string, uint32_t>> globals = waylandGlobals();
  const std::string display = environmentValue("WAYLAND_DISPLAY");
  // A missing client library is tested before missing globals, so that it gets its own advice
  // instead of being reported as a silent display.
  if (const auto missing = waylandClientFailure()) {
    checks.push_back(failedCheck("Wayland display", usedFor, *missing, "Install libwayland-client0"));
  } else if (!globals) {
    checks.push_back(failedCheck("Wayland display", usedFor, "WAYLAND_DISPLAY=" + display + " does not answer",
                            "Run inside the sway session, or set WAYLAND_DISPLAY to its socket"));
  } else {
    checks.push_back(passedCheck("Wayland display", usedFor, "WAYLAND_DISPLAY=" + display + " answers"));
  }
  struct Protocol {
    const char* name;
    const char* usedFor;
  };
  const Protocol protocols[] = {
      {"zwlr_virtual_pointer_manager_v1", "click, drag, scroll"},
      {"zwp_virtual_keyboard_manager_v1", "key, type"},
      {"zwlr_screencopy_manager_v1", "screenshot, record"},
  };
  for (const Protocol& protocol : protocols) {
    // Without globals each protocol still gets an entry, so the list names the same checks whether
    // or not the display answers.
    if (!globals) {
      checks.push_back(failedCheck(protocol.name, protocol.usedFor, "not checked: no Wayland display",
                              "Fix the Wayland display first"));
    } else if (globals->count(protocol.name) != 0) {
      checks.push_back(passedCheck(protocol.name, protocol.usedFor, "offered"));
    } else {
      checks.push_back(failedCheck(protocol.name, protocol.usedFor, "the compositor does not offer it",
                              "Use a wlroots compositor that offers it (sway 1.5 or later)"));
    }
  }
}

}  // namespace linuxbackend
