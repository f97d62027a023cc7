#include "platform/linux/x11/cursor.h"

#include <algorithm>

namespace linuxbackend {

bool cursorOverlaps(const CursorPicture& cursor, int32_t width, int32_t height) {
  return cursor.width > 0 && cursor.height > 0 && cursor.left < width && cursor.top < height &&
         int64_t{cursor.left} + cursor.width > 0 && int64_t{cursor.top} + cursor.height > 0;
}

void blendCursor(uint8_t* pixels, int32_t width, int32_t height, int32_t bytesPerRow, const CursorPicture& cursor) {
  if (cursor.argb == nullptr || !cursorOverlaps(cursor, width, height)) return;
  const int32_t fromX = std::max(0, -cursor.left);
  const int32_t fromY = std::max(0, -cursor.top);
  const int32_t toX = std::min(cursor.width, width - cursor.left);
  const int32_t toY = std::min(cursor.height, height - cursor.top);
  for (int32_t y = fromY; y < toY; ++y) {
    const uint32_t* source = cursor.argb + static_cast<int64_t>(y) * cursor.width;
    uint8_t* row = pixels + static_cast<int64_t>(cursor.top + y) * bytesPerRow + int64_t{cursor.left} * 4;
    for (int32_t x = fromX; x < toX; ++x) {
      const uint32_t argb = source[x];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* pixel = row + x * 4;
      const uint32_t keep = 255 - alpha;
      // Premultiplied source over the picture; the sum cannot pass 255 for a well-formed cursor.
      pixel[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (argb & 0xff) + (pixel[0] * keep + 127) / 255));
      pixel[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 8) & 0xff) + (pixel[1] * keep + 127) / 255));
      pixel[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 16) & 0xff) + (pixel[2] * keep + 127) / 255));
      pixel[3] = static_cast<uint8_t>(std::min<uint32_t>(255, alpha + (pixel[3] * keep + 127) / 255));
    }
  }
}

}  // namespace linuxbackend
