/*
 * Turns characters into key presses of a virtual keyboard. One table of US keys serves the
 * lookups, fills the fixed part of an XKB keymap and leaves over the codes that can carry other
 * characters. TextKeymap::plan hands those spare codes to the keysyms of a text and splits it into
 * runs; keymapText writes a run's bindings out as the keymap to be in force while its keys are
 * pressed. Bindings and typing order persist in TextKeymap between calls, so runs have to be typed
 * in the order planned.
 */
#include "platform/linux/wayland/keymap.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "platform/events.h"

namespace linuxbackend {
namespace {

// The US keys: virtual key code, Linux key code, and the symbol Shift gives (none for one-level keys).
struct UsKey {
  uint16_t virtualKey;
  KeyCode code;
  Keysym shifted;
};
constexpr UsKey usKeys[] = {
    {0, 30, 'A'},   {1, 31, 'S'},   {2, 32, 'D'},   {3, 33, 'F'},   {4, 35, 'H'},   {5, 34, 'G'},
    {6, 44, 'Z'},   {7, 45, 'X'},   {8, 46, 'C'},   {9, 47, 'V'},   {10, 86, 0xb1}, {11, 48, 'B'},
    {12, 16, 'Q'},  {13, 17, 'W'},  {14, 18, 'E'},  {15, 19, 'R'},  {16, 21, 'Y'},  {17, 20, 'T'},
    {18, 2, '!'},   {19, 3, '@'},   {20, 4, '#'},   {21, 5, '$'},   {22, 7, '^'},   {23, 6, '%'},
    {24, 13, '+'},  {25, 10, '('},  {26, 8, '&'},   {27, 12, '_'},  {28, 9, '*'},   {29, 11, ')'},
    {30, 27, '}'},  {31, 24, 'O'},  {32, 22, 'U'},  {33, 26, '{'},  {34, 23, 'I'},  {35, 25, 'P'},
    {36, 28, 0},    {37, 38, 'L'},  {38, 36, 'J'},  {39, 40, '"'},  {40, 37, 'K'},  {41, 39, ':'},
    {42, 43, '|'},  {43, 51, '<'},  {44, 53, '?'},  {45, 49, 'N'},  {46, 50, 'M'},  {47, 52, '>'},
    {48, 15, 0},    {49, 57, 0},    {50, 41, '~'},  {51, 14, 0},    {53, 1, 0},     {54, 126, 0},
    {55, 125, 0},   {56, 42, 0},    {57, 58, 0},    {58, 56, 0},    {59, 29, 0},    {60, 54, 0},
    {61, 100, 0},   {62, 97, 0},    {64, 187, 0},   {65, 83, 0},    {67, 55, 0},    {69, 78, 0},
    {71, 69, 0},    {75, 98, 0},    {76, 96, 0},    {78, 74, 0},    {79, 188, 0},   {80, 189, 0},
    {81, 117, 0},   {82, 82, 0},    {83, 79, 0},    {84, 80, 0},    {85, 81, 0},    {86, 75, 0},
    {87, 76, 0},    {88, 77, 0},    {89, 71, 0},    {90, 190, 0},   {91, 72, 0},    {92, 73, 0},
    {96, 63, 0},    {97, 64, 0},    {98, 65, 0},    {99, 61, 0},    {100, 66, 0},   {101, 67, 0},
    {103, 87, 0},   {105, 183, 0},  {106, 186, 0},  {107, 184, 0},  {109, 68, 0},   {111, 88, 0},
    {113, 185, 0},  {114, 110, 0},  {115, 102, 0},  {116, 104, 0},  {117, 111, 0},  {118, 62, 0},
    {119, 107, 0},  {120, 60, 0},   {121, 109, 0},  {122, 59, 0},   {123, 105, 0},  {124, 106, 0},
    {125, 108, 0},  {126, 103, 0},
};

// XKB keycodes stop at 255: the highest Linux key code a keymap can name.
constexpr KeyCode highestKeyCode = 255 - 8;

// Code 30 becomes <I38>; the highest, <I255>, still fits the four characters of a classic XKB key
// name. The keycodes and symbols sections both take their names from here, as a symbol entry must
// refer to a declared key.
std::string keyName(KeyCode code) { return "<I" + std::to_string(code + 8) + ">"; }

std::string hex(Keysym keysym) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", keysym);
  return text;
}

// Selects the type ALPHABETIC, which lets Caps Lock act on the key; digits and signs answer to
// Shift alone.
bool isLetter(Keysym keysym) { return keysym >= 'a' && keysym <= 'z'; }

}  // namespace

std::optional<KeyCode> keyCodeForVirtualKey(uint16_t code) {
  for (const UsKey& key : usKeys) {
    if (key.virtualKey == code) return key.code;
  }
  return std::nullopt;
}

// Compares unshifted symbols only, so 'A' finds nothing here and gets a text key of its own:
// typing text then needs no modifier. Where two rows give the same keysym, the earlier one wins.
std::optional<KeyCode> plainKeyFor(Keysym keysym) {
  for (const UsKey& key : usKeys) {
    if (keysymForVirtualKey(key.virtualKey) == keysym) return key.code;
  }
  return std::nullopt;
}

