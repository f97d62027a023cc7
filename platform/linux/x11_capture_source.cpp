#include "platform/linux/x11_capture_source.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor.h"
#include "platform/linux/x11_frame_pool.h"

namespace linuxbackend {
namespace {

using Error = XcbReply<xcb_generic_error_t>;

struct Area {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool intersects(const xcb_rectangle_t& r) const {
    return r.x < x + width && x < r.x + r.width && r.y < y + height && y < r.y + r.height;
  }
};

// Whether pixels of `depth` come as 32 bits each, blue first: the only layout handed out as BGRA.
bool isBgra32(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32)) return false;
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0; xcb_format_next(&format)) {
    if (format.data->depth == depth) return format.data->bits_per_pixel == 32;
  }
  return false;
}

// The pointer as last seen: where its picture goes, and which picture.
struct Pointer {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t xhot = 0;
  uint16_t yhot = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t serial = 0;
  std::vector<uint32_t> argb;
  bool known = false;
};

class Source : public CaptureSource {
 public:
  Source(const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration)
      : filter_(filter), showsCursor_(configuration.showsCursor),
        depth_(static_cast<size_t>(std::max(1, configuration.queueDepth))) {}

  ~Source() override {
    xcb_connection_t* c = x11_.get();
    if (c == nullptr || xcb_connection_has_error(c)) return;
    if (filter_.kind == platform::ContentFilter::Kind::window) dropFrame();
    if (damage_ != 0 && filter_.kind == platform::ContentFilter::Kind::display) xcb_damage_destroy(c, damage_);
    xcb_flush(c);
  }

  std::optional<std::string> open();
  CaptureTick next() override;

 private:
  void pump();
  bool readPointer();
  CaptureTick grab(xcb_drawable_t drawable, const Area& area);
  // Window mode.
  bool refreshWindow();
  void useFrame(xcb_window_t frame);
  void dropFrame();
  bool nameFrame();

  const platform::ContentFilter filter_;
  const bool showsCursor_;
  const size_t depth_;  // pictures in flight at most
  X11Connection x11_;
  std::shared_ptr<FramePool> pool_;
  uint8_t damageEvent_ = 0;
  xcb_damage_damage_t damage_ = 0;
  bool dirty_ = true;  // the first picture is always read
  Pointer pointer_;
  Area area_;  // display: the monitor's region of the root; window: the frame in root coordinates

  // Window mode: the client window, the top-level window that holds it (the window manager's frame, or
  // the client itself), and the frame's named pixmap.
  xcb_window_t frame_ = XCB_WINDOW_NONE;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  xcb_atom_t netWmState_ = XCB_ATOM_NONE;
  xcb_atom_t hiddenState_ = XCB_ATOM_NONE;
  bool changed_ = true;  // map state, parent or _NET_WM_STATE changed: read them again
  bool visible_ = false;
  bool gone_ = false;
};

