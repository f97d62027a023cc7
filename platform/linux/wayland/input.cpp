#include "platform/linux/wayland/input.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/system.h"
#include "platform/linux/wayland/client.h"
#include "platform/linux/wayland/dispatch.h"
#include "platform/rounding.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Linux button codes.
constexpr uint32_t buttonLeft = 0x110;
constexpr uint32_t buttonRight = 0x111;
constexpr uint32_t buttonMiddle = 0x112;
constexpr uint32_t buttonSide = 0x113;
constexpr uint32_t buttonExtra = 0x114;

constexpr uint32_t keymapFormatXkb = 1;  // wl_keyboard.keymap_format.xkb_v1

// How long the compositor has to answer a round trip, and to show a new device on the seat.
constexpr auto answerBound = 1000ms;
// Time for applications to take in a keyboard or pointer new on the seat (bind it, take the focus) before its
// first event: sent sooner, the first keys are lost.
constexpr auto newDeviceSettle = 200ms;
// Time for an application to read keys already forwarded before their key is bound to another character, once
// it has answered after them (the answer may go out in the same turn of its main loop as the keys are read).
constexpr auto readSettle = 50ms;
// Absolute motion in hundredths of a point, so that a point between pixels keeps its place.
constexpr double motionSteps = 100;
// A wheel click as a mouse reports it: one discrete step, 15 along the axis. GTK 3 on Wayland scrolls by the
// axis length (about 100 pixels a click for a view 350 pixels high, twice a click on X11).
constexpr double axisPerClick = 15;

// The Linux button of a mouse event: left, right or centre by event type, others by number.
std::optional<uint32_t> buttonOf(const platform::InputEvent& event) {
  switch (event.type) {
    case 1: case 2: case 6: return buttonLeft;
    case 3: case 4: case 7: return buttonRight;
    default: break;
  }
  switch (event.button) {
    case 0: return buttonLeft;
    case 1: return buttonRight;
    case 2: return buttonMiddle;
    case 3: return buttonSide;
    case 4: return buttonExtra;
    default: return std::nullopt;
  }
}

uint32_t milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

struct DisplayCloser {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// libxkbcommon, opened when a keymap is first checked: only a Wayland session needs it.
struct XkbFunctions {
  decltype(&::xkb_context_new) contextNew = nullptr;
  decltype(&::xkb_context_unref) contextUnref = nullptr;
  decltype(&::xkb_keymap_new_from_string) keymapNewFromString = nullptr;
  decltype(&::xkb_keymap_unref) keymapUnref = nullptr;
};

// Nothing when the library cannot be loaded: a keymap is then never sent, unchecked (see uploadKeymap).
const XkbFunctions* xkbFunctions() {
  static const std::optional<XkbFunctions> loaded = []() -> std::optional<XkbFunctions> {
    void* library = dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    if (library == nullptr) return std::nullopt;
    XkbFunctions f;
    f.contextNew = reinterpret_cast<decltype(f.contextNew)>(dlsym(library, "xkb_context_new"));
    f.contextUnref = reinterpret_cast<decltype(f.contextUnref)>(dlsym(library, "xkb_context_unref"));
    f.keymapNewFromString =
        reinterpret_cast<decltype(f.keymapNewFromString)>(dlsym(library, "xkb_keymap_new_from_string"));
    f.keymapUnref = reinterpret_cast<decltype(f.keymapUnref)>(dlsym(library, "xkb_keymap_unref"));
    if (!f.contextNew || !f.contextUnref || !f.keymapNewFromString || !f.keymapUnref) return std::nullopt;
    return f;
  }();
  return loaded ? &*loaded : nullptr;
}

struct XkbContextFree {
  void operator()(xkb_context* context) const { xkbFunctions()->contextUnref(context); }
};
struct XkbKeymapFree {
  void operator()(xkb_keymap* keymap) const { xkbFunctions()->keymapUnref(keymap); }
};

struct SeatOffer {
  wl_seat* proxy = nullptr;
  std::string name;  // empty until the compositor names it
  uint32_t capabilities = 0;
};

}  // namespace

// The connection and the objects on it. Proxies are destroyed before the display goes.
struct WaylandInput::Session {
  std::unique_ptr<wl_display, DisplayCloser> display;
  wl_registry* registry = nullptr;
  std::vector<std::unique_ptr<SeatOffer>> seats;  // every seat announced, until one is chosen: then that one
  SeatOffer* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
  uint32_t pointerManagerVersion = 0;
  zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::unique_ptr<xkb_context, XkbContextFree> xkb;

