#include "input/keys.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/events.h"
#include "text/unicode.h"

constinit const ConstantMap<uint16_t, 80> keyCodes = constantMap<uint16_t>({
    {"a", 0}, {"s", 1}, {"d", 2}, {"f", 3}, {"h", 4}, {"g", 5}, {"z", 6}, {"x", 7}, {"c", 8}, {"v", 9},
    {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32},
    {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26}, {"8", 28},
    {"0", 29},
    {"=", 24}, {"-", 27}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41}, {"\\", 42}, {",", 43}, {"/", 44},
    {".", 47}, {"`", 50},
    // "enter" and "delete" are the main keys, not the keypad's enter or the forward delete.
    {"return", 36}, {"enter", 36}, {"tab", 48}, {"space", 49}, {"delete", 51}, {"backspace", 51},
    {"escape", 53}, {"esc", 53}, {"forwarddelete", 117}, {"home", 115}, {"end", 119}, {"pageup", 116},
    {"pagedown", 121},
    {"left", 123}, {"arrowleft", 123}, {"right", 124}, {"arrowright", 124}, {"down", 125},
    {"arrowdown", 125}, {"up", 126}, {"arrowup", 126},
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98}, {"f8", 100},
    {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
});

uint64_t modifiers(const std::optional<std::string>& list) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 10> names{{
      {"cmd", platform::commandFlag},
      {"command", platform::commandFlag},
      {"meta", platform::commandFlag},
      {"shift", platform::shiftFlag},
      {"alt", platform::optionFlag},
      {"option", platform::optionFlag},
      {"opt", platform::optionFlag},
      {"ctrl", platform::controlFlag},
      {"control", platform::controlFlag},
      {"fn", platform::functionFlag},
  }};
  const std::string lowered = text::lowercase(list.value_or(""));
  uint64_t mask = 0;
  size_t start = 0;
  while (start <= lowered.size()) {
    const size_t end = std::min(lowered.find_first_of(",+", start), lowered.size());
    const std::string_view piece(lowered.data() + start, end - start);
    for (const auto& [name, bit] : names)
      if (piece == name) mask |= bit;
    start = end + 1;
  }
  return mask;
}
