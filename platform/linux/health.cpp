#include "platform/linux/health.h"

#include <cstdlib>
#include <string>

#include "platform/linux/atspi/loader.h"
#include "platform/linux/movie/loader.h"
#include "platform/linux/movie/module.h"
#include "platform/linux/unicode/loader.h"
#include "platform/linux/unicode/module.h"

namespace linuxbackend {

using platform::HealthCheck;

HealthCheck passedCheck(std::string name, std::string usedFor, std::string detail) {
  return {std::move(name), true, std::move(usedFor), std::move(detail), ""};
}

HealthCheck failedCheck(std::string name, std::string usedFor, std::string detail, std::string remedy) {
  return {std::move(name), false, std::move(usedFor), std::move(detail), std::move(remedy)};
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<HealthCheck> LinuxHealth::checks() {
  std::vector<HealthCheck> checks;
  displayChecks_(checks);

  const char* accessibilityUse = "elements, find, press, focus, setvalue, menu, snapshot";
  const char* reinstall = "Reinstall zelk-screen: its lib/zelk-screen/ folder must stand beside its bin/ folder";
  const auto reach = accessibility_.reach();
  if (const auto* failure = std::get_if<std::string>(&reach)) {
    checks.push_back(failedCheck("accessibility module", accessibilityUse, *failure, reinstall));
    for (const char* name : {"session bus", "accessibility bus", "accessibility status"})
      checks.push_back(failedCheck(name, accessibilityUse, "not checked: no accessibility module", "Fix the module first"));
  } else {
    const AccessibilityReach& found = std::get<AccessibilityReach>(reach);
    checks.push_back(passedCheck("accessibility module", accessibilityUse, std::string(accessibilityModuleName) + " loads"));
    const std::string sessionAddress = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (found.sessionBus) {
      checks.push_back(passedCheck("session bus", accessibilityUse, "answers"));
    } else {
      checks.push_back(failedCheck("session bus", accessibilityUse,
                              sessionAddress.empty() ? "DBUS_SESSION_BUS_ADDRESS is not set and no session bus answers"
                                                     : "the session bus at DBUS_SESSION_BUS_ADDRESS does not answer",
                              "Run inside the desktop session, or start one with dbus-run-session"));
    }
    if (found.accessibilityBus) {
      checks.push_back(passedCheck("accessibility bus", accessibilityUse, "answers"));
    } else {
      checks.push_back(failedCheck("accessibility bus", accessibilityUse, "no accessibility bus answers",
                              "Install at-spi2-core and let the session start its bus (at-spi-bus-launcher)"));
    }
    if (found.enabled.value_or(false)) {
      checks.push_back(passedCheck("accessibility status", accessibilityUse, "org.a11y.Status IsEnabled is on"));
    } else {
      checks.push_back(
          failedCheck("accessibility status", accessibilityUse,
                 found.enabled ? "org.a11y.Status IsEnabled is off" : "org.a11y.Status IsEnabled cannot be read",
                 "Switch it on with the request tool (zelk-screen request); applications started "
                 "before may need a restart to show their elements: Qt applications always do, "
                 "unless started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"));
    }
  }

  if (const auto failure = movies_.load()) {
    checks.push_back(failedCheck("movie module", "record", *failure, reinstall));
  } else {
    checks.push_back(passedCheck("movie module", "record", std::string(movieModuleName) + " loads"));
  }

  const char* unicodeUse = "text beyond ASCII: names, values and typed text";
  if (const auto failure = unicodeModuleFailure()) {
    checks.push_back(failedCheck("Unicode module", unicodeUse, *failure, reinstall));
  } else {
    checks.push_back(passedCheck("Unicode module", unicodeUse, std::string(unicodeModuleName) + " loads"));
  }
  return checks;
}

}  // namespace linuxbackend
