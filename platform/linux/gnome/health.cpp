/*
 * Builds the GNOME part of a health report by appending passed or failed checks to the caller's
 * list. The first four questions form a chain, from loading the module to finding the extension,
 * and the first failure ends the run, since the later answers depend on it. Past that chain, the
 * extension's answer, remote desktop and screen cast are judged independently, so one run can
 * report several failures.
 */
#include "platform/linux/gnome/health.h"

#include <string>

#include "platform/linux/gnome/desktop.h"
#include "platform/linux/health.h"

namespace linuxbackend {

using platform::HealthCheck;

void gnomeChecks(GnomeShell& shell, std::vector<HealthCheck>& checks) {
  const char* usedFor = "every tool";
  // Asked first because the other shell calls throw when the module cannot be loaded, and reach()
  // below runs outside the try block.
  if (const auto failure = shell.loadFailure()) {
    checks.push_back(failedCheck("GNOME Shell module", usedFor, *failure, "Reinstall zelk-screen"));
    return;
  }
  const GnomeShellModule::Reach reach = shell.reach();
  if (!reach.sessionBus) {
    checks.push_back(failedCheck("session bus", usedFor, "cannot be reached",
                                 "Run inside the GNOME session, or set DBUS_SESSION_BUS_ADDRESS"));
    return;
  }
  if (!reach.shell) {
    checks.push_back(failedCheck("GNOME Shell", usedFor, "org.gnome.Shell has no owner on the session bus",
                                 "Run inside a GNOME session, or choose another backend with ZELK_BACKEND"));
    return;
  }
  checks.push_back(passedCheck("GNOME Shell", usedFor, "org.gnome.Shell is on the session bus"));
  // This return also guards the dereference of extensionVersion below.
  if (!reach.extensionVersion) {
    checks.push_back(failedCheck("zelk-screen shell extension", usedFor,
                                 std::string(gnomeExtensionUuid) + " does not answer: not installed, disabled, or "
                                                                   "not loaded since it was enabled",
                                 "Run `zelk-screen request`, then log out and in again"));
    return;
  }
  // A question it guards: it answers only the installed executables.
  try {
    // Having a version does not prove that this program is served, so a real request is made. The
    // count covers only the monitors that could be parsed from the reply.
    const size_t monitors = gnomeMonitors(shell.listMonitors()).monitors.size();
    checks.push_back(passedCheck("zelk-screen shell extension", usedFor,
                                 "version " + std::to_string(*reach.extensionVersion) + " answers: " +
                                     std::to_string(monitors) + (monitors == 1 ? " monitor" : " monitors")));
  } catch (const platform::DesktopFailure& failure) {
    checks.push_back(failedCheck("zelk-screen shell extension", usedFor, failure.what(),
                                 "Run the installed zelk-screen, which the extension serves"));
  }
  // Reached even when the monitor request failed: these are mutter's own bus names, not the
  // extension's.
  if (reach.remoteDesktop) {
    checks.push_back(passedCheck("remote desktop", "click, drag, scroll, key, type",
                                 "org.gnome.Mutter.RemoteDesktop is on the session bus"));
  } else {
    checks.push_back(failedCheck("remote desktop", "click, drag, scroll, key, type",
                                 "org.gnome.Mutter.RemoteDesktop has no owner on the session bus",
                                 "Use GNOME Shell 3.28 or later, whose mutter offers it"));
  }
  // With remote desktop present but no screen cast, input passes and only this entry fails.
  if (reach.screenCast) {
    checks.push_back(passedCheck("screen cast", "screenshot, record", "org.gnome.Mutter.ScreenCast is on the session bus"));
  } else {
    checks.push_back(failedCheck("screen cast", "screenshot, record",
                                 "org.gnome.Mutter.ScreenCast has no owner on the session bus",
                                 "Use GNOME Shell 3.28 or later, whose mutter offers it"));
  }
}

}  // namespace linuxbackend
