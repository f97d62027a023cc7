#include "platform/linux/x11_keymap.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

namespace linuxbackend {
namespace {

// Virtual key codes (positions of the US keyboard) and the keysyms of their keys.
constexpr std::pair<uint16_t, xcb_keysym_t> virtualKeys[] = {
    {0, 'a'},     {1, 's'},     {2, 'd'},     {3, 'f'},     {4, 'h'},     {5, 'g'},     {6, 'z'},
    {7, 'x'},     {8, 'c'},     {9, 'v'},     {10, 0xa7},   {11, 'b'},    {12, 'q'},    {13, 'w'},
    {14, 'e'},    {15, 'r'},    {16, 'y'},    {17, 't'},    {18, '1'},    {19, '2'},    {20, '3'},
    {21, '4'},    {22, '6'},    {23, '5'},    {24, '='},    {25, '9'},    {26, '7'},    {27, '-'},
    {28, '8'},    {29, '0'},    {30, ']'},    {31, 'o'},    {32, 'u'},    {33, '['},    {34, 'i'},
    {35, 'p'},    {36, 0xff0d}, {37, 'l'},    {38, 'j'},    {39, '\''},   {40, 'k'},    {41, ';'},
    {42, '\\'},   {43, ','},    {44, '/'},    {45, 'n'},    {46, 'm'},    {47, '.'},    {48, 0xff09},
    {49, ' '},    {50, '`'},    {51, 0xff08}, {53, 0xff1b}, {54, 0xffec}, {55, 0xffeb}, {56, 0xffe1},
    {57, 0xffe5}, {58, 0xffe9}, {59, 0xffe3}, {60, 0xffe2}, {61, 0xffea}, {62, 0xffe4}, {64, 0xffce},
    {65, 0xffae}, {67, 0xffaa}, {69, 0xffab}, {71, 0xff7f}, {75, 0xffaf}, {76, 0xff8d}, {78, 0xffad},
    {79, 0xffcf}, {80, 0xffd0}, {81, 0xffbd}, {82, 0xffb0}, {83, 0xffb1}, {84, 0xffb2}, {85, 0xffb3},
    {86, 0xffb4}, {87, 0xffb5}, {88, 0xffb6}, {89, 0xffb7}, {90, 0xffd1}, {91, 0xffb8}, {92, 0xffb9},
    {96, 0xffc2}, {97, 0xffc3}, {98, 0xffc4}, {99, 0xffc0}, {100, 0xffc5}, {101, 0xffc6}, {103, 0xffc8},
    {105, 0xffca}, {106, 0xffcd}, {107, 0xffcb}, {109, 0xffc7}, {111, 0xffc9}, {113, 0xffcc}, {114, 0xff63},
    {115, 0xff50}, {116, 0xff55}, {117, 0xffff}, {118, 0xffc1}, {119, 0xff57}, {120, 0xffbf}, {121, 0xff56},
    {122, 0xffbe}, {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
};

}  // namespace

std::optional<xcb_keysym_t> keysymForVirtualKey(uint16_t code) {
  for (const auto& [virtualKey, keysym] : virtualKeys) {
    if (virtualKey == code) return keysym;
  }
  return std::nullopt;
}

std::optional<xcb_keysym_t> keysymForCodePoint(char32_t codePoint) {
  switch (codePoint) {
    case 0x08: return 0xff08;  // BackSpace
    case 0x09: return 0xff09;  // Tab
    case 0x0a:
    case 0x0d: return 0xff0d;  // Return
    case 0x1b: return 0xff1b;  // Escape
    case 0x7f: return 0xffff;  // Delete
    default: break;
  }
  if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0) || codePoint > 0x10ffff) return std::nullopt;
  if (codePoint <= 0xff) return codePoint;
  return 0x01000000 | codePoint;
}

CaseSymbols caseSymbols(xcb_keysym_t keysym) {
  const char32_t point = keysym >= 0x01000000 ? keysym & 0x00ffffff : keysym;
  const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(point)));
  const auto upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(point)));
  CaseSymbols symbols{keysym, keysym, false};
  if (lower != point) {
    symbols.unshifted = keysymForCodePoint(lower).value_or(keysym);
    symbols.needsShift = true;
  } else if (upper != point) {
    symbols.shifted = keysymForCodePoint(upper).value_or(keysym);
  }
  return symbols;
}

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
  const size_t at = static_cast<size_t>(keycode - minKeycode_) * perKeycode_;
  if (at + perKeycode_ > symbols_.size()) return;
  const auto first = symbols_.begin() + static_cast<std::ptrdiff_t>(at);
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
