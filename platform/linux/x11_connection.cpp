#include "platform/linux/x11_connection.h"

#include <xcb/randr.h>

#include <cstdlib>

namespace linuxbackend {

xcb_connection_t* X11Connection::get() {
  if (!tried_) {
    tried_ = true;
    if (std::getenv("DISPLAY") != nullptr) {
      connection_.reset(xcb_connect(nullptr, &screenNumber_));
      if (connection_ && xcb_connection_has_error(connection_.get())) connection_.reset();
    }
  }
  return connection_.get();
}

xcb_screen_t* X11Connection::screen() {
  xcb_connection_t* connection = get();
  if (connection == nullptr) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber_ && screens.rem > 0; ++i) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data : nullptr;
}

int16_t X11Connection::primaryOriginX() {
  findPrimaryOrigin();
  return originX_;
}

int16_t X11Connection::primaryOriginY() {
  findPrimaryOrigin();
  return originY_;
}

void X11Connection::findPrimaryOrigin() {
  if (originKnown_) return;
  originKnown_ = true;
  xcb_screen_t* root = screen();
  if (root == nullptr) return;
  const auto cookie = xcb_randr_get_monitors(get(), root->root, 1);
  XcbReply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(get(), cookie, nullptr));
  if (!monitors) return;
  auto each = xcb_randr_get_monitors_monitors_iterator(monitors.get());
  bool first = true;
  for (; each.rem > 0; xcb_randr_monitor_info_next(&each)) {
    // Without a monitor marked primary, the first one counts as primary.
    if (each.data->primary || first) {
      originX_ = each.data->x;
      originY_ = each.data->y;
      if (each.data->primary) return;
    }
    first = false;
  }
}

}  // namespace linuxbackend
