#include <xcb/composite.h>
#include <xcb/damage.h>

#include <algorithm>

#include "platform/linux/x11/capture_grabber.h"
#include "platform/linux/x11/capture_source.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {
namespace {

// The client window, the top-level window that holds it (the window manager's frame, or the client itself),
// and the frame's named pixmap, which keeps the frame's own pixels while it is covered.
class WindowSource : public CaptureSource {
 public:
  WindowSource(uint32_t id, const platform::StreamConfiguration& configuration)
      : client_(id), grabber_(x11_, configuration) {}

  ~WindowSource() override {
    xcb_connection_t* c = x11_.get();
    if (c == nullptr) return;
    dropFrame();
    xcb_flush(c);
  }

  std::optional<std::string> open();
  CaptureTick next() override;

 private:
  void take(const xcb_generic_event_t& event, uint8_t type);
  bool refresh();
  void useFrame(xcb_window_t frame);
  void dropFrame();
  bool nameFrame();

  const xcb_window_t client_;
  X11Connection x11_;
  CaptureGrabber grabber_;
  xcb_window_t frame_ = XCB_WINDOW_NONE;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  xcb_damage_damage_t damage_ = 0;  // on the frame
  CaptureArea area_;                // the frame in root coordinates, the size of its pixmap
  xcb_atom_t netWmState_ = XCB_ATOM_NONE;
  xcb_atom_t hiddenState_ = XCB_ATOM_NONE;
  bool dirty_ = true;    // the first picture is always read
  bool changed_ = true;  // map state, parent or _NET_WM_STATE changed: read them again
  bool visible_ = false;
  bool gone_ = false;
};

std::optional<std::string> WindowSource::open() {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return x11_.failure();
  const X11Connection::ReplyWait waiting(x11_);
  if (!x11_.has(xcb_composite_id)) return "The X server lacks the Composite extension";
  if (auto refused = grabber_.open()) return refused;
  XcbReply<xcb_composite_query_version_reply_t> composite(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  if (!composite || (composite->major_version == 0 && composite->minor_version < 2)) {
    return "The X server's Composite extension is too old";
  }
  const std::vector<xcb_atom_t> atoms = x11_.atoms({"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"});
  netWmState_ = atoms[0];
  hiddenState_ = atoms[1];
  const uint32_t events[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  XcbReply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_change_window_attributes_checked(c, client_, XCB_CW_EVENT_MASK, events)));
  if (error || !refresh()) return "Window " + std::to_string(client_) + " is gone";
  return std::nullopt;
}

// Takes in an event of the client or its frame.
void WindowSource::take(const xcb_generic_event_t& event, uint8_t type) {
  xcb_connection_t* c = x11_.get();
  const auto* raw = &event;
  switch (type) {
    case XCB_DESTROY_NOTIFY: {
      const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(raw);
      if (destroyed->window == client_) gone_ = true;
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
      if (property->window == client_ && property->atom == netWmState_) changed_ = true;
      break;
    }
    default:
      break;  // errors of requests without replies (a frame that went away meanwhile) need nothing
  }
}

CaptureTick WindowSource::next() {
  CaptureTick tick;
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) {
    tick.stopped = connectionLostLine;
    return tick;
  }
  const X11Connection::ReplyWait waiting(x11_);
  grabber_.takeEvents(
      damage_, [&](const xcb_rectangle_t&) { dirty_ = true; },
      [&](const xcb_generic_event_t& event, uint8_t type) { take(event, type); });
  if (changed_ && !gone_) refresh();
  if (gone_) {
    tick.stopped = "Window " + std::to_string(client_) + " was closed";
  } else if (!visible_) {
    dirty_ = true;  // the first picture after it comes back is new
    tick.status = platform::frameSuspended;
  } else {
    if (grabber_.pointerMoved(area_)) dirty_ = true;
    if (dirty_) {
      const CaptureGrabber::Grab grab = grabber_.grab(pixmap_, 0, 0, area_);
      if (grab.outcome == CaptureGrabber::Outcome::picture) {
        dirty_ = false;
        tick.status = platform::frameComplete;
        tick.picture = grab.picture;
      } else {
        tick.skipped = true;
      }
      // Gone between the last events and this read (unmapped, resized); the next tick knows why.
      if (grab.outcome == CaptureGrabber::Outcome::failed) changed_ = true;
    }
  }
  if (xcb_connection_has_error(c)) tick.stopped = connectionLostLine;
  return tick;
}

// Reads the client's map state, _NET_WM_STATE and place in the tree; false when the client is gone.
bool WindowSource::refresh() {
  xcb_connection_t* c = x11_.get();
  changed_ = false;
  const auto attributesCookie = xcb_get_window_attributes(c, client_);
  const auto stateCookie = xcb_get_property(c, 0, client_, netWmState_, XCB_ATOM_ATOM, 0, 64);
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
  xcb_window_t top = client_;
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

void WindowSource::dropFrame() {
  xcb_connection_t* c = x11_.get();
  if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
  if (damage_ != 0) xcb_damage_destroy(c, damage_);
  if (frame_ != XCB_WINDOW_NONE) {
    xcb_composite_unredirect_window(c, frame_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    if (frame_ != client_) {
      const uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
      xcb_change_window_attributes(c, frame_, XCB_CW_EVENT_MASK, none);
    }
  }
  pixmap_ = XCB_NONE;
  damage_ = 0;
  frame_ = XCB_WINDOW_NONE;
}

void WindowSource::useFrame(xcb_window_t frame) {
  xcb_connection_t* c = x11_.get();
  dropFrame();
  frame_ = frame;
  if (frame != client_) {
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
bool WindowSource::nameFrame() {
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

OpenedSource openWindowSource(uint32_t id, const platform::StreamConfiguration& configuration) {
  auto source = std::make_unique<WindowSource>(id, configuration);
  if (std::optional<std::string> error = source->open()) return *error;
  return std::unique_ptr<CaptureSource>(std::move(source));
}

}  // namespace linuxbackend
