#include "platform/linux/x11/desktop.h"

#include <algorithm>

#include "platform/linux/input_events.h"

namespace linuxbackend {
namespace {

// How long one snapshot answers questions about single processes (the windows command asks once per
// window right after reading the list).
constexpr auto snapshotLife = std::chrono::milliseconds(500);

}  // namespace

const WindowSnapshot& X11Desktop::freshWindows() {
  snapshot_ = readWindows(x11_);
  snapshotTime_ = std::chrono::steady_clock::now();
  snapshotFrontmost_.reset();
  if (!snapshot_->managed) {
    snapshotFrontmost_ = input_.focusOwner();
  } else if (const ClientWindow* active = snapshot_->find(snapshot_->active)) {
    snapshotFrontmost_ = active->pid;
  }
  return *snapshot_;
}

const WindowSnapshot& X11Desktop::recentWindows() {
  if (snapshot_ && std::chrono::steady_clock::now() - snapshotTime_ < snapshotLife) return *snapshot_;
  return freshWindows();
}

nlohmann::json X11Desktop::windowList(platform::WindowListScope scope) {
  return windowListOf(freshWindows(), scope);
}

std::vector<platform::RunningApplication> X11Desktop::runningApplications() {
  const WindowSnapshot& snapshot = recentWindows();
  return applicationsOf(snapshot, snapshotFrontmost_, entries_);
}

std::optional<platform::RunningApplication> X11Desktop::runningApplication(int32_t pid) {
  const WindowSnapshot& snapshot = recentWindows();
  return applicationOf(snapshot, pid, snapshotFrontmost_, entries_);
}

std::optional<int32_t> X11Desktop::frontmostPid() {
  const ActiveWindow active = activeWindow(x11_);
  // Without a window manager that names the active window, the application with the focus is in front.
  if (!active.named) return input_.focusOwner();
  if (!active.window) return std::nullopt;
  return windowPid(x11_, *active.window);
}

std::optional<std::string> X11Desktop::applicationPath(const std::string& bundleId) {
  const std::optional<DesktopEntry> entry = findDesktopEntry(bundleId);
  if (!entry) return std::nullopt;
  return entry->path;
}

bool X11Desktop::runsApplication(int32_t pid, const std::string& bundleId) { return processRunsEntry(pid, bundleId); }

void X11Desktop::activate(int32_t pid) {
  snapshot_.reset();
  input_.activate(pid);
}

std::vector<platform::Screen> X11Desktop::screens() {
  if (screens_) return *screens_;
  screens_.emplace();
  const std::vector<Monitor>& monitors = x11_.monitors();
  if (monitors.empty()) {
    // Without RandR the root window is the one screen.
    if (const xcb_screen_t* root = x11_.screen()) {
      screens_->push_back({{0, 0, static_cast<double>(root->width_in_pixels), static_cast<double>(root->height_in_pixels)},
                           std::nullopt, "screen", 1.0});
    }
    return *screens_;
  }
  xcb_connection_t* c = x11_.get();
  const X11Connection::ReplyWait waiting(x11_);
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (const Monitor& monitor : monitors) names.push_back(xcb_get_atom_name(c, monitor.name));
  const Monitor& primary = monitors.front();
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& monitor = monitors[i];
    platform::Screen screen;
    const double top = monitor.y - primary.y;
    screen.frame = {static_cast<double>(monitor.x - primary.x), primary.height - top - monitor.height,
                    static_cast<double>(monitor.width), static_cast<double>(monitor.height)};
    // The monitor's name atom: the same for the monitor as long as the display runs.
    screen.number = monitor.name;
    XcbReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
    if (name) screen.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    screen.scale = 1.0;
    screens_->push_back(std::move(screen));
  }
  return *screens_;
}

std::optional<platform::InputEvent> X11Desktop::mouseEvent(int type, platform::Point at, int button) {
  return mouseInputEvent(type, at, button);
}

std::optional<platform::InputEvent> X11Desktop::keyEvent(uint16_t code, bool down) { return keyInputEvent(code, down); }

std::optional<platform::InputEvent> X11Desktop::scrollEvent(int32_t vertical, int32_t horizontal) {
  return scrollInputEvent(vertical, horizontal);
}

void X11Desktop::post(int32_t pid, const platform::InputEvent& event) {
  snapshot_.reset();
  input_.post(pid, event);
}

}  // namespace linuxbackend