  ~Session() {
    if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (pointer != nullptr) zwlr_virtual_pointer_v1_destroy(pointer);
    if (pointerManager != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
    if (keyboardManager != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager));
    for (const auto& each : seats) wl_seat_destroy(each->proxy);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display) wl_display_flush(display.get());
  }

  bool broken() const { return wl_display_get_error(display.get()) != 0; }

  bool dispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return linuxbackend::dispatchUntil(display.get(), Clock::now() + bound, done);
  }

  bool roundtrip(std::chrono::milliseconds bound = answerBound) { return linuxbackend::roundtrip(display.get(), bound); }

  void flush() { wl_display_flush(display.get()); }
};

namespace {

// Version 2 of wl_seat names the seat, as the compositor's IPC names it.
constexpr uint32_t seatVersion = 2;

const wl_seat_listener seatListener{
    [](void* data, wl_seat*, uint32_t capabilities) { static_cast<SeatOffer*>(data)->capabilities = capabilities; },
    [](void* data, wl_seat*, const char* name) { static_cast<SeatOffer*>(data)->name = name; },
};

}  // namespace

size_t chooseSeat(const std::vector<std::string>& names, const std::optional<std::string>& wanted) {
  for (const std::string& name : {wanted.value_or(""), std::string("seat0")}) {
    if (name.empty()) continue;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) return static_cast<size_t>(found - names.begin());
  }
  return 0;
}

WaylandInput::WaylandInput(InputTargets& targets) : targets_(targets) {}

WaylandInput::~WaylandInput() {
  release();
  session_.reset();
}

std::optional<platform::InputEvent> WaylandInput::mouseEvent(int type, platform::Point at, int button) {
  return mouseInputEvent(type, at, button);
}

std::optional<platform::InputEvent> WaylandInput::keyEvent(uint16_t code, bool down) { return keyInputEvent(code, down); }

std::optional<platform::InputEvent> WaylandInput::scrollEvent(int32_t vertical, int32_t horizontal) {
  return scrollInputEvent(vertical, horizontal);
}

bool WaylandInput::ready() {
  if (pendingInterrupt() != 0) return false;  // the process is ending: nothing more goes out
  if (!connectTried_) {
    connectTried_ = true;
    if (std::getenv("WAYLAND_DISPLAY") == nullptr && std::getenv("WAYLAND_SOCKET") == nullptr) return false;
    auto session = std::make_unique<Session>();
    session->display.reset(wl_display_connect(nullptr));
    if (!session->display) return false;
    session->registry = wl_display_get_registry(session->display.get());
    static const wl_registry_listener registryListener{
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
          auto* s = static_cast<Session*>(data);
          if (std::strcmp(interface, wl_seat_interface.name) == 0 && s->seat == nullptr) {
            auto offer = std::make_unique<SeatOffer>();
            offer->proxy = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, seatVersion)));
            wl_seat_add_listener(offer->proxy, &seatListener, offer.get());
            s->seats.push_back(std::move(offer));
          } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
            s->pointerManagerVersion = std::min<uint32_t>(version, 2);
            s->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, s->pointerManagerVersion));
          } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            s->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
          }
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(session->registry, &registryListener, session.get());
    // The seat whose focus is checked, asked before anything is sent.
    const std::optional<std::string> wanted = targets_.seatName();
    // The globals, then the seats' names and first capabilities.
    if (!session->roundtrip() || !session->roundtrip() || session->seats.empty()) return false;
    std::vector<std::string> names;
    for (const auto& offer : session->seats) names.push_back(offer->name);
    std::unique_ptr<SeatOffer> chosen = std::move(session->seats[chooseSeat(names, wanted)]);
    for (const auto& other : session->seats) {
      if (other) wl_seat_destroy(other->proxy);
    }
    session->seats.clear();
    session->seat = chosen.get();
    session->seats.push_back(std::move(chosen));
    if (const XkbFunctions* xkb = xkbFunctions())
      session->xkb.reset(xkb->contextNew(
          static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    session_ = std::move(session);
  }
  return session_ && !session_->broken();
}

