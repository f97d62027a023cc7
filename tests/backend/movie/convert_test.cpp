/*
 * Compares both converters from BGRA to I420, the SIMD one and the plain one, with a
 * floating-point reference over pictures of several sizes. The same random pixels go through
 * convert() and reference(), which lay out their planes alike, and largestDifference() then finds
 * the worst byte of each plane.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/linux/movie/convert.h"

namespace linuxbackend {
namespace {

struct Converted {
  std::vector<uint8_t> y, u, v;
};

Converted convert(bool simd, const std::vector<uint8_t>& bgra, int width, int height) {
  // Rounded up, so that an odd last column or row still gets a chroma sample: 37 × 5 pixels give
  // 19 × 3.
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  Converted out{std::vector<uint8_t>(static_cast<size_t>(width) * height),
                std::vector<uint8_t>(static_cast<size_t>(chromaWidth) * chromaHeight),
                std::vector<uint8_t>(static_cast<size_t>(chromaWidth) * chromaHeight)};
  // Each stride equals its plane's width, so there are no padding bytes to upset the comparison.
  const I420Planes planes{out.y.data(), width, out.u.data(), chromaWidth, out.v.data(), chromaWidth};
  (simd ? convertBgraToI420 : convertBgraToI420Plain)(bgra.data(), width * 4, width, height, planes);
  return out;
}

// The BT.709 limited-range matrix in floating point, chroma from the average of each 2×2 block (edges repeated).
Converted reference(const std::vector<uint8_t>& bgra, int width, int height) {
  // Green takes what is left of 1, so the weights add up to 1 and a grey pixel's luma is its own
  // level.
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  Converted out{std::vector<uint8_t>(static_cast<size_t>(width) * height),
                std::vector<uint8_t>(static_cast<size_t>(chromaWidth) * chromaHeight),
                std::vector<uint8_t>(static_cast<size_t>(chromaWidth) * chromaHeight)};
  // Channel 0 is blue, 1 green and 2 red; the fourth byte is never read.
  auto channel = [&](int x, int y, int c) { return static_cast<double>(bgra[(static_cast<size_t>(y) * width + x) * 4 + c]); };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out.y[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(
          std::lround(16 + 219.0 / 255 * (kr * channel(x, y, 2) + kg * channel(x, y, 1) + kb * channel(x, y, 0))));
  for (int cy = 0; cy < chromaHeight; ++cy)
    for (int cx = 0; cx < chromaWidth; ++cx) {
      double b = 0, g = 0, r = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          // Held to the last column and row: at width 37, block 18 covers columns 36 and 37, and
          // 37 falls back to 36, which then counts twice.
          const int x = std::min(2 * cx + dx, width - 1), y = std::min(2 * cy + dy, height - 1);
          b += channel(x, y, 0) / 4;
          g += channel(x, y, 1) / 4;
          r += channel(x, y, 2) / 4;
        }
      // For pure blue, b - luma is 255 × (1 - kb); the formula below turns that into 128 + 112 =
      // 240. Its opposite, yellow, gives 16, so chroma stays within 16 to 240.
      const double luma = kr * r + kg * g + kb * b;
      out.u[static_cast<size_t>(cy) * chromaWidth + cx] =
          static_cast<uint8_t>(std::lround(128 + 224.0 / 255 * (b - luma) / (2 * (1 - kb))));
      out.v[static_cast<size_t>(cy) * chromaWidth + cx] =
          static_cast<uint8_t>(std::lround(128 + 224.0 / 255 * (r - luma) / (2 * (1 - kr))));
    }
  return out;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int largest = 0;
  // Both planes must have the same size, as only the first one's length is used. The bytes become
  // int before the subtraction, so it can go below zero without wrapping.
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

TEST(MovieConvertTest, MatchesTheBt709LimitedRangeMatrixWithinOne) {
  struct Case {
    const char* name;
    // Width 70 leaves 6 pixels after two steps of 32, 37 leaves 5 after one, and 2 is less than
    // any step.
    int width, height;
    bool extremes;  // only 0 and 255 in every channel: the ends of the range
  };
  // Widths past the SIMD steps (16 and 32 pixels) with tails of every kind; an odd height repeats the last row.
  const Case cases[] = {{"full HD", 1920, 1080, false}, {"tails", 70, 6, false}, {"odd", 37, 5, false},
                        {"tiny", 2, 2, false},          {"extremes", 64, 4, true}};
  // A fixed seed gives the same pixels in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    std::vector<uint8_t> bgra(static_cast<size_t>(item.width) * item.height * 4);
    for (uint8_t& byte : bgra) byte = item.extremes ? (random() & 1) * 255 : random() & 255;
    const Converted expected = reference(bgra, item.width, item.height);
    for (bool simd : {true, false}) {
      SCOPED_TRACE(simd ? "SIMD" : "plain");
      const Converted got = convert(simd, bgra, item.width, item.height);
      EXPECT_LE(largestDifference(got.y, expected.y), 1);
      EXPECT_LE(largestDifference(got.u, expected.u), 1);
      EXPECT_LE(largestDifference(got.v, expected.v), 1);
    }
    // Black, white and grey land on the range's ends and its middle exactly.
    for (uint8_t level : {0, 255, 128}) {
      std::vector<uint8_t> flat(static_cast<size_t>(item.width) * item.height * 4, level);
      const Converted got = convert(true, flat, item.width, item.height);
      // Luma is 16 + 219 × level / 255, so 128 gives 125.93, rounded to 126. With blue, green and
      // red equal both colour differences vanish, which puts every chroma byte at 128.
      const int luma = level == 0 ? 16 : level == 255 ? 235 : 126;
      EXPECT_EQ(largestDifference(got.y, std::vector<uint8_t>(got.y.size(), luma)), 0) << int(level);
      EXPECT_EQ(largestDifference(got.u, std::vector<uint8_t>(got.u.size(), 128)), 0) << int(level);
      EXPECT_EQ(largestDifference(got.v, std::vector<uint8_t>(got.v.size(), 128)), 0) << int(level);
    }
  }
}

}  // namespace
}  // namespace linuxbackend
