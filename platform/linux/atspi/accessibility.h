#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/accessibility.h"
#include "platform/desktop.h"
#include "platform/linux/atspi/events.h"
#include "platform/linux/atspi/objects.h"
#include "platform/linux/dbus.h"
#include "platform/linux/window_geometry.h"

namespace linuxbackend {

// The accessibility service over AT-SPI2, spoken on the accessibility bus. Elements are objects on that bus;
// attributes and actions are translated to and from the AX vocabulary (atspi_roles.h). An application that
// stops answering, or leaves, makes every later call to it throw platform::ApplicationUnavailable.
class AtspiAccessibility : public platform::Accessibility {
 public:
  // `windows` places top-level windows and turns reported positions into screen coordinates; `workspace`
  // activates applications.
  AtspiAccessibility(WindowGeometry& windows, platform::Workspace& workspace);

  platform::Element application(int32_t pid) override;
  std::optional<platform::Value> read(const platform::Element& element, const std::string& attribute) override;
  bool write(const platform::Element& element, const std::string& attribute, const platform::Value& value) override;
  std::vector<std::string> actionNames(const platform::Element& element) override;
  bool perform(const platform::Element& element, const std::string& action) override;
  std::optional<std::string> address(const platform::Element& element) override;
  platform::Element elementAt(const std::string& address) override;
  bool trusted() override;
  bool requestTrust() override;
  // Drops the answers remembered in this command (see ObjectCache).
  void forgetAnswers() {
    cache_.forget();
    places_.clear();
    shifts_.clear();
    surfaceCorners_.clear();
    popovers_.clear();
  }
  // See AccessibilityModule::axisScale.
  std::optional<platform::Point> axisScale(int32_t pid, platform::Point at);
  // Accessibility events of one application (see AtspiEvents); a pid without an application sends none.
  void watchEvents(int32_t pid);
  std::optional<std::chrono::steady_clock::time_point> lastEvent();
  void unwatchEvents() { events_.reset(); }
  // Where the watched application's keyboard focus went (see AtspiEvents).
  bool seesFocus() const { return events_ && events_->seesFocus(); }
  std::optional<std::string> lastFocused() { return events_ ? events_->lastFocused() : std::nullopt; }
  // The buses it reaches the applications through.
  AccessibilityBus& bus() { return bus_; }

 private:
  std::optional<ObjectRef> objectOf(const platform::Element& element);
  std::optional<std::string> applicationBus(int32_t pid);
  std::optional<int32_t> pidOf(const std::string& bus);
  platform::Element elementOf(const ObjectRef& ref);
  std::string roleOf(Node& node);
  std::vector<Node*> windowsOf(Node& application);
  Node* activeWindowOf(Node& application);
  Node* mainWindowOf(Node& application);
  Node* menuBarOf(Node& application);
  std::optional<platform::Value> valueOf(Node& node);
  bool hasInterface(Node& node, const std::string& name);
  bool writeValue(Node& node, const platform::Value& value);
  bool textTook(Node& node, const std::optional<std::string>& before, const std::string& written);
  bool scrollIntoView(Node& node);
  bool placeWindow(Node& node, const std::string& attribute, const platform::Geometry& geometry);
  std::optional<Extents> awaitNewSize(Node& window, const platform::Rect& before);
  WindowHint hintOf(Node& window);
  Node* holderOf(Node& node);
  Node* topLevelOf(Node& node);
  platform::Point toolkitShift(Node& node);
  // Where the object's window lies: the shift of its objects to screen coordinates and, when the display server
  // knows it better than the application, the window's frame.
  struct WindowPlace {
    platform::Point shift;
    std::optional<platform::Rect> frame;
    // The application reports positions on its windows' surfaces (see ExtentsFrame).
    bool surfaceRelative = false;
  };
  std::optional<WindowPlace> placeOf(Node& node);
  bool isPopupWindow(Node& window);
  std::optional<platform::Point> surfaceCornerOf(Node& node);
  platform::Point popupInset(Node& node);
  platform::Point popoverShift(Node& node);
  bool isPopover(Node& node);

  WindowGeometry& windows_;
  platform::Workspace& workspace_;
  AccessibilityBus bus_;
  ObjectCache cache_;
  std::unordered_map<int32_t, std::string> applicationBuses_;
  std::unordered_map<std::string, int32_t> pids_;
  bool registrySilent_ = false;
  std::unique_ptr<AtspiEvents> events_;
  // Per command: the shift of each top-level window's objects to screen coordinates (see WindowGeometry).
  std::unordered_map<std::string, std::optional<WindowPlace>> places_;
  // Per command: what toolkitShift() found for each object.
  std::unordered_map<std::string, platform::Point> shifts_;
  // Per command: where each object's own surface begins in the coordinates it reports (see surfaceCornerOf).
  std::unordered_map<std::string, std::optional<platform::Point>> surfaceCorners_;
  // Per command: which objects are popovers (see isPopover).
  std::unordered_map<std::string, bool> popovers_;
};

}  // namespace linuxbackend
