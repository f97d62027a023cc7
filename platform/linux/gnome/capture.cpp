/*
 * Turns frames of mutter screen casts into cropped pictures, either as a running stream or as a
 * single still. A content filter is first resolved to a cast target: the primary monitor whole, or
 * a window's shell id with the place of its frame inside the cast. A stream keeps one cast open
 * and is polled through next() and await(), while a still opens a cast, takes its first frame and
 * drops it. Both ways end in pictureOf, which copies the pixels, so a picture does not depend on
 * the cast that it came from.
 */
#include "platform/linux/gnome/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/desktop.h"
#include "platform/linux/capture/stream.h"
#include "platform/linux/gnome/desktop.h"
#include "platform/rounding.h"

namespace linuxbackend {
namespace {

using Clock = std::chrono::steady_clock;
// The refusal in grab() spells this bound out in words, so the two change together.
constexpr auto grabBound = std::chrono::seconds(1);

// What a cast is read for: the window's frame within the cast's picture, for a window.
struct CastTarget {
  uint64_t shellId = 0;  // 0 for the primary monitor
  std::string name;
  std::optional<platform::Rect> crop;
};

// The buffer points into bytes, so a Picture must stay where it was built; pictureOf keeps it on
// the heap behind a shared_ptr.
struct Picture {
  std::vector<uint8_t> bytes;
  platform::PixelBuffer buffer;
};

// The cast's frame as a picture, cropped; null when nothing of it is left.
std::shared_ptr<const platform::PixelBuffer> pictureOf(const GnomeCast::Frame& frame,
                                                       const std::optional<platform::Rect>& crop,
                                                       std::shared_ptr<std::atomic<int>> outstanding) {
  // Clamping keeps the copy inside the frame: in a cast 1000 wide, a crop at x 900 with width 200
  // gives left 900 and width 100.
  int64_t left = 0, top = 0, width = frame.width, height = frame.height;
  if (crop) {
    left = std::clamp<int64_t>(platform::roundedToInteger(crop->x), 0, frame.width);
    top = std::clamp<int64_t>(platform::roundedToInteger(crop->y), 0, frame.height);
    width = std::clamp<int64_t>(platform::roundedToInteger(crop->width), 0, frame.width - left);
    height = std::clamp<int64_t>(platform::roundedToInteger(crop->height), 0, frame.height - top);
  }
  // A crop that begins at or past the right or bottom edge is clamped to nothing and ends here.
  if (width <= 0 || height <= 0) return nullptr;
  auto picture = std::make_shared<Picture>();
  picture->bytes.resize(static_cast<size_t>(width) * height * 4);
  // Source rows lie a stride apart, while the copy is packed at four bytes a pixel.
  for (int64_t row = 0; row < height; ++row)
    std::copy_n(frame.pixels.data() + (top + row) * frame.stride + left * 4, width * 4,
                picture->bytes.data() + row * width * 4);
  picture->buffer = {picture->bytes.data(), static_cast<int32_t>(width), static_cast<int32_t>(height),
                     static_cast<int32_t>(width * 4)};
  if (outstanding) ++*outstanding;
  // The returned pointer aims at the buffer inside the Picture, and its deleter holds the Picture,
  // so the pixels live until the last holder lets go. The deleter also lowers the shared count,
  // which by then may have outlived the CastSource.
  return std::shared_ptr<const platform::PixelBuffer>(&picture->buffer, [picture, outstanding](const platform::PixelBuffer*) {
    if (outstanding) --*outstanding;
  });
}

class CastSource : public CaptureSource {
 public:
  // A depth below 1 would make next() skip every frame, so it is raised to 1.
  CastSource(std::unique_ptr<GnomeCast> cast, CastTarget target, int queueDepth)
      : cast_(std::move(cast)), target_(std::move(target)), depth_(std::max(1, queueDepth)) {}

  CaptureTick next() override {
    CaptureTick tick;
    if (const auto ended = cast_->ended()) {
      tick.stopped = target_.shellId != 0 ? target_.name + " was closed" : *ended;
      return tick;
    }
    if (!cast_->newest(sequence_, Clock::now(), &frame_)) return tick;  // idle: mutter sends only what changed
    // Advanced before the depth check, so a skipped frame is not offered again; the next tick
    // waits for newer content.
    sequence_ = frame_.sequence;
    // With a depth of 3 and three pictures still held by their receivers, a new frame is dropped
    // instead of copied.
    if (*outstanding_ >= depth_) {
      tick.skipped = true;
      return tick;
    }
    tick.picture = pictureOf(frame_, target_.crop, outstanding_);
    tick.status = tick.picture ? platform::frameComplete : platform::frameSuspended;
    return tick;
  }

  bool await(Clock::time_point deadline) override {
    GnomeCast::Frame ignored;
    // Only waits: the frame is taken by the next tick.
    return cast_->newest(sequence_, deadline, &ignored) || cast_->ended().has_value();
  }