std::optional<std::string> Source::open() {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return "Cannot open the X display";
  const bool window = filter_.kind == platform::ContentFilter::Kind::window;
  if (!x11_.has(xcb_damage_id)) return "The X server lacks the DAMAGE extension";
  if (window && !x11_.has(xcb_composite_id)) return "The X server lacks the Composite extension";
  if (showsCursor_ && !x11_.has(xcb_xfixes_id)) return "The X server lacks the XFIXES extension";
  pool_ = FramePool::make(depth_, x11_.has(xcb_shm_id));

  // Each extension must be told the version we speak before its first request.
  const auto damageVersion = xcb_damage_query_version(c, 1, 1);
  const auto xfixesVersion = xcb_xfixes_query_version(c, 4, 0);
  const auto compositeVersion = window ? xcb_composite_query_version(c, 0, 4) : xcb_composite_query_version_cookie_t{};
  XcbReply<xcb_damage_query_version_reply_t> damage(xcb_damage_query_version_reply(c, damageVersion, nullptr));
  XcbReply<xcb_xfixes_query_version_reply_t> xfixes(xcb_xfixes_query_version_reply(c, xfixesVersion, nullptr));
  if (!damage) return "The X server's DAMAGE extension does not answer";
  if (window) {
    XcbReply<xcb_composite_query_version_reply_t> composite(
        xcb_composite_query_version_reply(c, compositeVersion, nullptr));
    if (!composite || (composite->major_version == 0 && composite->minor_version < 2)) {
      return "The X server's Composite extension is too old";
    }
  }
  damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;

  if (!window) {
    const xcb_screen_t* screen = x11_.screen();
    if (!isBgra32(c, screen->root_depth)) return "Only displays of 24 or 32 bits per pixel can be recorded";
    const std::vector<Monitor>& monitors = x11_.monitors();
    const auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                      [&](const Monitor& m) { return m.name == filter_.id; });
    if (monitor != monitors.end()) {
      area_ = {monitor->x, monitor->y, monitor->width, monitor->height};
    } else if (monitors.empty() && filter_.id == 0) {
      area_ = {0, 0, screen->width_in_pixels, screen->height_in_pixels};  // without RandR: the whole root
    } else {
      return "Display " + std::to_string(filter_.id) + " is gone";
    }
    damage_ = xcb_generate_id(c);
    // Each new rectangle is reported, so that drawing on other monitors can be told apart.
    Error error(xcb_request_check(
        c, xcb_damage_create_checked(c, damage_, x11_.root(), XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
    if (error) return "Cannot watch the display for changes";
    return std::nullopt;
  }

  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"});
  netWmState_ = atoms[0];
  hiddenState_ = atoms[1];
  const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  Error error(xcb_request_check(
      c, xcb_change_window_attributes_checked(c, filter_.id, XCB_CW_EVENT_MASK, events)));
  if (error || !refreshWindow()) return "Window " + std::to_string(filter_.id) + " is gone";
  return std::nullopt;
}

// Takes in what the server reported since the last tick, without waiting.
void Source::pump() {
  xcb_connection_t* c = x11_.get();
  const bool window = filter_.kind == platform::ContentFilter::Kind::window;
  bool damaged = false;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
    XcbReply<xcb_generic_event_t> event(raw);
    const uint8_t type = event->response_type & 0x7f;
    if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(raw);
      if (notify->damage != damage_) continue;
      damaged = true;
      if (!window && area_.intersects(notify->area)) dirty_ = true;
      if (window) dirty_ = true;
      continue;
    }
    if (!window) continue;
    switch (type) {
      case XCB_DESTROY_NOTIFY: {
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(raw);
        if (destroyed->window == filter_.id) gone_ = true;
        if (destroyed->window == frame_) {
          // Its damage went with it; a named pixmap stays until freed.
          if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
          frame_ = XCB_WINDOW_NONE;
          pixmap_ = XCB_NONE;
          damage_ = 0;
          changed_ = true;
        }
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* configured = reinterpret_cast<const xcb_configure_notify_event_t*>(raw);
        if (configured->window != frame_) break;
        area_.x = configured->x;
        area_.y = configured->y;
        const int32_t width = configured->width + 2 * configured->border_width;
        const int32_t height = configured->height + 2 * configured->border_width;
        if (width != area_.width || height != area_.height) {
          // A pixmap named before a resize keeps the old size: name the new one.
          changed_ = true;
          dirty_ = true;
        }
        break;
      }
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_REPARENT_NOTIFY:
        changed_ = true;
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(raw);
        if (property->window == filter_.id && property->atom == netWmState_) changed_ = true;
        break;
      }
      default:
        break;  // errors of requests without replies (a frame that went away meanwhile) need nothing
    }
  }
  // The region is emptied at once (sent now: an idle tick makes no other request), so that the next change
  // is reported again.
  if (damaged && damage_ != 0) {
    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    xcb_flush(c);
  }
}

