#include "platform/linux/keysyms.h"

#include <utility>

namespace linuxbackend {
namespace {

// Virtual key codes (positions of the US keyboard) and the keysyms of their keys.
constexpr std::pair<uint16_t, Keysym> virtualKeys[] = {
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

std::optional<Keysym> keysymForVirtualKey(uint16_t code) {
  for (const auto& [virtualKey, keysym] : virtualKeys) {
    if (virtualKey == code) return keysym;
  }
  return std::nullopt;
}

std::optional<Keysym> keysymForCodePoint(char32_t codePoint) {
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

std::vector<char32_t> codePoints(const std::u16string& units) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      unit = 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    } else if (unit >= 0xd800 && unit < 0xe000) {
      unit = 0xfffd;  // a lone surrogate
    }
    points.push_back(unit);
  }
  return points;
}

}  // namespace linuxbackend
