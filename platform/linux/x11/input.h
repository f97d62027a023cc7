#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/events.h"
#include "platform/linux/input_events.h"
#include "platform/linux/x11/activation.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/keymap.h"
#include "platform/linux/x11/ping.h"
#include "platform/linux/x11/rebinding.h"

namespace linuxbackend {

// Synthetic input through XTest, delivered only to one process: its window is made active first, and an
// event that would reach another client (keyboard focus or pointer elsewhere) is not injected. Keys and
// buttons pressed here are released, and keycodes rebound for typing are restored, at the latest when
// the object goes away.
class X11Input {
 public:
  explicit X11Input(X11Connection& x11) : x11_(x11), activation_(x11), pinger_(x11), keymap_(x11), rebinding_(x11, keymap_) {}
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  void post(int32_t pid, const platform::InputEvent& event);

  // See Activation::activate.
  bool activate(int32_t pid) { return activation_.activate(pid); }
  // The process whose window has the keyboard focus.
  std::optional<int32_t> focusOwner() { return activation_.focusOwner(); }

  // Releases every key and button held, then restores the keyboard mapping once the application has
  // read the keys typed with it.
  void release();

 private:
  bool ready();
  bool focusIsOn(int32_t pid, std::optional<xcb_window_t> preferred);
  void postMouse(int32_t pid, const platform::InputEvent& event);
  void postScroll(int32_t pid, const platform::InputEvent& event);
  void postKey(int32_t pid, const platform::InputEvent& event);
  void typeText(int32_t pid, const std::u16string& text);
  bool deliver(int32_t pid, std::optional<xcb_window_t> window, std::optional<platform::Point> at,
               const std::function<void()>& inject);
  void waitUntilTypedKeysAreRead();
  void letApplicationCatchUp(std::chrono::milliseconds withoutPing);
  bool pointerIsAt(platform::Point at);

  void fake(uint8_t type, uint8_t detail);
  void moveTo(platform::Point at);
  void setModifiers(uint64_t flags);
  void pressKey(xcb_keycode_t keycode);
  void releaseKey(xcb_keycode_t keycode);

  X11Connection& x11_;
  Activation activation_;
  Pinger pinger_;
  Keymap keymap_;
  Rebinding rebinding_;
  bool deferredInterrupts_ = false;
  bool injected_ = false;
  int32_t target_ = 0;  // the process the last event went to
  std::set<xcb_keycode_t> heldKeys_;
  std::set<uint8_t> heldButtons_;
  std::map<uint64_t, xcb_keycode_t> heldModifiers_;  // flag bit -> the modifier key pressed for it
  std::map<uint16_t, xcb_keycode_t> pressedVirtualKeys_;
  // GTK scrolls a view by (page size)^(2/3) pixels a wheel click, about 50 for a view 350 pixels high.
  WheelClicks wheelClicks_{50};
};

}  // namespace linuxbackend
