#include "platform/linux/x11/activation.h"

#include <vector>

#include "platform/linux/system.h"
#include "platform/linux/x11/windows.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

// Window managers that oblige answer within a few milliseconds; the bounds allow for a busy machine.
constexpr auto activationWait = 600ms;
constexpr auto fallbackWait = 300ms;
// A process whose window could not be activated this often gets no more tries from this process.
constexpr int maximumActivations = 3;
// _NET_WM_DESKTOP of a window shown on every workspace.
constexpr uint32_t allDesktops = 0xffffffffu;

// A client message to the root window, as EWMH asks of pagers and taskbars.
void sendToRoot(X11Connection& x11, xcb_window_t window, xcb_atom_t type, std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = type;
  size_t i = 0;
  for (const uint32_t value : data) message.data.data32[i++] = value;
  xcb_send_event(x11.get(), 0, x11.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
}

// The first 32-bit value of a property, when it has one.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

bool Activation::activate(int32_t pid, std::optional<xcb_window_t> preferred, bool evenIfFocused) {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr || pid <= 0) return false;
  if (!evenIfFocused && focusOwner() == pid) return true;
  if (activations_ >= maximumActivations) return false;
  ++activations_;

  const WindowSnapshot snapshot = readWindows(x11_);
  const ClientWindow* target = nullptr;
  if (preferred) {
    const ClientWindow* named = snapshot.find(*preferred);
    if (named != nullptr && named->pid == pid) target = named;
  }
  // The frontmost application window that shows, else the frontmost one at all (on another workspace,
  // say), else any window.
  for (int pass = 0; pass < 3 && target == nullptr; ++pass) {
    for (const ClientWindow& window : snapshot.frontToBack) {
      if (window.pid != pid) continue;
      if (pass < 2 && !isApplicationWindow(window)) continue;
      if (pass == 0 && (!window.viewable || window.hidden)) continue;
      target = &window;
      break;
    }
  }
  if (target == nullptr) return false;

  // Without a window manager nobody would answer the request.
  if (snapshot.managed) {
    showDesktopOf(target->id);
    requestActivation(target->id, snapshot.active);
    if (waitForFocus(pid, activationWait, true)) return true;
    if (pendingInterrupt() != 0) return false;
  }

  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, target->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, target->id, XCB_CURRENT_TIME);
  xcb_flush(c);
  return waitForFocus(pid, fallbackWait, false);
}

void Activation::showDesktopOf(xcb_window_t window) {
  // A window manager activates a window on another workspace by its own rules (some not at all); a pager
  // switches to the window's workspace first, and so does this.
  xcb_connection_t* c = x11_.get();
  const X11Connection::ReplyWait waiting(x11_);
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP"});
  const auto windowDesktop = xcb_get_property(c, 0, window, atoms[0], XCB_ATOM_CARDINAL, 0, 1);
  const auto currentDesktop = xcb_get_property(c, 0, x11_.root(), atoms[1], XCB_ATOM_CARDINAL, 0, 1);
  const std::optional<uint32_t> desktop = cardinal(c, windowDesktop);
  const std::optional<uint32_t> current = cardinal(c, currentDesktop);
  if (!desktop || !current || *desktop == allDesktops || *desktop == *current) return;
  sendToRoot(x11_, x11_.root(), atoms[1], {*desktop, XCB_CURRENT_TIME});
}

void Activation::requestActivation(xcb_window_t window, xcb_window_t currentlyActive) {
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_ACTIVE_WINDOW"});
  // Source 2, on behalf of the user as a pager asks: no focus-stealing prevention.
  sendToRoot(x11_, window, atoms[0], {2, XCB_CURRENT_TIME, currentlyActive});
  xcb_flush(x11_.get());
}

bool Activation::waitForFocus(int32_t pid, std::chrono::milliseconds bound, bool andActive) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // The window manager names the active window a moment after it moves the focus; both count.
    if (focusOwner() == pid && (!andActive || activeOwnerIs(pid))) return true;
    if (std::chrono::steady_clock::now() >= deadline || !waitMicroseconds(4000)) return false;
  }
}

bool Activation::activeOwnerIs(int32_t pid) {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return false;
  const X11Connection::ReplyWait waiting(x11_);
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_ACTIVE_WINDOW"});
  XcbReply<xcb_get_property_reply_t> active(xcb_get_property_reply(
      c, xcb_get_property(c, 0, x11_.root(), atoms[0], XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!active || active->type == XCB_ATOM_NONE) return true;  // no window manager that names it
  if (active->format != 32 || xcb_get_property_value_length(active.get()) < 4) return false;
  const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
  return window != XCB_WINDOW_NONE && ownerOf(window) == pid;
}

std::optional<int32_t> Activation::focusOwner() {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return std::nullopt;
  const X11Connection::ReplyWait waiting(x11_);
  XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
  return ownerOf(focus->focus);
}

std::optional<int32_t> Activation::pointerOwner() {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return std::nullopt;
  const X11Connection::ReplyWait waiting(x11_);
  xcb_window_t window = x11_.root();
  xcb_window_t deepest = XCB_WINDOW_NONE;
  for (int depth = 0; depth < 32; ++depth) {
    XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr));
    if (!pointer || pointer->child == XCB_WINDOW_NONE) break;
    deepest = window = pointer->child;
  }
  if (deepest == XCB_WINDOW_NONE) return std::nullopt;
  return ownerOf(deepest);
}

std::optional<int32_t> Activation::ownerOf(xcb_window_t window) {
  if (const auto known = owners_.find(window); known != owners_.end()) return known->second;
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return std::nullopt;
  const X11Connection::ReplyWait waiting(x11_);
  std::optional<int32_t> owner = creatorPid(x11_, window);
  if (!owner) {
    // Without X-Resource: the process named by the nearest enclosing window that names one.
    xcb_window_t each = window;
    for (int depth = 0; depth < 32 && !owner && each != XCB_WINDOW_NONE && each != x11_.root(); ++depth) {
      owner = windowPid(x11_, each);
      XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, each), nullptr));
      each = tree ? tree->parent : xcb_window_t{XCB_WINDOW_NONE};
    }
  }
  owners_[window] = owner;
  return owner;
}

}  // namespace linuxbackend
