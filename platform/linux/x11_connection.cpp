#include "platform/linux/x11_connection.h"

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

}  // namespace linuxbackend
