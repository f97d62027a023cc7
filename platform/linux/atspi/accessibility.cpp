#include "platform/linux/atspi/accessibility.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <thread>

#include "platform/linux/atspi/roles.h"

namespace linuxbackend {
namespace {

// How long an application may stay silent while answers are due before it counts as not responding (unless
// it is seen computing them). Short enough that a command against a stopped application ends well within
// three seconds.
constexpr uint64_t stallMicroseconds = 1'500'000;

// How long an action's answer is waited for before the application is asked whether it still answers.
constexpr uint64_t actionReplyBound = 400'000;

// Without the accessibility bus no application can be read; saying so beats "no window".
constexpr const char* busUnreachable = "Cannot reach the accessibility bus";

// Bounds of the search for an application's menu bar: toolkits may nest it in boxes and stacks (eight
// levels under the window in gtk3-widget-factory).
constexpr int menuBarDepth = 16;
constexpr size_t menuBarVisits = 2000;
// Bound of the search for the scrolled view under a point: the objects that hold the point and their children.
constexpr size_t scrollViewVisits = 2000;
// Deeper than any real tree: a parent chain longer than this is a loop.
constexpr int maxParentDepth = 256;

class AtspiElement : public platform::ElementHandle {
 public:
  AtspiElement(ObjectRef ref, int32_t applicationPid) : ref(std::move(ref)), applicationPid(applicationPid) {}
  ObjectRef ref;
  // Set for the root of an application, whose bus name is looked up on first use (the application may
  // register with the accessibility bus a moment after it starts).
  int32_t applicationPid = 0;
};

bool isTrue(const platform::Value& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag;
  if (const double* number = std::get_if<double>(&value)) return *number != 0;
  return false;
}

bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

// The number a whole text spells, in the C locale's notation.
std::optional<double> numberIn(const std::string& text) {
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
    return std::nullopt;
  return number;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(WindowGeometry& windows, platform::Workspace& workspace)
    : windows_(windows),
      workspace_(workspace),
      cache_([this] { return bus_.get(); }, stallMicroseconds,
             [this](const std::string& bus) -> std::optional<int32_t> {
               auto known = pids_.find(bus);
               if (known == pids_.end()) return std::nullopt;
               return known->second;
             }) {}

platform::Element AtspiAccessibility::application(int32_t pid) {
  return std::make_shared<AtspiElement>(ObjectRef{"", rootPath}, pid);
}

void AtspiAccessibility::watchEvents(int32_t pid) {
  events_.reset();
  const std::optional<std::string> name = applicationBus(pid);
  if (name) events_ = std::make_unique<AtspiEvents>(bus_.get(), *name);
}

std::optional<std::chrono::steady_clock::time_point> AtspiAccessibility::lastEvent() {
  if (!events_) return std::nullopt;
  return events_->lastEvent();
}

platform::Element AtspiAccessibility::elementOf(const ObjectRef& ref) {
  return std::make_shared<AtspiElement>(ref, 0);
}

std::optional<ObjectRef> AtspiAccessibility::objectOf(const platform::Element& element) {
  const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
  if (handle == nullptr) return std::nullopt;
  if (handle->applicationPid == 0) return handle->ref;
  std::optional<std::string> bus = applicationBus(handle->applicationPid);
  if (!bus) return std::nullopt;
  return ObjectRef{*bus, rootPath};
}

// The registry lists every application's root; the bus daemon (never the applications, one of which may be
// hung) tells whose process each connection is.
std::optional<std::string> AtspiAccessibility::applicationBus(int32_t pid) {
  if (auto known = applicationBuses_.find(pid); known != applicationBuses_.end()) return known->second;
  if (pid <= 0 || registrySilent_) return std::nullopt;
  sd_bus* connection = bus_.get();
  if (connection == nullptr) throw platform::ApplicationUnavailable(busUnreachable);
  std::vector<Message> listing;
  listing.push_back(
      methodCall(connection, "org.a11y.atspi.Registry", rootPath, "org.a11y.atspi.Accessible", "GetChildren"));
  std::vector<CallResult> listed = cache_.callDaemon(listing);
  if (listed[0].answer == Answer::hung) registrySilent_ = true;  // asked once per command, not again
  if (listed[0].answer != Answer::reply) return std::nullopt;
  sd_bus_message* reply = listed[0].reply.get();
  std::vector<std::string> names;
  if (sd_bus_message_enter_container(reply, 'a', "(so)") < 0) return std::nullopt;
  const char* name = nullptr;
  const char* path = nullptr;
  while (sd_bus_message_read(reply, "(so)", &name, &path) > 0)
    if (name != nullptr && *name != '\0' && pids_.count(name) == 0) names.emplace_back(name);
  std::vector<Message> asks;
  for (const std::string& each : names) {
    asks.push_back(methodCall(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID"));
    if (asks.back() && sd_bus_message_append(asks.back().get(), "s", each.c_str()) < 0) asks.back().reset();
  }
  std::vector<CallResult> answers = cache_.callDaemon(asks);
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t owner = 0;
    if (answers[i].answer == Answer::reply && sd_bus_message_read(answers[i].reply.get(), "u", &owner) >= 0)
      pids_[names[i]] = static_cast<int32_t>(owner);
  }
  // The first registered connection of the process is its application.
  sd_bus_message_rewind(reply, 1);
  if (sd_bus_message_enter_container(reply, 'a', "(so)") < 0) return std::nullopt;
  while (sd_bus_message_read(reply, "(so)", &name, &path) > 0) {
    if (name == nullptr) continue;
    auto owner = pids_.find(name);
    if (owner != pids_.end() && owner->second == pid) {
      applicationBuses_[pid] = name;
      return std::string(name);
    }
  }
  return std::nullopt;
}

std::optional<int32_t> AtspiAccessibility::pidOf(const std::string& bus) {
  if (auto known = pids_.find(bus); known != pids_.end()) return known->second;
  std::vector<Message> asks;
  asks.push_back(methodCall(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID"));
  if (asks.back() && sd_bus_message_append(asks.back().get(), "s", bus.c_str()) < 0) asks.back().reset();
  std::vector<CallResult> answers = cache_.callDaemon(asks);
  uint32_t owner = 0;
  if (answers[0].answer != Answer::reply || sd_bus_message_read(answers[0].reply.get(), "u", &owner) < 0)
    return std::nullopt;
  pids_[bus] = static_cast<int32_t>(owner);
  return static_cast<int32_t>(owner);
}

std::string AtspiAccessibility::roleOf(Node& node) {
  cache_.need(node, Kind::role);
  if (!node.role.value) return "";
  const uint32_t role = *node.role.value;
  atspi::RoleContext context;
  if (atspi::roleNeedsStates(role)) {
    cache_.need(node, Kind::states);
    context.states = node.states.value.value_or(0);
  }
  if (role == atspi::roleMenu || role == atspi::roleMenuItem) {
    if (Node* parent = holderOf(node)) {
      cache_.need(*parent, Kind::role);
      context.underMenuBar = parent->role.value == atspi::roleMenuBar;
    }
  }
  if (atspi::isWindowRole(role)) {
    cache_.need(node, Kind::properties);
    context.topLevel = node.properties.value && node.properties.value->parent.path == rootPath;
  }
  if (role == atspi::roleComboBox) {
    cache_.need(node, Kind::children);
    std::vector<Node*> children;
    for (const ObjectRef& child : node.children.value.value_or(std::vector<ObjectRef>{}))
      children.push_back(&cache_.node(child));
    cache_.needAll(children, Kind::role);
    for (Node* child : children)
      if (child->role.value == atspi::roleText || child->role.value == atspi::roleEntry) context.hasTextChild = true;
  }
  return atspi::axRole(role, context);
}

std::vector<Node*> AtspiAccessibility::windowsOf(Node& application) {
  cache_.need(application, Kind::children);
  std::vector<Node*> children;
  for (const ObjectRef& child : application.children.value.value_or(std::vector<ObjectRef>{}))
    children.push_back(&cache_.node(child));
  if (!children.empty()) cache_.need(*children.front(), Kind::role);
  cache_.needAll(children, Kind::role);
  std::vector<Node*> windows;
  for (Node* child : children)
    if (child->role.value && atspi::isWindowRole(*child->role.value)) windows.push_back(child);
  return windows;
}

// The window the application shows as active, dialogs included.
Node* AtspiAccessibility::activeWindowOf(Node& application) {
  std::vector<Node*> windows = windowsOf(application);
  cache_.needAll(windows, Kind::states);
  const auto active = std::find_if(windows.begin(), windows.end(), [](const Node* window) {
    return window->states.value && atspi::hasState(*window->states.value, atspi::stateActive);
  });
  return active == windows.end() ? nullptr : *active;
}

// The active window, unless that is a dialog or an alert: a dialog never becomes the main window, the
// application's first standard window stays it.
Node* AtspiAccessibility::mainWindowOf(Node& application) {
  const auto standard = [](const Node* window) {
    return atspi::axSubrole(*window->role.value) == std::optional<std::string>("AXStandardWindow");
  };
  Node* active = activeWindowOf(application);
  if (active == nullptr) return nullptr;
  if (standard(active)) return active;
  std::vector<Node*> windows = windowsOf(application);
  const auto first = std::find_if(windows.begin(), windows.end(), standard);
  return first == windows.end() ? nullptr : *first;
}

// Breadth first through the application's windows, the active one first, each within fixed bounds.
Node* AtspiAccessibility::menuBarOf(Node& application) {
  std::vector<Node*> windows = windowsOf(application);
  if (Node* main = mainWindowOf(application)) {
    std::erase(windows, main);
    windows.insert(windows.begin(), main);
  }
  for (Node* window : windows) {
    std::vector<Node*> level{window};
    size_t visits = 0;
    for (int depth = 0; depth < menuBarDepth && !level.empty() && visits < menuBarVisits; ++depth) {
      cache_.needAll(level, Kind::properties);
      cache_.needAll(level, Kind::children);
      std::vector<Node*> next;
      for (Node* each : level)
        for (const ObjectRef& child : each->children.value.value_or(std::vector<ObjectRef>{}))
          if (visits < menuBarVisits) {
            next.push_back(&cache_.node(child));
            ++visits;
          }
      cache_.needAll(next, Kind::role);
      for (Node* each : next)
        if (each->role.value == atspi::roleMenuBar) return each;
      level = std::move(next);
    }
  }
  return nullptr;
}

std::optional<platform::Value> AtspiAccessibility::valueOf(Node& node) {
  cache_.need(node, Kind::role);
  if (!node.role.value) return std::nullopt;
  switch (atspi::valueSource(*node.role.value)) {
    case atspi::ValueSource::checkedState:
      cache_.need(node, Kind::states);
      if (!node.states.value) return std::nullopt;
      return atspi::hasState(*node.states.value, atspi::stateChecked) ? 1.0 : 0.0;
    case atspi::ValueSource::currentValue:
      cache_.need(node, Kind::currentValue);
      if (!node.currentValue.value) return std::nullopt;
      return *node.currentValue.value;
    case atspi::ValueSource::text:
      cache_.need(node, Kind::text);
      if (!node.text.value) return std::nullopt;
      return *node.text.value;
    case atspi::ValueSource::none:
      break;
  }
  return std::nullopt;
}

std::optional<platform::Value> AtspiAccessibility::read(const platform::Element& element,
                                                        const std::string& attribute) {
  const std::optional<ObjectRef> ref = objectOf(element);
  if (!ref) return std::nullopt;
  Node& node = cache_.node(*ref);
  auto property = [&](auto member) -> std::optional<platform::Value> {
    cache_.need(node, Kind::properties);
    if (!node.properties.value) return std::nullopt;
    return platform::Value(std::string((*node.properties.value).*member));
  };
  auto elements = [&](const std::vector<Node*>& nodes) {
    platform::ElementList list;
    for (Node* each : nodes) list.push_back(elementOf(each->ref));
    return platform::Value(std::move(list));
  };

  if (attribute == "AXRole") {
    std::string role = roleOf(node);
    if (role.empty()) return std::nullopt;
    return role;
  }
  if (attribute == "AXSubrole") {
    cache_.need(node, Kind::role);
    if (!node.role.value) return std::nullopt;
    cache_.need(node, Kind::properties);
    const bool topLevel = node.properties.value && node.properties.value->parent.path == rootPath;
    std::optional<std::string> subrole = atspi::axSubrole(*node.role.value, topLevel);
    if (!subrole) return std::nullopt;
    return *subrole;
  }
  if (attribute == "AXTitle") return property(&Properties::name);
  if (attribute == "AXDescription") return property(&Properties::description);
  if (attribute == "AXIdentifier") return property(&Properties::accessibleId);
  if (attribute == "AXHelp") {
    cache_.need(node, Kind::properties);
    if (!node.properties.value || !node.properties.value->help) return std::nullopt;
    return *node.properties.value->help;
  }
  if (attribute == "AXValue") return valueOf(node);
  if (attribute == "AXPosition" || attribute == "AXSize") {
    cache_.need(node, Kind::extents);
    if (!node.extents.value) return std::nullopt;
    const Extents& extents = *node.extents.value;
    // A top-level window is where the display server shows it, decorations included, when it can say.
    const Node* holder = holderOf(node);
    const bool topLevel = holder != nullptr && holder->ref.path == rootPath;
    std::optional<WindowPlace> place;
    if (topLevel) {
      place = placeOf(node);
      if (place && place->frame) {
        const platform::Rect& frame = *place->frame;
        return attribute == "AXSize" ? platform::Geometry{platform::Geometry::Kind::size, frame.width, frame.height}
                                     : platform::Geometry{platform::Geometry::Kind::point, frame.x, frame.y};
      }
    }
    if (attribute == "AXSize")
      return platform::Geometry{platform::Geometry::Kind::size, static_cast<double>(extents.width),
                                static_cast<double>(extents.height)};
    // Toolkits report objects that are not on screen (scrolled away, in a closed menu) at INT_MIN.
    if (extents.x == INT_MIN || extents.y == INT_MIN) return std::nullopt;
    if (!place) place = placeOf(node);
    if (!place) return std::nullopt;
    const platform::Point fault = toolkitShift(node);
    const atspi::Toolkit& toolkit = cache_.toolkitOf(node.ref.bus);
    platform::Point inset = place->surfaceRelative && toolkit.popupShadowTwice ? popupInset(node) : platform::Point{};
    if (place->surfaceRelative && toolkit.popoverAtItsWidget) {
      const platform::Point shift = popoverShift(node);
      inset = {inset.x - shift.x, inset.y - shift.y};
    }
    return platform::Geometry{platform::Geometry::Kind::point,
                              static_cast<double>(extents.x) + place->shift.x + fault.x - inset.x,
                              static_cast<double>(extents.y) + place->shift.y + fault.y - inset.y};
  }
  if (attribute == "AXChildren") {
    cache_.need(node, Kind::children);
    if (!node.children.value) return std::nullopt;
    platform::ElementList list;
    for (const ObjectRef& child : *node.children.value) list.push_back(elementOf(child));
    return list;
  }
  if (attribute == "AXParent") {
    cache_.need(node, Kind::properties);
    if (!node.properties.value || node.properties.value->parent.bus.empty()) return std::nullopt;
    return elementOf(node.properties.value->parent);
  }
  if (attribute == "AXFocused") {
    cache_.need(node, Kind::states);
    if (!node.states.value) return std::nullopt;
    return atspi::hasState(*node.states.value, atspi::stateFocused);
  }
  if (attribute == "AXEnabled" || attribute == "AXVisible") {
    cache_.need(node, Kind::states);
    if (!node.states.value) return std::nullopt;
    const atspi::Toolkit& toolkit = cache_.toolkitOf(node.ref.bus);
    if (attribute == "AXEnabled") return (*node.states.value & toolkit.enabledStates) != 0;
    return (*node.states.value & toolkit.shownStates) == toolkit.shownStates;
  }
  if (attribute == "AXModal") {
    cache_.need(node, Kind::states);
    if (!node.states.value) return std::nullopt;
    return atspi::hasState(*node.states.value, atspi::stateModal);
  }
  if (attribute == "AXSelected" || attribute == "AXExpanded") {
    cache_.need(node, Kind::states);
    if (!node.states.value) return std::nullopt;
    return atspi::hasState(*node.states.value, attribute == "AXSelected" ? atspi::stateSelected : atspi::stateExpanded);
  }
  if (attribute == "AXWindow") {
    Node* window = topLevelOf(node);
    if (window == nullptr) return std::nullopt;
    return elementOf(window->ref);
  }
  if (ref->path != rootPath) return std::nullopt;
  if (attribute == "AXWindows") return elements(windowsOf(node));
  if (attribute == "AXMainWindow") {
    Node* main = mainWindowOf(node);
    if (main == nullptr) return std::nullopt;
    return elementOf(main->ref);
  }
  if (attribute == "AXFocusedWindow") {
    Node* active = activeWindowOf(node);
    if (active == nullptr) return std::nullopt;
    return elementOf(active->ref);
  }
  if (attribute == "AXMenuBar") {
    Node* bar = menuBarOf(node);
    if (bar == nullptr) return std::nullopt;
    return elementOf(bar->ref);
  }
  return std::nullopt;
}

// The deepest scroll pane under the point, found down through the objects that hold the point, within bounds:
// its size is the page its toolkit scrolls by.
std::optional<platform::Point> AtspiAccessibility::axisScale(int32_t pid, platform::Point at) {
  const std::optional<std::string> bus = applicationBus(pid);
  if (!bus) return std::nullopt;
  const atspi::Toolkit& toolkit = cache_.toolkitOf(*bus);
  if (!(toolkit.axisPixels > 0)) return std::nullopt;
  if (!toolkit.axisTimesPage) return platform::Point{toolkit.axisPixels, toolkit.axisPixels};
  const auto boxOf = [&](Node& node) -> std::optional<platform::Rect> {
    const platform::Element element = elementOf(node.ref);
    const std::optional<platform::Value> position = read(element, "AXPosition");
    const std::optional<platform::Value> size = read(element, "AXSize");
    const auto* corner = position ? std::get_if<platform::Geometry>(&*position) : nullptr;
    const auto* extent = size ? std::get_if<platform::Geometry>(&*size) : nullptr;
    if (corner == nullptr || extent == nullptr) return std::nullopt;
    return platform::Rect{corner->first, corner->second, extent->first, extent->second};
  };
  // Each object with the box of its holder: a holder smaller than what it holds shows a part of it, as a
  // scrolled view does (GTK 4 gives its scrolled windows no role of their own).
  std::vector<std::pair<Node*, std::optional<platform::Rect>>> level;
  for (Node* window : windowsOf(cache_.node(ObjectRef{*bus, rootPath}))) level.emplace_back(window, std::nullopt);
  std::optional<platform::Rect> page;
  size_t visits = 0;
  for (int depth = 0; depth < maxParentDepth && !level.empty() && visits < scrollViewVisits; ++depth) {
    std::vector<Node*> nodes;
    for (const auto& [node, holder] : level) nodes.push_back(node);
    cache_.needAll(nodes, Kind::extents);
    cache_.needAll(nodes, Kind::role);
    std::vector<std::pair<Node*, std::optional<platform::Rect>>> next;
    for (const auto& [node, holder] : level) {
      const std::optional<platform::Rect> box = boxOf(*node);
      if (!box) continue;
      if (holder && (box->width > holder->width + 0.5 || box->height > holder->height + 0.5)) page = *holder;
      if (at.x < box->x || at.y < box->y || at.x >= box->x + box->width || at.y >= box->y + box->height) continue;
      if (node->role.value == atspi::roleScrollPane) page = *box;
      cache_.need(*node, Kind::children);
      for (const ObjectRef& child : node->children.value.value_or(std::vector<ObjectRef>{}))
        if (visits++ < scrollViewVisits) next.emplace_back(&cache_.node(child), box);
    }
    level = std::move(next);
  }
  if (!page || page->width <= 0 || page->height <= 0) return std::nullopt;
  return platform::Point{toolkit.axisPixels * std::pow(page->width, 2.0 / 3.0),
                         toolkit.axisPixels * std::pow(page->height, 2.0 / 3.0)};
}

// Asking an object for an interface it lacks makes some toolkits log criticals, so actions are asked only of
// objects that say they have them.
bool AtspiAccessibility::hasInterface(Node& node, const std::string& name) {
  cache_.need(node, Kind::interfaces);
  const auto& names = node.interfaces.value;
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

bool AtspiAccessibility::writeValue(Node& node, const platform::Value& value) {
  cache_.need(node, Kind::role);
  if (!node.role.value) return false;
  const atspi::ValueSource source = atspi::valueSource(*node.role.value);
  std::optional<double> number;
  if (const double* given = std::get_if<double>(&value)) number = *given;
  if (const std::string* text = std::get_if<std::string>(&value)) {
    if (source != atspi::ValueSource::currentValue) {
      // Toolkits accept text for fields the user cannot edit and then ignore it; the state tells.
      cache_.need(node, Kind::states);
      if (!node.states.value || !atspi::hasState(*node.states.value, atspi::stateEditable)) return false;
      cache_.need(node, Kind::text);
      const std::optional<std::string> before = node.text.value;
      CallResult result = cache_.call(node.ref, "org.a11y.atspi.EditableText", "SetTextContents",
                                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", text->c_str()); });
      int accepted = 0;
      if (result.answer != Answer::reply || sd_bus_message_read(result.reply.get(), "b", &accepted) < 0 ||
          accepted == 0)
        return false;
      return textTook(node, before, *text);
    }
    number = numberIn(*text);
  }
  if (!number || source != atspi::ValueSource::currentValue) return false;
  CallResult result = cache_.call(node.ref, "org.freedesktop.DBus.Properties", "Set", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ssv", "org.a11y.atspi.Value", "CurrentValue", "d", *number);
  });
  return result.answer == Answer::reply;
}

// Some toolkits accept a text and leave the field as it was (a browser's field that its page script owns):
// the text is read back until it shows the change, for a short while. A field that shows something else than
// what was written (filtered, masked, formatted) took it.
bool AtspiAccessibility::textTook(Node& node, const std::optional<std::string>& before, const std::string& written) {
  if (!before || *before == written) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (;;) {
    Node& fresh = cache_.node(node.ref);
    fresh.text = {};
    cache_.need(fresh, Kind::text);
    if (!fresh.text.value || *fresh.text.value != *before) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WindowHint AtspiAccessibility::hintOf(Node& window) {
  cache_.need(window, Kind::properties);
  cache_.need(window, Kind::extents);
  WindowHint hint;
  hint.pid = pidOf(window.ref.bus).value_or(0);
  if (window.properties.value) hint.title = window.properties.value->name;
  if (window.extents.value && window.extents.value->x != INT_MIN)
    hint.frame = platform::Rect{static_cast<double>(window.extents.value->x), static_cast<double>(window.extents.value->y),
                                static_cast<double>(window.extents.value->width),
                                static_cast<double>(window.extents.value->height)};
  return hint;
}

// The object that holds this one: the one that listed it among its children, else the Parent it names.
Node* AtspiAccessibility::holderOf(Node& node) {
  if (node.listedBy) return &cache_.node(*node.listedBy);
  cache_.need(node, Kind::properties);
  if (!node.properties.value || node.properties.value->parent.bus.empty()) return nullptr;
  return &cache_.node(node.properties.value->parent);
}

// The application's child that holds the object: its top-level window. Nothing for the application itself.
Node* AtspiAccessibility::topLevelOf(Node& node) {
  Node* current = &node;
  for (int depth = 0; depth < maxParentDepth && current->ref.path != rootPath; ++depth) {
    Node* holder = holderOf(*current);
    if (holder == nullptr) return nullptr;
    if (holder->ref.path == rootPath) return current;
    current = holder;
  }
  return nullptr;
}

// What turns the object's reported position into screen coordinates. Where toolkits report positions relative
// to their window's surface, the window's content begins where its first children do (a client-side shadow
// lies before them). A top-level window's own place is asked of the display server, which knows its frame.
std::optional<AtspiAccessibility::WindowPlace> AtspiAccessibility::placeOf(Node& node) {
  const bool fromCorner = cache_.toolkitOf(node.ref.bus).extentsOrigin == atspi::ExtentsOrigin::window;
  Node* window = topLevelOf(node);
  if (!windows_.framePerWindow() && !fromCorner && window != &node) {
    const std::optional<ExtentsFrame> frame = windows_.extentsFrame(WindowHint{}, false);
    if (!frame) return std::nullopt;
    return WindowPlace{frame->shift, std::nullopt};
  }
  if (window == nullptr) return std::nullopt;
  const std::string key = window->ref.bus + window->ref.path;
  if (const auto known = places_.find(key); known != places_.end()) return known->second;
  std::optional<WindowPlace> place;
  const WindowHint hint = hintOf(*window);
  if (const std::optional<ExtentsFrame> frame = windows_.extentsFrame(hint, fromCorner)) {
    place = WindowPlace{frame->shift, frame->frame, frame->surfaceRelative};
    if (frame->surfaceRelative && cache_.toolkitOf(window->ref.bus).popupShadowTwice && isPopupWindow(*window)) {
      // A popup is no window of the display server's: it lies on its parent's surface, where it says it is.
      Node* parent = nullptr;
      for (Node* each : windowsOf(cache_.node(ObjectRef{window->ref.bus, rootPath})))
        if (each != window && !isPopupWindow(*each)) {
          parent = each;
          break;
        }
      place = parent != nullptr ? placeOf(*parent) : std::nullopt;
      if (place) place->frame.reset();
    } else if (frame->surfaceRelative && hint.frame) {
      cache_.need(*window, Kind::children);
      std::vector<Node*> children;
      for (const ObjectRef& child : window->children.value.value_or(std::vector<ObjectRef>{}))
        children.push_back(&cache_.node(child));
      cache_.needAll(children, Kind::extents);
      std::optional<platform::Point> content;
      for (const Node* child : children) {
        if (!child->extents.value || child->extents.value->x == INT_MIN || child->extents.value->width <= 0) continue;
        const double x = child->extents.value->x - hint.frame->x;
        const double y = child->extents.value->y - hint.frame->y;
        content = content ? platform::Point{std::min(content->x, x), std::min(content->y, y)} : platform::Point{x, y};
      }
      const platform::Point inset{content ? std::max(0.0, content->x) : 0.0, content ? std::max(0.0, content->y) : 0.0};
      place->shift.x -= hint.frame->x + inset.x;
      place->shift.y -= hint.frame->y + inset.y;
    }
  }
  places_.emplace(key, place);
  return place;
}

// On Wayland a top-level window of the toolkit's is at the corner of its own surface; one that says it lies
// elsewhere is a popup (a combo box's list), placed on its parent's surface.
bool AtspiAccessibility::isPopupWindow(Node& window) {
  cache_.need(window, Kind::extents);
  const std::optional<Extents>& extents = window.extents.value;
  return extents && extents->x != INT_MIN && (extents->x != 0 || extents->y != 0);
}

// Where the surface that the object is drawn on begins, in the coordinates the object reports: its screen
// position less its position on its own window (a popup's own surface for an object in a popup).
std::optional<platform::Point> AtspiAccessibility::surfaceCornerOf(Node& node) {
  const std::string key = node.ref.bus + node.ref.path;
  if (const auto known = surfaceCorners_.find(key); known != surfaceCorners_.end()) return known->second;
  std::optional<platform::Point> corner;
  cache_.need(node, Kind::extents);
  if (node.extents.value && node.extents.value->x != INT_MIN) {
    constexpr uint32_t windowCoordinates = 1;
    CallResult result = cache_.call(node.ref, "org.a11y.atspi.Component", "GetExtents",
                                    [](sd_bus_message* m) { return sd_bus_message_append(m, "u", windowCoordinates); });
    Extents onWindow;
    if (result.answer == Answer::reply && sd_bus_message_read(result.reply.get(), "(iiii)", &onWindow.x, &onWindow.y,
                                                              &onWindow.width, &onWindow.height) >= 0)
      corner = platform::Point{static_cast<double>(node.extents.value->x - onWindow.x),
                               static_cast<double>(node.extents.value->y - onWindow.y)};
  }
  surfaceCorners_.emplace(key, corner);
  return corner;
}

// GTK 3 on Wayland reports an object in a popup (a menu, a combo box's list) at the popup's place on its
// parent's surface, which is where the popup's content begins, plus the object's place on the popup's own
// surface, where a shadow lies before that content: the shadow is counted twice. The answer is that shadow
// (nothing outside popups): where the popup's outermost object begins on its surface. Only objects under a
// menu or a combo box, or in a popup window, are asked, since the question costs a call each.
platform::Point AtspiAccessibility::popupInset(Node& node) {
  Node* window = topLevelOf(node);
  bool underPopup = window != nullptr && isPopupWindow(*window);
  int depth = 0;
  for (Node* current = &node; !underPopup && current != nullptr && current != window && depth < maxParentDepth;
       current = holderOf(*current), ++depth) {
    cache_.need(*current, Kind::role);
    const std::optional<uint32_t>& role = current->role.value;
    underPopup = role == atspi::roleMenu || role == atspi::roleMenuItem || role == atspi::roleComboBox;
  }
  if (!underPopup) return {};
  const std::optional<platform::Point> corner = surfaceCornerOf(node);
  if (!corner || (corner->x == 0 && corner->y == 0)) return {};
  // Up through the objects' own parents (a menu button lists its menu's items as its children) while they lie on
  // the same surface.
  Node* outermost = &node;
  for (depth = 0; depth < maxParentDepth; ++depth) {
    cache_.need(*outermost, Kind::properties);
    if (!outermost->properties.value || outermost->properties.value->parent.bus.empty() ||
        outermost->properties.value->parent.path == rootPath)
      break;
    Node& parent = cache_.node(outermost->properties.value->parent);
    const std::optional<platform::Point> parentCorner = surfaceCornerOf(parent);
    if (!parentCorner || parentCorner->x != corner->x || parentCorner->y != corner->y) break;
    outermost = &parent;
  }
  std::vector<Node*> content{outermost};
  // The popup's window spans its whole surface: its content begins where its children do.
  if (outermost == window) {
    cache_.need(*window, Kind::children);
    content.clear();
    for (const ObjectRef& child : window->children.value.value_or(std::vector<ObjectRef>{}))
      content.push_back(&cache_.node(child));
    cache_.needAll(content, Kind::extents);
  }
  std::optional<platform::Point> inset;
  for (Node* each : content) {
    if (!each->extents.value || each->extents.value->x == INT_MIN || each->extents.value->width <= 0) continue;
    const double x = each->extents.value->x - corner->x;
    const double y = each->extents.value->y - corner->y;
    inset = inset ? platform::Point{std::min(inset->x, x), std::min(inset->y, y)} : platform::Point{x, y};
  }
  if (!inset) return {};
  return {std::max(0.0, inset->x), std::max(0.0, inset->y)};
}

// Whether the object is in the popup layer (a popover of GTK 4); asked only of fillers and menus, the roles
// GTK 4.8 gives its popovers.
bool AtspiAccessibility::isPopover(Node& node) {
  const std::string key = node.ref.bus + node.ref.path;
  if (const auto known = popovers_.find(key); known != popovers_.end()) return known->second;
  cache_.need(node, Kind::role);
  bool popover = false;
  if (node.role.value == atspi::roleFiller || node.role.value == atspi::roleMenu) {
    constexpr uint32_t popupLayer = 5;
    CallResult result = cache_.call(node.ref, "org.a11y.atspi.Component", "GetLayer");
    uint32_t layer = 0;
    popover = result.answer == Answer::reply && sd_bus_message_read(result.reply.get(), "u", &layer) >= 0 &&
              layer == popupLayer;
  }
  popovers_.emplace(key, popover);
  return popover;
}

// GTK 4.8 reports the objects of a popover at the corner of the widget it points from plus their place on the
// popover's own surface (see atspi::Toolkit::popoverAtItsWidget). The popover is taken to lie where GTK puts one
// below its widget when the compositor has no reason to move it: centred under the widget when it has an arrow
// (its content begins further below the popover's top than beside its side), else from the widget's left edge
// (menus, drop-downs), its content's top past the arrow below the widget's bottom. The answer is what moves the
// object from where it is reported to there; nothing outside popovers.
platform::Point AtspiAccessibility::popoverShift(Node& node) {
  Node* window = topLevelOf(node);
  Node* popover = nullptr;
  int depth = 0;
  for (Node* current = &node; current != nullptr && current != window && depth < maxParentDepth;
       current = holderOf(*current), ++depth) {
    if (isPopover(*current)) {
      popover = current;
      break;
    }
  }
  if (popover == nullptr) return {};
  Node* widget = holderOf(*popover);
  if (widget == nullptr) return {};
  cache_.need(*popover, Kind::children);
  const std::vector<ObjectRef> children = popover->children.value.value_or(std::vector<ObjectRef>{});
  if (children.empty()) return {};
  Node& content = cache_.node(children.front());
  cache_.needAll(std::vector<Node*>{popover, widget, &content}, Kind::extents);
  const std::optional<Extents>& at = widget->extents.value;
  const std::optional<Extents>& outer = popover->extents.value;
  const std::optional<Extents>& inner = content.extents.value;
  if (!at || !outer || !inner || at->x == INT_MIN || outer->x == INT_MIN || inner->x == INT_MIN) return {};
  const double side = inner->x - outer->x;
  const double top = inner->y - outer->y;
  const bool arrow = top > side + 4;
  const double x = arrow ? at->x + (at->width - inner->width) / 2.0 : at->x;
  const double y = at->y + at->height + (arrow ? top : 0);
  return {x - inner->x, y - inner->y};
}

// What a toolkit's known fault in its extents adds to the object's reported position (see atspi::Toolkit): the
// offset of the nearest root pane above it that is reported elsewhere than its holder of the same size. Each
// object's answer is kept for the command, so a walk asks each holder once.
platform::Point AtspiAccessibility::toolkitShift(Node& node) {
  if (!cache_.toolkitOf(node.ref.bus).rootPaneFollowsParent) return {};
  std::vector<Node*> chain;
  platform::Point shift;
  for (Node* current = &node; current != nullptr && current->ref.path != rootPath;) {
    if (const auto known = shifts_.find(current->ref.bus + current->ref.path); known != shifts_.end()) {
      shift = known->second;
      break;
    }
    chain.push_back(current);
    if (chain.size() >= static_cast<size_t>(maxParentDepth)) break;
    current = holderOf(*current);
  }
  for (auto each = chain.rbegin(); each != chain.rend(); ++each) {
    Node& pane = **each;
    cache_.need(pane, Kind::role);
    Node* holder = pane.role.value == atspi::roleRootPane ? holderOf(pane) : nullptr;
    if (holder != nullptr && holder->ref.path != rootPath) {
      cache_.need(*holder, Kind::properties);
      const std::optional<Extents>& reported = pane.extents.value;
      const std::optional<Extents>& drawn = holder->extents.value;
      if (reported && drawn && reported->x != INT_MIN && drawn->x != INT_MIN && reported->width == drawn->width &&
          reported->height == drawn->height)
        shift = {static_cast<double>(drawn->x - reported->x), static_cast<double>(drawn->y - reported->y)};
    }
    shifts_.emplace(pane.ref.bus + pane.ref.path, shift);
  }
  return shift;
}

bool AtspiAccessibility::placeWindow(Node& node, const std::string& attribute, const platform::Geometry& geometry) {
  cache_.need(node, Kind::role);
  if (!node.role.value || !atspi::isWindowRole(*node.role.value)) return false;
  const WindowHint hint = hintOf(node);
  if (hint.pid == 0) return false;
  if (!std::isfinite(geometry.first) || !std::isfinite(geometry.second)) return false;
  if (attribute == "AXPosition") {
    if (geometry.kind != platform::Geometry::Kind::point) return false;
    return windows_.moveWindow(hint, geometry.first, geometry.second);
  }
  if (geometry.kind != platform::Geometry::Kind::size || geometry.first < 1 || geometry.second < 1 ||
      geometry.first > 65535 || geometry.second > 65535)
    return false;
  const std::optional<WindowPlace> before = placeOf(node);
  if (!windows_.resizeWindow(hint, geometry.first, geometry.second)) return false;
  // A compositor that places each window on its own (sway) frames the size asked at once; the application
  // answers a moment later with the size it takes, never less than its least size, and one that keeps its size
  // is drawn past a frame too small for it. The frame is made to fit the size taken, which differs from the
  // application's own by what it did before; never smaller than asked, in case the two did not agree before
  // either. (An X11 window manager holds the size hints itself.)
  if (!windows_.framePerWindow() || !before || !before->frame || !hint.frame ||
      (near(before->frame->width, geometry.first) && near(before->frame->height, geometry.second)))
    return true;
  const std::optional<Extents> taken = awaitNewSize(node, *hint.frame);
  if (!taken) return true;
  const double width = std::max(geometry.first, taken->width + before->frame->width - hint.frame->width);
  const double height = std::max(geometry.second, taken->height + before->frame->height - hint.frame->height);
  places_.clear();
  const std::optional<WindowPlace> after = placeOf(node);
  if (after && after->frame && (!near(after->frame->width, width) || !near(after->frame->height, height)))
    windows_.resizeWindow(hint, width, height);
  return true;
}

// The size the application reports for its window once it differs from `before`, or at the end of a bound.
std::optional<Extents> AtspiAccessibility::awaitNewSize(Node& window, const platform::Rect& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    Node& fresh = cache_.node(window.ref);
    fresh.extents = {};
    cache_.need(fresh, Kind::extents);
    const std::optional<Extents>& now = fresh.extents.value;
    if (!now || now->width <= 0 || now->height <= 0) return std::nullopt;
    if (now->width != before.width || now->height != before.height || std::chrono::steady_clock::now() >= deadline)
      return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool AtspiAccessibility::write(const platform::Element& element, const std::string& attribute,
                               const platform::Value& value) {
  // The session's accessibility switches make toolkits that build their trees on demand expose them.
  if (attribute == "AXManualAccessibility") return isTrue(value) && bus_.ensureStatus(false);
  if (attribute == "AXEnhancedUserInterface") return isTrue(value) && bus_.ensureStatus(true);
  const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
  if (attribute == "AXFrontmost") {
    if (handle == nullptr || handle->applicationPid == 0 || !isTrue(value)) return false;
    workspace_.activate(handle->applicationPid);
    return true;
  }
  const std::optional<ObjectRef> ref = objectOf(element);
  if (!ref) return false;
  Node& node = cache_.node(*ref);
  bool written = false;
  if (attribute == "AXFocused") {
    if (!isTrue(value)) return false;
    CallResult result = cache_.call(node.ref, "org.a11y.atspi.Component", "GrabFocus");
    int accepted = 0;
    written = result.answer == Answer::reply && sd_bus_message_read(result.reply.get(), "b", &accepted) >= 0 &&
              accepted != 0;
  } else if (attribute == "AXValue") {
    written = writeValue(node, value);
  } else if (attribute == "AXPosition" || attribute == "AXSize") {
    if (const auto* geometry = std::get_if<platform::Geometry>(&value)) written = placeWindow(node, attribute, *geometry);
  } else {
    return false;
  }
  forgetAnswers();
  return written;
}

std::vector<std::string> AtspiAccessibility::actionNames(const platform::Element& element) {
  const std::optional<ObjectRef> ref = objectOf(element);
  if (!ref) return {};
  Node& node = cache_.node(*ref);
  if (!hasInterface(node, "org.a11y.atspi.Action")) return {};
  cache_.need(node, Kind::actions);
  if (!node.actions.value) return {};
  const std::string role = roleOf(node);
  const bool onTextField = role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
  return atspi::axActionNames(*node.actions.value, onTextField);
}

bool AtspiAccessibility::perform(const platform::Element& element, const std::string& action) {
  const std::optional<ObjectRef> ref = objectOf(element);
  if (!ref) return false;
  Node& node = cache_.node(*ref);
  if (action == "AXScrollToVisible") return scrollIntoView(node);
  if (!hasInterface(node, "org.a11y.atspi.Action")) return false;
  cache_.need(node, Kind::actions);
  if (!node.actions.value) return false;
  const std::string role = roleOf(node);
  const bool onTextField = role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
  const std::optional<size_t> index = atspi::actionIndex(*node.actions.value, onTextField, action);
  if (!index) return false;
  // An application that quits while carrying out the action (a Quit button, a dialog's Yes) did what was
  // asked, even though it leaves without answering. One that answers only once the action is over (Qt runs a
  // modal dialog's loop before it answers) is not waited for: when it still answers other calls, the action
  // is under way.
  CallResult result = cache_.call(
      node.ref, "org.a11y.atspi.Action", "DoAction",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", static_cast<int32_t>(*index)); }, true,
      actionReplyBound);
  forgetAnswers();
  if (result.answer == Answer::left) return true;
  if (result.answer == Answer::hung) {
    cache_.call(ObjectRef{node.ref.bus, rootPath}, "org.a11y.atspi.Accessible", "GetRole");
    return true;
  }
  int performed = 0;
  return result.answer == Answer::reply && sd_bus_message_read(result.reply.get(), "b", &performed) >= 0 &&
         performed != 0;
}

// Asks the toolkit to scroll the object's containers until it is in view; true when the toolkit says it did.
bool AtspiAccessibility::scrollIntoView(Node& node) {
  if (!hasInterface(node, "org.a11y.atspi.Component")) return false;
  constexpr uint32_t scrollAnywhere = 6;
  CallResult result = cache_.call(node.ref, "org.a11y.atspi.Component", "ScrollTo",
                                  [](sd_bus_message* m) { return sd_bus_message_append(m, "u", scrollAnywhere); });
  forgetAnswers();
  int scrolled = 0;
  return result.answer == Answer::reply && sd_bus_message_read(result.reply.get(), "b", &scrolled) >= 0 &&
         scrolled != 0;
}

// The connection's unique name, then the object path (which begins with "/").
std::optional<std::string> AtspiAccessibility::address(const platform::Element& element) {
  const std::optional<ObjectRef> ref = objectOf(element);
  if (!ref || ref->bus.empty()) return std::nullopt;
  return ref->bus + ref->path;
}

platform::Element AtspiAccessibility::elementAt(const std::string& address) {
  const size_t slash = address.find('/');
  if (slash == std::string::npos || slash == 0) return elementOf(ObjectRef{});
  return elementOf(ObjectRef{address.substr(0, slash), address.substr(slash)});
}

bool AtspiAccessibility::trusted() {
  // The status is one call on the session bus; only when it is on is the accessibility bus worth reaching.
  return bus_.statusEnabled().value_or(false) && bus_.get() != nullptr;
}

bool AtspiAccessibility::requestTrust() {
  bus_.enableStatus(false);
  return trusted();
}

}  // namespace linuxbackend
