#pragma once

#include <xcb/xcb.h>

#include <cstdint>

namespace linuxbackend {

// The decorations a window manager draws around a client window (_NET_FRAME_EXTENTS).
struct FrameExtents {
  int64_t left = 0;
  int64_t right = 0;
  int64_t top = 0;
  int64_t bottom = 0;
};
// A client window's frame in root coordinates: its area, its X border and the decorations around it.
struct RootFrame {
  int64_t x = 0;  // the frame's top-left corner
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t clientX = 0;  // where the client's area (inside its border) starts, from the frame's corner
  int64_t clientY = 0;
  int64_t clientWidth = 0;  // the client's own size, without border or decorations
  int64_t clientHeight = 0;
  int64_t border = 0;
};
// The one reading of a window's frame, for the window list as for moving and resizing.
RootFrame frameAround(const xcb_get_geometry_reply_t& geometry, const xcb_translate_coordinates_reply_t& origin,
                      const FrameExtents& decorations);

}  // namespace linuxbackend
