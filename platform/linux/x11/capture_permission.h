#pragma once

#include "platform/linux/x11/connection.h"
#include "platform/system.h"

namespace linuxbackend {

// On X11 any client may read the screen: the permission is the display opening and its root answering.
class X11CapturePermission : public platform::CapturePermission {
 public:
  explicit X11CapturePermission(X11Connection& x11) : x11_(x11) {}
  bool allowed() override;
  bool request() override { return allowed(); }

 private:
  X11Connection& x11_;
};

}  // namespace linuxbackend
