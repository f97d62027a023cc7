/*
 * Finds an application's X11 window and moves, resizes or measures it by its outer frame,
 * decorations included. X11WindowGeometry turns a hint into a client window with
 * findClientWindow(), then goes through place(), which moves and resizes share, or reads the frame
 * with frameOf(). place() has release() end maximized and full-screen states, converts the wanted
 * frame into a client rectangle, sends it, and polls until the frame fits or time runs out.
 * place() works in root coordinates, while moveFrame() and extentsFrame() convert from and to
 * coordinates that count from the primary origin.
 */
#include "platform/linux/x11/window_control.h"

#include <poll.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/linux/x11/frames.h"

namespace linuxbackend {
namespace {

// How long a move or resize may take the window manager before the answer is read anyway, and how long to
// wait for more once the window manager has answered with another geometry than asked (it may constrain).
constexpr auto placeTimeout = std::chrono::milliseconds(1000);
constexpr auto adjustedSettle = std::chrono::milliseconds(200);

// The EWMH atoms of one connection, interned once per use (a single pipelined round trip).
class Ewmh {
 public:
  explicit Ewmh(xcb_connection_t* connection) {
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection, &ewmh_);
    // ready_ also tells the destructor whether there is anything to wipe. Copying is deleted
    // because two copies would release the same memory.
    ready_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  }
  ~Ewmh() {
    if (ready_) xcb_ewmh_connection_wipe(&ewmh_);
  }
  Ewmh(const Ewmh&) = delete;
  Ewmh& operator=(const Ewmh&) = delete;
  bool ready() const { return ready_; }
  xcb_ewmh_connection_t* get() { return &ewmh_; }
  // The index of the screen whose root is `root`.
  int screenOf(xcb_window_t root) const {
    for (int i = 0; i < ewmh_.nb_screens; ++i)
      if (ewmh_.screens[i]->root == root) return i;
    // An unknown root falls back to the first screen.
    return 0;
  }

 private:
  xcb_ewmh_connection_t ewmh_{};
  bool ready_ = false;
};

// Requests sent but not yet answered. Keeping them apart from the replies lets a caller ask about
// several windows before it waits for the first.
struct FrameCookies {
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t extents;
};

FrameCookies askFrame(xcb_connection_t* connection, Ewmh& ewmh, xcb_window_t root, xcb_window_t window) {
  // Translating the window's own point 0,0 gives the client area's corner in root coordinates,
  // even when the window manager has put the window inside a frame window of its own.
  return {xcb_get_geometry(connection, window), xcb_translate_coordinates(connection, window, root, 0, 0),
          xcb_ewmh_get_frame_extents(ewmh.get(), window)};
}

std::optional<RootFrame> frameFrom(xcb_connection_t* connection, Ewmh& ewmh, const FrameCookies& cookies) {
  XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, cookies.geometry, nullptr));
  XcbReply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(connection, cookies.origin, nullptr));
  xcb_ewmh_get_extents_reply_t extents{};
  // A window without the extents property counts as undecorated. The check for the other two
  // replies comes after this one, so that all three are collected even when the window is gone.
  if (xcb_ewmh_get_frame_extents_reply(ewmh.get(), cookies.extents, &extents, nullptr) == 0) extents = {};
  if (!geometry || !origin) return std::nullopt;
  return frameAround(*geometry, *origin, {extents.left, extents.right, extents.top, extents.bottom});
}

std::optional<RootFrame> frameOf(xcb_connection_t* connection, Ewmh& ewmh, xcb_window_t root, xcb_window_t window) {
  return frameFrom(connection, ewmh, askFrame(connection, ewmh, root, window));
}

bool supportsMoveResize(xcb_connection_t* connection, Ewmh& ewmh, int screen) {
  xcb_ewmh_get_atoms_reply_t supported;
  if (xcb_ewmh_get_supported_reply(ewmh.get(), xcb_ewmh_get_supported(ewmh.get(), screen), &supported, nullptr) == 0)
    return false;
  // The result is worked out before the wipe, since the atoms lie in the reply's memory.
  const bool found = std::find(supported.atoms, supported.atoms + supported.atoms_len,
                               ewmh.get()->_NET_MOVERESIZE_WINDOW) != supported.atoms + supported.atoms_len;
  xcb_ewmh_get_atoms_reply_wipe(&supported);
  (void)connection;
  return found;
}

