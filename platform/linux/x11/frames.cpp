/*
 * Adds up a client window's geometry, border and decorations into one frame rectangle in root
 * coordinates.
 */
#include "platform/linux/x11/frames.h"

namespace linuxbackend {

RootFrame frameAround(const xcb_get_geometry_reply_t& geometry, const xcb_translate_coordinates_reply_t& origin,
                      const FrameExtents& decorations) {
  RootFrame frame;
  frame.border = geometry.border_width;
  frame.clientX = decorations.left + frame.border;
  frame.clientY = decorations.top + frame.border;
  frame.clientWidth = geometry.width;
  frame.clientHeight = geometry.height;
  // With dst_x 110, a left decoration of 4 and a border of 1, clientX is 5 and the frame starts at
  // 105.
  frame.x = origin.dst_x - frame.clientX;
  frame.y = origin.dst_y - frame.clientY;
  frame.width = geometry.width + 2 * frame.border + decorations.left + decorations.right;
  frame.height = geometry.height + 2 * frame.border + decorations.top + decorations.bottom;
  return frame;
}

}  // namespace linuxbackend
