#include "platform/linux/wayland/capture_source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The compositor describes a new frame's buffer at once; a tick waits this long for it, so that the copy is
// asked in the same tick rather than the next (which would halve the frame rate).
constexpr auto describeBound = 5ms;
// A window's frame is read again this often, so that the copied region follows it.
constexpr auto placeInterval = 100ms;
// Frames that fail this long in a row end the stream rather than stall it.
constexpr auto failingBound = 2s;

}  // namespace

std::optional<ChannelOrder> channelOrder(uint32_t shmFormat) {
  switch (shmFormat) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
      return ChannelOrder::bgra;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
      return ChannelOrder::rgba;
    default:
      return std::nullopt;
  }
}

void uprightBgra(uint8_t* pixels, int32_t width, int32_t height, int32_t bytesPerRow, ChannelOrder order,
                 bool bottomUp) {
  if (order == ChannelOrder::rgba) {
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* pixel = pixels + static_cast<ptrdiff_t>(y) * bytesPerRow;
      for (int32_t x = 0; x < width; ++x, pixel += 4) std::swap(pixel[0], pixel[2]);
    }
  }
  if (!bottomUp) return;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> spare(rowBytes);
  for (int32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    uint8_t* upper = pixels + static_cast<ptrdiff_t>(top) * bytesPerRow;
    uint8_t* lower = pixels + static_cast<ptrdiff_t>(bottom) * bytesPerRow;
    std::memcpy(spare.data(), upper, rowBytes);
    std::memcpy(upper, lower, rowBytes);
    std::memcpy(lower, spare.data(), rowBytes);
  }
}

std::optional<OutputRegion> windowRegion(const platform::Rect& window, const std::vector<OutputPlace>& outputs) {
  const OutputPlace* best = nullptr;
  double bestArea = 0;
  for (const OutputPlace& output : outputs) {
    const double left = std::max(window.x, output.frame.x);
    const double top = std::max(window.y, output.frame.y);
    const double right = std::min(window.x + window.width, output.frame.x + output.frame.width);
    const double bottom = std::min(window.y + window.height, output.frame.y + output.frame.height);
    const double area = std::max(0.0, right - left) * std::max(0.0, bottom - top);
    if (area > bestArea) {
      best = &output;
      bestArea = area;
    }
  }
  if (best == nullptr) return std::nullopt;
  // Whole points that cover the window, inside the output.
  const auto clamp = [](double value, double size) { return std::clamp(value, 0.0, std::ceil(size)); };
  const double left = clamp(std::floor(window.x - best->frame.x), best->frame.width);
  const double top = clamp(std::floor(window.y - best->frame.y), best->frame.height);
  const double right = clamp(std::ceil(window.x + window.width - best->frame.x), best->frame.width);
  const double bottom = clamp(std::ceil(window.y + window.height - best->frame.y), best->frame.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return OutputRegion{best->name, static_cast<int32_t>(left), static_cast<int32_t>(top),
                      static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top)};
}

std::shared_ptr<ShmFrames> ShmFrames::make(size_t count) { return std::shared_ptr<ShmFrames>(new ShmFrames(count)); }

ShmFrames::~ShmFrames() {
  for (auto& buffer : buffers_) release(*buffer);
}

void ShmFrames::release(Buffer& buffer) {
  if (buffer.proxy != nullptr) wl_buffer_destroy(buffer.proxy);
  if (buffer.memory != nullptr) munmap(buffer.memory, buffer.size);
  buffer = Buffer{};
}

