#include "platform/linux/desktop_windows.h"

#include <cmath>

#include <algorithm>

namespace linuxbackend {

const ClientWindow* WindowSnapshot::find(uint32_t window) const {
  for (const ClientWindow& each : frontToBack) {
    if (each.id == window) return &each;
  }
  return nullptr;
}

int64_t layerOf(const ClientWindow& window) {
  // Loosely the levels of other window servers: below everything, docks and notifications above.
  switch (window.kind) {
    case WindowKind::desktop: return -1000;
    case WindowKind::dock: return 20;
    case WindowKind::notification: return 23;
    case WindowKind::popup: return 101;
    default: return window.keepAbove ? 3 : 0;
  }
}

bool isApplicationWindow(const ClientWindow& window) {
  return window.kind == WindowKind::normal || window.kind == WindowKind::dialog || window.kind == WindowKind::utility;
}

nlohmann::json windowListOf(const WindowSnapshot& snapshot, platform::WindowListScope scope) {
  nlohmann::json list = nlohmann::json::array();
  for (const ClientWindow& window : snapshot.frontToBack) {
    if (scope == platform::WindowListScope::withoutDesktopElements && window.kind == WindowKind::desktop) continue;
    nlohmann::json entry = {{"number", window.id},
                            {"layer", layerOf(window)},
                            {"alpha", window.alpha.value_or(1.0)},
                            {"onScreen", window.viewable && !window.hidden}};
    if (window.className) {
      entry["ownerName"] = *window.className;
    } else if (window.instanceName) {
      entry["ownerName"] = *window.instanceName;
    }
    if (window.pid) entry["ownerPid"] = *window.pid;
    if (window.title) entry["name"] = *window.title;
    if (window.frame) {
      entry["bounds"] = {{"X", window.frame->x},
                         {"Y", window.frame->y},
                         {"Width", window.frame->width},
                         {"Height", window.frame->height}};
    }
    list.push_back(std::move(entry));
  }
  return list;
}

namespace {

platform::RunningApplication applicationIn(const WindowSnapshot& snapshot, int32_t pid,
                                           std::optional<int32_t> frontmost, DesktopEntries& entries) {
  platform::RunningApplication app;
  app.pid = pid;
  app.activationPolicy = 1;
  app.hidden = true;
  const ClientWindow* named = nullptr;  // the window that names the application
  for (const ClientWindow& window : snapshot.frontToBack) {
    if (window.pid != pid) continue;
    if (isApplicationWindow(window)) app.activationPolicy = 0;
    if (!window.hidden) app.hidden = false;
    const bool better = named == nullptr || (!named->applicationId && window.applicationId) ||
                        (!isApplicationWindow(*named) && isApplicationWindow(window));
    if (better) named = &window;
  }
  app.active = frontmost == pid;
  if (named == nullptr) {
    app.hidden = false;
    return app;
  }
  if (const auto entry = entries.match(named->applicationId, named->className, named->instanceName)) {
    app.bundleId = entry->id;
    app.name = entry->name;
  }
  if (!app.name) app.name = named->className ? named->className : named->instanceName;
  if (!app.bundleId) {
    app.bundleId = named->applicationId ? named->applicationId
                                        : (named->className ? named->className : named->instanceName);
  }
  return app;
}

}  // namespace

std::vector<platform::RunningApplication> applicationsOf(const WindowSnapshot& snapshot,
                                                         std::optional<int32_t> frontmost, DesktopEntries& entries) {
  std::vector<int32_t> pids;
  const auto note = [&](const ClientWindow* window) {
    if (window != nullptr && window->pid && std::find(pids.begin(), pids.end(), *window->pid) == pids.end()) {
      pids.push_back(*window->pid);
    }
  };
  for (const uint32_t id : snapshot.mappingOrder) note(snapshot.find(id));
  for (const ClientWindow& window : snapshot.frontToBack) note(&window);
  std::vector<platform::RunningApplication> apps;
  apps.reserve(pids.size());
  for (const int32_t pid : pids) apps.push_back(applicationIn(snapshot, pid, frontmost, entries));
  return apps;
}

std::optional<platform::RunningApplication> applicationOf(const WindowSnapshot& snapshot, int32_t pid,
                                                          std::optional<int32_t> frontmost, DesktopEntries& entries) {
  const bool known = std::any_of(snapshot.frontToBack.begin(), snapshot.frontToBack.end(),
                                 [pid](const ClientWindow& window) { return window.pid == pid; });
  if (!known) return std::nullopt;
  return applicationIn(snapshot, pid, frontmost, entries);
}

std::optional<uint32_t> windowNamed(const WindowSnapshot& snapshot, int32_t pid, const std::string& title,
                                    const std::optional<platform::Rect>& frame,
                                    const std::function<std::optional<platform::Rect>(const ClientWindow&)>& sizeOf) {
  std::vector<const ClientWindow*> mine;
  for (const ClientWindow& window : snapshot.frontToBack)
    if (window.pid == pid) mine.push_back(&window);
  if (mine.empty()) return std::nullopt;
  if (mine.size() == 1) return mine.front()->id;
  const ClientWindow* chosen = nullptr;
  double chosenDistance = 0;
  for (const ClientWindow* window : mine) {
    if (window->title != title) continue;
    const std::optional<platform::Rect> size = frame ? sizeOf(*window) : std::nullopt;
    const double distance =
        size ? std::fabs(frame->width - size->width) + std::fabs(frame->height - size->height) : 0;
    if (chosen == nullptr || distance < chosenDistance) {
      chosen = window;
      chosenDistance = distance;
    }
  }
  return chosen != nullptr ? chosen->id : mine.front()->id;
}

bool containsPoint(const platform::Rect& rect, platform::Point at) {
  return at.x >= rect.x && at.x < rect.x + rect.width && at.y >= rect.y && at.y < rect.y + rect.height;
}

std::string otherWindowWords(const ClientWindow& window) {
  return "another window (pid " + std::to_string(window.pid.value_or(0)) + ", \"" + window.title.value_or("") + "\")";
}

}  // namespace linuxbackend