bool WaylandInput::pointerReady(int32_t pid) {
  Session& s = *session_;
  if (s.pointer != nullptr) return true;
  if (s.pointerManager == nullptr) refuse("the compositor offers no virtual pointer");
  const bool hadPointer = (s.seat->capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
  s.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(s.pointerManager, s.seat->proxy);
  if (s.pointer == nullptr) return false;
  if (!s.dispatchUntil([&] { return (s.seat->capabilities & WL_SEAT_CAPABILITY_POINTER) != 0; }, answerBound))
    return false;
  if (!s.roundtrip()) return false;
  if (!hadPointer) newDeviceTakenIn(pid);
  return true;
}

bool WaylandInput::keyboardReady(int32_t pid) {
  Session& s = *session_;
  if (s.keyboard != nullptr) return true;
  if (s.keyboardManager == nullptr) refuse("the compositor offers no virtual keyboard");
  const bool hadKeyboard = (s.seat->capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.keyboardManager, s.seat->proxy);
  if (s.keyboard == nullptr || !uploadKeymap(textKeymap_.bindings())) return false;
  // The seat shows a keyboard once the device has a keymap; applications then ask for theirs.
  if (!s.dispatchUntil([&] { return (s.seat->capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0; }, answerBound))
    return false;
  if (!s.roundtrip()) return false;
  if (!hadKeyboard) newDeviceTakenIn(pid);
  return true;
}

void WaylandInput::newDeviceTakenIn(int32_t pid) {
  // Events for a device the application has not yet bound are lost to it. It binds the device when its main
  // loop reads the seat's news: an answer of its own, twice over, comes after that, however busy it was.
  const auto start = Clock::now();
  targets_.catchUp(pid);
  targets_.catchUp(pid);
  const auto spent = Clock::now() - start;
  if (spent < newDeviceSettle)
    waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(newDeviceSettle - spent).count());
}

void WaylandInput::post(int32_t pid, const platform::InputEvent& event) {
  if (pendingInterrupt() != 0) return;  // the process is ending: nothing more goes out
  if (!ready()) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    refuse("the compositor's Wayland display" + (display != nullptr ? " WAYLAND_DISPLAY=" + std::string(display) : "") +
           " cannot be reached for input");
  }
  if (!deferredInterrupts_) {
    deferredInterrupts_ = true;
    deferInterrupts();
  }
  switch (event.kind) {
    case platform::InputEvent::Kind::mouse: postMouse(pid, event); break;
    case platform::InputEvent::Kind::scroll: postScroll(pid, event); break;
    case platform::InputEvent::Kind::key:
      postKey(pid, event);
      typedTo_ = pid;
      break;
  }
  if (!sentSinceCheck_) return;
  sentSinceCheck_ = false;
  // Once the compositor has handled what went out, it has said whether anything took it elsewhere.
  if (!session_->roundtrip()) refuse("the compositor stopped answering");
  if (const std::optional<std::string> why = targets_.inputTakenAway(pid)) {
    focusedOn_.reset();
    refuse(*why);
  }
}

void WaylandInput::textAhead(const std::vector<std::u16string>& characters) {
  charactersAhead_ = characters.size();
  charactersSent_ = 0;
  keysymsAhead_.clear();
  aheadDone_ = 0;
  for (const std::u16string& character : characters) {
    for (const char32_t point : codePoints(character)) {
      const std::optional<Keysym> keysym = keysymForCodePoint(point);
      if (keysym && !plainKeyFor(*keysym)) keysymsAhead_.push_back(*keysym);
    }
  }
}

void WaylandInput::focusOn(int32_t pid) {
  if (focusedOn_ == pid) return;
  if (const std::optional<std::string> why = targets_.focusFailure(pid)) refuse(*why);
  focusedOn_ = pid;
}

void WaylandInput::aimAt(int32_t pid, platform::Point at) {
  focusOn(pid);
  const auto where = [&] {
    return "(" + std::to_string(platform::roundedToInteger(at.x)) + ", " +
           std::to_string(platform::roundedToInteger(at.y)) + ")";
  };
  if (const std::optional<std::string> cover = targets_.coverAt(pid, at))
    refuse("the point " + where() + " is not process " + std::to_string(pid) + "'s to click: " + *cover);
  if (!moveTo(at)) refuse("the point " + where() + " is on no display");
}

void WaylandInput::refuse(const std::string& why) { throw platform::DesktopFailure(inputRefusal(why, progress())); }

