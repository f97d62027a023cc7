#include "platform/linux/x11_capture.h"

#include "platform/linux/x11_capture_source.h"
#include "platform/linux/x11_capture_stream.h"
#include "platform/linux/x11_windows.h"

namespace linuxbackend {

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

}  // namespace linuxbackend
