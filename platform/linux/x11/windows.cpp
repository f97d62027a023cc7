#include "platform/linux/x11/windows.h"

#include <xcb/res.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11/frames.h"
#include "text/unicode.h"

namespace linuxbackend {
namespace {

using Property = XcbReply<xcb_get_property_reply_t>;

// Long enough for any sensible title; longer values are cut.
constexpr uint32_t propertyLongs = 4096;
// A window-list dictionary for 65536 windows is more than any display holds.
constexpr uint32_t listLongs = 65536;

struct Atoms {
  xcb_atom_t clientListStacking, clientList, activeWindow, pid, name, utf8String, frameExtents, opacity,
      windowType, typeDesktop, typeDock, typeToolbar, typeMenu, typeUtility, typeSplash, typeDialog, typeNormal,
      typeNotification, typeDropdown, typePopup, typeTooltip, typeCombo, typeDnd, state, stateHidden,
      stateAbove, gtkApplicationId, protocols, ping;
};

Atoms atomsOf(X11Connection& x11) {
  const std::vector<xcb_atom_t> a = x11.atoms({
      "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME",
      "UTF8_STRING", "_NET_FRAME_EXTENTS", "_NET_WM_WINDOW_OPACITY", "_NET_WM_WINDOW_TYPE",
      "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
      "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
      "_NET_WM_STATE_ABOVE", "_GTK_APPLICATION_ID", "WM_PROTOCOLS", "_NET_WM_PING"});
  return {a[0],  a[1],  a[2],  a[3],  a[4],  a[5],  a[6],  a[7],  a[8],  a[9],  a[10], a[11], a[12], a[13], a[14],
          a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28]};
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                      uint32_t longs = propertyLongs) {
  return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

Property collect(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  Property reply(xcb_get_property_reply(c, cookie, nullptr));
  if (reply && reply->type == XCB_ATOM_NONE) reply.reset();  // the window has no such property
  return reply;
}

std::vector<uint32_t> cardinals(const Property& property) {
  if (!property || property->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
  return std::vector<uint32_t>(values, values + xcb_get_property_value_length(property.get()) / 4);
}

std::string_view bytes(const Property& property) {
  if (!property || property->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(property.get())),
          static_cast<size_t>(xcb_get_property_value_length(property.get()))};
}

std::string latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// A text property as valid UTF-8: UTF8_STRING as it is (repaired), STRING from Latin-1.
std::optional<std::string> text(const Property& property) {
  if (!property || property->format != 8) return std::nullopt;
  std::string_view value = bytes(property);
  while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  if (property->type == XCB_ATOM_STRING) return latin1ToUtf8(value);
  return text::validUtf8(value);
}

WindowKind kindOf(const std::vector<uint32_t>& types, bool transient, const Atoms& a) {
  for (const uint32_t type : types) {
    if (type == a.typeNormal) return WindowKind::normal;
    if (type == a.typeDialog) return WindowKind::dialog;
    if (type == a.typeDesktop) return WindowKind::desktop;
    if (type == a.typeDock) return WindowKind::dock;
    if (type == a.typeNotification) return WindowKind::notification;
    if (type == a.typeUtility || type == a.typeToolbar || type == a.typeMenu || type == a.typeSplash) {
      return WindowKind::utility;
    }
    if (type == a.typeDropdown || type == a.typePopup || type == a.typeTooltip || type == a.typeCombo ||
        type == a.typeDnd) {
      return WindowKind::popup;
    }
  }
  // A window without a known type is normal, or a dialog when it belongs to another window.
  return transient ? WindowKind::dialog : WindowKind::normal;
}

struct Requests {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t pid, wmClass, netName, wmName, type, state, extents, opacity, applicationId,
      transientFor, protocols;
};

std::vector<xcb_window_t> topLevelWindows(xcb_connection_t* c, xcb_window_t root) {
  XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

}  // namespace

WindowSnapshot readWindows(X11Connection& x11) {
  WindowSnapshot snapshot;
  xcb_connection_t* c = x11.get();
  const xcb_window_t root = x11.root();
  if (c == nullptr || root == XCB_WINDOW_NONE) return snapshot;
  const X11Connection::ReplyWait waiting(x11);
  const Atoms a = atomsOf(x11);
  const int16_t originX = x11.primaryOriginX();
  const int16_t originY = x11.primaryOriginY();

  const auto stackingCookie = askProperty(c, root, a.clientListStacking, listLongs);
  const auto listCookie = askProperty(c, root, a.clientList, listLongs);
  const auto activeCookie = askProperty(c, root, a.activeWindow, 1);
  const std::vector<uint32_t> stacking = cardinals(collect(c, stackingCookie));
  const std::vector<uint32_t> mapping = cardinals(collect(c, listCookie));
  const std::vector<uint32_t> active = cardinals(collect(c, activeCookie));
  if (!active.empty()) snapshot.active = active.front();

  // Bottom to top, as both the window manager's list and the tree of the root give them.
  const bool managed = !stacking.empty() || !mapping.empty();
  snapshot.managed = managed;
  std::vector<xcb_window_t> windows = managed ? (stacking.empty() ? mapping : stacking) : topLevelWindows(c, root);
  std::reverse(windows.begin(), windows.end());
  snapshot.mappingOrder = managed ? mapping : std::vector<xcb_window_t>(windows.rbegin(), windows.rend());

  std::vector<Requests> requests;
  requests.reserve(windows.size());
  for (const xcb_window_t w : windows) {
    requests.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                        xcb_translate_coordinates(c, w, root, 0, 0), askProperty(c, w, a.pid, 1),
                        askProperty(c, w, XCB_ATOM_WM_CLASS), askProperty(c, w, a.name),
                        askProperty(c, w, XCB_ATOM_WM_NAME), askProperty(c, w, a.windowType, 64),
                        askProperty(c, w, a.state, 64), askProperty(c, w, a.frameExtents, 4),
                        askProperty(c, w, a.opacity, 1), askProperty(c, w, a.gtkApplicationId),
                        askProperty(c, w, XCB_ATOM_WM_TRANSIENT_FOR, 1), askProperty(c, w, a.protocols, 64)});
  }