const std::vector<KeyCode>& textKeyCodes() {
  // Worked out once, in ascending order: 70, 84 and 85 come first, since the table uses 1 to 69
  // and 71 to 83. Code 0 is left out.
  static const std::vector<KeyCode> codes = [] {
    std::array<bool, highestKeyCode + 1> used{};
    for (const UsKey& key : usKeys)
      if (key.code <= highestKeyCode) used[key.code] = true;
    std::vector<KeyCode> free;
    for (KeyCode code = 1; code <= highestKeyCode; ++code) {
      if (!used[code]) free.push_back(code);
    }
    return free;
  }();
  return codes;
}

// The codes in `bindings` must not be US keys, or a key would be declared twice. Binding 70 to
// 0xe9 adds <I78> = 78 to the keycodes and a key <I78> with the symbol 0xe9 further down.
std::string keymapText(const TextBindings& bindings) {
  std::string text = "xkb_keymap {\nxkb_keycodes \"zelk\" {\n  minimum = 8;\n  maximum = 255;\n";
  for (const UsKey& key : usKeys) text += "  " + keyName(key.code) + " = " + std::to_string(key.code + 8) + ";\n";
  for (const auto& binding : bindings) {
    text += "  " + keyName(binding.first) + " = " + std::to_string(binding.first + 8) + ";\n";
  }
  text += "};\n";
  // With Shift and Lock both on, ALPHABETIC has no matching map entry and falls back to Level1, so
  // the two cancel out. The interpret entries give the modifier keys their actions; Alt, Super and
  // NumLock are virtual and get their real modifiers from the modifier_map lines at the end.
  text +=
      "xkb_types \"zelk\" {\n"
      "  virtual_modifiers NumLock,Alt,Super;\n"
      "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
      "  type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2;\n"
      "    level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n"
      "  type \"ALPHABETIC\" { modifiers = Shift+Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
      "    level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
      "};\n"
      "xkb_compatibility \"zelk\" {\n"
      "  virtual_modifiers NumLock,Alt,Super;\n"
      "  interpret.useModMapMods = AnyLevel;\n"
      "  interpret.repeat = False;\n"
      "  interpret Shift_L { action = SetMods(modifiers = Shift); };\n"
      "  interpret Shift_R { action = SetMods(modifiers = Shift); };\n"
      "  interpret Control_L { action = SetMods(modifiers = Control); };\n"
      "  interpret Control_R { action = SetMods(modifiers = Control); };\n"
      "  interpret Alt_L { virtualModifier = Alt; action = SetMods(modifiers = modMapMods); };\n"
      "  interpret Alt_R { virtualModifier = Alt; action = SetMods(modifiers = modMapMods); };\n"
      "  interpret Super_L { virtualModifier = Super; action = SetMods(modifiers = modMapMods); };\n"
      "  interpret Super_R { virtualModifier = Super; action = SetMods(modifiers = modMapMods); };\n"
      "  interpret Caps_Lock { action = LockMods(modifiers = Lock); };\n"
      "  interpret Num_Lock { virtualModifier = NumLock; action = LockMods(modifiers = NumLock); };\n"
      "};\n"
      "xkb_symbols \"zelk\" {\n";
  for (const UsKey& key : usKeys) {
    const Keysym base = keysymForVirtualKey(key.virtualKey).value_or(0);
    if (key.shifted == 0) {
      text += "  key " + keyName(key.code) + " { type = \"ONE_LEVEL\", [ " + hex(base) + " ] };\n";
    } else {
      text += "  key " + keyName(key.code) + " { type = \"" + (isLetter(base) ? "ALPHABETIC" : "TWO_LEVEL") +
              "\", [ " + hex(base) + ", " + hex(key.shifted) + " ] };\n";
    }
  }
  // One level whatever the modifiers: the key types exactly its character.
  for (const auto& [code, keysym] : bindings) {
    // Wayland clients repeat held keys themselves, as the keymap allows; without repeat, a late
    // release cannot double a character.
    text += "  key " + keyName(code) + " { type = \"ONE_LEVEL\", repeat = No, [ " + hex(keysym) + " ] };\n";
  }
  // Has to agree with modifierMask, which sets Mod1 for Alt and Mod4 for Super by bit number.
  text +=
      "  modifier_map Shift { Shift_L, Shift_R };\n"
      "  modifier_map Lock { Caps_Lock };\n"
      "  modifier_map Control { Control_L, Control_R };\n"
      "  modifier_map Mod1 { Alt_L, Alt_R };\n"
      "  modifier_map Mod2 { Num_Lock };\n"
      "  modifier_map Mod4 { Super_L, Super_R };\n"
      "};\n};\n";
  return text;
}

// Shift with command gives 1 + 64 = 65. Flags other than the four tested are dropped, and Lock and
// Mod2 are never set.
uint32_t modifierMask(uint64_t flags) {
  // The real modifiers' indices, which every XKB keymap shares: Shift 0, Control 2, Mod1 3, Mod4 6.
  uint32_t mask = 0;
  if ((flags & platform::shiftFlag) != 0) mask |= 1u << 0;
  if ((flags & platform::controlFlag) != 0) mask |= 1u << 2;
  if ((flags & platform::optionFlag) != 0) mask |= 1u << 3;
  if ((flags & platform::commandFlag) != 0) mask |= 1u << 6;
  return mask;
}

