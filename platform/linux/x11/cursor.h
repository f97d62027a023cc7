#pragma once

#include <cstdint>

namespace linuxbackend {

// The pointer's picture placed on a captured picture: `left` and `top` are where its top-left pixel lands
// in the picture's pixels; `argb` holds width × height premultiplied ARGB pixels, row by row (as XFixes
// gives them).
struct CursorPicture {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  const uint32_t* argb = nullptr;
};

// Draws the pointer over a BGRA picture, clipped to it.
void blendCursor(uint8_t* pixels, int32_t width, int32_t height, int32_t bytesPerRow, const CursorPicture& cursor);

// Whether any of the pointer's rectangle falls inside a picture of that size.
bool cursorOverlaps(const CursorPicture& cursor, int32_t width, int32_t height);

}  // namespace linuxbackend
