/*
 * Tells whether the screen may be read by trying it: one pixel of the root is requested, and an
 * error or no reply means no.
 */
#include "platform/linux/x11/capture_permission.h"

namespace linuxbackend {

bool X11CapturePermission::allowed() {
  xcb_screen_t* screen = x11_.screen();
  if (screen == nullptr) return false;
  xcb_connection_t* connection = x11_.get();
  const X11Connection::ReplyWait waiting(x11_);
  const auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u);
  XcbReply<xcb_get_image_reply_t> pixel(xcb_get_image_reply(connection, cookie, nullptr));
  return pixel != nullptr;
}

}  // namespace linuxbackend
