#include "platform/linux/health.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/accessibility_loader.h"
#include "platform/linux/movie_loader.h"
#include "platform/linux/movie_module.h"
#include "platform/linux/sway_desktop.h"
#include "platform/linux/wayland_globals.h"
#include "platform/linux/x11_connection.h"

namespace linuxbackend {
namespace {

using platform::HealthCheck;

HealthCheck passed(std::string name, std::string usedFor, std::string detail) {
  return {std::move(name), true, std::move(usedFor), std::move(detail), ""};
}

HealthCheck failed(std::string name, std::string usedFor, std::string detail, std::string remedy) {
  return {std::move(name), false, std::move(usedFor), std::move(detail), std::move(remedy)};
}

struct Extension {
  const char* name;
  xcb_extension_t* id;
  const char* serverName;  // as the X server's +extension option spells it
  const char* usedFor;
};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

HealthCheck display(X11Connection& x11) {
  const char* usedFor = "every tool";
  const std::string name = variable("DISPLAY");
  if (name.empty()) {
    std::string remedy = "Run the server inside the X session, or set DISPLAY to its display (for example :0)";
    if (!variable("WAYLAND_DISPLAY").empty()) remedy += "; under Wayland, the Xwayland display";
    return failed("display", usedFor, "DISPLAY is not set", remedy);
  }
  if (const auto failure = x11.failure()) {
    return failed("display", usedFor, *failure,
                  "Check that the X server of DISPLAY=" + name +
                      " runs and lets this user in (XAUTHORITY, or xhost +si:localuser:$USER)");
  }
  const xcb_screen_t* screen = x11.screen();
  std::string detail = "DISPLAY=" + name + " opens: " + std::to_string(screen->width_in_pixels) + "×" +
                       std::to_string(screen->height_in_pixels);
  const size_t monitors = x11.monitors().size();
  if (monitors > 0) detail += ", " + std::to_string(monitors) + (monitors == 1 ? " monitor" : " monitors");
  return passed("display", usedFor, detail);
}

}  // namespace

void LinuxHealth::x11Checks(std::vector<HealthCheck>& checks) {
  X11Connection& x11 = *x11_;
  if (!variable("WAYLAND_DISPLAY").empty()) {
    checks.push_back(failed("Wayland session", "windows, input, screenshot, record",
                            "this Wayland compositor is not supported yet: only the windows of its X11 server "
                            "(XWayland) are seen and reached",
                            "Under sway, run with SWAYSOCK set; under other compositors, use X11 applications"));
  }
  checks.push_back(display(x11));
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
    if (!connected) {
      checks.push_back(failed(extension.name, extension.usedFor, "not checked: no display", "Fix the display first"));
    } else if (x11.has(*extension.id)) {
      checks.push_back(passed(extension.name, extension.usedFor, "present"));
    } else {
      checks.push_back(failed(extension.name, extension.usedFor, "the X server lacks it",
                              std::string("Start the X server with the extension (Xvfb: +extension ") +
                                  extension.serverName + ")"));
    }
  }

  const char* captureUse = "screenshot, record";
  if (!connected) {
    checks.push_back(failed("screen capture", captureUse, "not checked: no display", "Fix the display first"));
  } else if (capture_.allowed()) {
    checks.push_back(passed("screen capture", captureUse, "the screen's pixels can be read"));
  } else {
    checks.push_back(failed("screen capture", captureUse, "the X server refuses to give the screen's pixels",
                            "Connect as a trusted X client (the SECURITY extension treats untrusted ones as blind)"));
  }
}

