#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/events.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_keymap.h"

namespace linuxbackend {

// Synthetic input through XTest, delivered only to one process: its window is made active first, and an
// event that would reach another client (keyboard focus or pointer elsewhere) is not injected. Keys and
// buttons pressed here are released, and keycodes rebound for typing are restored, at the latest when
// the object goes away.
class X11Input {
 public:
  explicit X11Input(X11Connection& x11) : x11_(x11), keymap_(x11) {}
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  void post(int32_t pid, const platform::InputEvent& event);

  // Makes the process's frontmost window (or `preferred`, when it is the process's) the active one and
  // waits, within a bound, until the keyboard focus is on a window of the process; falls back to raising
  // the window and setting the focus when the window manager does not oblige. True when it is.
  bool activate(int32_t pid, std::optional<xcb_window_t> preferred = std::nullopt, bool evenIfFocused = false);

  // The process whose window has the keyboard focus.
  std::optional<int32_t> focusOwner();

  // Releases every key and button held, then restores the keyboard mapping once the application has
  // read the keys typed with it.
  void release();

 private:
  using Clock = std::chrono::steady_clock;
  struct Binding {
    Clock::time_point lastPress{};
  };

  bool ready();
  bool focusIsOn(int32_t pid, std::optional<xcb_window_t> preferred);
  std::optional<int32_t> pointerOwner();
  std::optional<int32_t> ownerOf(xcb_window_t window);
  void requestActivation(xcb_window_t window, xcb_window_t currentlyActive);
  bool waitForFocus(int32_t pid, std::chrono::milliseconds bound, bool andActive);
  bool activeOwnerIs(int32_t pid);

  void postMouse(int32_t pid, const platform::InputEvent& event);
  void postScroll(int32_t pid, const platform::InputEvent& event);
  void postKey(int32_t pid, const platform::InputEvent& event);
  void typeText(int32_t pid, const std::u16string& text);
  void notePress(xcb_keycode_t keycode);
  bool deliver(int32_t pid, std::optional<xcb_window_t> window, std::optional<platform::Point> at,
               const std::function<void()>& inject);
  std::optional<KeyPosition> positionFor(xcb_keysym_t keysym, const std::set<xcb_keycode_t>& inUse, bool& bound);
  void waitUntilTypedKeysAreRead();
  void letApplicationCatchUp(std::chrono::milliseconds withoutPing);
  std::optional<xcb_window_t> pingWindow();
  bool ping(xcb_window_t window, std::chrono::milliseconds bound);

  void fake(uint8_t type, uint8_t detail);
  void moveTo(platform::Point at);
  void setModifiers(uint64_t flags);
  void pressKey(xcb_keycode_t keycode);
  void releaseKey(xcb_keycode_t keycode);

  X11Connection& x11_;
  Keymap keymap_;
  bool deferredInterrupts_ = false;
  bool injected_ = false;
  int activations_ = 0;
  int32_t target_ = 0;  // the process the last event went to
  std::map<int32_t, std::optional<xcb_window_t>> pingWindows_;
  bool watchingRoot_ = false;
  uint32_t pings_ = 0;
  std::map<xcb_window_t, std::optional<int32_t>> owners_;
  std::set<xcb_keycode_t> heldKeys_;
  std::set<uint8_t> heldButtons_;
  std::map<uint64_t, xcb_keycode_t> heldModifiers_;  // flag bit -> the modifier key pressed for it
  std::map<uint16_t, xcb_keycode_t> pressedVirtualKeys_;
  std::map<xcb_keycode_t, Binding> bindings_;
  std::optional<Clock::time_point> lastBoundPress_;
  double scrolledVertical_ = 0;
  double scrolledHorizontal_ = 0;
  int64_t clicksVertical_ = 0;
  int64_t clicksHorizontal_ = 0;
};

}  // namespace linuxbackend
