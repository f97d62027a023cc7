#include "platform/linux/gnome/input.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/desktop.h"
#include "platform/linux/gnome/desktop.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/system.h"
#include "platform/linux/wayland/keymap.h"
#include "platform/rounding.h"

namespace linuxbackend {
namespace {

using Clock = std::chrono::steady_clock;
// Events for a device the application has not yet bound are lost to it (see devicesReady).
constexpr auto newDeviceSettle = std::chrono::milliseconds(200);

std::optional<int32_t> buttonCode(const platform::InputEvent& event) {
  switch (event.button) {
    case 0: return BTN_LEFT;
    case 1: return BTN_RIGHT;
    case 2: return BTN_MIDDLE;
    default: return std::nullopt;
  }
}

// The keysym of a character that a US keyboard types (with Shift or without), which every Latin layout has too;
// nothing for others.
std::optional<Keysym> usKeysym(char32_t point) {
  constexpr std::string_view shiftedKeys = "~!@#$%^&*()_+{}|:\"<>?";
  constexpr std::string_view plainKeys = "`1234567890-=[]\\;',./";
  char32_t unshifted = point;
  if (point >= 'A' && point <= 'Z') {
    unshifted = point - 'A' + 'a';
  } else if (point < 0x80) {
    const size_t at = shiftedKeys.find(static_cast<char>(point));
    if (at != std::string_view::npos) unshifted = static_cast<unsigned char>(plainKeys[at]);
  }
  const std::optional<Keysym> plain = keysymForCodePoint(unshifted);
  if (!plain || !plainKeyFor(*plain)) return std::nullopt;
  return keysymForCodePoint(point);
}

std::string utf8Of(const std::vector<char32_t>& points) {
  std::string text;
  for (const char32_t point : points) {
    if (point < 0x80) {
      text += static_cast<char>(point);
    } else if (point < 0x800) {
      text += static_cast<char>(0xC0 | (point >> 6));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      text += static_cast<char>(0xE0 | (point >> 12));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (point >> 18));
      text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return text;
}

}  // namespace

GnomeInput::~GnomeInput() {
  try {
    release();
  } catch (...) {
    // The shell went away: its virtual devices, and what they held, went with our connection.
  }
}

std::optional<platform::InputEvent> GnomeInput::mouseEvent(int type, platform::Point at, int button) {
  return mouseInputEvent(type, at, button);
}

std::optional<platform::InputEvent> GnomeInput::keyEvent(uint16_t code, bool down) { return keyInputEvent(code, down); }

std::optional<platform::InputEvent> GnomeInput::scrollEvent(int32_t vertical, int32_t horizontal) {
  return scrollInputEvent(vertical, horizontal);
}

void GnomeInput::textAhead(const std::vector<std::u16string>& characters) {
  charactersAhead_ = characters.size();
  charactersSent_ = 0;
}

void GnomeInput::refuse(const std::string& why) { throw platform::DesktopFailure(inputRefusal(why, progress())); }

std::string GnomeInput::progress() const { return inputProgress(charactersSent_, charactersAhead_, eventsSent_); }

void GnomeInput::catchUp(int32_t pid) {
  try {
    accessibility_.forgetAnswers();
    accessibility_.read(accessibility_.application(pid), "AXRole");
  } catch (...) {
    // An application that does not answer has nothing more to show; the bound was the accessibility call's.
  }
}

void GnomeInput::key(uint32_t code, bool down) {
  try {
    shell_.notifyKey(code, down);
  } catch (const platform::DesktopFailure& failure) {
    refuse(failure.what());
  }
  if (down) {
    heldKeys_.insert(code);
  } else {
    heldKeys_.erase(code);
  }
}

void GnomeInput::keysym(uint32_t symbol, bool down) {
  try {
    shell_.notifyKeysym(symbol, down);
  } catch (const platform::DesktopFailure& failure) {
    refuse(failure.what());
  }
  if (down) {
    heldKeysyms_.insert(symbol);
  } else {
    heldKeysyms_.erase(symbol);
  }
}

void GnomeInput::button(int32_t code, bool down) {
  try {
    shell_.notifyButton(code, down);
  } catch (const platform::DesktopFailure& failure) {
    refuse(failure.what());
  }
  if (down) {
    heldButtons_.insert(code);
  } else {
    heldButtons_.erase(code);
  }
}

void GnomeInput::move(platform::Point at) {
  try {
    shell_.notifyPointer(at.x, at.y);
  } catch (const platform::DesktopFailure& failure) {
    refuse(failure.what());
  }
}

void GnomeInput::devicesReady(int32_t pid, std::optional<platform::Point> pointerAt) {
  const bool newKeyboard = !keyboardReady_;
  const bool newPointer = pointerAt && !pointerReady_;
  if (!newKeyboard && !newPointer) return;
  // A headless seat has no keyboard or pointer until the remote desktop adds them, at its first events; what
  // comes before the application has taken in the new devices is lost to it. A Shift press and release, and a
  // motion to where the pointer goes, make them; an answer of the application's own, twice over, comes after it
  // read the seat's news, however busy it was.
  if (newKeyboard) {
    key(KEY_LEFTSHIFT, true);
    key(KEY_LEFTSHIFT, false);
    keyboardReady_ = true;
  }
  if (newPointer) {
    move(*pointerAt);
    pointerReady_ = true;
  }
  const auto start = Clock::now();
  catchUp(pid);
  catchUp(pid);
  const auto spent = Clock::now() - start;
  if (spent < newDeviceSettle)
    waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(newDeviceSettle - spent).count());
}

void GnomeInput::focusOn(int32_t pid) {
  if (focusedOn_ == pid) return;
  if (!desktop_.focus(pid)) {
    for (const ClientWindow& window : desktop_.layout(true).snapshot.frontToBack)
      if (window.pid == pid)
        refuse("GNOME Shell did not give the keyboard focus to process " + std::to_string(pid) +
               "'s window within a second");
    refuse("process " + std::to_string(pid) + " has no window on GNOME Shell to take the input");
  }
  focusedOn_ = pid;
}

void GnomeInput::aimAt(int32_t pid, platform::Point at) {
  focusOn(pid);
  const std::string point = "The point (" + std::to_string(platform::roundedToInteger(at.x)) + ", " +
                            std::to_string(platform::roundedToInteger(at.y)) + ")";
  const GnomeLayout& current = desktop_.layout(true);
  const GnomeMonitors& monitors = desktop_.monitors();
  const platform::Point origin = monitors.origin;
  const uint32_t top = shell_.windowAt(static_cast<int32_t>(platform::roundedToInteger(at.x + origin.x)),
                                       static_cast<int32_t>(platform::roundedToInteger(at.y + origin.y)));
  const std::string notTheProcess = point + " is not process " + std::to_string(pid) + "'s to click: ";
  const ClientWindow* window = current.snapshot.find(top);
  const GnomeView* view = current.view(top);
  const bool fullscreen = view != nullptr && view->fullscreen;
  const bool onWorkArea = std::any_of(monitors.monitors.begin(), monitors.monitors.end(),
                                      [&](const GnomeMonitor& monitor) { return containsPoint(monitor.workArea, at); });
  // The shell's panels are drawn over every window but a full-screen one.
  if (!onWorkArea && !fullscreen) refuse(notTheProcess + "GNOME Shell's top bar or a panel covers it");
  if (window == nullptr) refuse(notTheProcess + "no window of it is there");
  if (window->pid != pid) refuse(notTheProcess + otherWindowWords(*window) + " covers it");
  move(at);
  // GTK 3 drops a press that comes with the pointer's entry: the press waits until the application has seen
  // the pointer come in.
  catchUp(pid);
}

void GnomeInput::checkFocusKept(int32_t pid) {
  const GnomeLayout& current = desktop_.layout(true);
  const ClientWindow* active = current.snapshot.find(current.snapshot.active);
  if (active != nullptr && active->pid == pid) return;
  focusedOn_.reset();
  if (current.shellHasKeys)
    refuse("GNOME Shell took the keys from process " + std::to_string(pid) + " (its overview, or a menu or dialog "
           "of the shell's, came up)");
  refuse("the keyboard focus moved from process " + std::to_string(pid) + " to " +
         (active != nullptr ? otherWindowWords(*active) : std::string("no window")));
}

void GnomeInput::setModifiers(uint64_t flags) {
  struct Modifier {
    uint64_t flag;
    uint32_t code;
  };
  constexpr Modifier keys[] = {{platform::shiftFlag, KEY_LEFTSHIFT},
                               {platform::controlFlag, KEY_LEFTCTRL},
                               {platform::optionFlag, KEY_LEFTALT},
                               {platform::commandFlag, KEY_LEFTMETA}};
  for (const Modifier& modifier : keys) {
    const bool wanted = (flags & modifier.flag) != 0;
    if (wanted != ((modifiers_ & modifier.flag) != 0)) key(modifier.code, wanted);
  }
  modifiers_ = flags & (platform::shiftFlag | platform::controlFlag | platform::optionFlag | platform::commandFlag);
}

void GnomeInput::post(int32_t pid, const platform::InputEvent& event) {
  if (pendingInterrupt() != 0) return;  // the process is ending: nothing more goes out
  if (!deferredInterrupts_) {
    deferredInterrupts_ = true;
    deferInterrupts();
  }
  switch (event.kind) {
    case platform::InputEvent::Kind::mouse: postMouse(pid, event); break;
    case platform::InputEvent::Kind::scroll: postScroll(pid, event); break;
    case platform::InputEvent::Kind::key: postKey(pid, event); break;
  }
}

void GnomeInput::postMouse(int32_t pid, const platform::InputEvent& event) {
  const std::optional<int32_t> code = buttonCode(event);
  switch (event.type) {
    case 1: case 3: case 25:  // down
      if (!code || heldButtons_.count(*code) != 0) return;
      focusOn(pid);
      devicesReady(pid, event.location);
      aimAt(pid, event.location);
      setModifiers(event.flags);
      button(*code, true);
      ++eventsSent_;
      checkFocusKept(pid);
      return;
    case 2: case 4: case 26:  // up: only for a press that went out; it reaches the pressed window
      if (!code || heldButtons_.count(*code) == 0) return;
      move(event.location);
      button(*code, false);
      if (heldButtons_.empty()) setModifiers(0);
      return;
    case 6: case 7: case 27:  // dragged: the pressed button's grab keeps the motion with the target
      if (code && heldButtons_.count(*code) != 0) move(event.location);
      return;
    case 5:  // moved
      focusOn(pid);
      devicesReady(pid, event.location);
      aimAt(pid, event.location);
      return;
    default: return;
  }
}

void GnomeInput::postScroll(int32_t pid, const platform::InputEvent& event) {
  const auto [vertical, horizontal] = wheelClicks_.add(event.wheel1, event.wheel2);
  if (vertical == 0 && horizontal == 0) return;
  focusOn(pid);
  devicesReady(pid, event.location);
  aimAt(pid, event.location);
  setModifiers(event.flags);
  // Wheel 1 is positive upwards and wheel 2 leftwards; mutter's steps grow downwards and rightwards.
  const auto steps = [](int64_t clicks) { return static_cast<int32_t>(std::clamp<int64_t>(-clicks, -10000, 10000)); };
  try {
    if (vertical != 0) shell_.notifyScroll(0, steps(vertical));
    if (horizontal != 0) shell_.notifyScroll(1, steps(horizontal));
  } catch (const platform::DesktopFailure& failure) {
    refuse(failure.what());
  }
  setModifiers(0);
  ++eventsSent_;
  checkFocusKept(pid);
}

void GnomeInput::postKey(int32_t pid, const platform::InputEvent& event) {
  focusOn(pid);
  devicesReady(pid, std::nullopt);
  if (event.text.empty()) {
    // The US key's symbol, as on X11: the user's layout presses whichever of its keys has it.
    const std::optional<Keysym> symbol = keysymForVirtualKey(event.keyCode);
    if (!symbol) return;  // no key of the US layout: nothing to press
    if (event.keyDown) {
      setModifiers(event.flags);
      keysym(*symbol, true);
      keysSinceCatchUp_ = true;
      ++eventsSent_;
    } else if (heldKeysyms_.count(*symbol) != 0) {
      keysym(*symbol, false);
      setModifiers(event.flags);
    }
    checkFocusKept(pid);
    return;
  }
  if (!event.keyDown) return;  // a character is typed whole when its event goes down
  const std::vector<char32_t> points = codePoints(event.text);
  const bool usKeys = std::all_of(points.begin(), points.end(), [](char32_t point) { return usKeysym(point).has_value(); });
  if (usKeys) {
    // By keysym, so that the user's layout types the character itself (the shell adds the Shift its level
    // needs), wherever that layout has the key.
    setModifiers(0);
    for (const char32_t point : points) {
      keysym(*usKeysym(point), true);
      keysym(*usKeysym(point), false);
    }
    keysSinceCatchUp_ = true;
  } else {
    // The input method's text goes to the application another way than its keys: the keys sent before it
    // must have arrived first.
    if (keysSinceCatchUp_) catchUp(pid);
    keysSinceCatchUp_ = false;
    bool committed = false;
    try {
      committed = shell_.commitText(utf8Of(points));
    } catch (const platform::DesktopFailure& failure) {
      refuse(failure.what());
    }
    if (!committed)
      refuse("\"" + utf8Of(points) + "\" has no US key, and no text field of process " + std::to_string(pid) +
             " takes text from GNOME Shell's input method (an X11 application, or no field has the focus)");
  }
  ++charactersSent_;
  ++eventsSent_;
  checkFocusKept(pid);
}

void GnomeInput::release() {
  for (const int32_t code : std::set<int32_t>(heldButtons_)) shell_.notifyButton(code, false);
  heldButtons_.clear();
  for (const uint32_t code : std::set<uint32_t>(heldKeys_)) shell_.notifyKey(code, false);
  heldKeys_.clear();
  for (const uint32_t symbol : std::set<uint32_t>(heldKeysyms_)) shell_.notifyKeysym(symbol, false);
  heldKeysyms_.clear();
  modifiers_ = 0;
  if (focusedOn_ && eventsSent_ > 0) catchUp(*focusedOn_);
}

}  // namespace linuxbackend
