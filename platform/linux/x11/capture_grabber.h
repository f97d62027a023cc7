#pragma once

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/frame_pool.h"
#include "platform/media.h"

namespace linuxbackend {

// A rectangle of pixels.
struct CaptureArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool intersects(const xcb_rectangle_t& r) const {
    return r.x < x + width && x < r.x + r.width && r.y < y + height && y < r.y + r.height;
  }
  bool operator==(const CaptureArea&) const = default;
};

// The root's region of display `id`: its RandR monitor, or the whole root for display 0 without RandR;
// nothing when there is no such display. Round trips: the caller holds a ReplyWait.
std::optional<CaptureArea> displayArea(X11Connection& x11, uint32_t id);

// How a stream ends when its connection broke or the server stopped answering.
inline constexpr char connectionLostLine[] = "The connection to the X display was lost";

// Whether pixels of `depth` come as 32 bits each, blue first: the only layout handed out as BGRA.
bool isBgra32(xcb_connection_t* connection, uint8_t depth);

// What the display and the window sources share on a stream's connection: the picture buffers, which the
// server fills through MIT-SHM in one round trip and which are handed out without a copy, and the pointer's
// picture (XFixes) blended into them. Used by the capture thread only.
class CaptureGrabber {
 public:
  // `sharedMemory` reads pictures through shared-memory segments, which pays when the segments are read
  // again and again; a single read is faster as a plain image reply (a fresh segment costs both sides its
  // page faults).
  CaptureGrabber(X11Connection& x11, const platform::StreamConfiguration& configuration, bool sharedMemory = true);

  // Sets up what every source needs (DAMAGE, and XFIXES for the pointer); an error description when the
  // server lacks it. Round trips: the caller holds a ReplyWait.
  std::optional<std::string> open();
  // Takes in what the server reported since the last tick, without waiting: `damaged` hears each area
  // that `damage` reports (0: none; `other` may change it), `other` every other event. The damage's region
  // is emptied at once (sent now: an idle tick makes no other request), so that the next change is
  // reported again.
  void takeEvents(const xcb_damage_damage_t& damage, const std::function<void(const xcb_rectangle_t&)>& damaged,
                  const std::function<void(const xcb_generic_event_t&, uint8_t type)>& other);

  // Reads the pointer when it is drawn; true when it moved or changed its picture over `onRoot` (root
  // coordinates) since the last reading.
  bool pointerMoved(const CaptureArea& onRoot);

  enum class Outcome {
    picture,   // read
    noBuffer,  // every buffer is held by the receiver: nothing read
    failed,    // the server refused the read (the drawable changed or went away)
  };
  struct Grab {
    Outcome outcome = Outcome::failed;
    std::shared_ptr<const platform::PixelBuffer> picture;  // with Outcome::picture
  };
  // Reads onRoot.width × onRoot.height pixels of `drawable` from (x, y), with the pointer drawn where it
  // lies on `onRoot`.
  Grab grab(xcb_drawable_t drawable, int16_t x, int16_t y, const CaptureArea& onRoot);

 private:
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

  X11Connection& x11_;
  const bool showsCursor_;
  const size_t depth_;  // pictures in flight at most
  std::shared_ptr<FramePool> pool_;
  const bool sharedMemory_;
  uint8_t damageEvent_ = 0;
  Pointer pointer_;
};

}  // namespace linuxbackend
