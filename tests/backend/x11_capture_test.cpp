#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_frame_pool.h"

namespace linuxbackend {
namespace {

TEST(FramePool, HandsOutAtMostItsCountAndTakesBuffersBackFromTheLastHolder) {
  auto pool = FramePool::make(2, false);
  FramePool::Buffer* first = pool->acquire(nullptr, 64);
  FramePool::Buffer* second = pool->acquire(nullptr, 64);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pool->acquire(nullptr, 64), nullptr);

  auto picture = pool->share(first, 4, 4, 16);
  auto copy = picture;  // a sample copied to another holder
  pool->giveBack(second);
  EXPECT_EQ(pool->acquire(nullptr, 64), second);
  picture.reset();
  EXPECT_EQ(pool->acquire(nullptr, 64), nullptr) << "a copy still holds the first buffer";
  copy.reset();
  EXPECT_EQ(pool->acquire(nullptr, 64), first);
}

TEST(FramePool, RemakesAFreeBufferThatIsTooSmallAndOutlivesItsOwner) {
  auto pool = FramePool::make(1, false);
  FramePool::Buffer* small = pool->acquire(nullptr, 16);
  ASSERT_NE(small, nullptr);
  pool->giveBack(small);
  FramePool::Buffer* large = pool->acquire(nullptr, 4096);
  ASSERT_NE(large, nullptr);
  EXPECT_GE(large->size, 4096u);
  large->memory[4095] = 7;  // the whole size is writable
  auto picture = pool->share(large, 32, 32, 128);
  pool.reset();  // the capture ended; the picture is still held
  EXPECT_EQ(picture->pixels[4095], 7);
}

// A 3 × 2 picture of opaque grey (BGRA 100,100,100,255).
std::vector<uint8_t> grey() {
  std::vector<uint8_t> pixels(3 * 2 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = pixels[i + 1] = pixels[i + 2] = 100, pixels[i + 3] = 255;
  return pixels;
}

TEST(BlendCursor, DrawsPremultipliedPixelsClippedToThePicture) {
  // 2 × 2 cursor: opaque red, transparent, half-transparent white (premultiplied 128), opaque blue.
  const std::array<uint32_t, 4> cursor = {0xffff0000, 0x00000000, 0x80808080, 0xff0000ff};
  struct Case {
    int32_t left, top;
    std::vector<std::array<uint8_t, 4>> expected;  // the six pixels, row by row
  };
  const std::array<uint8_t, 4> g{100, 100, 100, 255}, red{0, 0, 255, 255}, blue{255, 0, 0, 255},
      half{178, 178, 178, 255};
  const std::vector<Case> cases = {
      {0, 0, {red, g, g, half, blue, g}},
      {2, 1, {g, g, g, g, g, red}},       // only the top-left pixel lands inside
      {-1, -1, {blue, g, g, g, g, g}},    // only the bottom-right pixel lands inside
      {3, 0, {g, g, g, g, g, g}},         // right of the picture
      {-2, 0, {g, g, g, g, g, g}},        // left of it
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels = grey();
    blendCursor(pixels.data(), 3, 2, 12, {c.left, c.top, 2, 2, cursor.data()});
    for (size_t i = 0; i < 6; ++i) {
      const std::array<uint8_t, 4> got{pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]};
      EXPECT_EQ(got, c.expected[i]) << "cursor at " << c.left << "," << c.top << ", pixel " << i;
    }
  }
}

}  // namespace
}  // namespace linuxbackend
