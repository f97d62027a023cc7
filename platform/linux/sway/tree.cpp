/*
 * Turns sway's JSON replies into the window, output and seat values the backend works with.
 * swayLayout walks from outputs to workspaces to containers, and visit and addView append each
 * window to one shared SwayLayout, so the order of the walk is the stacking order. outputsOf
 * chooses the origin that frames are measured from, and swayLayout takes an origin as a parameter,
 * so windows and outputs line up only when both use the same one. Fields that are absent or of the
 * wrong type read as zero, false, empty or nothing rather than throwing.
 */
#include "platform/linux/sway/tree.h"

#include <algorithm>
#include <limits>

namespace linuxbackend {
namespace {

using nlohmann::json;

double number(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

std::optional<std::string> text(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Accepts 1 to 4294967295 only. An id outside that range is refused rather than cut to 32 bits,
// where it could match another window.
std::optional<uint32_t> identifier(const json& object) {
  const auto found = object.find("id");
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  const int64_t id = found->get<int64_t>();
  if (id <= 0 || id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(id);
}

platform::Rect rectOf(const json& node, const char* key) {
  const auto found = node.find(key);
  if (found == node.end() || !found->is_object()) return {};
  return {number(*found, "x"), number(*found, "y"), number(*found, "width"), number(*found, "height")};
}

// Gives a shared empty array when the key is absent or no array, so callers can loop without a
// check. Otherwise the reference points into the node and lives no longer than it does.
const json& children(const json& node, const char* key) {
  static const json none = json::array();
  const auto found = node.find(key);
  return found != node.end() && found->is_array() ? *found : none;
}

// The children in the order of the node's focus list (most recently focused first), the rest after.
std::vector<const json*> inFocusOrder(const json& node, const char* key) {
  std::vector<const json*> ordered;
  for (const json& child : children(node, key)) {
    if (child.is_object()) ordered.push_back(&child);
  }
  const json& focus = children(node, "focus");
  // A child's rank is its position in the focus list, or the list's length when it is not there.
  // With focus [7, 5] and children 5, 6, 7 the ranks are 1, 2, 0, giving 7, 5, 6. The stable sort
  // keeps unlisted children in tree order.
  const auto rank = [&](const json* child) {
    const std::optional<uint32_t> id = identifier(*child);
    for (size_t i = 0; i < focus.size(); ++i) {
      if (id && focus[i].is_number_integer() && focus[i].get<int64_t>() == *id) return i;
    }
    return focus.size();
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const json* a, const json* b) { return rank(a) < rank(b); });
  return ordered;
}

struct Walk {
  platform::Point origin;
  bool hidden = false;  // a workspace not shown, or the scratchpad
  SwayLayout* layout = nullptr;
};

// A window is a container with a pid key and no children; containers that only group others fail
// this and are descended into. addView relies on the pid key being present.
bool isView(const json& node) {
  const std::optional<std::string> type = text(node, "type");
  return (type == "con" || type == "floating_con") && node.contains("pid") && children(node, "nodes").empty() &&
         children(node, "floating_nodes").empty();
}

void addView(const json& node, bool floating, const Walk& walk) {
  const std::optional<uint32_t> id = identifier(node);
  if (!id) return;
  const platform::Rect rect = rectOf(node, "rect");
  const platform::Rect content = rectOf(node, "window_rect");
  const platform::Rect title = rectOf(node, "deco_rect");
  ClientWindow window;
  window.id = *id;
  // Indexing a const object needs the key to exist, which isView has checked. A pid that is no
  // integer or does not fit leaves the window's pid unset, and the view then carries 0.
  const int64_t pid = node["pid"].is_number_integer() ? node["pid"].get<int64_t>() : 0;
  if (pid > 0 && pid <= std::numeric_limits<int32_t>::max()) window.pid = static_cast<int32_t>(pid);
  window.title = text(node, "name");
  window.applicationId = text(node, "app_id");
  const auto properties = node.find("window_properties");
  if (properties != node.end() && properties->is_object()) {
    window.className = text(*properties, "class");
    window.instanceName = text(*properties, "instance");
    if (!window.title) window.title = text(*properties, "title");
  }
  // Without X11 class names, the application id names the application as WM_CLASS does on X11.
  if (!window.className && window.applicationId) window.className = window.applicationId;
  window.hidden = walk.hidden;
  window.viewable = flag(node, "visible") && !walk.hidden;
  // The title bar lies above rect, so the frame is extended upwards by its height: with rect y 30,
  // height 500 and a title of 20, the frame starts at 10 and is 520 high, before the origin is
  // subtracted.
  window.frame = platform::Rect{rect.x - walk.origin.x, rect.y - title.height - walk.origin.y, rect.width,
                                rect.height + title.height};
  SwayView view;
  view.id = *id;
  view.pid = window.pid.value_or(0);
  // window_rect is relative to rect, so the two offsets add up: rect x 100 and content x 2 put the
  // surface at 102 less the origin.
  view.surface = {rect.x + content.x - walk.origin.x, rect.y + content.y - walk.origin.y};
  view.contentWidth = content.width;
  view.contentHeight = content.height;
  view.floating = floating;
  view.focused = flag(node, "focused");
  view.xwayland = text(node, "shell") == "xwayland";
  view.fullscreen = number(node, "fullscreen_mode") != 0;
  if (view.focused) walk.layout->snapshot.active = *id;
  // Both lists are appended to together, so they hold the same windows in the same order.
  walk.layout->snapshot.frontToBack.push_back(std::move(window));
  walk.layout->views.push_back(view);
}

// Appends the windows below a node front to back: floating ones before tiled ones. The floating
// flag is handed down, so windows nested in a floating container count as floating too.
void visit(const json& node, bool floating, const Walk& walk, int depth) {
  if (depth > 64) return;  // a tree deeper than any layout is not one
  if (isView(node)) {
    addView(node, floating, walk);
    return;
  }
  // Floating windows are drawn over tiled ones; the last of them is on top.
  const json& floatingNodes = children(node, "floating_nodes");
  for (auto child = floatingNodes.rbegin(); child != floatingNodes.rend(); ++child) {
    if (child->is_object()) visit(*child, true, walk, depth + 1);
  }
  for (const json* child : inFocusOrder(node, "nodes")) visit(*child, floating, walk, depth + 1);
}

}  // namespace

// The pointer is into views and is valid only while that vector is unchanged; an unknown id gives
// null.
const SwayView* SwayLayout::view(uint32_t id) const {
  for (const SwayView& each : views) {
    if (each.id == id) return &each;
  }
  return nullptr;
}

namespace {

SwayOutputs outputsOf(const std::vector<const json*>& described) {
  SwayOutputs result;
  for (const json* output : described) {
    if (!output->is_object() || !flag(*output, "active")) continue;
    const std::optional<uint32_t> id = identifier(*output);
    if (!id) continue;
    SwayOutput entry;
    entry.id = *id;
    entry.name = text(*output, "name").value_or("");
    entry.frame = rectOf(*output, "rect");
    const double scale = number(*output, "scale");
    entry.scale = scale > 0 ? scale : 1;
    result.outputs.push_back(std::move(entry));
  }
  // Moves the output at (0, 0) to the front and keeps the others in order: A, C, B with B at the
  // corner becomes B, A, C. When no output is there, the first one described stays first.
  const auto atOrigin = std::find_if(result.outputs.begin(), result.outputs.end(),
                                     [](const SwayOutput& output) { return output.frame.x == 0 && output.frame.y == 0; });
  if (atOrigin != result.outputs.end()) std::rotate(result.outputs.begin(), atOrigin, atOrigin + 1);
  if (result.outputs.empty()) return result;
  // The first output's corner becomes the origin. If it lies at x 1920, an output at 3840 is moved
  // to 1920 and the first to 0.
  result.origin = {result.outputs.front().frame.x, result.outputs.front().frame.y};
  for (SwayOutput& output : result.outputs) {
    output.frame.x -= result.origin.x;
    output.frame.y -= result.origin.y;
  }
  return result;
}

}  // namespace

SwayOutputs swayOutputs(const json& getOutputs) {
  std::vector<const json*> described;
  if (getOutputs.is_array()) {
    for (const json& output : getOutputs) described.push_back(&output);
  }
  return outputsOf(described);
}

SwayOutputs treeOutputs(const json& getTree) {
  std::vector<const json*> described;
  if (getTree.is_object()) {
    for (const json& node : children(getTree, "nodes")) {
      // The output named __i3 holds the scratchpad and is no screen, so it is left out.
      if (node.is_object() && text(node, "type") == "output" && text(node, "name") != "__i3")
        described.push_back(&node);
    }
  }
  return outputsOf(described);
}

// A tree read through this filter lacks every key not listed here, and the readers above would
// silently take their defaults. A newly read field must therefore be added under the case of its
// exact length.
bool treeKey(std::string_view key) {
  // Asked of every key of the tree as it is read: a key is compared only with the kept keys of its length.
  const auto any = [key](std::initializer_list<std::string_view> kept) {
    return std::find(kept.begin(), kept.end(), key) != kept.end();
  };
  switch (key.size()) {
    case 1: return key == "x" || key == "y";
    case 2: return key == "id";
    case 3: return key == "pid";
    case 4: return any({"name", "rect", "type"});
    case 5: return any({"class", "focus", "nodes", "scale", "shell", "title", "width"});
    case 6: return any({"active", "app_id", "height"});
    case 7: return key == "focused" || key == "visible";
    case 8: return key == "instance";
    case 9: return key == "deco_rect";
    case 11: return key == "window_rect";
    case 14: return key == "floating_nodes";
    case 15: return key == "fullscreen_mode";
    case 17: return key == "window_properties";
    default: return false;
  }
}

SwayLayout swayLayout(const json& getTree, platform::Point origin) {
  SwayLayout layout;
  layout.snapshot.managed = true;
  if (!getTree.is_object()) return layout;
  // Workspaces not shown are put off until all outputs are done, so that their windows come after
  // every shown one in the front-to-back order.
  std::vector<const json*> hiddenWorkspaces;
  Walk shown{origin, false, &layout};
  for (const json* output : inFocusOrder(getTree, "nodes")) {
    const bool scratchpad = text(*output, "name") == "__i3";
    bool first = true;
    for (const json* workspace : inFocusOrder(*output, "nodes")) {
      // An output shows the workspace it focused last; the scratchpad shows nothing.
      if (first && !scratchpad) {
        const platform::Rect usable = rectOf(*workspace, "rect");
        layout.usableAreas.push_back({usable.x - origin.x, usable.y - origin.y, usable.width, usable.height});
        visit(*workspace, false, shown, 0);
      } else {
        hiddenWorkspaces.push_back(workspace);
      }
      first = false;
    }
  }
  Walk hidden{origin, true, &layout};
  for (const json* workspace : hiddenWorkspaces) visit(*workspace, false, hidden, 0);
  // Containers are numbered as they are made, so the numbers give the order the windows appeared.
  for (const ClientWindow& window : layout.snapshot.frontToBack) layout.snapshot.mappingOrder.push_back(window.id);
  std::sort(layout.snapshot.mappingOrder.begin(), layout.snapshot.mappingOrder.end());
  return layout;
}

// Prefers seat0 even when it has no focus, then the first seat with a focused container, then the
// first seat at all; null when there is none. The result points into getSeats, which must outlive
// it.
const json* inputSeat(const json& getSeats) {
  if (!getSeats.is_array()) return nullptr;
  const json* first = nullptr;
  const json* focused = nullptr;
  for (const json& seat : getSeats) {
    if (!seat.is_object()) continue;
    if (text(seat, "name") == "seat0") return &seat;
    if (first == nullptr) first = &seat;
    const auto focus = seat.find("focus");
    if (focused == nullptr && focus != seat.end() && focus->is_number_integer() && focus->get<int64_t>() > 0)
      focused = &seat;
  }
  return focused != nullptr ? focused : first;
}

}  // namespace linuxbackend
