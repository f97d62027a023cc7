#include "mcp/services.h"

#include <algorithm>

#include "ax/target_window.h"
#include "platform/accessibility.h"
#include "text/unicode.h"

namespace mcp {

ToolOutcome inScope(const Services& services, CallContext& context,
                    const std::function<json(CallScope& scope)>& body) {
  try {
    CallScope scope(services.makePlatform(), context.stop);
    json answer;
    scope.run([&] { answer = body(scope); });
    return answer;
  } catch (const CommandFailure& failure) {
    return ToolFailure{failure.line};
  } catch (const platform::ApplicationUnavailable& gone) {
    return ToolFailure{gone.what()};
  } catch (const CallCancelled&) {
    return json::object();  // never sent: the client cancelled the call
  }
}

bool allowed(const Services& services, int32_t pid) {
  const auto& names = services.options.allowedApps;
  if (names.empty()) return true;
  if (std::find(names.begin(), names.end(), std::to_string(pid)) != names.end()) return true;
  const auto app = platform::workspace().runningApplication(pid);
  return app && app->bundleId && std::find(names.begin(), names.end(), *app->bundleId) != names.end();
}

void checkAllowed(const Services& services, int32_t pid) {
  if (allowed(services, pid)) return;
  const auto app = platform::workspace().runningApplication(pid);
  std::string who = "pid " + std::to_string(pid);
  if (app && app->bundleId) who = *app->bundleId + " (" + who + ")";
  fail("Application " + who + " is not allowed: the server was started with --allow-app for other applications");
}

void checkWindowTitle(int32_t pid, const std::optional<std::string>& title) {
  if (!title || title->empty()) return;
  const std::vector<std::string> titles = ax::windowTitles(pid);
  std::string listed;
  for (const auto& each : titles) {
    if (text::containsIgnoringCase(each, *title)) return;
    listed += (listed.empty() ? "\"" : ", \"") + each + "\"";
  }
  fail("No window of the application has \"" + *title + "\" in its title" +
       (listed.empty() ? std::string(": it shows no window that can be read") : "; its windows: " + listed));
}

}  // namespace mcp
