/*
 * Tells whether an application has worked through its events by sending one of its windows a
 * client message and waiting for the same message to return on the root window. The window picked
 * for a process is kept in windows_, and so is the lack of one. A ping that runs out of time
 * stores that lack too, so later pings for the process return false at once.
 */
#include "platform/linux/x11/ping.h"

#include <poll.h>

#include <vector>

#include "platform/linux/x11/windows.h"

namespace linuxbackend {

std::optional<xcb_window_t> Pinger::windowOf(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  if (const auto known = windows_.find(pid); known != windows_.end()) return known->second;
  std::optional<xcb_window_t> found;
  // The frontmost window that answers pings is only a fallback; the first viewable one replaces it
  // and ends the search.
  for (const ClientWindow& window : readWindows(x11_).frontToBack) {
    if (window.pid == pid && window.answersPing && (!found || window.viewable)) {
      found = window.id;
      if (window.viewable) break;
    }
  }
  return windows_[pid] = found;
}

bool Pinger::ping(int32_t pid, std::chrono::milliseconds bound) {
  const std::optional<xcb_window_t> window = windowOf(pid);
  xcb_connection_t* c = x11_.get();
  if (!window || c == nullptr) return false;
  const xcb_window_t root = x11_.root();
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"WM_PROTOCOLS", "_NET_WM_PING"});
  if (!watchingRoot_) {
    // The answer comes back as a client message to the root, for those that watch its substructure.
    watchingRoot_ = true;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  }
  // The low 24 bits count pings, so the first token is 0x5a000001. A late answer to an earlier
  // ping carries another number and is passed over.
  const uint32_t token = 0x5a000000u | (++pings_ & 0xffffffu);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = *window;
  message.type = atoms[0];
  message.data.data32[0] = atoms[1];
  message.data.data32[1] = token;
  message.data.data32[2] = *window;
  xcb_send_event(c, 0, *window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // The queue is emptied before poll(), because events that xcb has already read no longer make
    // the descriptor readable.
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
      if (answer->type == atoms[0] && answer->data.data32[0] == atoms[1] && answer->data.data32[1] == token) {
        return true;
      }
    }
    if (xcb_connection_has_error(c) != 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      windows_[pid] = std::nullopt;  // it does not answer in time: from now on it gets fixed pauses
      return false;
    }
    pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(left));
  }
}

}  // namespace linuxbackend
