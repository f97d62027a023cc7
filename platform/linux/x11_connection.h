#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace linuxbackend {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply>;

// One connection to the X display named by $DISPLAY, opened on first use.
class X11Connection {
 public:
  // The connection, or null when no display can be opened.
  xcb_connection_t* get();
  // The default screen of the display; null without a connection.
  xcb_screen_t* screen();
  // Root coordinates of the primary monitor's top-left corner (XRandR), which every coordinate this
  // backend reports or takes is shifted by; (0, 0) without RandR or a display.
  int16_t primaryOriginX();
  int16_t primaryOriginY();

 private:
  void findPrimaryOrigin();
  bool tried_ = false;
  bool originKnown_ = false;
  int16_t originX_ = 0;
  int16_t originY_ = 0;
  int screenNumber_ = 0;
  std::unique_ptr<xcb_connection_t, XcbDisconnect> connection_;
};

}  // namespace linuxbackend
