#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/keysyms.h"

namespace linuxbackend {

// Keys of a virtual keyboard are Linux input event codes; XKB numbers the same key 8 higher.
using KeyCode = uint32_t;

// The key of the US keyboard that a virtual key code stands for.
std::optional<KeyCode> keyCodeForVirtualKey(uint16_t code);
// The US key that types the keysym with no modifier held (lower-case letters, digits, space, Return...).
std::optional<KeyCode> plainKeyFor(Keysym keysym);
// The key codes that no US key uses: text characters are bound to these.
const std::vector<KeyCode>& textKeyCodes();

// Text keys bound to the characters they type, one keysym each.
using TextBindings = std::map<KeyCode, Keysym>;

// The keymap in XKB text form: the US keys (with their shifted symbols and modifier keys) and each text
// key typing its keysym at every level, without repeat.
std::string keymapText(const TextBindings& bindings);

// The depressed-modifier mask of the keymap for InputEvent flags: shift, control, option (Alt, Mod1),
// command (Super, Mod4). The function flag has no modifier.
uint32_t modifierMask(uint64_t flags);

// A run of keys typed under one keymap.
struct TextChunk {
  TextBindings bindings;      // the text keys in force while the run is typed
  bool changed = false;       // the bindings differ from those in force before the run
  bool rebinds = false;       // a key typed earlier with another keysym is bound anew: what was typed must be read first
  std::vector<KeyCode> keys;  // pressed and released in order
};

// The text keys bound so far, and the order they were last typed in. A key keeps its keysym until all
// text keys are bound and a new keysym needs one: the key typed longest ago is then taken.
class TextKeymap {
 public:
  explicit TextKeymap(std::vector<KeyCode> free = textKeyCodes()) : free_(std::move(free)) {}
  // The runs that type the keysyms, in order; each keysym of a run has a key of its own. A keysym without a
  // key is bound together with those that come next, here and in `ahead` (what will be typed after), so that
  // long varied text needs few new keymaps. Takes the last run's bindings as in force.
  std::vector<TextChunk> plan(const std::vector<Keysym>& keysyms, const std::vector<Keysym>& ahead = {});
  const TextBindings& bindings() const { return bindings_; }

 private:
  std::optional<KeyCode> keyFor(Keysym keysym, const TextBindings& bindings) const;
  std::vector<KeyCode> free_;
  TextBindings bindings_;
  std::map<KeyCode, uint64_t> lastTyped_;
  uint64_t typed_ = 0;
};

}  // namespace linuxbackend