bool ShmFrames::allocate(wl_shm* shm, Buffer& buffer, const Shape& shape) {
  const size_t size = static_cast<size_t>(shape.stride) * static_cast<size_t>(shape.height);
  if (shape.width <= 0 || shape.height <= 0 || shape.stride < shape.width * 4 || size == 0) return false;
  const int fd = memfd_create("zelk-screen-frame", MFD_CLOEXEC);
  if (fd < 0) return false;
  void* memory = ftruncate(fd, static_cast<off_t>(size)) == 0
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (memory == MAP_FAILED) {
    close(fd);
    return false;
  }
  // The compositor keeps its own reference to the memory; the pool and the descriptor are not needed after.
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
  wl_buffer* proxy = wl_shm_pool_create_buffer(pool, 0, shape.width, shape.height, shape.stride, shape.format);
  wl_shm_pool_destroy(pool);
  close(fd);
  buffer = Buffer{static_cast<uint8_t*>(memory), size, proxy, shape, false};
  return true;
}

ShmFrames::Buffer* ShmFrames::acquire(wl_shm* shm, const Shape& shape) {
  Buffer* free = nullptr;
  {
    const std::lock_guard lock(mutex_);
    for (auto& buffer : buffers_) {
      if (buffer->held) continue;
      if (buffer->shape == shape && buffer->memory != nullptr) {
        buffer->held = true;
        return buffer.get();
      }
      if (free == nullptr) free = buffer.get();
    }
    if (free == nullptr && buffers_.size() >= count_) return nullptr;
    if (free == nullptr) {
      buffers_.push_back(std::make_unique<Buffer>());
      free = buffers_.back().get();
    }
    free->held = true;
  }
  // Remade outside the lock: holders that let go meanwhile only touch other buffers' flags.
  release(*free);
  const bool made = allocate(shm, *free, shape);
  const std::lock_guard lock(mutex_);
  free->held = made;
  return made ? free : nullptr;
}

void ShmFrames::giveBack(Buffer* buffer) {
  const std::lock_guard lock(mutex_);
  buffer->held = false;
}

std::shared_ptr<const platform::PixelBuffer> ShmFrames::share(Buffer* buffer) {
  auto* picture =
      new platform::PixelBuffer{buffer->memory, buffer->shape.width, buffer->shape.height, buffer->shape.stride};
  return std::shared_ptr<const platform::PixelBuffer>(
      picture, [pool = shared_from_this(), buffer](const platform::PixelBuffer* done) {
        delete done;
        pool->giveBack(buffer);
      });
}

void ShmFrames::dropProxies() {
  const std::lock_guard lock(mutex_);
  for (auto& buffer : buffers_) {
    if (buffer->proxy != nullptr) wl_buffer_destroy(buffer->proxy);
    buffer->proxy = nullptr;
  }
}

ScreencopySource::ScreencopySource(const platform::ContentFilter& filter,
                                   const platform::StreamConfiguration& configuration, CaptureWindows& windows,
                                   bool continuous)
    : filter_(filter),
      showsCursor_(configuration.showsCursor),
      continuous_(continuous),
      // Beyond what the receiver may hold: the one the compositor copies into, and the one kept for the slot.
      depth_(static_cast<size_t>(std::max(1, configuration.queueDepth)) + 2),
      windows_(windows) {}

ScreencopySource::~ScreencopySource() {
  dropFrame();
  if (frames_) frames_->dropProxies();
}

std::string ScreencopySource::name() const {
  return (filter_.kind == platform::ContentFilter::Kind::window ? "Window " : "Display ") + std::to_string(filter_.id);
}

std::optional<std::string> ScreencopySource::open() {
  if (auto refused = connection_.open()) return refused;
  frames_ = ShmFrames::make(depth_);
  try {
    places_ = windows_.outputs();
    if (filter_.kind == platform::ContentFilter::Kind::display) {
      const auto place =
          std::find_if(places_.begin(), places_.end(), [&](const auto& p) { return p.id == filter_.id; });
      if (place == places_.end() || connection_.output(place->name) == nullptr) return name() + " is gone";
      outputName_ = place->name;
      return std::nullopt;
    }
    const std::optional<WindowPlace> place = windows_.frameOf(filter_.id);
    if (!place) return name() + " is gone";
    region_ = place->shown ? windowRegion(place->frame, places_) : std::nullopt;
  } catch (const platform::DesktopFailure& failure) {
    return failure.what();
  }
  placeRead_ = Clock::now();
  return std::nullopt;
}

