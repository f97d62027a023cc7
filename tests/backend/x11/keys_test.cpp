/*
 * Checks the functions that turn characters, virtual keys and floating-point positions into values
 * X11 can carry, along with the choice of a keycode to bind a symbol to. The tests call these
 * functions directly with fixed inputs and need no X server. Press times are offsets from a fixed
 * time point, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/keymap.h"

namespace linuxbackend {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(KeysymForCodePoint, ControlsBecomeTheirKeysAndOtherControlsNothing) {
  // Latin-1 characters are their own keysyms; those above add 0x01000000, so U+20AC becomes
  // 0x010020ac. 0x110000 lies just past the last Unicode code point.
  const struct {
    char32_t point;
    std::optional<xcb_keysym_t> keysym;
  } cases[] = {
      {U'\b', 0xff08},    {U'\t', 0xff09},     {U'\n', 0xff0d},      {U'\r', 0xff0d},     {0x1b, 0xff1b},
      {0x7f, 0xffff},     {U'a', U'a'},        {U'~', U'~'},         {0xe9, 0xe9},        {0xff, 0xff},
      {0x20ac, 0x010020ac}, {0x1f600, 0x0101f600}, {0x00, std::nullopt}, {0x1f, std::nullopt},
      {0x85, std::nullopt}, {0x9f, std::nullopt}, {0x110000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keysymForCodePoint(c.point), c.keysym) << std::hex << uint32_t(c.point);
}

TEST(KeysymForVirtualKey, UsLayoutPositionsAndGaps) {
  EXPECT_EQ(keysymForVirtualKey(0), xcb_keysym_t{'a'});
  EXPECT_EQ(keysymForVirtualKey(36), xcb_keysym_t{0xff0d});   // return
  EXPECT_EQ(keysymForVirtualKey(122), xcb_keysym_t{0xffbe});  // f1
  EXPECT_EQ(keysymForVirtualKey(126), xcb_keysym_t{0xff52});  // up
  // 52 is a gap among the known keys and 0xffff the largest possible value; both must give nothing
  // instead of a wrong symbol.
  EXPECT_EQ(keysymForVirtualKey(52), std::nullopt);
  EXPECT_EQ(keysymForVirtualKey(0xffff), std::nullopt);
}

TEST(CaseSymbols, LettersGetBothCasesOthersOneSymbol) {
  // needsShift says whether the requested symbol is the shifted one: 'A' gives the pair a, A and
  // needs Shift. A symbol without case fills both places and never does.
  const struct {
    xcb_keysym_t keysym;
    xcb_keysym_t unshifted, shifted;
    bool needsShift;
  } cases[] = {
      {'a', 'a', 'A', false},
      {'A', 'a', 'A', true},
      {0xe9, 0xe9, 0xc9, false},                      // é, É in Latin-1
      {0x010003c3, 0x010003c3, 0x010003a3, false},    // σ, Σ
      {0x010003a3, 0x010003c3, 0x010003a3, true},
      {'7', '7', '7', false},
      {0x0101f600, 0x0101f600, 0x0101f600, false},
  };
  for (const auto& c : cases) {
    const CaseSymbols symbols = caseSymbols(c.keysym);
    EXPECT_EQ(symbols.unshifted, c.unshifted) << std::hex << c.keysym;
    EXPECT_EQ(symbols.shifted, c.shifted) << std::hex << c.keysym;
    EXPECT_EQ(symbols.needsShift, c.needsShift) << std::hex << c.keysym;
  }
}

TEST(ChooseSpareKeycode, FreshFirstThenLeastRecentlyPressedNeverInUse) {
  const std::vector<xcb_keycode_t> spare{8, 93, 200, 201};
  const Clock::time_point t0{};
  std::map<xcb_keycode_t, Clock::time_point> pressed;
  EXPECT_EQ(chooseSpareKeycode(spare, {}, pressed), xcb_keycode_t{8});
  EXPECT_EQ(chooseSpareKeycode(spare, {8, 93}, pressed), xcb_keycode_t{200});

  // 201 has no press time, which ranks it before the other three however old their presses are.
  pressed = {{8, t0 + 30ms}, {93, t0 + 10ms}, {200, t0 + 20ms}};
  EXPECT_EQ(chooseSpareKeycode(spare, {}, pressed), xcb_keycode_t{201});  // never bound beats any binding
  pressed[201] = t0 + 40ms;
  EXPECT_EQ(chooseSpareKeycode(spare, {}, pressed), xcb_keycode_t{93});
  // With 93 (10 ms) in use, the next oldest is 200 (20 ms), ahead of 8 (30 ms).
  EXPECT_EQ(chooseSpareKeycode(spare, {93}, pressed), xcb_keycode_t{200});
  // A keycode in use is not taken even when no other is left.
  EXPECT_EQ(chooseSpareKeycode(spare, {8, 93, 200, 201}, pressed), std::nullopt);
  EXPECT_EQ(chooseSpareKeycode({}, {}, {}), std::nullopt);
}

TEST(ProtocolRange, ValuesBeyondX11AreClampedNeverWrapped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // A length is at least 1, since X11 refuses windows of zero width or height; NaN becomes
  // coordinate 0 and length 1.
  const struct {
    double value;
    int16_t coordinate;
    uint16_t length;
  } cases[] = {
      {0, 0, 1},           {12.4, 12, 12},          {-12.6, -13, 1},        {32767.4, 32767, 32767},
      {40000, 32767, 40000}, {3e9, 32767, 65535},  {2147483647, 32767, 65535}, {-3e9, -32768, 1},
      {70000, 32767, 65535}, {infinity, 32767, 65535}, {-infinity, -32768, 1}, {nan, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocolCoordinate(c.value), c.coordinate) << c.value;
    EXPECT_EQ(protocolLength(c.value), c.length) << c.value;
  }
  // The limit has to apply while the value is still a double, because converting one beyond
  // int32_t is undefined in C++.
  EXPECT_EQ(roundedWithin(2147483647.0 + 50, 0, std::numeric_limits<int32_t>::max()),
            std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace linuxbackend
