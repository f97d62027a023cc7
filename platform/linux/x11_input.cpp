#include "platform/linux/x11_input.h"

#include <poll.h>
#include <unicode/uchar.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/linux/system.h"
#include "platform/linux/x11_windows.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

constexpr xcb_keysym_t shiftKeysym = 0xffe1;  // Shift_L

// The keys that stand for the modifier flags; the function flag has no key here.
struct ModifierKey {
  uint64_t flag;
  xcb_keysym_t keysym;
};
constexpr ModifierKey modifierKeys[] = {{platform::controlFlag, 0xffe3},  // Control_L
                                        {platform::optionFlag, 0xffe9},   // Alt_L
                                        {platform::shiftFlag, shiftKeysym},
                                        {platform::commandFlag, 0xffeb}};  // Super_L

// Window managers that oblige answer within a few milliseconds; the bounds allow for a busy machine.
constexpr auto activationWait = 600ms;
constexpr auto fallbackWait = 300ms;
// A process whose window could not be activated this often gets no more tries from this process.
constexpr int maximumActivations = 3;
// A keycode rebound for typing keeps its symbols this long after its last press: an application reads
// the keyboard mapping when it gets to the key event, which may be after the next change.
constexpr auto bindingHold = 200ms;
// Time for the application to take in a changed mapping before the key that needs it.
constexpr auto mappingSettle = 20ms;
// An application that answers pings has read every earlier event when its answer comes; one that takes
// longer than this is left behind.
constexpr auto pingBound = 1000ms;
// Wheel clicks: GTK scrolls a view by (page size)^(2/3) pixels a click, about 50 for a view 350 pixels high.
constexpr double pixelsPerWheelClick = 50;

// The mouse button of an event: the left, right or centre button by event type, others by number.
std::optional<uint8_t> buttonOf(const platform::InputEvent& event) {
  switch (event.type) {
    case 1: case 2: case 6: return 1;
    case 3: case 4: case 7: return 3;
    default: break;
  }
  switch (event.button) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    case 3: return 8;  // back
    case 4: return 9;  // forward
    default: return std::nullopt;
  }
}

std::vector<char32_t> codePoints(const std::u16string& units) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      unit = 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    } else if (unit >= 0xd800 && unit < 0xe000) {
      unit = 0xfffd;  // a lone surrogate
    }
    points.push_back(unit);
  }
  return points;
}

char32_t codePointOf(xcb_keysym_t keysym) { return keysym >= 0x01000000 ? keysym & 0x00ffffff : keysym; }

// Sleeps the whole time, signals or not: for the last steps of a process that is ending anyway.
void sleepThrough(std::chrono::microseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000000), static_cast<long>(duration.count() % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

X11Input::~X11Input() { release(); }

bool X11Input::ready() {
  if (pendingInterrupt() != 0) return false;  // the process is ending: nothing more goes out
  return x11_.get() != nullptr && x11_.has(xcb_test_id);
}

void X11Input::post(int32_t pid, const platform::InputEvent& event) {
  if (!ready()) return;
  if (!deferredInterrupts_) {
    deferredInterrupts_ = true;
    deferInterrupts();
  }
  target_ = pid;
  switch (event.kind) {
    case platform::InputEvent::Kind::mouse: postMouse(pid, event); break;
    case platform::InputEvent::Kind::scroll: postScroll(pid, event); break;
    case platform::InputEvent::Kind::key: postKey(pid, event); break;
  }
  xcb_flush(x11_.get());
}

bool X11Input::deliver(int32_t pid, std::optional<xcb_window_t> window, std::optional<platform::Point> at,
                       const std::function<void()>& inject) {
  xcb_connection_t* c = x11_.get();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!focusIsOn(pid, window)) return false;
    // With the server grabbed, no other client can move the focus between the check and the events.
    xcb_grab_server(c);
    bool reached = focusOwner() == pid;
    if (reached && at) {
      moveTo(*at);
      reached = pointerOwner() == pid;
    }
    if (reached) inject();
    xcb_ungrab_server(c);
    xcb_flush(c);
    if (reached) return true;
    // Another client's window covers the point: bring the target's own window forward once more.
    if (at && !activate(pid, window, true)) return false;
  }
  return false;
}