std::string WaylandInput::progress() const { return inputProgress(charactersSent_, charactersAhead_, eventsSent_); }

bool WaylandInput::moveTo(platform::Point at) {
  Session& s = *session_;
  if (!layout_) layout_ = targets_.layout();  // outputs stay put for the short life of a command
  const platform::Rect layout = *layout_;
  const double x = at.x - layout.x;
  const double y = at.y - layout.y;
  if (!(x >= 0 && y >= 0 && x < layout.width && y < layout.height)) return false;
  zwlr_virtual_pointer_v1_motion_absolute(
      s.pointer, milliseconds(), static_cast<uint32_t>(platform::roundedToInteger(x * motionSteps)),
      static_cast<uint32_t>(platform::roundedToInteger(y * motionSteps)),
      static_cast<uint32_t>(platform::roundedToInteger(layout.width * motionSteps)),
      static_cast<uint32_t>(platform::roundedToInteger(layout.height * motionSteps)));
  zwlr_virtual_pointer_v1_frame(s.pointer);
  return true;
}

void WaylandInput::postMouse(int32_t pid, const platform::InputEvent& event) {
  const std::optional<uint32_t> button = buttonOf(event);
  Session& s = *session_;
  switch (event.type) {
    case 1: case 3: case 25:  // down
      if (!button || heldButtons_.count(*button) != 0) return;
      if (!pointerReady(pid)) refuse("the compositor did not add a virtual pointer to its seat");
      if (event.flags != 0 && !keyboardReady(pid)) refuse("the compositor did not add a virtual keyboard to its seat");
      aimAt(pid, event.location);
      setModifiers(event.flags);
      zwlr_virtual_pointer_v1_button(s.pointer, milliseconds(), *button, WL_POINTER_BUTTON_STATE_PRESSED);
      zwlr_virtual_pointer_v1_frame(s.pointer);
      heldButtons_.insert(*button);
      ++eventsSent_;
      sentSinceCheck_ = true;
      return;
    case 2: case 4: case 26:  // up: only for a press that went out; it reaches the pressed window
      if (!button || heldButtons_.erase(*button) == 0) return;
      moveTo(event.location);
      zwlr_virtual_pointer_v1_button(s.pointer, milliseconds(), *button, WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(s.pointer);
      resetModifiersWhenIdle();
      sentSinceCheck_ = true;
      return;
    case 6: case 7: case 27:  // dragged: the pressed button's implicit grab keeps the motion with the target
      if (button && heldButtons_.count(*button) != 0 && moveTo(event.location)) sentSinceCheck_ = true;
      return;
    case 5:  // moved
      if (!pointerReady(pid)) refuse("the compositor did not add a virtual pointer to its seat");
      focusOn(pid);
      if (moveTo(event.location)) sentSinceCheck_ = true;
      return;
    default: return;
  }
}

void WaylandInput::postScroll(int32_t pid, const platform::InputEvent& event) {
  if (!axisScale_ || axisScale_->pid != pid || axisScale_->at.x != event.location.x ||
      axisScale_->at.y != event.location.y)
    axisScale_ = AxisScale{pid, event.location, targets_.axisScale(pid, event.location)};
  if (axisScale_->scale) {
    postSmoothScroll(pid, event, *axisScale_->scale);
    return;
  }
  const auto [vertical, horizontal] = wheelClicks_.add(event.wheel1, event.wheel2);
  if (vertical == 0 && horizontal == 0) return;
  if (!pointerReady(pid)) refuse("the compositor did not add a virtual pointer to its seat");
  if (event.flags != 0 && !keyboardReady(pid)) refuse("the compositor did not add a virtual keyboard to its seat");
  aimAt(pid, event.location);
  Session& s = *session_;
  setModifiers(event.flags);
  const uint32_t time = milliseconds();
  zwlr_virtual_pointer_v1_axis_source(s.pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
  // Wayland's axes grow downwards and rightwards.
  const auto axis = [&](uint32_t which, int64_t clicks) {
    if (clicks == 0) return;
    const auto steps = static_cast<int32_t>(std::clamp<int64_t>(-clicks, INT32_MIN / 256, INT32_MAX / 256));
    const wl_fixed_t value = wl_fixed_from_double(steps * axisPerClick);
    if (s.pointerManagerVersion >= 2) {
      zwlr_virtual_pointer_v1_axis_discrete(s.pointer, time, which, value, steps);
    } else {
      zwlr_virtual_pointer_v1_axis(s.pointer, time, which, value);
    }
  };
  axis(WL_POINTER_AXIS_VERTICAL_SCROLL, vertical);
  axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, horizontal);
  zwlr_virtual_pointer_v1_frame(s.pointer);
  resetModifiersWhenIdle();
  ++eventsSent_;
  sentSinceCheck_ = true;
}

// The pixels go out as smooth axis values, without wheel clicks; the values sent add up to the pixels asked
// (wl_fixed keeps 1/256 of a unit).
void WaylandInput::postSmoothScroll(int32_t pid, const platform::InputEvent& event, platform::Point scale) {
  if (event.wheel1 == 0 && event.wheel2 == 0) return;
  if (!pointerReady(pid)) refuse("the compositor did not add a virtual pointer to its seat");
  if (event.flags != 0 && !keyboardReady(pid)) refuse("the compositor did not add a virtual keyboard to its seat");
  aimAt(pid, event.location);
  Session& s = *session_;
  setModifiers(event.flags);
  const uint32_t time = milliseconds();
  zwlr_virtual_pointer_v1_axis_source(s.pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
  // Wheel values count upwards and leftwards, Wayland's axes grow downwards and rightwards.
  const auto axis = [&](uint32_t which, int index, int32_t wheel, double pixelsPerUnit) {
    if (wheel == 0 || !(pixelsPerUnit > 0)) return;
    axisWanted_[index] += -static_cast<double>(wheel) / pixelsPerUnit;
    const auto total =
        static_cast<int64_t>(platform::roundedToInteger(std::clamp(axisWanted_[index] * 256, -1e15, 1e15)));
    const int64_t step = std::clamp<int64_t>(total - axisSent_[index], INT32_MIN, INT32_MAX);
    axisSent_[index] += step;
    if (step != 0) zwlr_virtual_pointer_v1_axis(s.pointer, time, which, static_cast<wl_fixed_t>(step));
  };
  axis(WL_POINTER_AXIS_VERTICAL_SCROLL, 0, event.wheel1, scale.y);
  axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, 1, event.wheel2, scale.x);
  zwlr_virtual_pointer_v1_frame(s.pointer);
  resetModifiersWhenIdle();
  ++eventsSent_;
  sentSinceCheck_ = true;
}

void WaylandInput::postKey(int32_t pid, const platform::InputEvent& event) {
  if (!event.text.empty()) {
    // The text goes out whole with the key-down event; its key-up has nothing left to do.
    if (!event.keyDown) return;
    if (!keyboardReady(pid)) refuse("the compositor did not add a virtual keyboard to its seat");
    focusOn(pid);
    typeText(pid, event.text);
    ++charactersSent_;
    sentSinceCheck_ = true;
    return;
  }
  if (!event.keyDown) {
    const auto pressed = pressedVirtualKeys_.find(event.keyCode);
    if (pressed == pressedVirtualKeys_.end()) return;
    pressKey(pressed->second, false);
    pressedVirtualKeys_.erase(pressed);
    resetModifiersWhenIdle();
    sentSinceCheck_ = true;
    return;
  }
  const std::optional<KeyCode> code = keyCodeForVirtualKey(event.keyCode);
  if (!code || pressedVirtualKeys_.count(event.keyCode) != 0) return;
  if (!keyboardReady(pid)) refuse("the compositor did not add a virtual keyboard to its seat");
  focusOn(pid);
  setModifiers(event.flags);
  pressKey(*code, true);
  pressedVirtualKeys_[event.keyCode] = *code;
  // A key of the text (a line break) counts with its characters.
  if (charactersAhead_) {
    ++charactersSent_;
  } else {
    ++eventsSent_;
  }
  sentSinceCheck_ = true;
}

void WaylandInput::typeText(int32_t pid, const std::u16string& text) {
  const std::vector<char32_t> points = codePoints(text);
  std::vector<Keysym> keysyms;
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i] == '\r' && i + 1 < points.size() && points[i + 1] == '\n') continue;  // one Return for CR LF
    if (const std::optional<Keysym> keysym = keysymForCodePoint(points[i])) keysyms.push_back(*keysym);
  }
  // The text still to come, when these keysyms are the next of it; a text that goes otherwise is no guide.
  size_t matched = aheadDone_;
  for (const Keysym keysym : keysyms) {
    if (plainKeyFor(keysym)) continue;
    if (matched < keysymsAhead_.size() && keysymsAhead_[matched] == keysym) {
      ++matched;
    } else {
      matched = SIZE_MAX;
      break;
    }
  }
  if (matched == SIZE_MAX) {
    keysymsAhead_.clear();
    aheadDone_ = 0;
  } else {
    aheadDone_ = matched;
  }
  const std::vector<Keysym> ahead(keysymsAhead_.begin() + static_cast<std::ptrdiff_t>(aheadDone_), keysymsAhead_.end());
  Session& s = *session_;
  for (const TextChunk& chunk : textKeymap_.plan(keysyms, ahead)) {
    if (chunk.changed) {
      if (chunk.rebinds) {
        // Keys typed before still carry their old characters until the application has read them.
        if (!s.roundtrip()) refuse("the compositor stopped answering");
        targets_.catchUp(pid);
        if (!waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(readSettle).count())) return;
      }
      if (!uploadKeymap(chunk.bindings)) refuse("the compositor could not be given a keymap for the text");
    }
    if (pendingInterrupt() != 0) return;
    setModifiers(0);
    for (const KeyCode key : chunk.keys) {
      pressKey(key, true);
      pressKey(key, false);
    }
    s.flush();
  }
}

