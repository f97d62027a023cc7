#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/keymap.h"

namespace linuxbackend {

// Typing symbols that the keymap lacks: a spare keycode is bound to the symbol, and a binding is not
// taken for another symbol until a while after its last press (an application reads the mapping when it
// gets to the key event, which may be after the next change).
class Rebinding {
 public:
  Rebinding(X11Connection& x11, Keymap& keymap) : x11_(x11), keymap_(keymap) {}
  // Where the keysym is typed: its own key, else a spare keycode not in `inUse`, bound to it now (then
  // `bound` is set). Nothing when no keycode is free, or when the process is interrupted while waiting
  // for one.
  std::optional<KeyPosition> positionFor(xcb_keysym_t keysym, const std::set<xcb_keycode_t>& inUse, bool& bound);
  // Notes a press of the keycode, which keeps its binding a while.
  void notePress(xcb_keycode_t keycode);
  // When the application has read every key typed through a binding, the keymap can change back.
  std::optional<std::chrono::steady_clock::time_point> bindingsFreeAt() const;

 private:
  X11Connection& x11_;
  Keymap& keymap_;
  std::map<xcb_keycode_t, std::chrono::steady_clock::time_point> lastPress_;
  std::optional<std::chrono::steady_clock::time_point> lastBoundPress_;
};

}  // namespace linuxbackend
