/*
 * Runs a tool's body against a platform made for that one call, and decides which applications and
 * windows the call may use. inScope makes the platform, wraps it with readingOnly when the options
 * ask for it, and turns what the body throws into a ToolOutcome. The check functions report by
 * fail(), so a refused call ends there and inScope answers with the failure line. They read the
 * current platform, so they have to run inside the body.
 */
#include "mcp/services.h"

#include <algorithm>

#include "ax/target_window.h"
#include "platform/accessibility.h"
#include "text/unicode.h"

namespace mcp {
namespace {

// Passes reads on to the inner accessibility and answers false to write and perform without
// calling it. It holds only a reference, so the inner object has to outlive the wrapper.
class ReadingAccessibility : public platform::Accessibility {
 public:
  explicit ReadingAccessibility(platform::Accessibility& inner) : inner_(inner) {}
  platform::Element application(int32_t pid) override { return inner_.application(pid); }
  std::optional<platform::Value> read(const platform::Element& element, const std::string& attribute) override {
    return inner_.read(element, attribute);
  }
  bool write(const platform::Element&, const std::string&, const platform::Value&) override { return false; }
  std::vector<std::string> actionNames(const platform::Element& element) override {
    return inner_.actionNames(element);
  }
  bool perform(const platform::Element&, const std::string&) override { return false; }
  bool actionsHoldApplication(int32_t pid) override { return inner_.actionsHoldApplication(pid); }
  std::optional<std::string> address(const platform::Element& element) override { return inner_.address(element); }
  platform::Element elementAt(const std::string& address) override { return inner_.elementAt(address); }
  bool trusted() override { return inner_.trusted(); }
  // Answers the state as it is instead of forwarding the request, so asking here does not switch
  // accessibility on.
  bool requestTrust() override { return inner_.trusted(); }
  std::optional<std::string> unreadableReason(int32_t pid) override { return inner_.unreadableReason(pid); }

 private:
  platform::Accessibility& inner_;
};

}  // namespace

platform::Platform readingOnly(platform::Platform services) {
  if (services.accessibility == nullptr) return services;
  auto reading = std::make_shared<ReadingAccessibility>(*services.accessibility);
  services.accessibility = reading.get();
  // The platform points to the wrapper without owning it, so owner has to keep it alive. The pair
  // adds the wrapper to the earlier owner instead of replacing it, as the wrapper still refers to
  // the inner accessibility. A pair destroys its second member first, so the wrapper goes before
  // the earlier owner is released.
  services.owner = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<ReadingAccessibility>>>(
      std::move(services.owner), std::move(reading));
  return services;
}

std::string readOnlyReason(const Services& services) {
  if (!services.options.readOnly || platform::accessibility().trusted()) return {};
  return "the session's accessibility support is off, and a read-only server does not switch it on: switch it "
         "on with `zelk-screen request` (or the request tool of a server without --read-only), then restart "
         "an application that started before";
}

ToolOutcome inScope(const Services& services, CallContext& context,
                    const std::function<json(CallScope& scope)>& body) {
  try {
    CallScope scope(services.options.readOnly ? readingOnly(services.makePlatform()) : services.makePlatform(),
                    context.stop);
    json answer;
    // The answer comes out through the captured local; if the body throws, a catch below makes the
    // outcome instead.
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
  // Whole strings are compared: "123" allows pid 123, "0123" does not.
  if (std::find(names.begin(), names.end(), std::to_string(pid)) != names.end()) return true;
  // The bundle id the application shows comes from names any process can give its windows: it only counts
  // when the process runs that application's own program.
  const auto app = platform::workspace().runningApplication(pid);
  return app && app->bundleId && std::find(names.begin(), names.end(), *app->bundleId) != names.end() &&
         platform::workspace().runsApplication(pid, *app->bundleId);
}

void checkAllowed(const Services& services, int32_t pid) {
  if (allowed(services, pid)) return;
  const auto app = platform::workspace().runningApplication(pid);
  const auto& names = services.options.allowedApps;
  const std::string number = std::to_string(pid);
  // allowed has already refused, so a bundle id found on the list here means that runsApplication
  // said no, which gets a line of its own.
  if (app && app->bundleId && std::find(names.begin(), names.end(), *app->bundleId) != names.end())
    fail("Application pid " + number + " calls itself " + *app->bundleId + " but does not run the program of " +
         *app->bundleId + "'s desktop entry, so it is not allowed (the operator can allow it with --allow-app " +
         number + ")");
  std::string who = "pid " + number;
  if (app && app->bundleId) who = *app->bundleId + " (" + who + ")";
  fail("Application " + who + " is not allowed: the server was started with --allow-app for other applications");
}

void checkWindowTitle(int32_t pid, const std::optional<std::string>& title) {
  if (!title || title->empty()) return;
  const std::vector<std::string> titles = ax::windowTitles(pid);
  std::string listed;
  for (const auto& each : titles) {
    // One match in any letter case is enough: "save" accepts a window titled "Save As".
    if (text::containsIgnoringCase(each, *title)) return;
    listed += (listed.empty() ? "\"" : ", \"") + each + "\"";
  }
  fail("No window of the application has \"" + *title + "\" in its title" +
       (listed.empty() ? std::string(": it shows no window that can be read") : "; its windows: " + listed));
}

}  // namespace mcp