// Reads the pointer; true when it moved or changed its picture over the content.
bool Source::readPointer() {
  xcb_connection_t* c = x11_.get();
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> image(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!image) return false;
  const auto place = [&](const Pointer& p) {
    return CursorPicture{p.x - p.xhot - area_.x, p.y - p.yhot - area_.y, p.width, p.height, nullptr};
  };
  const bool before = pointer_.known && cursorOverlaps(place(pointer_), area_.width, area_.height);
  const bool same = pointer_.known && pointer_.x == image->x && pointer_.y == image->y &&
                    pointer_.serial == image->cursor_serial;
  pointer_.x = image->x;
  pointer_.y = image->y;
  pointer_.xhot = image->xhot;
  pointer_.yhot = image->yhot;
  if (pointer_.serial != image->cursor_serial || !pointer_.known) {
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
    pointer_.width = image->width;
    pointer_.height = image->height;
    if (length < int64_t{image->width} * image->height) pointer_.width = pointer_.height = 0;
    pointer_.argb.assign(argb, argb + std::max(0, length));
    pointer_.serial = image->cursor_serial;
  }
  pointer_.known = true;
  const bool after = cursorOverlaps(place(pointer_), area_.width, area_.height);
  return !same && (before || after);
}

CaptureTick Source::grab(xcb_drawable_t drawable, const Area& area) {
  CaptureTick tick;
  xcb_connection_t* c = x11_.get();
  const int32_t bytesPerRow = area.width * 4;
  const size_t bytes = static_cast<size_t>(bytesPerRow) * static_cast<size_t>(area.height);
  FramePool::Buffer* buffer = pool_->acquire(c, bytes);
  if (buffer == nullptr) {
    tick.skipped = true;
    return tick;
  }
  bool read = false;
  const int16_t x = static_cast<int16_t>(drawable == x11_.root() ? area.x : 0);
  const int16_t y = static_cast<int16_t>(drawable == x11_.root() ? area.y : 0);
  const auto width = static_cast<uint16_t>(area.width);
  const auto height = static_cast<uint16_t>(area.height);
  if (buffer->segment != 0) {
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, buffer->segment, 0),
        nullptr));
    read = reply != nullptr;
  } else {
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), nullptr));
    if (reply && static_cast<size_t>(xcb_get_image_data_length(reply.get())) >= bytes) {
      std::memcpy(buffer->memory, xcb_get_image_data(reply.get()), bytes);
      read = true;
    }
  }
  if (!read) {
    // Gone between the last events and this read (unmapped, resized); the next tick knows why.
    pool_->giveBack(buffer);
    tick.skipped = true;
    changed_ = true;
    return tick;
  }
  if (showsCursor_ && pointer_.known) {
    blendCursor(buffer->memory, area.width, area.height, bytesPerRow,
                {pointer_.x - pointer_.xhot - area_.x, pointer_.y - pointer_.yhot - area_.y, pointer_.width,
                 pointer_.height, pointer_.argb.data()});
  }
  tick.status = platform::frameComplete;
  tick.picture = pool_->share(buffer, area.width, area.height, bytesPerRow);
  return tick;
}

CaptureTick Source::next() {
  xcb_connection_t* c = x11_.get();
  CaptureTick tick;
  if (xcb_connection_has_error(c)) {
    tick.stopped = "The connection to the X display was lost";
    return tick;
  }
  pump();
  const bool window = filter_.kind == platform::ContentFilter::Kind::window;
  if (window) {
    if (changed_ && !gone_) refreshWindow();
    if (gone_) {
      tick.stopped = "Window " + std::to_string(filter_.id) + " was closed";
      return tick;
    }
    if (!visible_) {
      dirty_ = true;  // the first picture after it comes back is new
      tick.status = platform::frameSuspended;
      return tick;
    }
  }
  if (showsCursor_ && readPointer()) dirty_ = true;
  if (!dirty_) return tick;
  tick = grab(window ? pixmap_ : x11_.root(), area_);
  if (tick.status == platform::frameComplete) dirty_ = false;
  return tick;
}

