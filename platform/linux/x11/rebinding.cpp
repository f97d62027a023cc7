/*
 * Finds a keycode for a keysym, binding a spare one when the keymap has none. lastPress_ links the
 * steps: positionFor() enters each keycode it binds, notePress() then updates only those entries,
 * and their times decide how long a binding must stay.
 */
#include "platform/linux/x11/rebinding.h"

#include "platform/linux/system.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

// How long a rebound keycode keeps its symbols after its last press.
constexpr auto bindingHold = 200ms;

}  // namespace

std::optional<KeyPosition> Rebinding::positionFor(xcb_keysym_t keysym, const std::set<xcb_keycode_t>& inUse,
                                                  bool& bound) {
  if (auto position = keymap_.find(keysym)) return position;
  const std::optional<xcb_keycode_t> chosen = chooseSpareKeycode(keymap_.spareKeycodes(), inUse, lastPress_);
  if (!chosen) return std::nullopt;
  if (const auto pressed = lastPress_.find(*chosen); pressed != lastPress_.end()) {
    // A keycode last pressed 150 ms ago is waited for another 50 ms.
    const auto free = pressed->second + bindingHold;
    const auto now = std::chrono::steady_clock::now();
    if (free > now) {
      // Requests still buffered go out now instead of sitting through the wait.
      xcb_flush(x11_.get());
      if (!waitMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(free - now).count())) {
        return std::nullopt;
      }
    }
  }
  // From the first change of the keymap on, an interrupt ends the process in order, keymap restored.
  deferInterrupts();
  const CaseSymbols symbols = caseSymbols(keysym);
  keymap_.bind(*chosen, symbols.unshifted, symbols.shifted);
  // A new entry gets the clock's zero time, which marks the keycode as bound but not yet pressed;
  // an existing press time is kept.
  lastPress_.try_emplace(*chosen);
  bound = true;
  return KeyPosition{*chosen, symbols.needsShift};
}

void Rebinding::notePress(xcb_keycode_t keycode) {
  if (const auto pressed = lastPress_.find(keycode); pressed != lastPress_.end()) {
    pressed->second = std::chrono::steady_clock::now();
    lastBoundPress_ = pressed->second;
  }
}

std::optional<std::chrono::steady_clock::time_point> Rebinding::bindingsFreeAt() const {
  if (!lastBoundPress_) return std::nullopt;
  return *lastBoundPress_ + bindingHold;
}

}  // namespace linuxbackend
