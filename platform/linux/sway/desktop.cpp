#include "platform/linux/sway/desktop.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/rounding.h"

namespace linuxbackend {
namespace {

// How long one reading of the tree answers questions about single processes (the windows command asks once
// per window right after reading the list).
constexpr auto layoutLife = std::chrono::milliseconds(500);
constexpr auto placementBound = std::chrono::milliseconds(1000);
constexpr auto focusBound = std::chrono::milliseconds(1000);
constexpr auto pollInterval = std::chrono::milliseconds(10);

bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

std::string onWindow(uint32_t id) { return "[con_id=" + std::to_string(id) + "] "; }

// Whole pixels, held to a range far beyond any layout (sway reads them as integers).
std::string pixels(double value) {
  constexpr double farthest = 1'000'000;
  return std::to_string(static_cast<long long>(platform::roundedToInteger(std::clamp(value, -farthest, farthest))));
}

}  // namespace

const SwayOutputs& SwayDesktop::outputs() {
  if (!outputs_) {
    layout(true);
    outputsOnly_ = true;
  }
  return *outputs_;
}

const SwayLayout& SwayDesktop::layout(bool fresh) {
  outputsOnly_ = false;
  const auto now = std::chrono::steady_clock::now();
  if (fresh || !layout_ || now - layoutTime_ >= layoutLife) {
    // One reading gives both: the tree's output nodes are the outputs.
    const nlohmann::json tree = ipc_.ask(SwayRequest::getTree, "", treeKey);
    outputs_ = treeOutputs(tree);
    layout_ = swayLayout(tree, outputs_->origin);
    layoutTime_ = now;
  }
  return *layout_;
}

namespace {

std::optional<int32_t> activePid(const SwayLayout& layout) {
  const ClientWindow* active = layout.snapshot.find(layout.snapshot.active);
  if (active == nullptr) return std::nullopt;
  return active->pid;
}

}  // namespace

nlohmann::json SwayDesktop::windowList(platform::WindowListScope scope) {
  // The list is read anew, unless the screens were the first to read the tree a moment ago and nothing else
  // has asked since: the list that comes right after them (the windows command's) is that reading's.
  const bool justRead = outputsOnly_ && std::chrono::steady_clock::now() - layoutTime_ < layoutLife;
  return windowListOf(layout(!justRead).snapshot, scope);
}

std::vector<platform::RunningApplication> SwayDesktop::runningApplications() {
  const SwayLayout& current = layout();
  return applicationsOf(current.snapshot, activePid(current), entries_);
}

std::optional<platform::RunningApplication> SwayDesktop::runningApplication(int32_t pid) {
  const SwayLayout& current = layout();
  return applicationOf(current.snapshot, pid, activePid(current), entries_);
}

// The tree marks the focus of sway's own seat, the seat focusedPid reads: the reading that the window list came
// from (no older than a moment) tells the process in front, as it tells the active application.
std::optional<int32_t> SwayDesktop::frontmostPid() { return activePid(layout()); }

std::optional<std::string> SwayDesktop::applicationPath(const std::string& bundleId) {
  const std::optional<DesktopEntry> entry = findDesktopEntry(bundleId);
  if (!entry) return std::nullopt;
  return entry->path;
}

bool SwayDesktop::runsApplication(int32_t pid, const std::string& bundleId) { return processRunsEntry(pid, bundleId); }

std::optional<int32_t> SwayDesktop::focusedPid() {
  // The seats' answer is a few hundred bytes where the tree is many kilobytes: typing asks before every key.
  const nlohmann::json seats = ipc_.ask(SwayRequest::getSeats);
  const nlohmann::json* seat = inputSeat(seats);
  if (seat == nullptr) return activePid(layout(true));
  const auto focused = seat->find("focus");
  if (focused == seat->end() || !focused->is_number_unsigned()) return std::nullopt;
  const uint64_t id = focused->get<uint64_t>();
  if (id > UINT32_MAX) return std::nullopt;
  const ClientWindow* window = layout().snapshot.find(static_cast<uint32_t>(id));
  // A window this reading does not know appeared since: read again.
  if (window == nullptr) window = layout(true).snapshot.find(static_cast<uint32_t>(id));
  if (window == nullptr) return std::nullopt;
  return window->pid;
}

std::optional<std::string> SwayDesktop::seatName() {
  const nlohmann::json seats = ipc_.ask(SwayRequest::getSeats);
  const nlohmann::json* seat = inputSeat(seats);
  if (seat == nullptr) return std::nullopt;
  const auto name = seat->find("name");
  if (name == seat->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

bool SwayDesktop::focus(int32_t pid) {
  if (focusedPid() == pid) return true;
  const SwayLayout& current = layout(true);
  std::optional<uint32_t> target;
  for (const ClientWindow& window : current.snapshot.frontToBack) {
    if (window.pid == pid) {
      target = window.id;
      break;
    }
  }
  if (!target || !ipc_.run(onWindow(*target) + "focus")) return false;
  layout_.reset();  // the focus and the stacking change
  const auto deadline = std::chrono::steady_clock::now() + focusBound;
  for (;;) {
    if (focusedPid() == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollInterval);
  }
}

void SwayDesktop::activate(int32_t pid) { focus(pid); }

std::vector<platform::Screen> SwayDesktop::screens() {
  std::vector<platform::Screen> screens;
  const std::vector<SwayOutput>& list = outputs().outputs;
  if (list.empty()) return screens;
  const double primaryHeight = list.front().frame.height;
  for (const SwayOutput& output : list) {
    platform::Screen screen;
    screen.frame = {output.frame.x, primaryHeight - output.frame.y - output.frame.height, output.frame.width,
                    output.frame.height};
    screen.number = output.id;
    screen.name = output.name;
    screen.scale = output.scale;
    screens.push_back(std::move(screen));
  }
  return screens;
}

std::optional<uint32_t> SwayDesktop::windowOf(const WindowHint& hint) {
  const SwayLayout& current = layout();
  // The application's frame is its surface, which a client-side shadow makes larger than the content by the
  // same amount in every window of it: the nearest size is the window.
  return windowNamed(current.snapshot, hint.pid, hint.title, hint.frame,
                     [&](const ClientWindow& window) -> std::optional<platform::Rect> {
                       const SwayView* view = current.view(window.id);
                       if (view == nullptr) return std::nullopt;
                       return platform::Rect{0, 0, view->contentWidth, view->contentHeight};
                     });
}

bool SwayDesktop::placeAndWait(uint32_t id, const std::string& commands,
                               const std::function<bool(const platform::Rect&)>& reached) {
  if (!ipc_.run(commands)) return false;
  const auto deadline = std::chrono::steady_clock::now() + placementBound;
  for (;;) {
    const ClientWindow* window = layout(true).snapshot.find(id);
    if (window == nullptr) return false;
    // The next reading is a fresh one: the client may still answer with a size of its own.
    if ((window->frame && reached(*window->frame)) || std::chrono::steady_clock::now() >= deadline) {
      layout_.reset();
      return true;  // at the deadline too: asked, and the compositor may hold it elsewhere
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

bool SwayDesktop::moveWindow(uint32_t id, double x, double y) {
  const platform::Point origin = outputs().origin;
  // Only floating windows have a place of their own; a tiled one leaves its tile.
  const std::string commands = onWindow(id) + "floating enable; " + onWindow(id) + "move absolute position " +
                               pixels(x + origin.x) + " " + pixels(y + origin.y);
  return placeAndWait(id, commands, [&](const platform::Rect& frame) { return near(frame.x, x) && near(frame.y, y); });
}

bool SwayDesktop::resizeWindow(uint32_t id, double width, double height) {
  const ClientWindow* window = layout(true).snapshot.find(id);
  if (window == nullptr || !window->frame) return false;
  const platform::Rect before = *window->frame;
  const platform::Point origin = outputs().origin;
  // The compositor keeps a resized window's centre; the top-left corner is put back where it was.
  const std::string commands = onWindow(id) + "floating enable; " + onWindow(id) + "resize set width " +
                               pixels(width) + " px height " + pixels(height) + " px; " + onWindow(id) +
                               "move absolute position " + pixels(before.x + origin.x) + " " +
                               pixels(before.y + origin.y);
  return placeAndWait(id, commands, [&](const platform::Rect& frame) {
    return near(frame.width, width) && near(frame.height, height) && near(frame.x, before.x) && near(frame.y, before.y);
  });
}

std::optional<ExtentsFrame> SwayWindowGeometry::extentsFrame(const WindowHint& window, bool fromWindowCorner) {
  const std::optional<uint32_t> id = desktop_.windowOf(window);
  if (!id) return std::nullopt;
  const SwayView* view = desktop_.layout().view(*id);
  if (view == nullptr) return std::nullopt;
  if (view->xwayland) {
    // An X11 client's surface is its window: its corner is where the surface begins.
    if (fromWindowCorner) return ExtentsFrame{view->surface, false, std::nullopt};
    const platform::Point origin = desktop_.outputs().origin;
    return ExtentsFrame{{-origin.x, -origin.y}, false, std::nullopt};
  }
  const ClientWindow* listed = desktop_.layout().snapshot.find(*id);
  return ExtentsFrame{view->surface, true, listed != nullptr ? listed->frame : std::nullopt};
}

bool SwayWindowGeometry::moveWindow(const WindowHint& window, double x, double y) {
  const std::optional<uint32_t> id = desktop_.windowOf(window);
  return id && desktop_.moveWindow(*id, x, y);
}

bool SwayWindowGeometry::resizeWindow(const WindowHint& window, double width, double height) {
  const std::optional<uint32_t> id = desktop_.windowOf(window);
  return id && desktop_.resizeWindow(*id, width, height);
}

std::optional<std::string> SwayInputTargets::focusFailure(int32_t pid) {
  try {
    // Followed from before the focus moves, so that no later change goes unseen.
    watch_.since();
    if (!desktop_.focus(pid)) {
      for (const ClientWindow& window : desktop_.layout(true).snapshot.frontToBack) {
        if (window.pid == pid)
          return "sway did not give the keyboard focus to process " + std::to_string(pid) + "'s window within a second";
      }
      return "process " + std::to_string(pid) + " has no window on sway to take the input";
    }
    return linuxbackend::inputTakenAway(watch_.since(), pid, false);
  } catch (const platform::DesktopFailure& failure) {
    return failure.what();
  }
}

std::optional<std::string> SwayInputTargets::inputTakenAway(int32_t pid) {
  try {
    return linuxbackend::inputTakenAway(watch_.since(), pid, true);
  } catch (const platform::DesktopFailure& failure) {
    return failure.what();
  }
}

std::optional<std::string> SwayInputTargets::coverAt(int32_t pid, platform::Point at) {
  const SwayLayout& current = desktop_.layout(true);
  for (const ClientWindow& window : current.snapshot.frontToBack) {
    if (!window.viewable || !window.frame || !containsPoint(*window.frame, at)) continue;
    if (window.pid != pid) return otherWindowWords(window) + " covers it";
    // Panels, bars and prompts are no windows of the tree; those that reserve an edge of the output take it
    // from the workspace, and are drawn over any window there that is not full-screen.
    const SwayView* view = current.view(window.id);
    if (view != nullptr && view->fullscreen) return std::nullopt;
    for (const platform::Rect& usable : current.usableAreas) {
      if (containsPoint(usable, at)) return std::nullopt;
    }
    return "a panel, bar or prompt of sway covers it";
  }
  return "no window of process " + std::to_string(pid) + " is there";
}

void SwayInputTargets::catchUp(int32_t pid) {
  try {
    accessibility_.forgetAnswers();
    accessibility_.read(accessibility_.application(pid), "AXRole");
  } catch (...) {
    // An application that does not answer has nothing more to show; the bound was the accessibility call's.
  }
}

std::optional<platform::Point> SwayInputTargets::axisScale(int32_t pid, platform::Point at) {
  try {
    // XWayland turns axis values into X11 wheel events of its own.
    const SwayLayout& current = desktop_.layout();
    for (const ClientWindow& window : current.snapshot.frontToBack) {
      if (!window.viewable || !window.frame) continue;
      const platform::Rect& frame = *window.frame;
      if (at.x < frame.x || at.x >= frame.x + frame.width || at.y < frame.y || at.y >= frame.y + frame.height) continue;
      const SwayView* view = current.view(window.id);
      if (window.pid != pid || view == nullptr || view->xwayland) return std::nullopt;
      break;
    }
    return accessibility_.axisScale(pid, at);
  } catch (...) {
    return std::nullopt;  // an application that does not answer gets wheel clicks
  }
}

platform::Rect SwayInputTargets::layout() {
  const std::vector<SwayOutput>& outputs = desktop_.outputs().outputs;
  if (outputs.empty()) return {};
  double left = outputs.front().frame.x, top = outputs.front().frame.y;
  double right = left + outputs.front().frame.width, bottom = top + outputs.front().frame.height;
  for (const SwayOutput& output : outputs) {
    left = std::min(left, output.frame.x);
    top = std::min(top, output.frame.y);
    right = std::max(right, output.frame.x + output.frame.width);
    bottom = std::max(bottom, output.frame.y + output.frame.height);
  }
  return {left, top, right - left, bottom - top};
}

namespace {

SwayLayout readLayout(SwayIpc& ipc) {
  const nlohmann::json tree = ipc.ask(SwayRequest::getTree, "", treeKey);
  return swayLayout(tree, treeOutputs(tree).origin);
}

}  // namespace

std::vector<OutputPlace> SwayCaptureWindows::outputs() {
  SwayIpc ipc(socketPath_);
  std::vector<OutputPlace> places;
  for (const SwayOutput& output : swayOutputs(ipc.ask(SwayRequest::getOutputs)).outputs)
    places.push_back({output.id, output.name, output.frame, output.scale});
  return places;
}

std::vector<platform::CaptureWindow> SwayCaptureWindows::windows() {
  SwayIpc ipc(socketPath_);
  std::vector<platform::CaptureWindow> windows;
  for (const ClientWindow& window : readLayout(ipc).snapshot.frontToBack) {
    if (window.frame) windows.push_back({window.id, *window.frame});
  }
  return windows;
}

std::optional<WindowPlace> SwayCaptureWindows::frameOf(uint32_t id) {
  SwayIpc ipc(socketPath_);
  const SwayLayout layout = readLayout(ipc);
  const ClientWindow* window = layout.snapshot.find(id);
  if (window == nullptr || !window->frame) return std::nullopt;
  return WindowPlace{*window->frame, window->viewable};
}

}  // namespace linuxbackend
