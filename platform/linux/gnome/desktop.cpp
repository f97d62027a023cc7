/*
 * Answers questions about windows, applications and monitors on GNOME, and moves, resizes and
 * focuses windows, by talking to the shell through a module loaded at run time. GnomeShell loads
 * that module on first use and turns its failures into DesktopFailure exceptions. The shell's JSON
 * lists become GnomeMonitors and GnomeLayout, with coordinates shifted so that the primary
 * monitor's corner is 0,0. GnomeDesktop caches both and shifts back when it asks for a placement.
 * Changes are requested first and then confirmed by reading fresh layouts until they show or a
 * time limit passes.
 */
#include "platform/linux/gnome/desktop.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/linux/modules.h"
#include "platform/rounding.h"

namespace linuxbackend {

GnomeShell::GnomeShell() = default;
GnomeShell::~GnomeShell() = default;

// Loads the module on the first call, under the mutex so that two threads cannot both load it.
// Throws DesktopFailure when it could not be loaded.
GnomeShellModule& GnomeShell::module() {
  const std::lock_guard<std::mutex> hold(loading_);
  if (!loaded_) {
    // Set before the attempt, so a failed load is not tried again: later calls throw the same
    // stored reason.
    loaded_ = true;
    const std::string path = modulePath(gnomeModuleName);
    // Never closed: the module's code stays mapped for the life of the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // A missing library and a missing entry symbol both leave this null, and both end as a load
    // failure below.
    const auto open = handle == nullptr ? nullptr : reinterpret_cast<OpenGnomeShell>(dlsym(handle, openGnomeShellSymbol));
    if (open != nullptr) module_.reset(open());
    if (!module_) loadFailure_ = moduleLoadFailure("the GNOME Shell module", path);
  }
  if (!module_) throw platform::DesktopFailure(*loadFailure_);
  return *module_;
}

// Calls module() only to have the load attempted. The exception is dropped because its reason is
// already stored, and an empty result means that the module is there.
std::optional<std::string> GnomeShell::loadFailure() {
  try {
    module();
  } catch (const platform::DesktopFailure&) {
  }
  return loadFailure_;
}

// Without the module this gives a default Reach instead of throwing, so callers can ask what is
// possible before anything is known to work.
GnomeShellModule::Reach GnomeShell::reach() { return loadFailure() ? GnomeShellModule::Reach{} : module().reach(); }

// Reports failures as text in the result, including a module that does not load, where the calls
// below throw.
std::variant<std::unique_ptr<GnomeCast>, std::string> GnomeShell::openCast(uint64_t windowId, bool cursor) {
  GnomeShellModule* opened = nullptr;
  try {
    opened = &module();
  } catch (const platform::DesktopFailure& failure) {
    return std::string(failure.what());
  }
  std::string failure;
  // The module hands over a raw pointer that the caller owns, so it is wrapped at once.
  std::unique_ptr<GnomeCast> cast(opened->openCast(windowId, cursor, &failure));
  if (!cast) return failure;
  return cast;
}

// Returns normally only when the shell reports a version of the extension, meaning that it is
// loaded now. Failing to enable it and having to wait for the next start of the shell both throw,
// with different words.
void GnomeShell::enableExtension() {
  if (module().reach().extensionVersion) return;
  std::string failure;
  const std::optional<bool> enabled = module().enableExtension(&failure);
  if (!enabled) throw platform::DesktopFailure(failure);
  // The shell looks for extensions when it starts: one installed since is enabled, but loaded only then.
  if (!*enabled || !module().reach().extensionVersion)
    throw platform::DesktopFailure(std::string("zelk-screen's GNOME Shell extension (") + gnomeExtensionUuid +
                                   ") is enabled for this user, and GNOME Shell loads it when it starts next: log "
                                   "out and in again (or, on X11, restart the shell), then run the command again");
}

namespace {

// An empty answer means that the call failed and throws; a false or 0 is a real answer and is
// passed on. The failure text must stay a reference: callers pass it beside the call that fills it
// in, and a copy could be made before that call has run.
template <typename Answer>
Answer answered(std::optional<Answer> answer, const std::string& failure) {
  if (!answer) throw platform::DesktopFailure(failure);
  return *answer;
}

}  // namespace

std::string GnomeShell::listWindows() {
  std::string failure;
  return answered(module().listWindows(&failure), failure);
}

std::string GnomeShell::listMonitors() {
  std::string failure;
  return answered(module().listMonitors(&failure), failure);
}

// False is the shell's own answer; a call that fails throws instead.
bool GnomeShell::activate(uint32_t id) {
  std::string failure;
  return answered(module().activate(id, &failure), failure);
}

bool GnomeShell::moveResize(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height) {
  std::string failure;
  return answered(module().moveResize(id, x, y, width, height, &failure), failure);
}

bool GnomeShell::commitText(const std::string& text) {
  std::string failure;
  return answered(module().commitText(text, &failure), failure);
}

uint32_t GnomeShell::windowAt(int32_t x, int32_t y) {
  std::string failure;
  return answered(module().windowAt(x, y, &failure), failure);
}

namespace {

// The counterpart of answered() for calls that report only success. Its text is a reference for
// the same reason.
void sent(bool taken, const std::string& failure) {
  if (!taken) throw platform::DesktopFailure(failure);
}

}  // namespace

void GnomeShell::notifyKey(uint32_t evdevCode, bool pressed) {
  std::string failure;
  sent(module().notifyKey(evdevCode, pressed, &failure), failure);
}

void GnomeShell::notifyKeysym(uint32_t keysym, bool pressed) {
  std::string failure;
  sent(module().notifyKeysym(keysym, pressed, &failure), failure);
}

void GnomeShell::notifyButton(int32_t evdevButton, bool pressed) {
  std::string failure;
  sent(module().notifyButton(evdevButton, pressed, &failure), failure);
}

void GnomeShell::notifyPointer(double x, double y) {
  std::string failure;
  sent(module().notifyPointer(x, y, &failure), failure);
}

void GnomeShell::notifyScroll(uint32_t axis, int32_t steps) {
  std::string failure;
  sent(module().notifyScroll(axis, steps, &failure), failure);
}

namespace {

using nlohmann::json;

// A window list read a moment ago answers the questions about single processes that follow it.
constexpr auto layoutLife = std::chrono::milliseconds(500);
// These limits bound the polling after a request: the layout is read again, with a pause of
// pollInterval between readings, until the change shows or the time is up.
constexpr auto placementBound = std::chrono::milliseconds(1000);
constexpr auto focusBound = std::chrono::milliseconds(1000);
constexpr auto pollInterval = std::chrono::milliseconds(10);

// Less than one pixel apart: 100 matches 100.5 but not 101. Requests are rounded to whole pixels,
// so an exact comparison could miss a placement that was carried out.
bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

// A missing key, another type and a number that is not finite all count as absent, so callers need
// one check.
std::optional<double> numberIn(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

std::optional<std::string> textIn(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flagIn(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Needs all four numbers and gives nothing if one is absent. Only the corner is shifted: x 2000
// with an origin of 1920 becomes 80, while the size stays. Zero or negative sizes pass through
// here.
std::optional<platform::Rect> rectIn(const json& object, const char* key, platform::Point origin) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return std::nullopt;
  const auto x = numberIn(*found, "x");
  const auto y = numberIn(*found, "y");
  const auto width = numberIn(*found, "width");
  const auto height = numberIn(*found, "height");
  if (!x || !y || !width || !height) return std::nullopt;
  return platform::Rect{*x - origin.x, *y - origin.y, *width, *height};
}

// Window ids are non-zero 32-bit numbers. 0 is refused because the snapshot uses it for no active
// window, and larger values because narrowing would turn them into another window's id.
std::optional<uint32_t> identifierIn(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const uint64_t id = found->get<uint64_t>();
  if (id == 0 || id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(id);
}

// A type not named here becomes a popup, which focus() passes over. An entry without a type does
// not come here empty: gnomeLayout reads it as normal.
WindowKind kindOf(const std::string& type) {
  if (type == "normal") return WindowKind::normal;
  if (type == "dialog" || type == "modal-dialog") return WindowKind::dialog;
  if (type == "utility" || type == "toolbar") return WindowKind::utility;
  if (type == "desktop") return WindowKind::desktop;
  if (type == "dock") return WindowKind::dock;
  if (type == "notification" || type == "splashscreen") return WindowKind::notification;
  return WindowKind::popup;
}

// Parses without exceptions. Broken text becomes an empty object, which the readers treat like an
// answer without a list.
json parsed(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json::object() : value;
}

}  // namespace

// The pointer leads into this layout's own list, so it is good only until the layout is replaced.
const GnomeView* GnomeLayout::view(uint32_t id) const {
  for (const GnomeView& each : views)
    if (each.id == id) return &each;
  return nullptr;
}

// Puts the primary monitor first and measures the others from its corner. The rest of the code
// relies on both: the front entry is the primary one, and its frame begins at 0,0.
GnomeMonitors gnomeMonitors(const std::string& listed) {
  const json answer = parsed(listed);
  GnomeMonitors result;
  const auto list = answer.find("monitors");
  if (list == answer.end() || !list->is_array()) return result;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto frame = rectIn(entry, "geometry", {0, 0});
    const auto index = numberIn(entry, "index");
    // A monitor without an index or with an empty area is dropped; a missing work area or scale is
    // filled in below instead.
    if (!frame || !index || frame->width <= 0 || frame->height <= 0) continue;
    GnomeMonitor monitor;
    monitor.index = static_cast<int>(*index);
    monitor.frame = *frame;
    monitor.workArea = rectIn(entry, "workArea", {0, 0}).value_or(*frame);
    const double scale = numberIn(entry, "scale").value_or(1);
    monitor.scale = scale > 0 ? scale : 1;
    result.monitors.push_back(monitor);
  }
  const auto primary = numberIn(answer, "primary");
  const auto first = std::find_if(result.monitors.begin(), result.monitors.end(),
                                  [&](const GnomeMonitor& monitor) { return primary && monitor.index == *primary; });
  // Rotating moves the primary to the front and keeps the order of the others: 0, 1, 2 with
  // primary 2 becomes 2, 0, 1. If the primary is not in the list, the first monitor listed takes
  // its place.
  if (first != result.monitors.end()) std::rotate(result.monitors.begin(), first, first + 1);
  if (result.monitors.empty()) return result;
  // Saved before the loop, which changes the front monitor's own frame first. With the primary at
  // 1920,0 and another at 0,0, they end at 0,0 and -1920,0.
  result.origin = {result.monitors.front().frame.x, result.monitors.front().frame.y};
  for (GnomeMonitor& monitor : result.monitors) {
    monitor.frame.x -= result.origin.x;
    monitor.frame.y -= result.origin.y;
    monitor.workArea.x -= result.origin.x;
    monitor.workArea.y -= result.origin.y;
  }
  return result;
}

// Builds the snapshot and the views side by side: each window kept gets one entry in both, under
// the same id. The order of the shell's list is taken as front to back.
GnomeLayout gnomeLayout(const std::string& listed, platform::Point origin) {
  const json answer = parsed(listed);
  GnomeLayout layout;
  layout.snapshot.managed = true;
  const auto list = answer.find("windows");
  if (list == answer.end() || !list->is_array()) return layout;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    const std::optional<uint32_t> id = identifierIn(entry, "id");
    // Ids must be unique for find() and view() to agree, so the first entry with an id wins and
    // later ones are skipped.
    if (!id || layout.snapshot.find(*id) != nullptr) continue;
    ClientWindow window;
    window.id = *id;
    const auto pid = numberIn(entry, "pid");
    // Checked as a double before the cast, because converting a value outside the range of int32_t
    // is undefined.
    if (pid && *pid > 0 && *pid <= std::numeric_limits<int32_t>::max()) window.pid = static_cast<int32_t>(*pid);
    window.title = textIn(entry, "title");
    // Treats empty text as absent, so that an empty class name gives way to the application id
    // below.
    const auto nonEmpty = [](std::optional<std::string> value) {
      return value && !value->empty() ? value : std::nullopt;
    };
    window.className = nonEmpty(textIn(entry, "wmClass"));
    window.instanceName = nonEmpty(textIn(entry, "wmClassInstance"));
    window.applicationId = nonEmpty(textIn(entry, "appId"));
    // Without a class name, the application id names the application as WM_CLASS does on X11.
    if (!window.className && window.applicationId) window.className = window.applicationId;
    window.kind = kindOf(textIn(entry, "type").value_or("normal"));
    window.keepAbove = flagIn(entry, "above");
    window.hidden = flagIn(entry, "minimized");
    window.viewable = flagIn(entry, "showing") && !window.hidden;
    window.answersPing = true;
    window.frame = rectIn(entry, "frame", origin);
    GnomeView view;
    view.id = *id;
    // Casts are asked for by this number, while activating and moving use the smaller id above.
    if (const auto shellId = entry.find("windowId"); shellId != entry.end() && shellId->is_number_unsigned())
      view.shellId = shellId->get<uint64_t>();
    // Without a buffer rectangle the frame stands in, which makes the window's crop in a cast
    // start at 0,0.
    view.buffer = rectIn(entry, "buffer", origin).value_or(window.frame.value_or(platform::Rect{}));
    view.client = rectIn(entry, "client", origin).value_or(window.frame.value_or(platform::Rect{}));
    view.x11 = textIn(entry, "clientType") == "x11";
    view.showing = window.viewable;
    view.fullscreen = flagIn(entry, "fullscreen");
    if (flagIn(entry, "focused")) layout.snapshot.active = *id;
    layout.snapshot.frontToBack.push_back(std::move(window));
    layout.views.push_back(view);
  }
  // The keys go to the shell, not to the focused window, while its overview or a modal part of it is up.
  layout.shellHasKeys = flagIn(answer, "shellHasKeys");
  // No window has id 0, so from here on no process counts as frontmost.
  if (layout.shellHasKeys) layout.snapshot.active = 0;
  // The shell numbers windows as they appear, so the numbers give the order they appeared in.
  for (const ClientWindow& window : layout.snapshot.frontToBack) layout.snapshot.mappingOrder.push_back(window.id);
  std::sort(layout.snapshot.mappingOrder.begin(), layout.snapshot.mappingOrder.end());
  return layout;
}

// Read on first use and then kept, so that the layouts read later are measured from the same
// origin.
const GnomeMonitors& GnomeDesktop::monitors() {
  if (!monitors_) monitors_ = gnomeMonitors(shell_.listMonitors());
  return *monitors_;
}

// Gives the cached layout while it is younger than layoutLife: one read at 0 ms still serves at
// 300 ms and is replaced at 500 ms. A new reading overwrites the old one in place, so pointers
// into an earlier result must not be used after another call that may read again.
const GnomeLayout& GnomeDesktop::layout(bool fresh) {
  // Taken before the shell is asked, so the time its answer takes counts towards the layout's age.
  const auto now = std::chrono::steady_clock::now();
  if (fresh || !layout_ || now - layoutTime_ >= layoutLife) {
    layout_ = gnomeLayout(shell_.listWindows(), monitors().origin);
    layoutTime_ = now;
  }
  return *layout_;
}

namespace {

// Empty both when no window is active and when the active one has no known process.
std::optional<int32_t> activePid(const GnomeLayout& layout) {
  const ClientWindow* active = layout.snapshot.find(layout.snapshot.active);
  if (active == nullptr) return std::nullopt;
  return active->pid;
}

}  // namespace

// Reads afresh, while the application queries below accept the short-lived cache.
nlohmann::json GnomeDesktop::windowList(platform::WindowListScope scope) {
  return windowListOf(layout(true).snapshot, scope);
}

std::vector<platform::RunningApplication> GnomeDesktop::runningApplications() {
  const GnomeLayout& current = layout();
  return applicationsOf(current.snapshot, activePid(current), entries_);
}

std::optional<platform::RunningApplication> GnomeDesktop::runningApplication(int32_t pid) {
  const GnomeLayout& current = layout();
  return applicationOf(current.snapshot, pid, activePid(current), entries_);
}

std::optional<int32_t> GnomeDesktop::frontmostPid() { return activePid(layout()); }

std::optional<std::string> GnomeDesktop::applicationPath(const std::string& bundleId) {
  const std::optional<DesktopEntry> entry = findDesktopEntry(bundleId);
  if (!entry) return std::nullopt;
  return entry->path;
}

bool GnomeDesktop::runsApplication(int32_t pid, const std::string& bundleId) { return processRunsEntry(pid, bundleId); }

// Returns true only once a layout shows the process in front, at once if it is there already.
// Returns false if it has no suitable window, the shell declines, or focusBound passes.
bool GnomeDesktop::focus(int32_t pid) {
  const GnomeLayout& current = layout(true);
  if (activePid(current) == pid) return true;
  std::optional<uint32_t> target;
  for (const ClientWindow& window : current.snapshot.frontToBack) {
    // The list runs front to back, so the first match is the frontmost window. A window without a
    // pid never equals one.
    if (window.pid == pid && window.kind != WindowKind::popup) {
      target = window.id;
      break;
    }
  }
  if (!target || !shell_.activate(*target)) return false;
  const auto deadline = std::chrono::steady_clock::now() + focusBound;
  for (;;) {
    // Looked at before the clock, so at least one reading follows the request, however long it
    // took.
    if (activePid(layout(true)) == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollInterval);
  }
}

// Waits just as focus() does, but drops the outcome.
void GnomeDesktop::activate(int32_t pid) { focus(pid); }

std::vector<platform::Screen> GnomeDesktop::screens() {
  std::vector<platform::Screen> screens;
  const std::vector<GnomeMonitor>& list = monitors().monitors;
  if (list.empty()) return screens;
  // Vertical positions are turned round, to be measured upwards from the primary's bottom edge.
  // With a primary 1080 high, a monitor 720 high directly below it, at y 1080, gets 1080 - 1080 -
  // 720 = -720.
  const double primaryHeight = list.front().frame.height;
  for (const GnomeMonitor& monitor : list) {
    platform::Screen screen;
    screen.frame = {monitor.frame.x, primaryHeight - monitor.frame.y - monitor.frame.height, monitor.frame.width,
                    monitor.frame.height};
    // The shell numbers its monitors from 0; a display's number is never 0 elsewhere.
    screen.number = monitor.index + 1;
    screen.name = "monitor " + std::to_string(monitor.index);
    screen.scale = monitor.scale;
    screens.push_back(std::move(screen));
  }
  return screens;
}

// Works from the cached layout, so several questions about one window in a row need not each ask
// the shell.
std::optional<uint32_t> GnomeDesktop::windowOf(const WindowHint& hint) {
  return windowNamed(layout().snapshot, hint.pid, hint.title, hint.frame,
                     [](const ClientWindow& window) { return window.frame; });
}

namespace {

// Whole pixels in the stage, held to a range far beyond any layout (the shell takes integers).
int32_t stagePixels(double value) {
  // Clamped before the conversion, so that the result fits int32_t whatever was asked for.
  constexpr double farthest = 1'000'000;
  return static_cast<int32_t>(platform::roundedToInteger(std::clamp(value, -farthest, farthest)));
}

}  // namespace

// Takes a rectangle measured from the primary monitor's corner. False means that the shell
// declined or the window vanished; true means that the request was made, not that the window has
// exactly this frame.
bool GnomeDesktop::placeAndWait(uint32_t id, const platform::Rect& wanted, bool sizeMatters) {
  const platform::Point origin = monitors().origin;
  // The origin is added back because the shell works in stage coordinates: x 80 with an origin of
  // 1920 is sent as 2000. When only the place matters, the size goes out as 0 by 0.
  if (!shell_.moveResize(id, stagePixels(wanted.x + origin.x), stagePixels(wanted.y + origin.y),
                         sizeMatters ? stagePixels(wanted.width) : 0, sizeMatters ? stagePixels(wanted.height) : 0))
    return false;
  const auto deadline = std::chrono::steady_clock::now() + placementBound;
  for (;;) {
    // The pointer belongs to this reading and is looked up again on each round, since layout(true)
    // replaces what it led to.
    const ClientWindow* window = layout(true).snapshot.find(id);
    if (window == nullptr) return false;
    const bool placed = window->frame && near(window->frame->x, wanted.x) && near(window->frame->y, wanted.y) &&
                        (!sizeMatters || (near(window->frame->width, wanted.width) &&
                                          near(window->frame->height, wanted.height)));
    // At the deadline too: asked, and the client may keep a size of its own (its minimum).
    if (placed || std::chrono::steady_clock::now() >= deadline) {
      // Drops the cache so that the next question sees the window as it is by then; it may still
      // be settling.
      layout_.reset();
      return true;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

bool GnomeDesktop::moveWindow(uint32_t id, double x, double y) {
  return placeAndWait(id, platform::Rect{x, y, 0, 0}, false);
}

bool GnomeDesktop::resizeWindow(uint32_t id, double width, double height) {
  const ClientWindow* window = layout(true).snapshot.find(id);
  if (window == nullptr || !window->frame) return false;
  // The corner is copied into the rectangle before the call, which reads new layouts and so
  // invalidates the window pointer. Passing the present corner keeps the window in place while its
  // size changes.
  return placeAndWait(id, platform::Rect{window->frame->x, window->frame->y, width, height}, true);
}

// Tells where the zero point of a window's reported positions lies on the screen, or nothing when
// the window is not found.
std::optional<ExtentsFrame> GnomeWindowGeometry::extentsFrame(const WindowHint& window, bool fromWindowCorner) {
  const std::optional<uint32_t> id = desktop_.windowOf(window);
  if (!id) return std::nullopt;
  const GnomeLayout& current = desktop_.layout();
  const GnomeView* view = current.view(*id);
  const ClientWindow* listed = current.snapshot.find(*id);
  // The cache may have expired since windowOf() chose the id, and the window may be missing from
  // the newer layout.
  if (view == nullptr || listed == nullptr) return std::nullopt;
  if (view->x11) {
    // An X11 client reports positions on the X root, which is the shell's stage.
    if (fromWindowCorner) return ExtentsFrame{{view->client.x, view->client.y}, false, std::nullopt};
    // The stage's 0,0 lies at minus the origin in our coordinates: with an origin of 1920,0 a root
    // position of 2000 becomes 2000 - 1920 = 80.
    const platform::Point origin = desktop_.monitors().origin;
    return ExtentsFrame{{-origin.x, -origin.y}, false, std::nullopt};
  }
  // A Wayland client's window begins at its frame's corner (the shell draws no decorations for it); what its
  // surface holds before that (a shadow) is found from its objects, as on other compositors.
  const platform::Point corner = listed->frame ? platform::Point{listed->frame->x, listed->frame->y}
                                               : platform::Point{view->buffer.x, view->buffer.y};
  return ExtentsFrame{corner, true, listed->frame};
}

// False covers both a hint that matches no window and a move that was not carried through.
bool GnomeWindowGeometry::moveWindow(const WindowHint& window, double x, double y) {
  const std::optional<uint32_t> id = desktop_.windowOf(window);
  return id && desktop_.moveWindow(*id, x, y);
}

bool GnomeWindowGeometry::resizeWindow(const WindowHint& window, double width, double height) {
  const std::optional<uint32_t> id = desktop_.windowOf(window);
  return id && desktop_.resizeWindow(*id, width, height);
}

}  // namespace linuxbackend