void X11Input::postMouse(int32_t pid, const platform::InputEvent& event) {
  const std::optional<uint8_t> button = buttonOf(event);
  std::optional<xcb_window_t> window;
  if (const auto field = event.fields.find(platform::windowUnderPointerField); field != event.fields.end()) {
    window = static_cast<xcb_window_t>(field->second);
  }
  switch (event.type) {
    case 1: case 3: case 25:  // down
      if (!button) return;
      deliver(pid, window, event.location, [&] {
        setModifiers(event.flags);
        fake(XCB_BUTTON_PRESS, *button);
        heldButtons_.insert(*button);
      });
      return;
    case 2: case 4: case 26:  // up: only for a press that went out; it reaches the pressed window
      if (!button || heldButtons_.erase(*button) == 0) return;
      moveTo(event.location);
      fake(XCB_BUTTON_RELEASE, *button);
      if (heldButtons_.empty() && pressedVirtualKeys_.empty()) setModifiers(0);
      return;
    case 6: case 7: case 27:  // dragged: the held button's grab keeps the motion with the target
      if (button && heldButtons_.count(*button) != 0) moveTo(event.location);
      return;
    case 5:  // moved
      deliver(pid, window, std::nullopt, [&] { moveTo(event.location); });
      return;
    default: return;
  }
}

void X11Input::postScroll(int32_t pid, const platform::InputEvent& event) {
  // Pixels add up to whole wheel clicks; wheel 1 is positive upwards, wheel 2 positive leftwards.
  scrolledVertical_ += event.wheel1;
  scrolledHorizontal_ += event.wheel2;
  const auto clicksVertical = static_cast<int64_t>(std::round(scrolledVertical_ / pixelsPerWheelClick));
  const auto clicksHorizontal = static_cast<int64_t>(std::round(scrolledHorizontal_ / pixelsPerWheelClick));
  const int64_t vertical = clicksVertical - clicksVertical_;
  const int64_t horizontal = clicksHorizontal - clicksHorizontal_;
  clicksVertical_ = clicksVertical;
  clicksHorizontal_ = clicksHorizontal;
  if (vertical == 0 && horizontal == 0) return;
  const auto wheel = [this](int64_t clicks, uint8_t positive, uint8_t negative) {
    for (int64_t i = 0; i < std::llabs(clicks); ++i) {
      fake(XCB_BUTTON_PRESS, clicks > 0 ? positive : negative);
      fake(XCB_BUTTON_RELEASE, clicks > 0 ? positive : negative);
    }
  };
  deliver(pid, std::nullopt, event.location, [&] {
    setModifiers(event.flags);
    wheel(vertical, 4, 5);
    wheel(horizontal, 6, 7);
    if (heldButtons_.empty() && pressedVirtualKeys_.empty()) setModifiers(0);
  });
}

void X11Input::postKey(int32_t pid, const platform::InputEvent& event) {
  if (!event.text.empty()) {
    // The text goes out whole with the key-down event; its key-up has nothing left to do.
    if (event.keyDown && focusIsOn(pid, std::nullopt)) typeText(pid, event.text);
    return;
  }
  if (!event.keyDown) {
    const auto pressed = pressedVirtualKeys_.find(event.keyCode);
    if (pressed == pressedVirtualKeys_.end()) return;
    releaseKey(pressed->second);
    pressedVirtualKeys_.erase(pressed);
    if (heldButtons_.empty() && pressedVirtualKeys_.empty()) setModifiers(0);
    return;
  }
  const std::optional<xcb_keysym_t> keysym = keysymForVirtualKey(event.keyCode);
  if (!keysym || pressedVirtualKeys_.count(event.keyCode) != 0 || !focusIsOn(pid, std::nullopt)) return;
  bool bound = false;
  const std::optional<KeyPosition> position = positionFor(*keysym, {}, bound);
  if (!position) return;
  if (bound) letApplicationCatchUp(mappingSettle);
  deliver(pid, std::nullopt, std::nullopt, [&] {
    setModifiers(event.flags | (position->shifted ? platform::shiftFlag : 0));
    pressKey(position->keycode);
    pressedVirtualKeys_[event.keyCode] = position->keycode;
    notePress(position->keycode);
  });
}

