#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/accessibility.h"
#include "platform/desktop.h"
#include "platform/linux/atspi/module.h"

namespace linuxbackend {

class WindowGeometry;

// Loads the accessibility module on the first call and forwards to it. Without the module both trust checks
// answer false and every other call fails the command with the line that names the module and the remedy.
class AccessibilityLoader : public platform::Accessibility {
 public:
  AccessibilityLoader(WindowGeometry& windows, platform::Workspace& workspace);
  ~AccessibilityLoader() override;

  platform::Element application(int32_t pid) override;
  std::optional<platform::Value> read(const platform::Element& element, const std::string& attribute) override;
  bool write(const platform::Element& element, const std::string& attribute, const platform::Value& value) override;
  std::vector<std::string> actionNames(const platform::Element& element) override;
  bool perform(const platform::Element& element, const std::string& action) override;
  bool actionsHoldApplication(int32_t pid) override;
  std::optional<std::string> address(const platform::Element& element) override;
  platform::Element elementAt(const std::string& address) override;
  bool trusted() override;
  bool requestTrust() override;
  std::optional<std::string> unreadableReason(int32_t pid) override;
  // Drops what the applications answered so far in this command (nothing when the module is not loaded).
  void forgetAnswers();
  // The accessibility events of one application (see AccessibilityModule); without the module there are none.
  void watchEvents(int32_t pid);
  std::optional<std::chrono::steady_clock::time_point> lastEvent();
  void unwatchEvents();
  // Where the watched application's keyboard focus went (see AccessibilityModule); without the module, nowhere.
  bool seesFocus();
  std::optional<std::string> lastFocused();
  // See AccessibilityModule::axisScale; nothing without the module.
  std::optional<platform::Point> axisScale(int32_t pid, platform::Point at);
  // How far the module reaches, or the line that says why it could not be loaded.
  std::variant<AccessibilityReach, std::string> reach();

 private:
  AccessibilityModule* module();
  // Raises the module's recorded failure on this side.
  void raiseFailure();
  // Calls the module, or answers `withoutModule` when it cannot be loaded.
  template <typename Result, typename Call>
  Result forward(Result withoutModule, Call call, bool failWithoutModule = true);

  // The desktop's side as the module calls it: a platform::DesktopFailure thrown there is kept in
  // desktopFailure_ and raised once the module's call has returned, so that no exception crosses into it.
  class GuardedGeometry;
  class GuardedWorkspace;

  WindowGeometry& windows_;
  platform::Workspace& workspace_;
  std::optional<std::string> desktopFailure_;
  std::unique_ptr<GuardedGeometry> guardedWindows_;
  std::unique_ptr<GuardedWorkspace> guardedWorkspace_;
  bool tried_ = false;
  void* handle_ = nullptr;
  std::unique_ptr<AccessibilityModule> service_;
  std::string failure_;
  std::string loadFailure_;
};

}  // namespace linuxbackend