 private:
  std::unique_ptr<GnomeCast> cast_;
  CastTarget target_;
  int depth_;
  // A cast numbers its frames from 1, so 0 accepts whichever comes first.
  uint64_t sequence_ = 0;
  GnomeCast::Frame frame_;
  std::shared_ptr<std::atomic<int>> outstanding_ = std::make_shared<std::atomic<int>>(0);
};

// What the filter names, asked of the shell now: the window's id and where its frame lies in its cast.
std::variant<CastTarget, std::string> targetOf(GnomeDesktop& desktop, const platform::ContentFilter& filter) {
  CastTarget target;
  if (filter.kind == platform::ContentFilter::Kind::display) {
    target.name = "Display " + std::to_string(filter.id);
    if (filter.id != 1) return target.name + " is not the primary monitor, the one GNOME's screen cast records here";
    return target;
  }
  target.name = "Window " + std::to_string(filter.id);
  // Read afresh, because the crop is only right for where the window lies now.
  const GnomeLayout& layout = desktop.layout(true);
  const GnomeView* view = layout.view(filter.id);
  const ClientWindow* window = layout.snapshot.find(filter.id);
  // A shell id of 0 must not go on: openCast would take it as the request for the primary monitor.
  if (view == nullptr || window == nullptr || !window->frame || view->shellId == 0) return target.name + " is gone";
  target.shellId = view->shellId;
  // Both rectangles share one origin, so the difference is a place in the cast: a frame at 100,80
  // in a buffer at 74,57 is cropped from 26,23.
  target.crop = platform::Rect{window->frame->x - view->buffer.x, window->frame->y - view->buffer.y,
                               window->frame->width, window->frame->height};
  return target;
}

}  // namespace

void GnomeScreenCapture::shareableContent(
    std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion) {
  platform::ShareableContent content;
  try {
    const std::vector<GnomeMonitor>& monitors = desktop_.monitors().monitors;
    if (!monitors.empty())
      content.displays.push_back({1, platform::roundedToInteger(monitors.front().frame.width),
                                  platform::roundedToInteger(monitors.front().frame.height)});
    // Windows without a frame are left out, since targetOf would refuse them.
    for (const ClientWindow& window : desktop_.layout(true).snapshot.frontToBack)
      if (window.frame) content.windows.push_back({window.id, *window.frame});
  } catch (const platform::DesktopFailure& failure) {
    completion(std::nullopt, failure.what());
    return;
  }
  completion(std::move(content), std::nullopt);
}

// The target is settled now, but a refusal is reported and the cast opened only when the callback
// runs. The callback holds this object, which must still exist then.
std::unique_ptr<platform::CaptureStream> GnomeScreenCapture::makeStream(
    const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration,
    platform::StreamOutput& output) {
  std::variant<CastTarget, std::string> target = targetOf(desktop_, filter);
  return makeCaptureStream(configuration, output, [this, target, configuration]() -> OpenedSource {
    if (const std::string* refused = std::get_if<std::string>(&target)) return *refused;
    const CastTarget& chosen = std::get<CastTarget>(target);
    std::variant<std::unique_ptr<GnomeCast>, std::string> cast = shell_.openCast(chosen.shellId, configuration.showsCursor);
    if (std::string* failed = std::get_if<std::string>(&cast)) return *failed;
    return std::unique_ptr<CaptureSource>(std::make_unique<CastSource>(
        std::move(std::get<std::unique_ptr<GnomeCast>>(cast)), chosen, configuration.queueDepth));
  });
}

platform::Still GnomeScreenCapture::grab(const platform::ContentFilter& filter) {
  std::variant<CastTarget, std::string> target;
  try {
    target = targetOf(desktop_, filter);
  } catch (const platform::DesktopFailure& failure) {
    return std::string(failure.what());
  }
  if (std::string* refused = std::get_if<std::string>(&target)) return *refused;
  const CastTarget& chosen = std::get<CastTarget>(target);
  std::variant<std::unique_ptr<GnomeCast>, std::string> cast = shell_.openCast(chosen.shellId, false);
  if (std::string* failed = std::get_if<std::string>(&cast)) return *failed;
  GnomeCast::Frame frame;
  if (!std::get<std::unique_ptr<GnomeCast>>(cast)->newest(0, Clock::now() + grabBound, &frame))
    return chosen.name + " could not be read: the shell's screen cast sent no picture within a second";
  std::shared_ptr<const platform::PixelBuffer> picture = pictureOf(frame, chosen.crop, nullptr);
  if (!picture) return chosen.name + " is on no display: there is nothing of it to show";
  return picture;
}

bool GnomeCapturePermission::allowed() { return shell_.reach().screenCast; }

// Throws DesktopFailure, with words for the user, when the extension is not loaded after enabling.
bool GnomeCapturePermission::request() {
  shell_.enableExtension();
  return allowed();
}

}  // namespace linuxbackend