// Reads the client's map state, _NET_WM_STATE and place in the tree; false when the client is gone.
bool Source::refreshWindow() {
  xcb_connection_t* c = x11_.get();
  const xcb_window_t client = filter_.id;
  changed_ = false;
  const auto attributesCookie = xcb_get_window_attributes(c, client);
  const auto stateCookie = xcb_get_property(c, 0, client, netWmState_, XCB_ATOM_ATOM, 0, 64);
  XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
  XcbReply<xcb_get_property_reply_t> state(xcb_get_property_reply(c, stateCookie, nullptr));
  if (!attributes) {
    gone_ = true;
    return false;
  }
  bool hidden = false;
  if (state && state->format == 32) {
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    const int count = xcb_get_property_value_length(state.get()) / 4;
    hidden = std::find(values, values + count, hiddenState_) != values + count;
  }
  // The top-level ancestor: the window manager's frame, so that its decorations are recorded too.
  xcb_window_t top = client;
  for (int depth = 0; depth < 16; ++depth) {
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
    if (!tree) break;
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) break;
    top = tree->parent;
  }
  if (top != frame_) useFrame(top);
  visible_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
  if (!visible_) {
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
    pixmap_ = XCB_NONE;
    return true;
  }
  if (!nameFrame()) {
    visible_ = false;
    changed_ = true;  // mapped but not drawable yet: try again on the next tick
  }
  return true;
}

void Source::dropFrame() {
  xcb_connection_t* c = x11_.get();
  if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
  if (damage_ != 0) xcb_damage_destroy(c, damage_);
  if (frame_ != XCB_WINDOW_NONE) {
    xcb_composite_unredirect_window(c, frame_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    if (frame_ != filter_.id) {
      const uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
      xcb_change_window_attributes(c, frame_, XCB_CW_EVENT_MASK, none);
    }
  }
  pixmap_ = XCB_NONE;
  damage_ = 0;
  frame_ = XCB_WINDOW_NONE;
}

void Source::useFrame(xcb_window_t frame) {
  xcb_connection_t* c = x11_.get();
  dropFrame();
  frame_ = frame;
  if (frame != filter_.id) {
    const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c, frame, XCB_CW_EVENT_MASK, events);
  }
  // Automatic redirection: the server still draws the screen, and keeps the frame's own pixels for us.
  xcb_composite_redirect_window(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  damage_ = xcb_generate_id(c);
  xcb_damage_create(c, damage_, frame, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  dirty_ = true;
}

// Names the frame's current pixmap and reads its size; false when the frame cannot show one now.
bool Source::nameFrame() {
  xcb_connection_t* c = x11_.get();
  if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
  pixmap_ = xcb_generate_id(c);
  xcb_composite_name_window_pixmap(c, frame_, pixmap_);
  const auto pixmapCookie = xcb_get_geometry(c, pixmap_);
  const auto frameCookie = xcb_get_geometry(c, frame_);
  XcbReply<xcb_get_geometry_reply_t> pixmap(xcb_get_geometry_reply(c, pixmapCookie, nullptr));
  XcbReply<xcb_get_geometry_reply_t> frame(xcb_get_geometry_reply(c, frameCookie, nullptr));
  if (!pixmap || !frame || !isBgra32(c, pixmap->depth)) {
    if (pixmap) xcb_free_pixmap(c, pixmap_);
    pixmap_ = XCB_NONE;
    return false;
  }
  area_ = {frame->x, frame->y, pixmap->width, pixmap->height};
  dirty_ = true;
  return true;
}

}  // namespace

std::variant<std::unique_ptr<CaptureSource>, std::string> openCaptureSource(
    const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration) {
  auto source = std::make_unique<Source>(filter, configuration);
  if (std::optional<std::string> error = source->open()) return *error;
  return std::unique_ptr<CaptureSource>(std::move(source));
}

}  // namespace linuxbackend
