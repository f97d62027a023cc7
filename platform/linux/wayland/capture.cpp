/*
 * Lists what can be recorded, makes capture streams and takes single stills through Wayland screen
 * copy. Displays and windows come from the shared CaptureWindows, pixels from a ScreencopySource
 * made anew for each stream and each grab. A stream's source is made and opened inside the
 * callable given to makeCaptureStream; a grab opens its own and asks it in a loop until a picture,
 * an end or the deadline.
 */
#include "platform/linux/wayland/capture.h"

#include <chrono>
#include <cmath>

#include "platform/linux/capture/stream.h"
#include "platform/linux/wayland/capture_connection.h"
#include "platform/linux/wayland/capture_source.h"
#include "platform/rounding.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

constexpr auto grabBound = 1s;
constexpr auto grabSlice = 50ms;

}  // namespace

void WaylandScreenCapture::shareableContent(
    std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion) {
  // Asked first, so that a compositor without screen copy is said before any window is chosen.
  {
    CaptureConnection connection;
    if (std::optional<std::string> refused = connection.open()) {
      completion(std::nullopt, refused);
      return;
    }
  }
  platform::ShareableContent content;
  // The successful completion is called after the try block, so a DesktopFailure thrown by the
  // completion itself cannot lead to a second call of it.
  try {
    for (const OutputPlace& output : windows_.outputs()) {
      content.displays.push_back(
          {output.id, platform::roundedToInteger(output.frame.width), platform::roundedToInteger(output.frame.height)});
    }
    content.windows = windows_.windows();
  } catch (const platform::DesktopFailure& failure) {
    completion(std::nullopt, failure.what());
    return;
  }
  completion(std::move(content), std::nullopt);
}

std::unique_ptr<platform::CaptureStream> WaylandScreenCapture::makeStream(
    const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration,
    platform::StreamOutput& output) {
  // The filter and configuration are copied, so the callable does not depend on the caller's
  // arguments; windows_ is held by reference and must outlive its use.
  return makeCaptureStream(configuration, output, [filter, configuration, &windows = windows_]() -> OpenedSource {
    auto source = std::make_unique<ScreencopySource>(filter, configuration, windows, /*continuous=*/true);
    if (std::optional<std::string> error = source->open()) return *error;
    return std::unique_ptr<CaptureSource>(std::move(source));
  });
}

platform::Still WaylandScreenCapture::grab(const platform::ContentFilter& filter) {
  platform::StreamConfiguration configuration;
  configuration.showsCursor = false;
  configuration.queueDepth = 1;
  ScreencopySource source(filter, configuration, windows_, /*continuous=*/false);
  if (std::optional<std::string> error = source.open()) return *error;
  const std::string name =
      (filter.kind == platform::ContentFilter::Kind::window ? "Window " : "Display ") + std::to_string(filter.id);
  const auto deadline = std::chrono::steady_clock::now() + grabBound;
  while (true) {
    // Asked before the deadline is checked, so a picture that arrives during the last wait still
    // counts.
    CaptureTick tick = source.next();
    if (tick.stopped) return *tick.stopped;
    if (tick.status == platform::frameComplete && tick.picture) return std::move(tick.picture);
    if (tick.status == platform::frameSuspended) return name + " is on no display: there is nothing of it to show";
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions: 0.6 ms left counts as 0 and ends the loop. With 120 ms left, full
    // waits would be 50, 50 and 20 ms.
    if (left <= 0ms) break;
    source.wait(std::min(left, grabSlice));
  }
  return name + " could not be read";
}

bool WaylandCapturePermission::allowed() {
  CaptureConnection connection;
  // open() returns an error line, so an empty result is success. It must run first, as it gathers
  // the outputs that hasOutput() looks at.
  return !connection.open() && connection.hasOutput();
}

}  // namespace linuxbackend
