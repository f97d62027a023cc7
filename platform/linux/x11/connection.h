#pragma once

#include <xcb/xcb.h>

#include <chrono>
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

// The protocol's ranges: coordinates are 16-bit signed, sizes 16-bit unsigned and at least 1.
int16_t protocolCoordinate(double value);
uint16_t protocolLength(double value);
// `value` rounded to the nearest integer within [low, high]; NaN counts as 0.
int32_t roundedWithin(double value, int32_t low, int32_t high);

// One connection to the X display named by $DISPLAY, opened on first use. A server that does not answer
// never hangs the process: opening waits a bounded time, and while a ReplyWait lives, a wait for the
// server beyond its bound closes the connection (every later request then fails at once).
class X11Connection {
 public:
  X11Connection();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // Marks a stretch of round trips to the server; nests. Deliberate pauses belong outside one.
  class ReplyWait {
   public:
    explicit ReplyWait(X11Connection& x11);
    ~ReplyWait();
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

   private:
    X11Connection& x11_;
  };

  // The connection, or null when no display can be opened or the server stopped answering.
  xcb_connection_t* get();
  // Why get() answers null, in one line that names the display; nothing while connected.
  std::optional<std::string> failure();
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
  // The active monitors as they are now (one round trip, not remembered); nothing without RandR or when
  // the server does not answer.
  std::optional<std::vector<Monitor>> readMonitors();
  // The atoms of `names`, in order, interned in one round trip (known ones are remembered);
  // XCB_ATOM_NONE for a name the server refused or without a connection.
  std::vector<xcb_atom_t> atoms(const std::vector<std::string>& names);
  // The name of an atom (one round trip); nothing when the server does not know it.
  std::optional<std::string> atomName(xcb_atom_t atom);

 private:
  class Watchdog;
  void open();
  void findPrimaryOrigin();
  bool tried_ = false;
  bool originKnown_ = false;
  bool monitorsRead_ = false;
  int16_t originX_ = 0;
  int16_t originY_ = 0;
  int screenNumber_ = 0;
  std::string openFailure_;  // why opening failed; empty when it did not
  std::vector<Monitor> monitors_;
  std::map<std::string, xcb_atom_t> atoms_;
  std::unique_ptr<xcb_connection_t, XcbDisconnect> connection_;
  std::unique_ptr<Watchdog> watchdog_;  // declared after the connection: stops before it closes
};

}  // namespace linuxbackend
