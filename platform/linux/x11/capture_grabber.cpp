/*
 * Reads pixels of an X drawable into pooled buffers and hands them out as shared pictures, with
 * the pointer blended in on request. open() has to succeed first: it creates the pool that grab()
 * draws from and learns the event number by which takeEvents() recognises damage. On each tick a
 * source drains the events, then calls pointerMoved(), which refreshes the stored pointer, and
 * then grab(), which draws that stored pointer without asking the server again. The two free
 * functions settle beforehand which part of the root to read and whether its pixels have the
 * layout grab() assumes.
 */
#include "platform/linux/x11/capture_grabber.h"

#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11/cursor.h"

namespace linuxbackend {

std::optional<CaptureArea> displayArea(X11Connection& x11, uint32_t id) {
  const xcb_screen_t* screen = x11.screen();
  if (screen == nullptr) return std::nullopt;
  const std::vector<Monitor>& monitors = x11.monitors();
  const auto monitor = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.name == id; });
  if (monitor != monitors.end()) return CaptureArea{monitor->x, monitor->y, monitor->width, monitor->height};
  // Id 0 stands for the whole root just when the monitor list is empty; with monitors present, an
  // unmatched 0 yields nothing like any other unknown id.
  if (monitors.empty() && id == 0) return CaptureArea{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  return std::nullopt;
}

bool isBgra32(xcb_connection_t* connection, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32)) return false;
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0; xcb_format_next(&format)) {
    // Depth counts the meaningful bits, bits_per_pixel the storage: depth 24 may also be packed
    // into 3 bytes, which would not fit the 4-byte pixels of grab().
    if (format.data->depth == depth) return format.data->bits_per_pixel == 32;
  }
  return false;
}

// A queueDepth of zero or less becomes 1, so the pool is asked for at least one buffer.
CaptureGrabber::CaptureGrabber(X11Connection& x11, const platform::StreamConfiguration& configuration,
                               bool sharedMemory)
    : x11_(x11), showsCursor_(configuration.showsCursor),
      depth_(static_cast<size_t>(std::max(1, configuration.queueDepth))), sharedMemory_(sharedMemory) {}

std::optional<std::string> CaptureGrabber::open() {
  xcb_connection_t* c = x11_.get();
  if (!x11_.has(xcb_damage_id)) return "The X server lacks the DAMAGE extension";
  if (showsCursor_ && !x11_.has(xcb_xfixes_id)) return "The X server lacks the XFIXES extension";
  pool_ = FramePool::make(depth_, sharedMemory_ && x11_.has(xcb_shm_id));
  // Each extension must be told the version we speak before its first request; an absent one is not asked
  // (that would close the connection).
  const auto damageVersion = xcb_damage_query_version(c, 1, 1);
  const bool xfixesPresent = x11_.has(xcb_xfixes_id);
  // Sent before the DAMAGE reply is awaited, so both questions share one round trip.
  const auto xfixesVersion = xfixesPresent ? xcb_xfixes_query_version(c, 4, 0) : xcb_xfixes_query_version_cookie_t{};
  XcbReply<xcb_damage_query_version_reply_t> damage(xcb_damage_query_version_reply(c, damageVersion, nullptr));
  if (xfixesPresent) {
    // The version is not looked at, but a reply nobody collects would stay queued in xcb.
    const XcbReply<xcb_xfixes_query_version_reply_t> xfixes(xcb_xfixes_query_version_reply(c, xfixesVersion, nullptr));
  }
  if (!damage) return "The X server's DAMAGE extension does not answer";
  damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  return std::nullopt;
}

void CaptureGrabber::takeEvents(const xcb_damage_damage_t& damage,
                                const std::function<void(const xcb_rectangle_t&)>& damaged,
                                const std::function<void(const xcb_generic_event_t&, uint8_t type)>& other) {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return;
  bool reported = false;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
    XcbReply<xcb_generic_event_t> event(raw);
    // The top bit marks events another client sent with SendEvent; without the mask they would
    // match no event number.
    const uint8_t type = event->response_type & 0x7f;
    if (type != damageEvent_ + XCB_DAMAGE_NOTIFY) {
      other(*event, type);
      continue;
    }
    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(raw);
    if (damage == 0 || notify->damage != damage) continue;
    reported = true;
    damaged(notify->area);
  }
  if (reported && damage != 0) {
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    xcb_flush(c);
  }
}