void X11Input::typeText(int32_t pid, const std::u16string& text) {
  const std::vector<char32_t> points = codePoints(text);
  std::vector<KeyPosition> keys;
  std::set<xcb_keycode_t> inUse;
  bool bound = false;
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i] == '\r' && i + 1 < points.size() && points[i + 1] == '\n') continue;  // one Return for CR LF
    const std::optional<xcb_keysym_t> keysym = keysymForCodePoint(points[i]);
    if (!keysym) continue;
    const std::optional<KeyPosition> position = positionFor(*keysym, inUse, bound);
    if (!position) continue;
    keys.push_back(*position);
    inUse.insert(position->keycode);
  }
  if (keys.empty()) return;
  if (bound) letApplicationCatchUp(mappingSettle);
  if (pendingInterrupt() != 0) return;
  std::optional<xcb_keycode_t> shift;
  if (const auto position = keymap_.find(shiftKeysym)) shift = position->keycode;
  deliver(pid, std::nullopt, std::nullopt, [&] {
    setModifiers(0);
    for (const KeyPosition& key : keys) {
      if (key.shifted && shift) pressKey(*shift);
      pressKey(key.keycode);
      releaseKey(key.keycode);
      if (key.shifted && shift) releaseKey(*shift);
      notePress(key.keycode);
    }
  });
}

void X11Input::notePress(xcb_keycode_t keycode) {
  if (const auto binding = bindings_.find(keycode); binding != bindings_.end()) {
    binding->second.lastPress = Clock::now();
    lastBoundPress_ = binding->second.lastPress;
  }
}

std::optional<KeyPosition> X11Input::positionFor(xcb_keysym_t keysym, const std::set<xcb_keycode_t>& inUse,
                                                 bool& bound) {
  if (auto position = keymap_.find(keysym)) return position;
  const std::vector<xcb_keycode_t>& spare = keymap_.spareKeycodes();
  std::optional<xcb_keycode_t> chosen;
  for (const xcb_keycode_t keycode : spare) {
    if (inUse.count(keycode) != 0) continue;
    if (bindings_.count(keycode) == 0) {
      chosen = keycode;
      break;
    }
    if (!chosen || bindings_[keycode].lastPress < bindings_[*chosen].lastPress) chosen = keycode;
  }
  if (!chosen) return std::nullopt;
  if (const auto it = bindings_.find(*chosen); it != bindings_.end()) {
    const auto free = it->second.lastPress + bindingHold;
    const auto now = Clock::now();
    if (free > now) {
      xcb_flush(x11_.get());
      if (!waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(free - now).count())) {
        return std::nullopt;
      }
    }
  }
  // Both cases of a letter, so that Shift gives the capital as it does on any key.
  const char32_t point = codePointOf(keysym);
  const char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(point)));
  const char32_t upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(point)));
  xcb_keysym_t unshifted = keysym;
  xcb_keysym_t shifted = keysym;
  bool needsShift = false;
  if (lower != point) {
    unshifted = keysymForCodePoint(lower).value_or(keysym);
    needsShift = true;
  } else if (upper != point) {
    shifted = keysymForCodePoint(upper).value_or(keysym);
  }
  if (!deferredInterrupts_) {
    deferredInterrupts_ = true;
    deferInterrupts();
  }
  keymap_.bind(*chosen, unshifted, shifted);
  bindings_[*chosen];
  bound = true;
  return KeyPosition{*chosen, needsShift};
}

