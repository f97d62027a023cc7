#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/linux/keysyms.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {

constexpr xcb_keysym_t noSymbol = 0;

// Where a keysym sits on the keyboard: its keycode, and whether Shift selects it.
struct KeyPosition {
  xcb_keycode_t keycode = 0;
  bool shifted = false;
};

// The symbols a keycode is rebound to when it types `keysym`: a letter gets both its cases, so that Shift
// gives the capital as on any key; `needsShift` says whether `keysym` is the one Shift selects.
struct CaseSymbols {
  xcb_keysym_t unshifted = noSymbol;
  xcb_keysym_t shifted = noSymbol;
  bool needsShift = false;
};
CaseSymbols caseSymbols(xcb_keysym_t keysym);

// Of the spare keycodes, the one to rebind next: the first never bound, else the one pressed longest ago;
// never one in `inUse`. Nothing when all are in use.
std::optional<xcb_keycode_t> chooseSpareKeycode(
    const std::vector<xcb_keycode_t>& spare, const std::set<xcb_keycode_t>& inUse,
    const std::map<xcb_keycode_t, std::chrono::steady_clock::time_point>& lastPress);

// The core keyboard mapping, read once and kept up to date with this process's own changes. Keycodes it
// rebinds get their old symbols back from restore().
class Keymap {
 public:
  explicit Keymap(X11Connection& x11) : x11_(x11) {}
  // The keycode that types the keysym in the first group, unshifted positions first.
  std::optional<KeyPosition> find(xcb_keysym_t keysym);
  // Keycodes that the mapping leaves without any symbol, as it was when first read.
  const std::vector<xcb_keycode_t>& spareKeycodes();
  // Gives the keycode the two symbols (unshifted, shifted) at once. Sends the request; does not flush.
  void bind(xcb_keycode_t keycode, xcb_keysym_t unshifted, xcb_keysym_t shifted);
  // Whether any keycode is rebound.
  bool changed() const { return !original_.empty(); }
  // Puts every rebound keycode back as it was. Sends the requests; does not flush.
  void restore();

 private:
  bool load();
  X11Connection& x11_;
  bool loaded_ = false;
  xcb_keycode_t minKeycode_ = 0;
  uint8_t perKeycode_ = 0;
  std::vector<xcb_keysym_t> symbols_;  // perKeycode_ entries for each keycode from minKeycode_
  std::vector<xcb_keycode_t> spare_;
  std::map<xcb_keycode_t, std::vector<xcb_keysym_t>> original_;
};

}  // namespace linuxbackend
