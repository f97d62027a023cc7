#include <xcb/damage.h>
#include <xcb/randr.h>

#include <algorithm>
#include <chrono>

#include "platform/linux/x11/capture_grabber.h"
#include "platform/linux/x11/capture_source.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

// Reads that fail this long while the monitor looks unchanged end the stream rather than stall it.
constexpr auto failingBound = 2s;

std::string size(const CaptureArea& area) { return std::to_string(area.width) + "×" + std::to_string(area.height); }
std::string place(const CaptureArea& area) { return std::to_string(area.x) + "," + std::to_string(area.y); }

class DisplaySource : public CaptureSource {
 public:
  DisplaySource(uint32_t id, const platform::StreamConfiguration& configuration)
      : id_(id), grabber_(x11_, configuration) {}

  ~DisplaySource() override {
    xcb_connection_t* c = x11_.get();
    if (c == nullptr || damage_ == 0) return;
    xcb_damage_destroy(c, damage_);
    xcb_flush(c);
  }

  std::optional<std::string> open();
  CaptureTick next() override;

 private:
  std::optional<std::string> recheck();
  std::string name() const { return "Display " + std::to_string(id_); }

  const uint32_t id_;
  X11Connection x11_;
  CaptureGrabber grabber_;
  CaptureArea area_;  // the monitor's region of the root
  bool watched_ = false;  // RandR reports changes of the screen and its monitors
  uint8_t randrEvent_ = 0;
  xcb_damage_damage_t damage_ = 0;
  bool dirty_ = true;           // the first picture is always read
  bool layoutChanged_ = false;  // RandR reported a change: read the monitors again
  std::optional<std::chrono::steady_clock::time_point> failingSince_;
};

std::optional<std::string> DisplaySource::open() {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return x11_.failure();
  const X11Connection::ReplyWait waiting(x11_);
  if (auto refused = grabber_.open()) return refused;
  const xcb_screen_t* screen = x11_.screen();
  if (!isBgra32(c, screen->root_depth)) return "Only displays of 24 or 32 bits per pixel can be recorded";
  const std::optional<CaptureArea> area = displayArea(x11_, id_);
  if (!area) return name() + " is gone";
  area_ = *area;
  if (!x11_.monitors().empty()) {
    xcb_randr_select_input(c, x11_.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    randrEvent_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    watched_ = true;
  }
  damage_ = xcb_generate_id(c);
  // Each new rectangle is reported, so that drawing on other monitors can be told apart.
  XcbReply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_damage_create_checked(c, damage_, x11_.root(), XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
  if (error) {
    damage_ = 0;
    return "Cannot watch the display for changes";
  }
  return std::nullopt;
}

// Reads the monitors again; why the display cannot be recorded as it was, or nothing when it still can.
std::optional<std::string> DisplaySource::recheck() {
  if (!watched_) return std::nullopt;  // without RandR the root keeps its size
  const std::optional<std::vector<Monitor>> monitors = x11_.readMonitors();
  if (!monitors) return std::nullopt;  // no answer: the connection is lost, which the tick reports
  const auto monitor =
      std::find_if(monitors->begin(), monitors->end(), [&](const Monitor& m) { return m.name == id_; });
  if (monitor == monitors->end()) return name() + " was removed";
  const CaptureArea now{monitor->x, monitor->y, monitor->width, monitor->height};
  if (now.width != area_.width || now.height != area_.height) {
    return name() + " changed size (" + size(area_) + " → " + size(now) + ")";
  }
  if (now.x != area_.x || now.y != area_.y) return name() + " moved (" + place(area_) + " → " + place(now) + ")";
  return std::nullopt;
}

CaptureTick DisplaySource::next() {
  CaptureTick tick;
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) {
    tick.stopped = connectionLostLine;
    return tick;
  }
  const X11Connection::ReplyWait waiting(x11_);
  grabber_.takeEvents(
      damage_, [&](const xcb_rectangle_t& area) { dirty_ = dirty_ || area_.intersects(area); },
      [&](const xcb_generic_event_t&, uint8_t type) {
        // A mode change, a monitor added or removed: each ends in a new reading of the monitors.
        const int code = type - randrEvent_;
        if (watched_ && (code == XCB_RANDR_SCREEN_CHANGE_NOTIFY || code == XCB_RANDR_NOTIFY)) layoutChanged_ = true;
      });
  if (layoutChanged_) {
    layoutChanged_ = false;
    tick.stopped = recheck();
  }
  if (!tick.stopped && grabber_.pointerMoved(area_)) dirty_ = true;
  if (!tick.stopped && dirty_) {
    const CaptureGrabber::Grab grab =
        grabber_.grab(x11_.root(), static_cast<int16_t>(area_.x), static_cast<int16_t>(area_.y), area_);
    if (grab.outcome == CaptureGrabber::Outcome::picture) {
      dirty_ = false;
      failingSince_.reset();
      tick.status = platform::frameComplete;
      tick.picture = grab.picture;
    } else {
      tick.skipped = true;
    }
    if (grab.outcome == CaptureGrabber::Outcome::failed) {
      // A read of the root fails when the monitor no longer lies where it did.
      const auto now = std::chrono::steady_clock::now();
      if (!failingSince_) failingSince_ = now;
      tick.stopped = recheck();
      if (!tick.stopped && now - *failingSince_ > failingBound) tick.stopped = name() + " cannot be read";
    }
  }
  if (xcb_connection_has_error(c)) tick.stopped = connectionLostLine;
  return tick;
}

}  // namespace

OpenedSource openDisplaySource(uint32_t id, const platform::StreamConfiguration& configuration) {
  auto source = std::make_unique<DisplaySource>(id, configuration);
  if (std::optional<std::string> error = source->open()) return *error;
  return std::unique_ptr<CaptureSource>(std::move(source));
}

}  // namespace linuxbackend
