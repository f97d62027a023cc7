#pragma once

// Every file that speaks Wayland includes this header, never <wayland-client.h> itself: libwayland-client is
// opened the first time a connection is made, so that a command on another display server maps nothing of
// Wayland. Its functions keep their names (the macros below reach them through the loaded table); the
// interface descriptions of the core protocol are compiled in.
#include <wayland-client-core.h>

#include <optional>
#include <string>

namespace linuxbackend {

struct WaylandClientFunctions {
  decltype(&::wl_display_connect) displayConnect;
  decltype(&::wl_display_disconnect) displayDisconnect;
  decltype(&::wl_display_get_fd) displayGetFd;
  decltype(&::wl_display_get_error) displayGetError;
  decltype(&::wl_display_flush) displayFlush;
  decltype(&::wl_display_dispatch_pending) displayDispatchPending;
  decltype(&::wl_display_prepare_read) displayPrepareRead;
  decltype(&::wl_display_read_events) displayReadEvents;
  decltype(&::wl_display_cancel_read) displayCancelRead;
  decltype(&::wl_proxy_marshal_flags) proxyMarshalFlags;
  decltype(&::wl_proxy_add_listener) proxyAddListener;
  decltype(&::wl_proxy_get_version) proxyGetVersion;
  decltype(&::wl_proxy_set_user_data) proxySetUserData;
  decltype(&::wl_proxy_get_user_data) proxyGetUserData;
  decltype(&::wl_proxy_destroy) proxyDestroy;
  decltype(&::wl_log_set_handler_client) logSetHandlerClient;
};

// The library's functions. Only for calls on a display that waylandConnect opened: the library is loaded then.
const WaylandClientFunctions& waylandClient();

// Loads the library on the first call and connects to the compositor of $WAYLAND_DISPLAY (wl_display_connect);
// null when the library cannot be loaded or the compositor cannot be reached.
wl_display* waylandConnect(const char* name);

// Why libwayland-client cannot be loaded; nothing when it can.
std::optional<std::string> waylandClientFailure();

}  // namespace linuxbackend

#define wl_display_connect linuxbackend::waylandConnect
#define wl_display_disconnect (linuxbackend::waylandClient().displayDisconnect)
#define wl_display_get_fd (linuxbackend::waylandClient().displayGetFd)
#define wl_display_get_error (linuxbackend::waylandClient().displayGetError)
#define wl_display_flush (linuxbackend::waylandClient().displayFlush)
#define wl_display_dispatch_pending (linuxbackend::waylandClient().displayDispatchPending)
#define wl_display_prepare_read (linuxbackend::waylandClient().displayPrepareRead)
#define wl_display_read_events (linuxbackend::waylandClient().displayReadEvents)
#define wl_display_cancel_read (linuxbackend::waylandClient().displayCancelRead)
#define wl_proxy_marshal_flags (linuxbackend::waylandClient().proxyMarshalFlags)
#define wl_proxy_add_listener (linuxbackend::waylandClient().proxyAddListener)
#define wl_proxy_get_version (linuxbackend::waylandClient().proxyGetVersion)
#define wl_proxy_set_user_data (linuxbackend::waylandClient().proxySetUserData)
#define wl_proxy_get_user_data (linuxbackend::waylandClient().proxyGetUserData)
#define wl_proxy_destroy (linuxbackend::waylandClient().proxyDestroy)

// The core protocol's requests, written over the functions above.
#include <wayland-client-protocol.h>
