/*
 * Checks the pure parts of the capture with fixed numbers, without a compositor: which shared
 * memory formats are accepted, how a picture is turned into upright BGRA, and which part of which
 * output shows a window. Each group is a table of inputs with exact expected results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/capture_source.h"

namespace linuxbackend {
namespace {

TEST(ChannelOrder, ReadsTheFourByteFormatsAndRefusesTheRest) {
  EXPECT_EQ(channelOrder(WL_SHM_FORMAT_ARGB8888), ChannelOrder::bgra);
  // The X formats share the byte layout of their A counterparts, with the fourth byte unused, so
  // each pair gives the same order.
  EXPECT_EQ(channelOrder(WL_SHM_FORMAT_XRGB8888), ChannelOrder::bgra);
  EXPECT_EQ(channelOrder(WL_SHM_FORMAT_ABGR8888), ChannelOrder::rgba);
  EXPECT_EQ(channelOrder(WL_SHM_FORMAT_XBGR8888), ChannelOrder::rgba);
  EXPECT_EQ(channelOrder(WL_SHM_FORMAT_RGB565), std::nullopt);
  // This format also takes four bytes a pixel but has ten bits per colour, so size alone isn't
  // enough to be accepted.
  EXPECT_EQ(channelOrder(WL_SHM_FORMAT_XRGB2101010), std::nullopt);
}

// Two pixels a row, three rows, rows padded to 12 bytes; the padding must stay as it is.
std::vector<uint8_t> rows() {
  // No pixel value occurs twice, so a misplaced channel, pixel or row shows.
  return {1, 2, 3, 4,    5, 6, 7, 8,    99, 99, 99, 99,  //
          11, 12, 13, 14, 15, 16, 17, 18, 99, 99, 99, 99,  //
          21, 22, 23, 24, 25, 26, 27, 28, 99, 99, 99, 99};
}

// From rgba, bytes 0 and 2 of each pixel change places, 1 2 3 4 becoming 3 2 1 4. Bottom up swaps
// the first and last rows and leaves the middle one.
TEST(UprightBgra, SwapsRedAndBlueAndTurnsBottomUpRowsOver) {
  struct Case {
    ChannelOrder order;
    bool bottomUp;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {ChannelOrder::bgra, false, rows()},
      {ChannelOrder::rgba,
       false,
       {3, 2, 1, 4, 7, 6, 5, 8, 99, 99, 99, 99,  //
        13, 12, 11, 14, 17, 16, 15, 18, 99, 99, 99, 99,  //
        23, 22, 21, 24, 27, 26, 25, 28, 99, 99, 99, 99}},
      {ChannelOrder::bgra,
       true,
       {21, 22, 23, 24, 25, 26, 27, 28, 99, 99, 99, 99,  //
        11, 12, 13, 14, 15, 16, 17, 18, 99, 99, 99, 99,  //
        1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99}},
      {ChannelOrder::rgba,
       true,
       {23, 22, 21, 24, 27, 26, 25, 28, 99, 99, 99, 99,  //
        13, 12, 11, 14, 17, 16, 15, 18, 99, 99, 99, 99,  //
        3, 2, 1, 4, 7, 6, 5, 8, 99, 99, 99, 99}},
  };
  for (const Case& c : cases) {
    // The conversion works in place, so each case needs a fresh copy.
    std::vector<uint8_t> pixels = rows();
    uprightBgra(pixels.data(), 2, 3, 12, c.order, c.bottomUp);
    EXPECT_EQ(pixels, c.expected) << "order " << static_cast<int>(c.order) << ", bottom up " << c.bottomUp;
  }
}

TEST(WindowRegion, IsTheWindowsPartOfTheOutputThatShowsMostOfIt) {
  // Two outputs side by side; the right one starts lower and is scaled (regions stay in points).
  const std::vector<OutputPlace> outputs = {{1, "LEFT", {0, 0, 1280, 800}, 1}, {2, "RIGHT", {1280, 100, 1000, 700}, 2}};
  struct Case {
    const char* what;
    platform::Rect window;
    std::optional<OutputRegion> expected;
  };
  // The window is clipped to the chosen output and made relative to its corner. At x 1200 and 400
  // wide, 80 points lie on LEFT and 320 on RIGHT, giving RIGHT at 0, 150 - 100 = 50. Fractions
  // round outwards: 10.5 to 110 becomes 10 to 110.
  const std::vector<Case> cases = {
      {"inside", {100, 50, 400, 300}, OutputRegion{"LEFT", 100, 50, 400, 300}},
      {"fractions widen to cover", {10.5, 20.25, 99.5, 49.5}, OutputRegion{"LEFT", 10, 20, 100, 50}},
      {"past the right edge, mostly left", {1100, 200, 300, 100}, OutputRegion{"LEFT", 1100, 200, 180, 100}},
      {"mostly on the right output", {1200, 150, 400, 100}, OutputRegion{"RIGHT", 0, 50, 320, 100}},
      {"above the top", {-50, -40, 200, 100}, OutputRegion{"LEFT", 0, 0, 150, 60}},
      {"in the gap under the right output's top", {1300, 0, 50, 90}, std::nullopt},
      {"off every output", {5000, 5000, 10, 10}, std::nullopt},
      {"empty", {100, 100, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(windowRegion(c.window, outputs), c.expected) << c.what;
  EXPECT_EQ(windowRegion({0, 0, 10, 10}, {}), std::nullopt) << "no outputs";
}

}  // namespace
}  // namespace linuxbackend
