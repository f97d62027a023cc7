#include "platform/linux/x11/capture.h"

#include <chrono>
#include <thread>

#include "platform/linux/capture/stream.h"
#include "platform/linux/x11/capture_grabber.h"
#include "platform/linux/x11/capture_source.h"
#include "platform/linux/x11/windows.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

// A window's pixmap is named when the grab begins: where the window was covered, it fills in only as the
// application repaints what the server exposed. Its pictures are taken until none came for this long.
constexpr auto windowQuiet = 50ms;
constexpr auto grabBound = 1s;
constexpr auto tickPause = 5ms;

}  // namespace

void X11ScreenCapture::shareableContent(
    std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion) {
  const xcb_screen_t* screen = x11_.screen();
  if (screen == nullptr) {
    completion(std::nullopt, x11_.failure());
    return;
  }
  platform::ShareableContent content;
  for (const Monitor& monitor : x11_.monitors()) {
    content.displays.push_back({monitor.name, monitor.width, monitor.height});
  }
  // Without RandR the root is the one display.
  if (x11_.monitors().empty()) content.displays.push_back({0, screen->width_in_pixels, screen->height_in_pixels});
  for (const ClientWindow& window : readWindows(x11_).frontToBack) {
    if (window.frame) content.windows.push_back({window.id, *window.frame});
  }
  completion(std::move(content), std::nullopt);
}

std::unique_ptr<platform::CaptureStream> X11ScreenCapture::makeStream(const platform::ContentFilter& filter,
                                                                      const platform::StreamConfiguration& configuration,
                                                                      platform::StreamOutput& output) {
  return makeCaptureStream(configuration, output, [filter, configuration] {
    return filter.kind == platform::ContentFilter::Kind::window ? openWindowSource(filter.id, configuration)
                                                                : openDisplaySource(filter.id, configuration);
  });
}

// A display is read on the call's own connection, in one round trip: no stream, no change tracking, no
// shared-memory segment (making one for a single read costs more than the read).
platform::Still X11ScreenCapture::grabDisplay(uint32_t id) {
  xcb_connection_t* c = x11_.get();
  if (c == nullptr) return *x11_.failure();
  const X11Connection::ReplyWait waiting(x11_);
  if (!isBgra32(c, x11_.screen()->root_depth)) return "Only displays of 24 or 32 bits per pixel can be read";
  const std::optional<CaptureArea> area = displayArea(x11_, id);
  if (!area) return "Display " + std::to_string(id) + " is gone";
  platform::StreamConfiguration configuration;
  configuration.showsCursor = false;
  configuration.queueDepth = 1;
  CaptureGrabber grabber(x11_, configuration, /*sharedMemory=*/false);  // read once: a plain reply is faster
  if (auto refused = grabber.open()) return *refused;
  CaptureGrabber::Grab grab =
      grabber.grab(x11_.root(), static_cast<int16_t>(area->x), static_cast<int16_t>(area->y), *area);
  if (grab.outcome != CaptureGrabber::Outcome::picture) return "Display " + std::to_string(id) + " could not be read";
  return std::move(grab.picture);
}

platform::Still X11ScreenCapture::grab(const platform::ContentFilter& filter) {
  if (filter.kind == platform::ContentFilter::Kind::display) return grabDisplay(filter.id);
  platform::StreamConfiguration configuration;
  configuration.showsCursor = false;
  configuration.queueDepth = 2;  // the last picture is held while the next one is read
  OpenedSource opened = openWindowSource(filter.id, configuration);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  CaptureSource& source = *std::get<std::unique_ptr<CaptureSource>>(opened);

  std::shared_ptr<const platform::PixelBuffer> picture;
  const auto start = std::chrono::steady_clock::now();
  auto lastPicture = start;
  bool suspended = false;
  while (true) {
    CaptureTick tick = source.next();
    if (tick.stopped) return *tick.stopped;
    const auto now = std::chrono::steady_clock::now();
    suspended = tick.status == platform::frameSuspended;
    if (tick.status == platform::frameComplete && tick.picture) {
      picture = std::move(tick.picture);
      lastPicture = now;
    }
    if (picture && now - lastPicture >= windowQuiet) return picture;
    if (now - start >= grabBound) break;
    std::this_thread::sleep_for(tickPause);
  }
  // Still repainting after the bound: the latest picture is as good as any.
  if (picture) return picture;
  const std::string name = "Window " + std::to_string(filter.id);
  if (suspended) return name + " is minimized or not mapped: there is nothing of it to show";
  return name + " could not be read";
}

}  // namespace linuxbackend