  for (size_t i = 0; i < windows.size(); ++i) {
    const Requests& r = requests[i];
    XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, r.attributes, nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, r.geometry, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, r.origin, nullptr));
    const Property pid = collect(c, r.pid), wmClass = collect(c, r.wmClass), netName = collect(c, r.netName),
                   wmName = collect(c, r.wmName), type = collect(c, r.type), state = collect(c, r.state),
                   extents = collect(c, r.extents), opacity = collect(c, r.opacity),
                   applicationId = collect(c, r.applicationId), transientFor = collect(c, r.transientFor),
                   protocols = collect(c, r.protocols);
    if (!attributes) continue;  // gone since the list was read
    if (!managed && (attributes->override_redirect || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT ||
                     !wmClass)) {
      continue;
    }

    ClientWindow window;
    window.id = windows[i];
    if (const auto values = cardinals(pid); !values.empty() && values.front() > 0 && values.front() <= INT32_MAX) {
      window.pid = static_cast<int32_t>(values.front());
    }
    if (const std::string_view names = bytes(wmClass); !names.empty()) {
      const size_t end = names.find('\0');
      window.instanceName = text::validUtf8(names.substr(0, end));
      if (end != std::string_view::npos && end + 1 < names.size()) {
        std::string_view second = names.substr(end + 1);
        if (const size_t nul = second.find('\0'); nul != std::string_view::npos) second = second.substr(0, nul);
        window.className = text::validUtf8(second);
      }
    }
    window.title = text(netName);
    if (!window.title) window.title = text(wmName);
    window.applicationId = text(applicationId);
    window.kind = kindOf(cardinals(type), !cardinals(transientFor).empty(), a);
    for (const uint32_t s : cardinals(state)) {
      if (s == a.stateHidden) window.hidden = true;
      if (s == a.stateAbove) window.keepAbove = true;
    }
    for (const uint32_t p : cardinals(protocols)) {
      if (p == a.ping) window.answersPing = true;
    }
    window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (geometry && origin) {
      std::vector<uint32_t> sides = cardinals(extents);  // left, right, top, bottom
      sides.resize(4, 0);
      const RootFrame frame = frameAround(*geometry, *origin, {sides[0], sides[1], sides[2], sides[3]});
      window.frame = platform::Rect{static_cast<double>(frame.x - originX), static_cast<double>(frame.y - originY),
                                    static_cast<double>(frame.width), static_cast<double>(frame.height)};
    }
    if (const auto values = cardinals(opacity); !values.empty()) window.alpha = values.front() / 4294967295.0;
    snapshot.frontToBack.push_back(std::move(window));
  }

  // Clients that do not name their process are found through the X-Resource extension, all at once.
  if (x11.has(xcb_res_id)) {
    std::vector<std::pair<ClientWindow*, xcb_res_query_client_ids_cookie_t>> asked;
    for (ClientWindow& window : snapshot.frontToBack) {
      if (window.pid) continue;
      const xcb_res_client_id_spec_t wanted{window.id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      asked.emplace_back(&window, xcb_res_query_client_ids(c, 1, &wanted));
    }
    for (auto& [window, cookie] : asked) {
      XcbReply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(c, cookie, nullptr));
      if (!reply) continue;
      for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0;
           xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && ids.data->length == 4) {
          window->pid = static_cast<int32_t>(*xcb_res_client_id_value_value(ids.data));
        }
      }
    }
  }
  return snapshot;
}

ActiveWindow activeWindow(X11Connection& x11) {
  ActiveWindow active;
  xcb_connection_t* c = x11.get();
  if (c == nullptr) return active;
  const X11Connection::ReplyWait waiting(x11);
  const Atoms a = atomsOf(x11);
  const Property property = collect(c, askProperty(c, x11.root(), a.activeWindow, 1));
  active.named = property != nullptr;
  const auto values = cardinals(property);
  if (!values.empty() && values.front() != XCB_WINDOW_NONE) active.window = values.front();
  return active;
}

std::optional<int32_t> windowPid(X11Connection& x11, xcb_window_t window) {
  xcb_connection_t* c = x11.get();
  if (c == nullptr) return std::nullopt;
  const X11Connection::ReplyWait waiting(x11);
  const Atoms a = atomsOf(x11);
  const auto values = cardinals(collect(c, askProperty(c, window, a.pid, 1)));
  if (!values.empty() && values.front() > 0 && values.front() <= INT32_MAX) return static_cast<int32_t>(values.front());
  return creatorPid(x11, window);
}

std::optional<int32_t> creatorPid(X11Connection& x11, xcb_window_t window) {
  xcb_connection_t* c = x11.get();
  if (c == nullptr || window == XCB_WINDOW_NONE || !x11.has(xcb_res_id)) return std::nullopt;
  const X11Connection::ReplyWait waiting(x11);
  const xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  XcbReply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &wanted), nullptr));
  if (!reply) return std::nullopt;
  for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
    if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && ids.data->length == 4) {
      return static_cast<int32_t>(*xcb_res_client_id_value_value(ids.data));
    }
  }
  return std::nullopt;
}

}  // namespace linuxbackend