bool WaylandInput::uploadKeymap(const TextBindings& bindings) {
  Session& s = *session_;
  const std::string text = keymapText(bindings);
  // A keymap the compositor cannot compile would end the connection: check it here first.
  const std::unique_ptr<xkb_keymap, XkbKeymapFree> compiled(
      s.xkb ? xkbFunctions()->keymapNewFromString(s.xkb.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS)
            : nullptr);
  if (!compiled) return false;
  const int fd = memfd_create("zelk-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const size_t size = text.size() + 1;  // the compositor reads it as a C string
  bool written = true;
  for (size_t at = 0; at < size && written;) {
    const ssize_t n = write(fd, text.c_str() + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  if (written) zwp_virtual_keyboard_v1_keymap(s.keyboard, keymapFormatXkb, fd, static_cast<uint32_t>(size));
  close(fd);
  // A new keymap starts with no modifier in effect.
  modifiers_ = 0;
  return written;
}

void WaylandInput::setModifiers(uint64_t flags) {
  Session& s = *session_;
  const uint32_t mask = modifierMask(flags);
  if (modifiers_ == mask) return;
  if (s.keyboard == nullptr) return;  // made, with its modifiers, before any event that has some
  zwp_virtual_keyboard_v1_modifiers(s.keyboard, mask, 0, 0, 0);
  modifiers_ = mask;
}

void WaylandInput::resetModifiersWhenIdle() {
  if (heldButtons_.empty() && pressedVirtualKeys_.empty()) setModifiers(0);
}

void WaylandInput::pressKey(KeyCode code, bool down) {
  Session& s = *session_;
  zwp_virtual_keyboard_v1_key(s.keyboard, milliseconds(), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (down) {
    heldKeys_.insert(code);
  } else {
    heldKeys_.erase(code);
  }
}

void WaylandInput::release() {
  if (!session_ || session_->broken()) return;
  Session& s = *session_;
  const bool sent = !heldButtons_.empty() || !heldKeys_.empty() || (modifiers_ && *modifiers_ != 0);
  if (s.pointer != nullptr) {
    for (const uint32_t button : heldButtons_) {
      zwlr_virtual_pointer_v1_button(s.pointer, milliseconds(), button, WL_POINTER_BUTTON_STATE_RELEASED);
    }
    if (!heldButtons_.empty()) zwlr_virtual_pointer_v1_frame(s.pointer);
  }
  heldButtons_.clear();
  if (s.keyboard != nullptr) {
    for (const KeyCode code : std::set<KeyCode>(heldKeys_)) pressKey(code, false);
    if (modifiers_ && *modifiers_ != 0) zwp_virtual_keyboard_v1_modifiers(s.keyboard, 0, 0, 0, 0);
    modifiers_ = 0;
  }
  pressedVirtualKeys_.clear();
  // The compositor has all of it before the devices go: their removal must not overtake the releases.
  if (sent || s.keyboard != nullptr || s.pointer != nullptr) s.roundtrip();
  if (typedTo_) targets_.catchUp(*typedTo_);
  typedTo_.reset();
}

}  // namespace linuxbackend