// The window's maximized and full-screen states, which a window manager keeps over any move or resize.
std::vector<xcb_atom_t> heldStates(Ewmh& ewmh, xcb_window_t window) {
  std::vector<xcb_atom_t> held;
  xcb_ewmh_get_atoms_reply_t states;
  // An unreadable property gives the same empty list as a window with none of these states, so
  // callers treat both as nothing to release.
  if (xcb_ewmh_get_wm_state_reply(ewmh.get(), xcb_ewmh_get_wm_state(ewmh.get(), window), &states, nullptr) == 0)
    return held;
  for (uint32_t i = 0; i < states.atoms_len; ++i) {
    const xcb_atom_t atom = states.atoms[i];
    if (atom == ewmh.get()->_NET_WM_STATE_MAXIMIZED_VERT || atom == ewmh.get()->_NET_WM_STATE_MAXIMIZED_HORZ ||
        atom == ewmh.get()->_NET_WM_STATE_FULLSCREEN)
      held.push_back(atom);
  }
  xcb_ewmh_get_atoms_reply_wipe(&states);
  return held;
}

// The client offsets are compared too, so a change in the decorations shows even if the outer
// rectangle stays the same.
bool sameFrame(const RootFrame& a, const RootFrame& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.clientX == b.clientX &&
         a.clientY == b.clientY;
}

// Asks the window manager to let go of a maximized or full-screen window, and waits (bounded) until it has and
// the window's frame has stopped changing: its decorations come back a moment after the state goes.
void release(X11Connection& x11, Ewmh& ewmh, int screenNumber, xcb_window_t root, xcb_window_t window) {
  std::vector<xcb_atom_t> held;
  {
    const X11Connection::ReplyWait reading(x11);
    held = heldStates(ewmh, window);
  }
  if (held.empty()) return;
  // One state request carries at most two atoms. All three states together need two requests, the
  // second filled up with XCB_NONE.
  for (size_t i = 0; i < held.size(); i += 2)
    xcb_ewmh_request_change_wm_state(ewmh.get(), screenNumber, window, XCB_EWMH_WM_STATE_REMOVE, held[i],
                                     i + 1 < held.size() ? held[i + 1] : XCB_NONE, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
  xcb_flush(x11.get());
  const auto deadline = std::chrono::steady_clock::now() + placeTimeout;
  std::optional<RootFrame> last;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      const X11Connection::ReplyWait reading(x11);
      if (xcb_connection_has_error(x11.get())) return;
      if (heldStates(ewmh, window).empty()) {
        const std::optional<RootFrame> now = frameOf(x11.get(), ewmh, root, window);
        // Two equal readings in a row, both taken after the states are gone, count as settled. A
        // window that has vanished ends the wait as well.
        if (!now || (last && sameFrame(*last, *now))) return;
        last = now;
      }
    }
    pollfd watch{xcb_get_file_descriptor(x11.get()), POLLIN, 0};
    // place() selects only structure notifications on the window, so a change of its state
    // property brings no event by itself. The 30 ms limit makes the loop look again anyway.
    poll(&watch, 1, 30);
    while (xcb_generic_event_t* event = xcb_poll_for_event(x11.get())) std::free(event);
  }
}

