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

 private:
  bool tried_ = false;
  int screenNumber_ = 0;
  std::unique_ptr<xcb_connection_t, XcbDisconnect> connection_;
};

}  // namespace linuxbackend