void X11Input::release() {
  if (!injected_ && !keymap_.changed()) return;  // nothing to undo: a command that posted nothing connects to nothing
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return;
  for (const uint8_t button : heldButtons_) fake(XCB_BUTTON_RELEASE, button);
  heldButtons_.clear();
  setModifiers(0);
  for (const xcb_keycode_t keycode : std::set<xcb_keycode_t>(heldKeys_)) releaseKey(keycode);
  pressedVirtualKeys_.clear();
  if (keymap_.changed()) {
    xcb_flush(c);
    waitUntilTypedKeysAreRead();
    keymap_.restore();
  }
  // A round trip, so that the server has carried out all of it before the connection closes: fake input
  // still on its way when the client goes can be dropped.
  XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void X11Input::waitUntilTypedKeysAreRead() {
  if (!lastBoundPress_) return;
  if (const auto window = pingWindow(); window && ping(*window, pingBound)) return;
  const auto free = *lastBoundPress_ + bindingHold;
  const auto now = Clock::now();
  if (free > now) sleepThrough(std::chrono::duration_cast<std::chrono::microseconds>(free - now));
}

void X11Input::letApplicationCatchUp(std::chrono::milliseconds withoutPing) {
  xcb_flush(x11_.get());
  if (const auto window = pingWindow(); window && ping(*window, pingBound)) return;
  waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(withoutPing).count());
}

std::optional<xcb_window_t> X11Input::pingWindow() {
  if (target_ <= 0) return std::nullopt;
  if (const auto known = pingWindows_.find(target_); known != pingWindows_.end()) return known->second;
  std::optional<xcb_window_t> found;
  for (const ClientWindow& window : readWindows(x11_).frontToBack) {
    if (window.pid == target_ && window.answersPing && (!found || window.viewable)) {
      found = window.id;
      if (window.viewable) break;
    }
  }
  return pingWindows_[target_] = found;
}

bool X11Input::ping(xcb_window_t window, std::chrono::milliseconds bound) {
  xcb_connection_t* c = x11_.get();
  const xcb_window_t root = x11_.root();
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"WM_PROTOCOLS", "_NET_WM_PING"});
  if (!watchingRoot_) {
    // The answer comes back as a client message to the root, for those that watch its substructure.
    watchingRoot_ = true;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  }
  const uint32_t token = 0x5a000000u | (++pings_ & 0xffffffu);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atoms[0];
  message.data.data32[0] = atoms[1];
  message.data.data32[1] = token;
  message.data.data32[2] = window;
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  const auto deadline = Clock::now() + bound;
  while (true) {
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
      if (answer->type == atoms[0] && answer->data.data32[0] == atoms[1] && answer->data.data32[1] == token) {
        return true;
      }
    }
    if (xcb_connection_has_error(c) != 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      pingWindows_[target_] = std::nullopt;  // it does not answer in time: from now on it gets fixed pauses
      return false;
    }
    pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(left));
  }
}

bool X11Input::focusIsOn(int32_t pid, std::optional<xcb_window_t> preferred) {
  if (focusOwner() == pid) return true;
  return activate(pid, preferred);
}

bool X11Input::activate(int32_t pid, std::optional<xcb_window_t> preferred, bool evenIfFocused) {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr || pid <= 0) return false;
  if (!evenIfFocused && focusOwner() == pid) return true;
  if (activations_ >= maximumActivations) return false;
  ++activations_;

  const WindowSnapshot snapshot = readWindows(x11_);
  const ClientWindow* target = nullptr;
  if (preferred) {
    const ClientWindow* named = snapshot.find(*preferred);
    if (named != nullptr && named->pid == pid) target = named;
  }
  // The frontmost application window that shows, else the frontmost one at all, else any window.
  for (int pass = 0; pass < 3 && target == nullptr; ++pass) {
    for (const ClientWindow& window : snapshot.frontToBack) {
      if (window.pid != pid) continue;
      if (pass < 2 && !isApplicationWindow(window)) continue;
      if (pass == 0 && (!window.viewable || window.hidden)) continue;
      target = &window;
      break;
    }
  }
  if (target == nullptr) return false;

  // Without a window manager nobody would answer the request.
  if (snapshot.managed) {
    requestActivation(target->id, snapshot.active);
    if (waitForFocus(pid, activationWait, true)) return true;
    if (pendingInterrupt() != 0) return false;
  }

  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, target->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, target->id, XCB_CURRENT_TIME);
  xcb_flush(c);
  return waitForFocus(pid, fallbackWait, false);
}