// Sends the request, then waits for the window's configure notifications until `done` holds for its frame.
// The frame asked for is in root coordinates; what reaches the server is held to the protocol's ranges, and
// the wait is for the frame that can be had.
bool place(X11Connection& x11, xcb_window_t window, xcb_ewmh_moveresize_window_opt_flags_t flags, double x,
           double y, double width, double height) {
  xcb_connection_t* connection = x11.get();
  xcb_screen_t* screen = x11.screen();
  if (connection == nullptr || screen == nullptr) return false;
  // A ReplyWait is held only around readings of replies. It is dropped before release(), which
  // opens its own, and before the polling below.
  std::optional<X11Connection::ReplyWait> waiting(std::in_place, x11);
  Ewmh ewmh(connection);
  if (!ewmh.ready()) return false;
  const int screenNumber = ewmh.screenOf(screen->root);

  const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  // Notifications are selected before anything is asked of the window manager, so that no answer
  // to the requests below is missed.
  xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, events);
  waiting.reset();
  release(x11, ewmh, screenNumber, screen->root, window);
  waiting.emplace(x11);
  // Read only after release(), because a maximized or full-screen window may have other
  // decorations than the ones it gets back, and the sums below rest on them.
  const std::optional<RootFrame> before = frameOf(connection, ewmh, screen->root, window);
  if (!before) return false;
  // The client's area inside its border, where static gravity places it.
  const int16_t clientX = protocolCoordinate(x + static_cast<double>(before->clientX));
  const int16_t clientY = protocolCoordinate(y + static_cast<double>(before->clientY));
  // The decorations come off the size asked for: a frame 410 wide around a client 400 wide has 10
  // of them, so a request for 800 asks for a client of 790.
  const uint16_t clientWidth = protocolLength(width - static_cast<double>(before->width - before->clientWidth));
  const uint16_t clientHeight = protocolLength(height - static_cast<double>(before->height - before->clientHeight));
  // The frame that these make, which is what the window manager is waited for.
  RootFrame wanted = *before;
  // Built back from the values actually sent, so a request cut to the protocol's range is not
  // waited for in vain. In the example above, 790 plus 10 gives 800 again.
  wanted.x = clientX - before->clientX;
  wanted.y = clientY - before->clientY;
  wanted.width = clientWidth + (before->width - before->clientWidth);
  wanted.height = clientHeight + (before->height - before->clientHeight);

  // A window manager that lists the request gets it as a message. Otherwise a plain configure
  // request is sent, which needs the border taken into account.
  if (supportsMoveResize(connection, ewmh, screenNumber)) {
    // Static gravity: the coordinates are the client window's own, whatever the decorations.
    xcb_ewmh_request_moveresize_window(ewmh.get(), screenNumber, window, XCB_GRAVITY_STATIC,
                                       XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, flags, static_cast<uint32_t>(clientX),
                                       static_cast<uint32_t>(clientY), clientWidth, clientHeight);
  } else {
    uint16_t mask = 0;
    // The server reads the values in the order of the mask bits, lowest first: x, y, width,
    // height. Pushing them in another order would mix them up.
    std::vector<uint32_t> values;
    // The X flag stands for both coordinates and the WIDTH flag for both lengths, as the two
    // callers set them in pairs.
    if (flags & XCB_EWMH_MOVERESIZE_WINDOW_X) {
      mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      // Without a window manager the request places the outer corner of the border.
      values.push_back(static_cast<uint32_t>(static_cast<int32_t>(clientX - before->border)));
      // Going through int32_t keeps the sign: -3 is sent as 0xfffffffd, which the server reads as
      // -3 again.
      values.push_back(static_cast<uint32_t>(static_cast<int32_t>(clientY - before->border)));
    }
    if (flags & XCB_EWMH_MOVERESIZE_WINDOW_WIDTH) {
      mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      values.push_back(clientWidth);
      values.push_back(clientHeight);
    }
    xcb_configure_window(connection, window, mask, values.data());
  }
  xcb_flush(connection);
  waiting.reset();

  // Only the half that was asked for is compared. A move passes zero lengths and a resize zero
  // coordinates, so the other half of `wanted` means nothing.
  const bool moving = (flags & XCB_EWMH_MOVERESIZE_WINDOW_X) != 0;
  const auto done = [&](const RootFrame& frame) {
    return moving ? frame.x == wanted.x && frame.y == wanted.y
                  : frame.width == wanted.width && frame.height == wanted.height;
  };
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + placeTimeout;
  bool answered = false;
  // Each pass reads the frame before it waits, so a request that is already fulfilled returns
  // without needing an event.
  for (;;) {
    std::optional<RootFrame> now;
    {
      const X11Connection::ReplyWait reading(x11);
      now = frameOf(connection, ewmh, screen->root, window);
    }
    if (xcb_connection_has_error(connection)) return false;
    if (!now) return true;  // the window went away meanwhile
    if (done(*now)) return true;
    // The deadline can only move closer. An answer 100 ms after the start brings it from 1000 ms
    // to about 300 ms, and later passes leave it there.
    if (answered) deadline = std::min(deadline, std::chrono::steady_clock::now() + adjustedSettle);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Running out of time still counts as success: true means that the request was sent, not that
    // the window has the frame asked for. A caller that needs the outcome must read the frame.
    if (left.count() <= 0) return true;
    pollfd watch{xcb_get_file_descriptor(connection), POLLIN, 0};
    // After a timeout or an interrupted poll the frame is read once more before the deadline is
    // checked.
    if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      // The top bit marks events sent by another client. Masking it off lets the configure
      // notifications that window managers send themselves count as answers.
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_CONFIGURE_NOTIFY && reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == window)
        answered = true;
      std::free(event);
    }
    if (xcb_connection_has_error(connection)) return false;
  }
}

}  // namespace