// Reads where the window is now: every so often, and before a copy is handed out, so that a copy of the
// place the window just left (or closed from) is never shown. A new place drops the frame asked for the old
// one. The stop description when the window or the display is gone.
std::optional<std::string> ScreencopySource::follow(CaptureTick& tick) {
  const bool outputsChanged = connection_.takeOutputsChanged();
  if (filter_.kind == platform::ContentFilter::Kind::display) {
    if (connection_.output(outputName_) == nullptr) return name() + " was removed";
    return std::nullopt;
  }
  const auto now = Clock::now();
  if (outputsChanged || step_ == Step::ready || pending_ != nullptr || now - placeRead_ >= placeInterval) {
    placeRead_ = now;
    std::optional<WindowPlace> place;
    try {
      place = windows_.frameOf(filter_.id);
      if (place && outputsChanged) places_ = windows_.outputs();
    } catch (const platform::DesktopFailure& failure) {
      return failure.what();
    }
    if (!place) return name() + " was closed";
    // A window the compositor does not show has no pixels of its own on any output: its place shows others'.
    std::optional<OutputRegion> region = place->shown ? windowRegion(place->frame, places_) : std::nullopt;
    if (region != region_) {
      region_ = std::move(region);
      dropFrame();
      if (pending_ != nullptr) frames_->giveBack(std::exchange(pending_, nullptr));
      copiedOnce_ = false;  // the new place is shown at once, changed or not
    }
  }
  if (!region_) tick.status = platform::frameSuspended;
  return std::nullopt;
}

CaptureTick ScreencopySource::next() {
  CaptureTick tick;
  if (!connection_.dispatch(0ms)) {
    tick.stopped = compositorLostLine;
    return tick;
  }
  if ((tick.stopped = connection_.failure())) return tick;
  if ((tick.stopped = follow(tick))) return tick;
  if (unreadable_) {
    tick.stopped = "The Wayland compositor offers " + name() + " in no pixel format that can be read";
    return tick;
  }
  if (tick.status == platform::frameSuspended) return tick;

  aheadAsked_ = false;
  if (step_ == Step::ready) takeReady();
  if (pending_ != nullptr) {
    tick.status = platform::frameComplete;
    tick.picture = frames_->share(std::exchange(pending_, nullptr));
  }
  switch (step_) {
    case Step::failed: {
      // The output was turned off or changed under the copy: asked again below, for a bounded time.
      const auto now = Clock::now();
      if (!failingSince_) failingSince_ = now;
      if (now - *failingSince_ > failingBound) {
        tick.stopped = name() + " cannot be read";
        return tick;
      }
      dropFrame();
      tick.skipped = true;
      break;
    }
    case Step::waitingForBuffer:
      startCopy();
      if (step_ == Step::waitingForBuffer) tick.skipped = true;
      break;
    default:
      break;
  }
  if (step_ == Step::none && (continuous_ || !copiedOnce_)) {
    if (!request()) {
      // The window lies on an output this connection does not know (yet): nothing of it to show.
      tick.status = platform::frameSuspended;
      return tick;
    }
    if (!connection_.dispatch(describeBound, [&] { return step_ != Step::describing; })) {
      tick.stopped = compositorLostLine;
      return tick;
    }
  }
  connection_.flush();
  return tick;
}

void ScreencopySource::wait(std::chrono::milliseconds bound) {
  connection_.dispatch(bound, [&] { return step_ == Step::ready || step_ == Step::failed; });
}