void X11Input::requestActivation(xcb_window_t window, xcb_window_t currentlyActive) {
  xcb_connection_t* c = x11_.get();
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_ACTIVE_WINDOW"});
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atoms[0];
  message.data.data32[0] = 2;  // on behalf of the user, as a pager asks: no focus-stealing prevention
  message.data.data32[1] = XCB_CURRENT_TIME;
  message.data.data32[2] = currentlyActive;
  xcb_send_event(c, 0, x11_.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
}

bool X11Input::waitForFocus(int32_t pid, std::chrono::milliseconds bound, bool andActive) {
  const auto deadline = Clock::now() + bound;
  while (true) {
    // The window manager names the active window a moment after it moves the focus; both count.
    if (focusOwner() == pid && (!andActive || activeOwnerIs(pid))) return true;
    if (Clock::now() >= deadline || !waitMicroseconds(4000)) return false;
  }
}

bool X11Input::activeOwnerIs(int32_t pid) {
  xcb_connection_t* c = x11_.get();
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_ACTIVE_WINDOW"});
  XcbReply<xcb_get_property_reply_t> active(xcb_get_property_reply(
      c, xcb_get_property(c, 0, x11_.root(), atoms[0], XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!active || active->type == XCB_ATOM_NONE) return true;  // no window manager that names it
  if (active->format != 32 || xcb_get_property_value_length(active.get()) < 4) return false;
  const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
  return window != XCB_WINDOW_NONE && ownerOf(window) == pid;
}

std::optional<int32_t> X11Input::focusOwner() {
  xcb_connection_t* c = x11_.get();
  XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
  return ownerOf(focus->focus);
}

std::optional<int32_t> X11Input::pointerOwner() {
  xcb_connection_t* c = x11_.get();
  xcb_window_t window = x11_.root();
  xcb_window_t deepest = XCB_WINDOW_NONE;
  for (int depth = 0; depth < 32; ++depth) {
    XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr));
    if (!pointer || pointer->child == XCB_WINDOW_NONE) break;
    deepest = window = pointer->child;
  }
  if (deepest == XCB_WINDOW_NONE) return std::nullopt;
  return ownerOf(deepest);
}

std::optional<int32_t> X11Input::ownerOf(xcb_window_t window) {
  if (const auto known = owners_.find(window); known != owners_.end()) return known->second;
  std::optional<int32_t> owner = creatorPid(x11_, window);
  if (!owner) {
    // Without X-Resource: the process named by the nearest enclosing window that names one.
    xcb_connection_t* c = x11_.get();
    xcb_window_t each = window;
    for (int depth = 0; depth < 32 && !owner && each != XCB_WINDOW_NONE && each != x11_.root(); ++depth) {
      owner = windowPid(x11_, each);
      XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, each), nullptr));
      each = tree ? tree->parent : xcb_window_t{XCB_WINDOW_NONE};
    }
  }
  owners_[window] = owner;
  return owner;
}

void X11Input::fake(uint8_t type, uint8_t detail) {
  injected_ = true;
  xcb_test_fake_input(x11_.get(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
}

void X11Input::moveTo(platform::Point at) {
  injected_ = true;
  const auto clamp = [](double value) {
    return static_cast<int16_t>(std::lround(std::fmin(std::fmax(value, -32768.0), 32767.0)));
  };
  xcb_test_fake_input(x11_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11_.root(),
                      clamp(at.x + x11_.primaryOriginX()), clamp(at.y + x11_.primaryOriginY()), 0);
}

void X11Input::setModifiers(uint64_t flags) {
  for (const ModifierKey& modifier : modifierKeys) {
    const bool wanted = (flags & modifier.flag) != 0;
    const auto held = heldModifiers_.find(modifier.flag);
    if (wanted && held == heldModifiers_.end()) {
      if (const auto position = keymap_.find(modifier.keysym)) {
        pressKey(position->keycode);
        heldModifiers_[modifier.flag] = position->keycode;
      }
    } else if (!wanted && held != heldModifiers_.end()) {
      releaseKey(held->second);
      heldModifiers_.erase(held);
    }
  }
}

void X11Input::pressKey(xcb_keycode_t keycode) {
  fake(XCB_KEY_PRESS, keycode);
  heldKeys_.insert(keycode);
}

void X11Input::releaseKey(xcb_keycode_t keycode) {
  fake(XCB_KEY_RELEASE, keycode);
  heldKeys_.erase(keycode);
}

}  // namespace linuxbackend