// Takes the bindings as a parameter because plan searches those of the run being built, which are
// ahead of bindings_.
std::optional<KeyCode> TextKeymap::keyFor(Keysym keysym, const TextBindings& bindings) const {
  for (const auto& [code, bound] : bindings) {
    if (bound == keysym) return code;
  }
  return std::nullopt;
}

// With only 70 and 84 free and the keysyms 0xe9, 0xfc, 0xdf, the first run binds and types 70 and
// 84. Both are then in use, so a second run rebinds 70, typed longest ago, to 0xdf and types it.
std::vector<TextChunk> TextKeymap::plan(const std::vector<Keysym>& keysyms, const std::vector<Keysym>& ahead) {
  std::vector<TextChunk> chunks;
  TextChunk chunk{bindings_, false, false, {}};
  // Text keys already typed in the current run. They must keep their keysyms until it ends, as one
  // keymap covers the whole run.
  std::set<KeyCode> inChunk;
  // The keysyms that need text keys from position `from` on, each once, in the order they come: as many as
  // there are keys.
  const auto upcoming = [&](size_t from) {
    std::vector<Keysym> next;
    std::set<Keysym> seen;
    const auto consider = [&](Keysym keysym) {
      if (plainKeyFor(keysym) || !seen.insert(keysym).second) return;
      next.push_back(keysym);
    };
    // Starts at `from` itself, so the keysym that needs a key now comes first in the list; `ahead`
    // only fills the room left.
    for (size_t i = from; i < keysyms.size() && next.size() < free_.size(); ++i) consider(keysyms[i]);
    for (size_t i = 0; i < ahead.size() && next.size() < free_.size(); ++i) consider(ahead[i]);
    return next;
  };
  // Keys that may take a new keysym in this run: never bound ones first, then those bound to keysyms not
  // coming soon that this run has not typed, typed longest ago first.
  const auto takeable = [&](const std::set<Keysym>& keep) {
    std::vector<KeyCode> unbound, bound;
    for (const KeyCode code : free_) {
      const auto binding = chunk.bindings.find(code);
      if (binding == chunk.bindings.end()) {
        unbound.push_back(code);
      } else if (keep.count(binding->second) == 0 && inChunk.count(code) == 0) {
        bound.push_back(code);
      }
    }
    // A key bound in advance but never typed counts as 0 and so goes before any typed one; ties
    // stay in code order.
    std::stable_sort(bound.begin(), bound.end(),
                     [this](KeyCode a, KeyCode b) { return lastTyped_[a] < lastTyped_[b]; });
    unbound.insert(unbound.end(), bound.begin(), bound.end());
    return unbound;
  };
  for (size_t i = 0; i < keysyms.size(); ++i) {
    const Keysym keysym = keysyms[i];
    if (const auto plain = plainKeyFor(keysym)) {
      chunk.keys.push_back(*plain);
      continue;
    }
    std::optional<KeyCode> code = keyFor(keysym, chunk.bindings);
    if (!code) {
      // Without any text keys the keysym is left out of the runs.
      if (free_.empty()) continue;
      // This keysym and those soon to come are bound in one go, so that one new keymap serves many keys.
      const std::vector<Keysym> next = upcoming(i);
      const std::set<Keysym> keep(next.begin(), next.end());
      std::vector<KeyCode> keys = takeable(keep);
      if (keys.empty()) {
        // Every key is typed in this run or needed soon: the next run takes keys from it.
        chunks.push_back(chunk);
        // The new run inherits the bindings but clears the flags, which tell only how it differs
        // from the run before.
        chunk = TextChunk{chunk.bindings, false, false, {}};
        inChunk.clear();
        // Cannot be empty now: `next` holds at most as many keysyms as there are keys, and the
        // current one has no key yet.
        keys = takeable(keep);
      }
      auto key = keys.begin();
      for (const Keysym wanted : next) {
        if (key == keys.end()) break;
        if (keyFor(wanted, chunk.bindings)) continue;
        // Bindings may change midway through a run, since keys it has already typed are not among
        // `keys` and keep their meaning.
        if (chunk.bindings.count(*key) != 0) chunk.rebinds = true;
        chunk.bindings[*key] = wanted;
        chunk.changed = true;
        ++key;
      }
      code = keyFor(keysym, chunk.bindings);
      if (!code) continue;
    }
    chunk.keys.push_back(*code);
    inChunk.insert(*code);
    // Counts from 1, so a typed key ranks above the 0 of an untyped one.
    lastTyped_[*code] = ++typed_;
  }
  if (!chunk.keys.empty()) chunks.push_back(chunk);
  // The next call starts from here, as if all these runs had been typed. Empty input leaves the
  // bindings as they were.
  if (!chunks.empty()) bindings_ = chunks.back().bindings;
  return chunks;
}

}  // namespace linuxbackend