void LinuxHealth::swayChecks(std::vector<HealthCheck>& checks) {
  const char* usedFor = "every tool";
  const std::string socket = variable("SWAYSOCK");
  // A question that needs an answer: a socket that takes the connection and says nothing is not sway.
  try {
    sway_->layout(true);  // asked now, not an earlier reading of this call
    const size_t outputs = sway_->outputs().outputs.size();
    checks.push_back(passed("compositor", usedFor,
                            "sway answers at SWAYSOCK=" + socket + ": " + std::to_string(outputs) +
                                (outputs == 1 ? " output" : " outputs")));
  } catch (const platform::DesktopFailure& failure) {
    checks.push_back(failed("compositor", usedFor, failure.what(),
                            "Run inside the sway session, or set SWAYSOCK to its socket (sway --get-socketpath)"));
  }
  const std::optional<std::map<std::string, uint32_t>> globals = waylandGlobals();
  const std::string display = variable("WAYLAND_DISPLAY");
  if (!globals) {
    checks.push_back(failed("Wayland display", usedFor, "WAYLAND_DISPLAY=" + display + " does not answer",
                            "Run inside the sway session, or set WAYLAND_DISPLAY to its socket"));
  } else {
    checks.push_back(passed("Wayland display", usedFor, "WAYLAND_DISPLAY=" + display + " answers"));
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
    if (!globals) {
      checks.push_back(failed(protocol.name, protocol.usedFor, "not checked: no Wayland display",
                              "Fix the Wayland display first"));
    } else if (globals->count(protocol.name) != 0) {
      checks.push_back(passed(protocol.name, protocol.usedFor, "offered"));
    } else {
      checks.push_back(failed(protocol.name, protocol.usedFor, "the compositor does not offer it",
                              "Use a wlroots compositor that offers it (sway 1.5 or later)"));
    }
  }
}

std::vector<HealthCheck> LinuxHealth::checks() {
  std::vector<HealthCheck> checks;
  if (sway_ != nullptr) {
    swayChecks(checks);
  } else if (x11_ != nullptr) {
    x11Checks(checks);
  }

  const char* accessibilityUse = "elements, find, press, focus, setvalue, menu, snapshot";
  const char* reinstall = "Reinstall zelk-screen: its lib/zelk-screen/ folder must stand beside its bin/ folder";
  const auto reach = accessibility_.reach();
  if (const auto* failure = std::get_if<std::string>(&reach)) {
    checks.push_back(failed("accessibility module", accessibilityUse, *failure, reinstall));
    for (const char* name : {"session bus", "accessibility bus", "accessibility status"})
      checks.push_back(failed(name, accessibilityUse, "not checked: no accessibility module", "Fix the module first"));
  } else {
    const AccessibilityReach& found = std::get<AccessibilityReach>(reach);
    checks.push_back(passed("accessibility module", accessibilityUse, std::string(accessibilityModuleName) + " loads"));
    const std::string sessionAddress = variable("DBUS_SESSION_BUS_ADDRESS");
    if (found.sessionBus) {
      checks.push_back(passed("session bus", accessibilityUse, "answers"));
    } else {
      checks.push_back(failed("session bus", accessibilityUse,
                              sessionAddress.empty() ? "DBUS_SESSION_BUS_ADDRESS is not set and no session bus answers"
                                                     : "the session bus at DBUS_SESSION_BUS_ADDRESS does not answer",
                              "Run inside the desktop session, or start one with dbus-run-session"));
    }
    if (found.accessibilityBus) {
      checks.push_back(passed("accessibility bus", accessibilityUse, "answers"));
    } else {
      checks.push_back(failed("accessibility bus", accessibilityUse, "no accessibility bus answers",
                              "Install at-spi2-core and let the session start its bus (at-spi-bus-launcher)"));
    }
    if (found.enabled.value_or(false)) {
      checks.push_back(passed("accessibility status", accessibilityUse, "org.a11y.Status IsEnabled is on"));
    } else {
      checks.push_back(
          failed("accessibility status", accessibilityUse,
                 found.enabled ? "org.a11y.Status IsEnabled is off" : "org.a11y.Status IsEnabled cannot be read",
                 "Switch it on with the request tool (zelk-screen request); applications started "
                 "before may need a restart to show their elements: Qt applications always do, "
                 "unless started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"));
    }
  }

  if (const auto failure = movies_.load()) {
    checks.push_back(failed("movie module", "record", *failure, reinstall));
  } else {
    checks.push_back(passed("movie module", "record", std::string(movieModuleName) + " loads"));
  }
  return checks;
}

}  // namespace linuxbackend
