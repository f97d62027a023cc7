#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/linux/x11/connection.h"

namespace linuxbackend {

// Making a process's window the active one, as the window manager does it, and asking who has the
// keyboard focus or the pointer.
class Activation {
 public:
  explicit Activation(X11Connection& x11) : x11_(x11) {}

  // Makes the process's frontmost window (or `preferred`, when it is the process's) the active one, on
  // its workspace, and waits, within a bound, until the keyboard focus is on a window of the process;
  // falls back to raising the window and setting the focus when the window manager does not oblige.
  // True when it is. A process that could not be activated a few times gets no more tries.
  bool activate(int32_t pid, std::optional<xcb_window_t> preferred = std::nullopt, bool evenIfFocused = false);
  // The process whose window has the keyboard focus.
  std::optional<int32_t> focusOwner();
  // The process whose window is under the pointer.
  std::optional<int32_t> pointerOwner();

 private:
  std::optional<int32_t> ownerOf(xcb_window_t window);
  void requestActivation(xcb_window_t window, xcb_window_t currentlyActive);
  void showDesktopOf(xcb_window_t window);
  bool waitForFocus(int32_t pid, std::chrono::milliseconds bound, bool andActive);
  bool activeOwnerIs(int32_t pid);

  X11Connection& x11_;
  int activations_ = 0;
  std::map<xcb_window_t, std::optional<int32_t>> owners_;
};

}  // namespace linuxbackend
