#include "platform/linux/atspi/loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/linux/atspi/module.h"
#include "platform/linux/modules.h"
#include "platform/linux/window_geometry.h"

namespace linuxbackend {
namespace {

// Whether the process has one of the shared libraries mapped (a file name such as "/libQt5Gui.so").
bool mapsLibrary(int32_t pid, std::initializer_list<const char*> files) {
  if (pid <= 0) return false;
  // Read with plain calls (file streams would bring the C++ locale machinery into every command's start), in
  // chunks, until a name is found; the end of each chunk is kept, for a name that spans two.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t mostBytes = 64 << 20;
  constexpr size_t kept = 256;  // longer than any name asked for
  std::string window;
  char chunk[1 << 16];
  bool found = false;
  for (size_t total = 0; !found && total < mostBytes;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
    if (window.size() > kept) window.erase(0, window.size() - kept);
    window.append(chunk, static_cast<size_t>(got));
    for (const char* file : files) found = found || window.find(file) != std::string::npos;
  }
  ::close(fd);
  return found;
}

}  // namespace

// Each call passes a DesktopFailure on as the recorded failure and answers `fallback`; after one, the desktop
// is not asked again until the failure has been raised.
template <typename Result, typename Call>
Result guarded(std::optional<std::string>& failure, Result fallback, Call call) {
  if (failure) return fallback;
  try {
    return call();
  } catch (const platform::DesktopFailure& lost) {
    failure = lost.what();
    return fallback;
  }
}

class AccessibilityLoader::GuardedGeometry : public WindowGeometry {
 public:
  GuardedGeometry(WindowGeometry& inner, std::optional<std::string>& failure) : inner_(inner), failure_(failure) {}
  bool framePerWindow() override { return inner_.framePerWindow(); }
  std::optional<ExtentsFrame> extentsFrame(const WindowHint& window, bool fromWindowCorner) override {
    return guarded<std::optional<ExtentsFrame>>(failure_, std::nullopt,
                                                [&] { return inner_.extentsFrame(window, fromWindowCorner); });
  }
  bool moveWindow(const WindowHint& window, double x, double y) override {
    return guarded(failure_, false, [&] { return inner_.moveWindow(window, x, y); });
  }
  bool resizeWindow(const WindowHint& window, double width, double height) override {
    return guarded(failure_, false, [&] { return inner_.resizeWindow(window, width, height); });
  }

 private:
  WindowGeometry& inner_;
  std::optional<std::string>& failure_;
};

class AccessibilityLoader::GuardedWorkspace : public platform::Workspace {
 public:
  GuardedWorkspace(platform::Workspace& inner, std::optional<std::string>& failure)
      : inner_(inner), failure_(failure) {}
  std::vector<platform::RunningApplication> runningApplications() override {
    return guarded<std::vector<platform::RunningApplication>>(failure_, {},
                                                              [&] { return inner_.runningApplications(); });
  }
  std::optional<platform::RunningApplication> runningApplication(int32_t pid) override {
    return guarded<std::optional<platform::RunningApplication>>(failure_, std::nullopt,
                                                                [&] { return inner_.runningApplication(pid); });
  }
  std::optional<int32_t> frontmostPid() override {
    return guarded<std::optional<int32_t>>(failure_, std::nullopt, [&] { return inner_.frontmostPid(); });
  }
  std::optional<std::string> applicationPath(const std::string& bundleId) override {
    return guarded<std::optional<std::string>>(failure_, std::nullopt,
                                               [&] { return inner_.applicationPath(bundleId); });
  }
  bool runsApplication(int32_t pid, const std::string& bundleId) override {
    return guarded(failure_, false, [&] { return inner_.runsApplication(pid, bundleId); });
  }
  void activate(int32_t pid) override {
    guarded(failure_, false, [&] { return (inner_.activate(pid), true); });
  }

 private:
  platform::Workspace& inner_;
  std::optional<std::string>& failure_;
};

AccessibilityLoader::AccessibilityLoader(WindowGeometry& windows, platform::Workspace& workspace)
    : windows_(windows),
      workspace_(workspace),
      guardedWindows_(std::make_unique<GuardedGeometry>(windows, desktopFailure_)),
      guardedWorkspace_(std::make_unique<GuardedWorkspace>(workspace, desktopFailure_)) {}

AccessibilityLoader::~AccessibilityLoader() {
  service_.reset();  // the module's code must still be mapped while its object is destroyed
  if (handle_ != nullptr) dlclose(handle_);
}

AccessibilityModule* AccessibilityLoader::module() {
  if (!tried_) {
    tried_ = true;
    const std::string path = modulePath(accessibilityModuleName);
    // Never unmapped: a process that opens the backend again (the agents' server, once per call) maps the
    // module and sets up its runtime once.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ != nullptr) {
      if (auto open = reinterpret_cast<OpenAccessibility>(dlsym(handle_, openAccessibilitySymbol)))
        service_.reset(open(guardedWindows_.get(), guardedWorkspace_.get(), &failure_));
    }
    if (!service_) loadFailure_ = moduleLoadFailure("the accessibility module", path);
  }
  return service_.get();
}

void AccessibilityLoader::raiseFailure() {
  if (desktopFailure_) {
    failure_.clear();
    throw platform::DesktopFailure(*std::exchange(desktopFailure_, std::nullopt));
  }
  if (failure_.empty()) return;
  const std::string message = std::move(failure_);
  failure_.clear();
  throw platform::ApplicationUnavailable(message);
}

