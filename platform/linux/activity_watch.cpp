#include "platform/linux/activity_watch.h"

namespace linuxbackend {

void ActivityWatch::watch(int32_t pid) {
  unwatch();
  watching_ = true;
  if (repaints_ != nullptr) repaints_->watch(pid);
  try {
    // An ATK application turns on its key snooper while some client has asked for its events, and the snooper
    // hangs it on a key that comes while an action holds it (see actionsHoldApplication); its repaints tell
    // enough.
    if (!accessibility_.actionsHoldApplication(pid)) accessibility_.watchEvents(pid);
  } catch (const platform::ApplicationUnavailable&) {
    // Without the accessibility bus, the repaints still tell.
  }
}

std::optional<std::chrono::steady_clock::time_point> ActivityWatch::lastActivity() {
  if (!watching_) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> last;
  if (repaints_ != nullptr) last = repaints_->lastRepaint();
  std::optional<std::chrono::steady_clock::time_point> event;
  try {
    event = accessibility_.lastEvent();
  } catch (const platform::ApplicationUnavailable&) {
  }
  if (event && (!last || *event > *last)) last = event;
  return last;
}

// Only the accessibility events tell the focus; an application not asked for them (see watch) tells nothing.
bool ActivityWatch::seesFocus() { return watching_ && accessibility_.seesFocus(); }

std::optional<std::string> ActivityWatch::lastFocused() {
  if (!watching_) return std::nullopt;
  try {
    return accessibility_.lastFocused();
  } catch (const platform::ApplicationUnavailable&) {
    return std::nullopt;
  }
}

void ActivityWatch::actionStarts() {
  if (watching_ && repaints_ != nullptr) repaints_->actionStarts();
}

void ActivityWatch::unwatch() {
  accessibility_.unwatchEvents();
  if (repaints_ != nullptr) repaints_->unwatch();
  watching_ = false;
}

}  // namespace linuxbackend
