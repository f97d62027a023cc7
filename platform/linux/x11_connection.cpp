#include "platform/linux/x11_connection.h"

#include <xcb/randr.h>

#include <algorithm>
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

xcb_window_t X11Connection::root() {
  xcb_screen_t* root = screen();
  return root == nullptr ? xcb_window_t{XCB_WINDOW_NONE} : root->root;
}

bool X11Connection::has(xcb_extension_t& extension) {
  xcb_connection_t* connection = get();
  if (connection == nullptr) return false;
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, &extension);
  return data != nullptr && data->present;
}

int16_t X11Connection::primaryOriginX() {
  findPrimaryOrigin();
  return originX_;
}

int16_t X11Connection::primaryOriginY() {
  findPrimaryOrigin();
  return originY_;
}

void X11Connection::findPrimaryOrigin() {
  if (originKnown_) return;
  originKnown_ = true;
  const std::vector<Monitor>& all = monitors();
  if (all.empty()) return;
  originX_ = all.front().x;
  originY_ = all.front().y;
}

const std::vector<Monitor>& X11Connection::monitors() {
  if (monitorsRead_) return monitors_;
  monitorsRead_ = true;
  if (!has(xcb_randr_id)) return monitors_;
  const xcb_window_t window = root();
  const auto version = xcb_randr_query_version(get(), 1, 5);
  const auto cookie = xcb_randr_get_monitors(get(), window, 1);
  XcbReply<xcb_randr_query_version_reply_t> versionReply(xcb_randr_query_version_reply(get(), version, nullptr));
  XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(get(), cookie, nullptr));
  if (!versionReply || !reply) return monitors_;
  for (auto each = xcb_randr_get_monitors_monitors_iterator(reply.get()); each.rem > 0;
       xcb_randr_monitor_info_next(&each)) {
    const xcb_randr_monitor_info_t& info = *each.data;
    monitors_.push_back({info.name, info.primary != 0, info.x, info.y, info.width, info.height});
  }
  // Without a monitor marked primary, the first one counts as primary.
  std::stable_partition(monitors_.begin(), monitors_.end(), [](const Monitor& m) { return m.primary; });
  return monitors_;
}

std::vector<xcb_atom_t> X11Connection::atoms(const std::vector<std::string>& names) {
  std::vector<xcb_atom_t> result(names.size(), XCB_ATOM_NONE);
  xcb_connection_t* connection = get();
  if (connection == nullptr) return result;
  std::vector<std::pair<size_t, xcb_intern_atom_cookie_t>> asked;
  for (size_t i = 0; i < names.size(); ++i) {
    if (const auto known = atoms_.find(names[i]); known != atoms_.end()) {
      result[i] = known->second;
    } else {
      asked.emplace_back(i, xcb_intern_atom(connection, 0, static_cast<uint16_t>(names[i].size()), names[i].data()));
    }
  }
  for (const auto& [i, cookie] : asked) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    if (!reply) continue;
    result[i] = reply->atom;
    atoms_[names[i]] = reply->atom;
  }
  return result;
}

std::optional<std::string> X11Connection::atomName(xcb_atom_t atom) {
  xcb_connection_t* connection = get();
  if (connection == nullptr || atom == XCB_ATOM_NONE) return std::nullopt;
  XcbReply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return std::nullopt;
  return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

}  // namespace linuxbackend