// Narrows the window manager's client list down by process, then by title and frame. A process's
// only window is returned without comparing either, so an outdated title does no harm there. With
// several windows and no match the result is empty rather than a guess.
std::optional<uint32_t> findClientWindow(X11Connection& x11, const WindowHint& hint) {
  xcb_connection_t* connection = x11.get();
  xcb_screen_t* screen = x11.screen();
  if (connection == nullptr || screen == nullptr) return std::nullopt;
  const X11Connection::ReplyWait waiting(x11);
  Ewmh ewmh(connection);
  if (!ewmh.ready()) return std::nullopt;
  xcb_ewmh_get_windows_reply_t clients;
  if (xcb_ewmh_get_client_list_reply(ewmh.get(), xcb_ewmh_get_client_list(ewmh.get(), ewmh.screenOf(screen->root)),
                                     &clients, nullptr) == 0)
    return std::nullopt;
  // Copied because the wipe releases the list.
  const std::vector<xcb_window_t> windows(clients.windows, clients.windows + clients.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&clients);

  // All requests go out before the first reply is read, so the wait is about one round trip
  // instead of one per window. The names and frames below are asked for in the same way.
  std::vector<xcb_get_property_cookie_t> pidCookies;
  for (xcb_window_t window : windows) pidCookies.push_back(xcb_ewmh_get_wm_pid(ewmh.get(), window));
  std::vector<xcb_window_t> owned;
  for (size_t i = 0; i < windows.size(); ++i) {
    uint32_t pid = 0;
    // Windows that do not state a process id are left out.
    if (xcb_ewmh_get_wm_pid_reply(ewmh.get(), pidCookies[i], &pid, nullptr) != 0 &&
        static_cast<int32_t>(pid) == hint.pid)
      owned.push_back(windows[i]);
  }
  if (owned.size() <= 1) return owned.empty() ? std::nullopt : std::optional<uint32_t>(owned.front());

  std::vector<xcb_get_property_cookie_t> nameCookies;
  std::vector<xcb_get_property_cookie_t> legacyNameCookies;
  std::vector<FrameCookies> frameCookies;
  for (xcb_window_t window : owned) {
    nameCookies.push_back(xcb_ewmh_get_wm_name(ewmh.get(), window));
    legacyNameCookies.push_back(xcb_icccm_get_wm_name(connection, window));
    frameCookies.push_back(askFrame(connection, ewmh, screen->root, window));
  }
  std::optional<uint32_t> byTitle;
  std::optional<uint32_t> byFrame;
  for (size_t i = 0; i < owned.size(); ++i) {
    std::string title;
    xcb_ewmh_get_utf8_strings_reply_t name;
    if (xcb_ewmh_get_wm_name_reply(ewmh.get(), nameCookies[i], &name, nullptr) != 0) {
      title.assign(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    }
    // The older name is used only when the EWMH one is missing or empty, but its reply is
    // collected and released either way.
    xcb_icccm_get_text_property_reply_t legacy;
    if (xcb_icccm_get_wm_name_reply(connection, legacyNameCookies[i], &legacy, nullptr) != 0) {
      if (title.empty()) title.assign(legacy.name, legacy.name_len);
      xcb_icccm_get_text_property_reply_wipe(&legacy);
    }
    const std::optional<RootFrame> frame = frameFrom(connection, ewmh, frameCookies[i]);
    const bool sameFrame = hint.frame && frame && frame->x == hint.frame->x && frame->y == hint.frame->y &&
                           frame->width == hint.frame->width && frame->height == hint.frame->height;
    // The first window with the title is kept until one that also has the frame replaces it. Of
    // three windows with the same title where only the second has the frame, the second is chosen.
    if (title == hint.title && (sameFrame || !byTitle)) byTitle = owned[i];
    if (sameFrame && !byFrame) byFrame = owned[i];
  }
  // The title outweighs the frame: a window matching only by frame is taken when no title matches.
  if (byTitle) return byTitle;
  return byFrame;
}

bool moveFrame(X11Connection& x11, uint32_t window, double x, double y) {
  const auto flags = static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(XCB_EWMH_MOVERESIZE_WINDOW_X |
                                                                         XCB_EWMH_MOVERESIZE_WINDOW_Y);
  // With the primary origin at 1920, an x of 100 becomes 2020 on the root. The zero lengths are
  // ignored, as the flags name only the position.
  return place(x11, window, flags, x + x11.primaryOriginX(), y + x11.primaryOriginY(), 0, 0);
}

bool resizeFrame(X11Connection& x11, uint32_t window, double width, double height) {
  const auto flags = static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(XCB_EWMH_MOVERESIZE_WINDOW_WIDTH |
                                                                         XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT);
  // Lengths do not depend on the origin, so nothing is added here.
  return place(x11, window, flags, 0, 0, width, height);
}

// Gives the shift that turns an application's reported extents into coordinates counted from the
// primary origin. Extents relative to the root need only the origin taken off, so a missing window
// still gives a result. Extents relative to the window's corner cannot be placed without its
// frame, and the result is then empty.
std::optional<ExtentsFrame> X11WindowGeometry::extentsFrame(const WindowHint& hint, bool fromWindowCorner) {
  const double originX = static_cast<double>(x11_.primaryOriginX());
  const double originY = static_cast<double>(x11_.primaryOriginY());
  ExtentsFrame extents{{-originX, -originY}, false, std::nullopt};
  if (hint.pid == 0) return fromWindowCorner ? std::nullopt : std::optional<ExtentsFrame>(extents);
  const std::optional<uint32_t> client = findClientWindow(x11_, hint);
  xcb_connection_t* connection = x11_.get();
  xcb_screen_t* screen = x11_.screen();
  std::optional<RootFrame> frame;
  if (client && connection != nullptr && screen != nullptr) {
    const X11Connection::ReplyWait waiting(x11_);
    Ewmh ewmh(connection);
    // The window may have closed since it was found; the frame then stays empty and is handled
    // like a window not found.
    if (ewmh.ready()) frame = frameOf(connection, ewmh, screen->root, *client);
  }
  if (!frame) return fromWindowCorner ? std::nullopt : std::optional<ExtentsFrame>(extents);
  extents.frame = platform::Rect{static_cast<double>(frame->x) - originX, static_cast<double>(frame->y) - originY,
                                 static_cast<double>(frame->width), static_cast<double>(frame->height)};
  if (fromWindowCorner) {
    // A window with client-side decorations keeps a margin around what it reports as itself (GTK 4 reports a
    // window 5 px smaller on each side than its X11 window), evenly on every side.
    double insetX = 0, insetY = 0;
    // Without a reported frame to compare with, no margin is assumed.
    if (hint.frame) {
      // A client 410 wide that reports itself as 400 has a margin of 5 on each side. A reported
      // size larger than the client gives 0, not a negative margin.
      insetX = std::max(0.0, (static_cast<double>(frame->clientWidth) - hint.frame->width) / 2);
      insetY = std::max(0.0, (static_cast<double>(frame->clientHeight) - hint.frame->height) / 2);
    }
    // With the frame at 1990, the client 10 inside it, the origin at 1920 and a margin of 5, the
    // shift is 1990 + 10 - 1920 + 5 = 85.
    extents.shift = {static_cast<double>(frame->x + frame->clientX) - originX + insetX,
                     static_cast<double>(frame->y + frame->clientY) - originY + insetY};
  }
  return extents;
}

bool X11WindowGeometry::moveWindow(const WindowHint& window, double x, double y) {
  const std::optional<uint32_t> client = findClientWindow(x11_, window);
  // False when no window fits the hint; otherwise the result is that of place(), which is also
  // true when the window manager settles on another position. Resizing below works alike.
  return client && moveFrame(x11_, *client, x, y);
}

bool X11WindowGeometry::resizeWindow(const WindowHint& window, double width, double height) {
  const std::optional<uint32_t> client = findClientWindow(x11_, window);
  return client && resizeFrame(x11_, *client, width, height);
}

}  // namespace linuxbackend