template <typename Result, typename Call>
Result AccessibilityLoader::forward(Result withoutModule, Call call, bool failWithoutModule) {
  AccessibilityModule* service = module();
  if (service == nullptr) {
    if (failWithoutModule) throw platform::ApplicationUnavailable(loadFailure_);
    return withoutModule;
  }
  Result result = call(*service);
  raiseFailure();
  return result;
}

platform::Element AccessibilityLoader::application(int32_t pid) {
  return forward<platform::Element>(std::make_shared<platform::ElementHandle>(),
                                    [&](platform::Accessibility& service) { return service.application(pid); });
}

std::optional<platform::Value> AccessibilityLoader::read(const platform::Element& element, const std::string& attribute) {
  return forward<std::optional<platform::Value>>(
      std::nullopt, [&](platform::Accessibility& service) { return service.read(element, attribute); });
}

bool AccessibilityLoader::write(const platform::Element& element, const std::string& attribute,
                                const platform::Value& value) {
  return forward(false, [&](platform::Accessibility& service) { return service.write(element, attribute, value); });
}

std::vector<std::string> AccessibilityLoader::actionNames(const platform::Element& element) {
  return forward<std::vector<std::string>>(
      {}, [&](platform::Accessibility& service) { return service.actionNames(element); });
}

bool AccessibilityLoader::perform(const platform::Element& element, const std::string& action) {
  return forward(false, [&](platform::Accessibility& service) { return service.perform(element, action); });
}

// The ATK bridge (at-spi2-atk: GTK 3, and the applications that speak ATK) answers an action at once and then
// carries it out inside the dispatch of its accessibility connection, which nothing dispatches again until the
// action returns; a modal dialog's loop keeps it there. Its key snooper then waits on that same connection for
// the registry's answer to every key, and dispatching it from inside blocks the process on its own lock. The
// bridge is a library the process maps; the process's map tells, without asking the application anything.
// Where each window is placed on its own (Wayland), a popup menu's place on screen is not known, so its items
// cannot be pressed with the pointer there.
bool AccessibilityLoader::actionsHoldApplication(int32_t pid) {
  // LibreOffice speaks through the bridge too, but posts what an action asks as an event of its own, carried out
  // after the dispatch: its actions hold nothing, and its menus are best pressed by them.
  return !windows_.framePerWindow() && mapsLibrary(pid, {"/libatk-bridge-2.0.so"}) &&
         !mapsLibrary(pid, {"/libmergedlo.so", "/libvcllo.so"});
}

std::optional<std::string> AccessibilityLoader::address(const platform::Element& element) {
  return forward<std::optional<std::string>>(
      std::nullopt, [&](platform::Accessibility& service) { return service.address(element); });
}

platform::Element AccessibilityLoader::elementAt(const std::string& address) {
  return forward<platform::Element>(std::make_shared<platform::ElementHandle>(),
                                    [&](platform::Accessibility& service) { return service.elementAt(address); });
}

bool AccessibilityLoader::trusted() {
  return forward(false, [](platform::Accessibility& service) { return service.trusted(); }, false);
}

bool AccessibilityLoader::requestTrust() {
  return forward(false, [](platform::Accessibility& service) { return service.requestTrust(); }, false);
}

void AccessibilityLoader::watchEvents(int32_t pid) {
  forward(false, [&](AccessibilityModule& service) { return (service.watchEvents(pid), true); }, false);
}

std::optional<std::chrono::steady_clock::time_point> AccessibilityLoader::lastEvent() {
  if (!service_) return std::nullopt;
  return forward<std::optional<std::chrono::steady_clock::time_point>>(
      std::nullopt, [](AccessibilityModule& service) { return service.lastEvent(); }, false);
}

void AccessibilityLoader::unwatchEvents() {
  if (service_) service_->unwatchEvents();
}

bool AccessibilityLoader::seesFocus() { return service_ && service_->seesFocus(); }

std::optional<std::string> AccessibilityLoader::lastFocused() {
  if (!service_) return std::nullopt;
  return forward<std::optional<std::string>>(
      std::nullopt, [](AccessibilityModule& service) { return service.lastFocused(); }, false);
}

std::optional<platform::Point> AccessibilityLoader::axisScale(int32_t pid, platform::Point at) {
  return forward<std::optional<platform::Point>>(
      std::nullopt, [&](AccessibilityModule& service) { return service.axisScale(pid, at); }, false);
}

void AccessibilityLoader::forgetAnswers() {
  if (service_) service_->forgetAnswers();
}

std::variant<AccessibilityReach, std::string> AccessibilityLoader::reach() {
  AccessibilityModule* service = module();
  if (service == nullptr) return loadFailure_;
  AccessibilityReach reach = service->reach();
  failure_.clear();  // a report, not a call on an application: nothing to raise
  return reach;
}

// Qt reads the session's accessibility switch once, when it starts: one started while it was off never shows
// its windows until it is started again.
std::optional<std::string> AccessibilityLoader::unreadableReason(int32_t pid) {
  if (!mapsLibrary(pid, {"/libQt5Gui.so", "/libQt6Gui.so"})) return std::nullopt;
  return "a Qt application reads the accessibility switch only when it starts: start it again, or start it "
         "with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1";
}

}  // namespace linuxbackend
