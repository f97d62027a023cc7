#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linuxbackend {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply>;

// One monitor of the display, in root coordinates (not shifted).
struct Monitor {
  xcb_atom_t name = XCB_ATOM_NONE;
  bool primary = false;
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// One connection to the X display named by $DISPLAY, opened on first use.
class X11Connection {
 public:
  // The connection, or null when no display can be opened.
  xcb_connection_t* get();
  // The default screen of the display; null without a connection.
  xcb_screen_t* screen();
  // The default screen's root window; XCB_WINDOW_NONE without a connection.
  xcb_window_t root();
  // Whether the server offers the extension (asking for an absent one would close the connection).
  bool has(xcb_extension_t& extension);
  // Root coordinates of the primary monitor's top-left corner (XRandR), which every coordinate this
  // backend reports or takes is shifted by; (0, 0) without RandR or a display.
  int16_t primaryOriginX();
  int16_t primaryOriginY();
  // The active monitors (XRandR 1.5), the primary first, read once; empty without RandR.
  const std::vector<Monitor>& monitors();
  // The atoms of `names`, in order, interned in one round trip (known ones are remembered);
  // XCB_ATOM_NONE for a name the server refused or without a connection.
  std::vector<xcb_atom_t> atoms(const std::vector<std::string>& names);
  // The name of an atom (one round trip); nothing when the server does not know it.
  std::optional<std::string> atomName(xcb_atom_t atom);

 private:
  void findPrimaryOrigin();
  bool tried_ = false;
  bool originKnown_ = false;
  bool monitorsRead_ = false;
  int16_t originX_ = 0;
  int16_t originY_ = 0;
  int screenNumber_ = 0;
  std::vector<Monitor> monitors_;
  std::map<std::string, xcb_atom_t> atoms_;
  std::unique_ptr<xcb_connection_t, XcbDisconnect> connection_;
};

}  // namespace linuxbackend
