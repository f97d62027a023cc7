/*
 * Loads the Wayland client library at run time and hands its functions out as a table of pointers,
 * so the program starts without it. The first call to an exported function loads the library and
 * looks up the symbols; later calls share that one result, be it the table or a failure text. A
 * connection is made through the table once the library's log is silenced.
 */
#include "platform/linux/wayland/client.h"

#include <dlfcn.h>

#include <mutex>

namespace linuxbackend {
namespace {

constexpr char libraryName[] = "libwayland-client.so.0";

struct LoadedClient {
  WaylandClientFunctions functions{};
  std::optional<std::string> failure;
};

// `Function` is deduced from the field being filled, so the symbol is cast to that field's type;
// the compiler cannot check that name and field match.
template <typename Function>
bool find(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(dlsym(library, name));
  return into != nullptr;
}

LoadedClient load() {
  LoadedClient loaded;
  // Kept open for the life of the process: the proxies it made are in use until the end.
  void* library = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, which must not reach the string concatenation.
    const char* why = dlerror();
    loaded.failure = std::string(libraryName) + " cannot be loaded: " + (why != nullptr ? why : "unknown error");
    return loaded;
  }
  WaylandClientFunctions& f = loaded.functions;
  // The chain stops at the first missing symbol: without wl_proxy_marshal_flags, the nine pointers
  // before it are set, and it and the six after it stay null.
  const bool complete = find(library, "wl_display_connect", f.displayConnect) &&
                        find(library, "wl_display_disconnect", f.displayDisconnect) &&
                        find(library, "wl_display_get_fd", f.displayGetFd) &&
                        find(library, "wl_display_get_error", f.displayGetError) &&
                        find(library, "wl_display_flush", f.displayFlush) &&
                        find(library, "wl_display_dispatch_pending", f.displayDispatchPending) &&
                        find(library, "wl_display_prepare_read", f.displayPrepareRead) &&
                        find(library, "wl_display_read_events", f.displayReadEvents) &&
                        find(library, "wl_display_cancel_read", f.displayCancelRead) &&
                        find(library, "wl_proxy_marshal_flags", f.proxyMarshalFlags) &&
                        find(library, "wl_proxy_add_listener", f.proxyAddListener) &&
                        find(library, "wl_proxy_get_version", f.proxyGetVersion) &&
                        find(library, "wl_proxy_set_user_data", f.proxySetUserData) &&
                        find(library, "wl_proxy_get_user_data", f.proxyGetUserData) &&
                        find(library, "wl_proxy_destroy", f.proxyDestroy) &&
                        find(library, "wl_log_set_handler_client", f.logSetHandlerClient);
  if (!complete) loaded.failure = std::string(libraryName) + " is too old: it lacks wl_proxy_marshal_flags (1.20)";
  return loaded;
}

// Initialised once even when threads race here; a failed load is kept too and not retried.
const LoadedClient& loadedClient() {
  static const LoadedClient loaded = load();
  return loaded;
}

void quietLog(const char*, va_list) {}

}  // namespace

// After a failed load the table holds null pointers, so waylandClientFailure() has to be empty
// before any is called.
const WaylandClientFunctions& waylandClient() { return loadedClient().functions; }

// Null means either a failed load or a failed connection; waylandClientFailure() tells them apart.
wl_display* waylandConnect(const char* name) {
  const LoadedClient& loaded = loadedClient();
  if (loaded.failure) return nullptr;
  // The library's complaints go to standard error, where only the command's failure line belongs.
  static std::once_flag quieted;
  std::call_once(quieted, [&] { loaded.functions.logSetHandlerClient(quietLog); });
  return loaded.functions.displayConnect(name);
}

std::optional<std::string> waylandClientFailure() { return loadedClient().failure; }

}  // namespace linuxbackend
