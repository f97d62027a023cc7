#include "platform/linux/x11/repaint_watch.h"

#include <algorithm>
#include <thread>

#include "platform/linux/x11/windows.h"

namespace linuxbackend {
namespace {

// One look takes at most this many display events, so a storm of repaints cannot hold it.
constexpr int mostEvents = 10'000;

// A repaint of at most this many pixels may be an animation's: a spinner, a caret, a small throbber. Larger
// ones (a list, a page of text) are content an agent reads, however often they come.
constexpr uint32_t largestAnimation = 64 * 64;
// The repaint of one rectangle from which on it counts as animation: a label that changes once or twice in
// its box is still the application reacting.
constexpr int animationFrom = 3;
// Rectangles remembered per watch; ones beyond this count as activity each time.
constexpr size_t mostRemembered = 256;
// How far an animation's box may wobble beyond the one it repainted before the action (a spinner's turn moves
// the edges of what the toolkit repaints by a few pixels).
constexpr int32_t edgeSlack = 8;
// Reports before the action that show a window kept repainting on its own.
constexpr int keptRepainting = 2;
// How long the watch looks at the application just before the action, so that an animation running anyway
// shows; a wait of this once per action, taking the reports in every few milliseconds.
constexpr auto leastLookBefore = std::chrono::milliseconds(40);
constexpr auto lookEvery = std::chrono::milliseconds(8);

}  // namespace

bool isAnimation(RepaintHistory& history, const Repaint& repaint) {
  const auto right = [](const Repaint& r) { return int32_t{r.x} + r.width; };
  const auto bottom = [](const Repaint& r) { return int32_t{r.y} + r.height; };
  if (history.beforeAction) {
    auto [box, first] = history.before.try_emplace(repaint.window, repaint, 1);
    if (!first) {
      ++box->second.second;
      Repaint& b = box->second.first;
      const int32_t left = std::min(b.x, repaint.x), top = std::min(b.y, repaint.y);
      const int32_t toRight = std::max(right(b), right(repaint)), toBottom = std::max(bottom(b), bottom(repaint));
      b = {b.window, static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<uint16_t>(toRight - left),
           static_cast<uint16_t>(toBottom - top)};
    }
    return false;
  }
  if (const auto box = history.before.find(repaint.window);
      box != history.before.end() && box->second.second >= keptRepainting) {
    const Repaint& b = box->second.first;
    if (repaint.x >= b.x - edgeSlack && repaint.y >= b.y - edgeSlack && right(repaint) <= right(b) + edgeSlack &&
        bottom(repaint) <= bottom(b) + edgeSlack)
      return true;
  }
  if (uint32_t{repaint.width} * repaint.height > largestAnimation) return false;
  auto& seenBefore = history.small;
  const auto seen = seenBefore.find(repaint);
  if (seen == seenBefore.end()) {
    if (seenBefore.size() < mostRemembered) seenBefore.emplace(repaint, 1);
    return false;
  }
  if (seen->second < animationFrom) ++seen->second;
  return seen->second >= animationFrom;
}

void X11RepaintWatch::watch(int32_t pid) {
  unwatch();
  pid_ = pid;
  repaints_.beforeAction = true;
  x11_ = std::make_unique<X11Connection>();
  xcb_connection_t* c = x11_->get();
  if (c != nullptr && x11_->has(xcb_damage_id)) {
    X11Connection::ReplyWait wait(*x11_);
    // The extension must hear the version spoken before its first request.
    const XcbReply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (version) damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  }
  if (damageEvent_ != 0) {
    clientList_ = x11_->atoms({"_NET_CLIENT_LIST"}).front();
    // New windows of the application show as changes of the window manager's list.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, x11_->root(), XCB_CW_EVENT_MASK, &mask);
    followWindows();
  }
}

bool X11RepaintWatch::followWindows() {
  xcb_connection_t* c = x11_ ? x11_->get() : nullptr;
  if (c == nullptr || damageEvent_ == 0) return false;
  std::set<xcb_window_t> now;
  for (const ClientWindow& window : readWindows(*x11_).frontToBack)
    if (window.pid == pid_) now.insert(window.id);
  bool changed = false;
  for (xcb_window_t window : now) {
    if (windows_.count(window) != 0) continue;
    changed = true;
    // A window that went away meanwhile takes its damage object with it; the error is only an event. Bounding
    // box reports say where the window was repainted since the last subtraction (a non-empty report names the
    // whole window) and come again only when that box grows.
    xcb_damage_create(c, xcb_generate_id(c), window, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  }
  changed = changed || std::any_of(windows_.begin(), windows_.end(), [&](xcb_window_t w) { return now.count(w) == 0; });
  windows_ = std::move(now);
  xcb_flush(c);
  return changed;
}

void X11RepaintWatch::takeEvents() {
  xcb_connection_t* c = x11_ ? x11_->get() : nullptr;
  if (c == nullptr || damageEvent_ == 0) return;
  bool damaged = false;
  bool listChanged = false;
  for (int i = 0; i < mostEvents; ++i) {
    const XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(c));
    if (!event) break;
    const uint8_t type = event->response_type & 0x7f;
    if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
      // Taking the damage so far away makes the next report name only what is repainted after it.
      xcb_damage_subtract(c, notify->damage, XCB_NONE, XCB_NONE);
      const xcb_rectangle_t& area = notify->area;
      if (!isAnimation(repaints_, {notify->drawable, area.x, area.y, area.width, area.height})) damaged = true;
    } else if (type == XCB_PROPERTY_NOTIFY &&
               reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->atom == clientList_) {
      listChanged = true;
    }
  }
  if (listChanged && followWindows()) damaged = true;
  if (damaged) last_ = std::chrono::steady_clock::now();
  xcb_flush(c);
}

std::optional<std::chrono::steady_clock::time_point> X11RepaintWatch::lastRepaint() {
  takeEvents();
  return last_;
}

void X11RepaintWatch::actionStarts() {
  if (!x11_ || damageEvent_ == 0) return;  // no repaints to look at (no X display, or no damage extension)
  // Long enough for an animation that runs anyway to show a few frames. A window reports again only once its
  // damage so far is taken away, so the look takes the reports in as they come.
  const auto until = std::chrono::steady_clock::now() + leastLookBefore;
  for (takeEvents(); std::chrono::steady_clock::now() < until; takeEvents()) std::this_thread::sleep_for(lookEvery);
  repaints_.beforeAction = false;
}

void X11RepaintWatch::unwatch() {
  x11_.reset();
  damageEvent_ = 0;
  windows_.clear();
  repaints_ = {};
  last_.reset();
}

}  // namespace linuxbackend
