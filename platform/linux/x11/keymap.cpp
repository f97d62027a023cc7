/*
 * Keeps a local copy of the server's keyboard mapping, finds the key that types a keysym, and
 * rebinds keycodes for a while. The table is read once, on first use, by whichever of find,
 * spareKeycodes or bind comes first. bind saves a keycode's symbols before it overwrites them in
 * the copy and on the server, and restore puts them back in both.
 */
#include "platform/linux/x11/keymap.h"

#include <algorithm>
#include <utility>

#include "text/unicode.h"

namespace linuxbackend {

// Gives both cases of a letter, so one binding serves either: 'A' (0x41) yields 0x61 unshifted,
// 0x41 shifted and needsShift true; 'a' yields the same pair without Shift. A digit fills both
// places with itself.
CaseSymbols caseSymbols(xcb_keysym_t keysym) {
  // Keysyms from 0x01000000 up carry the code point in their low 24 bits: 0x01000416 becomes
  // 0x416.
  const char32_t point = keysym >= 0x01000000 ? keysym & 0x00ffffff : keysym;
  const auto lower = text::simpleLowercase(point);
  const auto upper = text::simpleUppercase(point);
  CaseSymbols symbols{keysym, keysym, false};
  if (lower != point) {
    symbols.unshifted = keysymForCodePoint(lower).value_or(keysym);
    symbols.needsShift = true;
  } else if (upper != point) {
    symbols.shifted = keysymForCodePoint(upper).value_or(keysym);
  }
  return symbols;
}

// A keycode with no recorded press wins at once, otherwise the one pressed longest ago; nullopt
// when all are in use.
std::optional<xcb_keycode_t> chooseSpareKeycode(
    const std::vector<xcb_keycode_t>& spare, const std::set<xcb_keycode_t>& inUse,
    const std::map<xcb_keycode_t, std::chrono::steady_clock::time_point>& lastPress) {
  std::optional<xcb_keycode_t> chosen;
  for (const xcb_keycode_t keycode : spare) {
    if (inUse.count(keycode) != 0) continue;
    const auto pressed = lastPress.find(keycode);
    if (pressed == lastPress.end()) return keycode;
    if (!chosen || pressed->second < lastPress.at(*chosen)) chosen = keycode;
  }
  return chosen;
}

bool Keymap::load() {
  // A failed read is remembered too: symbols_ stays empty and later calls return false without
  // asking again.
  if (loaded_) return !symbols_.empty();
  loaded_ = true;
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return false;
  const X11Connection::ReplyWait waiting(x11_);
  const xcb_setup_t* setup = xcb_get_setup(c);
  minKeycode_ = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, minKeycode_, static_cast<uint8_t>(count)), nullptr));
  if (!reply || reply->keysyms_per_keycode == 0) return false;
  perKeycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  symbols_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  for (int i = 0; i < count && static_cast<size_t>(i + 1) * perKeycode_ <= symbols_.size(); ++i) {
    const auto first = symbols_.begin() + i * perKeycode_;
    if (std::all_of(first, first + perKeycode_, [](xcb_keysym_t s) { return s == noSymbol; })) {
      spare_.push_back(static_cast<xcb_keycode_t>(minKeycode_ + i));
    }
  }
  return true;
}

std::optional<KeyPosition> Keymap::find(xcb_keysym_t keysym) {
  if (!load() || keysym == noSymbol) return std::nullopt;
  const size_t keycodes = symbols_.size() / perKeycode_;
  // Level 0 is searched across all keycodes first, so a key that needs no Shift is preferred.
  for (const int level : {0, 1}) {
    if (level >= perKeycode_) break;
    for (size_t i = 0; i < keycodes; ++i) {
      if (symbols_[i * perKeycode_ + level] == keysym) {
        return KeyPosition{static_cast<xcb_keycode_t>(minKeycode_ + i), level == 1};
      }
    }
  }
  return std::nullopt;
}

const std::vector<xcb_keycode_t>& Keymap::spareKeycodes() {
  load();
  return spare_;
}

void Keymap::bind(xcb_keycode_t keycode, xcb_keysym_t unshifted, xcb_keysym_t shifted) {
  if (!load() || keycode < minKeycode_) return;
  // With minKeycode_ 8 and 7 symbols per keycode, keycode 10 starts at index 14.
  const size_t at = static_cast<size_t>(keycode - minKeycode_) * perKeycode_;
  if (at + perKeycode_ > symbols_.size()) return;
  const auto first = symbols_.begin() + static_cast<std::ptrdiff_t>(at);
  // try_emplace keeps the first saved row, so binding a keycode twice still restores its original
  // symbols.
  original_.try_emplace(keycode, first, first + perKeycode_);
  std::fill(first, first + perKeycode_, noSymbol);
  first[0] = unshifted;
  if (perKeycode_ > 1) first[1] = shifted;
  xcb_change_keyboard_mapping(x11_.get(), 1, keycode, perKeycode_, symbols_.data() + at);
}

void Keymap::restore() {
  xcb_connection_t* c = x11_.get();
  for (const auto& [keycode, symbols] : original_) {
    const size_t at = static_cast<size_t>(keycode - minKeycode_) * perKeycode_;
    std::copy(symbols.begin(), symbols.end(), symbols_.begin() + static_cast<std::ptrdiff_t>(at));
    if (c != nullptr) xcb_change_keyboard_mapping(c, 1, keycode, perKeycode_, symbols.data());
  }
  original_.clear();
}

}  // namespace linuxbackend