bool ScreencopySource::await(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return true;
    // A lost connection has nothing more to wait on: the next tick says so. A failed copy is asked again
    // there too.
    if (!connection_.dispatch(left, [&] { return continuous_ && step_ == Step::ready; })) return false;
    if (!continuous_ || step_ != Step::ready) continue;
    // The copy came before the slot: it is kept for the slot, and the next one asked now, so that the
    // compositor's next change is copied while the slot is awaited. At most one copy ahead per slot, so
    // that a compositor faster than the stream's rate is not copied for nothing.
    takeReady();
    if (aheadAsked_) continue;
    aheadAsked_ = true;
    request();
  }
}

// Takes the copy in as the picture for the next slot, upright and BGRA, in place of an older one.
void ScreencopySource::takeReady() {
  uprightBgra(buffer_->memory, buffer_->shape.width, buffer_->shape.height, buffer_->shape.stride,
              *channelOrder(buffer_->shape.format), bottomUp_);
  if (pending_ != nullptr) frames_->giveBack(pending_);
  pending_ = std::exchange(buffer_, nullptr);
  failingSince_.reset();
  copiedOnce_ = true;
  dropFrame();
}

bool ScreencopySource::request() {
  static const zwlr_screencopy_frame_v1_listener listener{offered, flagged,       copied,   failed,
                                                          damaged, offeredDmabuf, described};
  const int32_t cursor = showsCursor_ ? 1 : 0;
  if (filter_.kind == platform::ContentFilter::Kind::display) {
    const CaptureConnection::Output* output = connection_.output(outputName_);
    if (output == nullptr) return false;
    frame_ = zwlr_screencopy_manager_v1_capture_output(connection_.screencopy(), cursor, output->proxy);
  } else {
    const CaptureConnection::Output* output = region_ ? connection_.output(region_->output) : nullptr;
    if (output == nullptr) return false;
    frame_ = zwlr_screencopy_manager_v1_capture_output_region(connection_.screencopy(), cursor, output->proxy,
                                                              region_->x, region_->y, region_->width, region_->height);
  }
  zwlr_screencopy_frame_v1_add_listener(frame_, &listener, this);
  step_ = Step::describing;
  offer_.reset();
  bottomUp_ = false;
  return true;
}

void ScreencopySource::startCopy() {
  if (!offer_) {
    unreadable_ = true;
    step_ = Step::failed;
    return;
  }
  buffer_ = frames_->acquire(connection_.shm(), *offer_);
  if (buffer_ == nullptr) {
    step_ = Step::waitingForBuffer;
    return;
  }
  // The first copy is made at once; later ones only once the output changed.
  if (copiedOnce_ && continuous_ &&
      connection_.screencopyVersion() >= ZWLR_SCREENCOPY_FRAME_V1_COPY_WITH_DAMAGE_SINCE_VERSION) {
    zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer_->proxy);
  } else {
    zwlr_screencopy_frame_v1_copy(frame_, buffer_->proxy);
  }
  step_ = Step::copying;
}

void ScreencopySource::dropFrame() {
  if (frame_ != nullptr) zwlr_screencopy_frame_v1_destroy(frame_);
  frame_ = nullptr;
  // A copy the compositor had not made yet is not made after the frame's end: its buffer is free again.
  if (buffer_ != nullptr) frames_->giveBack(std::exchange(buffer_, nullptr));
  step_ = Step::none;
}

void ScreencopySource::offered(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                               uint32_t stride) {
  auto& self = *static_cast<ScreencopySource*>(data);
  if (channelOrder(format)) {
    self.offer_ = ShmFrames::Shape{format, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                   static_cast<int32_t>(stride)};
  }
  // Before version 3 this one event is the whole description.
  if (self.connection_.screencopyVersion() < ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION) self.startCopy();
}

void ScreencopySource::described(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<ScreencopySource*>(data)->startCopy();
}

void ScreencopySource::flagged(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  static_cast<ScreencopySource*>(data)->bottomUp_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void ScreencopySource::copied(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  static_cast<ScreencopySource*>(data)->step_ = Step::ready;
}

void ScreencopySource::failed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<ScreencopySource*>(data)->step_ = Step::failed;
}

}  // namespace linuxbackend
