/*
 * Builds the X11 part of a health report by appending a result for each check to the caller's
 * list. The display result decides how the rest goes: with a connection, the extensions are looked
 * up on it and the capture permission is asked; without one, the same entries still appear, as
 * failures that point back to the display. A failed check does not end the run, so one report can
 * show several problems together.
 */
#include "platform/linux/x11/health.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <string>

#include "platform/linux/health.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {
namespace {

using platform::HealthCheck;

// One row of the table in x11Checks. The report shows name, while serverName goes into the remedy;
// the two can differ, as SHM is MIT-SHM in the server's option.
struct Extension {
  const char* name;
  xcb_extension_t* id;
  const char* serverName;  // as the X server's +extension option spells it
  const char* usedFor;
};

// Tests in order of dependence: a DISPLAY value, then a connection, then the screen, which is
// dereferenced only once failure() has returned nothing.
HealthCheck display(X11Connection& x11) {
  const char* usedFor = "every tool";
  const std::string name = environmentValue("DISPLAY");
  if (name.empty()) {
    std::string remedy = "Run the server inside the X session, or set DISPLAY to its display (for example :0)";
    if (!environmentValue("WAYLAND_DISPLAY").empty()) remedy += "; under Wayland, the Xwayland display";
    return failedCheck("display", usedFor, "DISPLAY is not set", remedy);
  }
  if (const auto failure = x11.failure()) {
    return failedCheck("display", usedFor, *failure,
                  "Check that the X server of DISPLAY=" + name +
                      " runs and lets this user in (XAUTHORITY, or xhost +si:localuser:$USER)");
  }
  const xcb_screen_t* screen = x11.screen();
  std::string detail = "DISPLAY=" + name + " opens: " + std::to_string(screen->width_in_pixels) + "×" +
                       std::to_string(screen->height_in_pixels);
  // With no monitors the count is left out and the check still passes; two on a 1920 by 1080
  // screen give "DISPLAY=:0 opens: 1920×1080, 2 monitors".
  const size_t monitors = x11.monitors().size();
  if (monitors > 0) detail += ", " + std::to_string(monitors) + (monitors == 1 ? " monitor" : " monitors");
  return passedCheck("display", usedFor, detail);
}

}  // namespace

void x11Checks(X11Connection& x11, platform::CapturePermission& capture, std::vector<HealthCheck>& checks) {
  // This failure does not end the checks: X11 applications can still be reached through XWayland,
  // so the results below keep their use.
  if (!environmentValue("WAYLAND_DISPLAY").empty()) {
    checks.push_back(failedCheck("Wayland session", "windows, input, screenshot, record",
                            "this Wayland compositor is not supported yet: only the windows of its X11 server "
                            "(XWayland) are seen and reached",
                            "Under sway, run with SWAYSOCK set; under other compositors, use X11 applications"));
  }
  checks.push_back(display(x11));
  // Has to follow the push of the display result directly, because back() would otherwise be
  // another check's entry.
  const bool connected = checks.back().ok;

  const Extension extensions[] = {
      {"XTEST", &xcb_test_id, "XTEST", "click, drag, scroll, key, type"},
      {"RANDR", &xcb_randr_id, "RANDR", "the displays and where they lie; screenshots of a display"},
      {"SHM", &xcb_shm_id, "MIT-SHM", "fast screenshots and recordings (without it pixels come through the socket)"},
      {"COMPOSITE", &xcb_composite_id, "Composite", "screenshots and recordings of one window, covered or not"},
      {"DAMAGE", &xcb_damage_id, "DAMAGE", "screenshots and recordings"},
      {"XFIXES", &xcb_xfixes_id, "XFIXES", "the pointer in recordings"},
  };
  if (connected) {
    // Asked all at once: one round trip instead of one per extension.
    for (const Extension& extension : extensions) xcb_prefetch_extension_data(x11.get(), extension.id);
  }
  for (const Extension& extension : extensions) {
    // Tested first, so that has() is asked only on a working connection.
    if (!connected) {
      checks.push_back(failedCheck(extension.name, extension.usedFor, "not checked: no display", "Fix the display first"));
    } else if (x11.has(*extension.id)) {
      checks.push_back(passedCheck(extension.name, extension.usedFor, "present"));
    } else {
      checks.push_back(failedCheck(extension.name, extension.usedFor, "the X server lacks it",
                              std::string("Start the X server with the extension (Xvfb: +extension ") +
                                  extension.serverName + ")"));
    }
  }

  const char* captureUse = "screenshot, record";
  if (!connected) {
    checks.push_back(failedCheck("screen capture", captureUse, "not checked: no display", "Fix the display first"));
  } else if (capture.allowed()) {
    checks.push_back(passedCheck("screen capture", captureUse, "the screen's pixels can be read"));
  } else {
    checks.push_back(failedCheck("screen capture", captureUse, "the X server refuses to give the screen's pixels",
                            "Connect as a trusted X client (the SECURITY extension treats untrusted ones as blind)"));
  }
}

}  // namespace linuxbackend
