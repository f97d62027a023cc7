#include "platform/linux/x11/input.h"

#include <xcb/xtest.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/linux/system.h"
#include "platform/linux/x11/windows.h"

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

// Time for the application to take in a changed mapping before the key that needs it.
constexpr auto mappingSettle = 20ms;
// How long an application that does not answer pings is given to take in the pointer's arrival.
constexpr auto arrivalSettle = 30ms;
// An application that answers pings has read every earlier event when its answer comes; one that takes
// longer than this is left behind.
constexpr auto pingBound = 1000ms;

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
    bool reached = activation_.focusOwner() == pid;
    if (reached && at) {
      moveTo(*at);
      reached = activation_.pointerOwner() == pid;
    }
    if (reached) inject();
    xcb_ungrab_server(c);
    xcb_flush(c);
    if (reached) return true;
    // Another client's window covers the point: bring the target's own window forward once more.
    if (at && !activation_.activate(pid, window, true)) return false;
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
      // GTK 3 and LibreOffice drop a press that comes together with the pointer's arrival in their window, and
      // LibreOffice one that no motion preceded since a dialog closed: the pointer moves onto the spot first
      // (from a pixel beside it when it is there already), and the application takes that in before the press.
      if (pointerIsAt(event.location))
        deliver(pid, window, platform::Point{event.location.x + 1, event.location.y}, [] {});
      if (!deliver(pid, window, event.location, [] {})) return;
      letApplicationCatchUp(arrivalSettle);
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
  const auto [vertical, horizontal] = wheelClicks_.add(event.wheel1, event.wheel2);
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
  const std::optional<KeyPosition> position = rebinding_.positionFor(*keysym, {}, bound);
  if (!position) return;
  if (bound) letApplicationCatchUp(mappingSettle);
  deliver(pid, std::nullopt, std::nullopt, [&] {
    setModifiers(event.flags | (position->shifted ? platform::shiftFlag : 0));
    pressKey(position->keycode);
    pressedVirtualKeys_[event.keyCode] = position->keycode;
    rebinding_.notePress(position->keycode);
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
    const std::optional<KeyPosition> position = rebinding_.positionFor(*keysym, inUse, bound);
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
      rebinding_.notePress(key.keycode);
    }
  });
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
  const X11Connection::ReplyWait waiting(x11_);
  XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void X11Input::waitUntilTypedKeysAreRead() {
  const auto free = rebinding_.bindingsFreeAt();
  if (!free || pinger_.ping(target_, pingBound)) return;
  const auto now = std::chrono::steady_clock::now();
  if (*free > now) sleepThrough(std::chrono::duration_cast<std::chrono::microseconds>(*free - now));
}

void X11Input::letApplicationCatchUp(std::chrono::milliseconds withoutPing) {
  xcb_flush(x11_.get());
  if (pinger_.ping(target_, pingBound)) return;
  waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(withoutPing).count());
}

bool X11Input::focusIsOn(int32_t pid, std::optional<xcb_window_t> preferred) {
  if (activation_.focusOwner() == pid) return true;
  return activation_.activate(pid, preferred);
}

void X11Input::fake(uint8_t type, uint8_t detail) {
  injected_ = true;
  xcb_test_fake_input(x11_.get(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
}

bool X11Input::pointerIsAt(platform::Point at) {
  xcb_connection_t* c = x11_.get();
  const X11Connection::ReplyWait waiting(x11_);
  XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, x11_.root()), nullptr));
  return pointer && pointer->root_x == protocolCoordinate(at.x + x11_.primaryOriginX()) &&
         pointer->root_y == protocolCoordinate(at.y + x11_.primaryOriginY());
}

void X11Input::moveTo(platform::Point at) {
  injected_ = true;
  xcb_test_fake_input(x11_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11_.root(),
                      protocolCoordinate(at.x + x11_.primaryOriginX()),
                      protocolCoordinate(at.y + x11_.primaryOriginY()), 0);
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