bool CaptureGrabber::pointerMoved(const CaptureArea& onRoot) {
  if (!showsCursor_) return false;
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return false;
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> image(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!image) return false;
  // The picture's corner relative to the area: a pointer at x 1930 with xhot 4, on a monitor
  // starting at 1920, gives 1930 - 4 - 1920 = 6.
  const auto place = [&](const Pointer& p) {
    return CursorPicture{p.x - p.xhot - onRoot.x, p.y - p.yhot - onRoot.y, p.width, p.height, nullptr};
  };
  // Taken before the fields below are overwritten: a pointer that has just left the area still
  // needs a new picture, to be gone from it.
  const bool before = pointer_.known && cursorOverlaps(place(pointer_), onRoot.width, onRoot.height);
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
    // With fewer pixels than the size claims, the size becomes zero, so that blending does not
    // read past the end of argb.
    if (length < int64_t{image->width} * image->height) pointer_.width = pointer_.height = 0;
    pointer_.argb.assign(argb, argb + std::max(0, length));
    pointer_.serial = image->cursor_serial;
  }
  pointer_.known = true;
  const bool after = cursorOverlaps(place(pointer_), onRoot.width, onRoot.height);
  // Movement wholly outside the area, such as on another monitor, does not count.
  return !same && (before || after);
}

CaptureGrabber::Grab CaptureGrabber::grab(xcb_drawable_t drawable, int16_t x, int16_t y, const CaptureArea& onRoot) {
  Grab grab;
  xcb_connection_t* c = x11_.get();
  if (c == nullptr || onRoot.width <= 0 || onRoot.height <= 0) return grab;
  // Four bytes a pixel, no padding: 1920×1080 gives rows of 7680 bytes and 8294400 bytes in all.
  const int32_t bytesPerRow = onRoot.width * 4;
  const size_t bytes = static_cast<size_t>(bytesPerRow) * static_cast<size_t>(onRoot.height);
  FramePool::Buffer* buffer = pool_->acquire(c, bytes);
  if (buffer == nullptr) {
    grab.outcome = Outcome::noBuffer;
    return grab;
  }
  bool read = false;
  const auto width = static_cast<uint16_t>(onRoot.width);
  const auto height = static_cast<uint16_t>(onRoot.height);
  if (buffer->segment != 0) {
    // The server writes the pixels into the segment before it replies, so the reply's arrival
    // alone means the buffer is filled.
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, buffer->segment, 0),
        nullptr));
    read = reply != nullptr;
  } else {
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), nullptr));
    // A shorter reply counts as a failed read, since the copy takes the full size from it.
    if (reply && static_cast<size_t>(xcb_get_image_data_length(reply.get())) >= bytes) {
      std::memcpy(buffer->memory, xcb_get_image_data(reply.get()), bytes);
      read = true;
    }
  }
  if (!read) {
    // An unshared buffer must go back by hand, or the pool would have one fewer for later grabs.
    pool_->giveBack(buffer);
    return grab;
  }
  // The server's image does not include the pointer. It is drawn before share(), while the
  // receiver does not yet have the buffer.
  if (showsCursor_ && pointer_.known) {
    blendCursor(buffer->memory, onRoot.width, onRoot.height, bytesPerRow,
                {pointer_.x - pointer_.xhot - onRoot.x, pointer_.y - pointer_.yhot - onRoot.y, pointer_.width,
                 pointer_.height, pointer_.argb.data()});
  }
  grab.outcome = Outcome::picture;
  grab.picture = pool_->share(buffer, onRoot.width, onRoot.height, bytesPerRow);
  return grab;
}

}  // namespace linuxbackend
