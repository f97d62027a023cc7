#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/linux/capture/source.h"
#include "platform/linux/wayland/capture.h"
#include "platform/linux/wayland/capture_connection.h"

struct zwlr_screencopy_frame_v1;

namespace linuxbackend {

// How the bytes of a pixel lie in memory, of the shared-memory formats a copy can be read in.
enum class ChannelOrder {
  bgra,  // ARGB8888 and XRGB8888 (little-endian words): handed out as they are
  rgba,  // ABGR8888 and XBGR8888: red and blue swapped before they are handed out
};
// The order of a wl_shm format; nothing for a format that cannot be read.
std::optional<ChannelOrder> channelOrder(uint32_t shmFormat);

// Turns a copy into a BGRA picture with its top row first, in place: swaps red and blue when needed, and
// turns the rows over when the compositor flagged them bottom to top.
void uprightBgra(uint8_t* pixels, int32_t width, int32_t height, int32_t bytesPerRow, ChannelOrder order,
                 bool bottomUp);

// A rectangle of one output, in its own logical coordinates (points from its top-left corner).
struct OutputRegion {
  std::string output;  // OutputPlace::name
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const OutputRegion&) const = default;
};
// Where a window lies: the output that shows most of it and the window's part of that output, in whole
// points that cover the window. Nothing when no output shows any of it.
std::optional<OutputRegion> windowRegion(const platform::Rect& window, const std::vector<OutputPlace>& outputs);

// Shared-memory buffers that the compositor copies frames into, made on first need and reused when the
// frame keeps its shape. A buffer handed out as a picture comes back when its last holder lets go, so the
// pool bounds the pictures in flight; its memory stays mapped until then, even after the connection closed.
class ShmFrames : public std::enable_shared_from_this<ShmFrames> {
 public:
  struct Shape {
    uint32_t format = 0;  // wl_shm format
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    bool operator==(const Shape&) const = default;
  };
  struct Buffer {
    uint8_t* memory = nullptr;
    size_t size = 0;
    wl_buffer* proxy = nullptr;
    Shape shape;
    bool held = false;
  };

  static std::shared_ptr<ShmFrames> make(size_t count);
  ~ShmFrames();
  ShmFrames(const ShmFrames&) = delete;
  ShmFrames& operator=(const ShmFrames&) = delete;

  // A free buffer of `shape`, made (or remade) on `shm` when needed; null when every buffer is held or no
  // memory could be had. Capture thread only.
  Buffer* acquire(wl_shm* shm, const Shape& shape);
  void giveBack(Buffer* buffer);
  // Hands an acquired buffer out as a picture of its shape.
  std::shared_ptr<const platform::PixelBuffer> share(Buffer* buffer);
  // Destroys every buffer's proxy; called on the capture thread before its connection closes.
  void dropProxies();

 private:
  explicit ShmFrames(size_t count) : count_(count) {}
  static bool allocate(wl_shm* shm, Buffer& buffer, const Shape& shape);
  static void release(Buffer& buffer);

  const size_t count_;
  std::mutex mutex_;  // guards `held`: holders let go on any thread
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

// The frames of one output, or of the rectangle of its output where one window lies, copied by the
// compositor into shared memory. A continuous source asks for the first frame at once and for each later
// one only once something changed (screen-copy damage), so an idle output costs one wake-up per tick and
// no copy; between ticks it takes in the copies that come and asks for the next, so that each slot finds the
// latest change. A single-shot source copies one frame. Stops when the output goes away, the window closes,
// frames keep failing, or the compositor is lost or stops answering.
class ScreencopySource : public CaptureSource {
 public:
  ScreencopySource(const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration,
                   CaptureWindows& windows, bool continuous);
  ~ScreencopySource() override;

  // Connects and finds the output; an error description when the content cannot be read.
  std::optional<std::string> open();
  CaptureTick next() override;
  bool await(std::chrono::steady_clock::time_point deadline) override;
  // Waits for the compositor's answer to the frame asked for, `bound` at most.
  void wait(std::chrono::milliseconds bound);

 private:
  enum class Step { none, describing, waitingForBuffer, copying, ready, failed };

  std::string name() const;
  std::optional<std::string> follow(CaptureTick& tick);
  bool request();
  void startCopy();
  void takeReady();
  void dropFrame();
  static void offered(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride);
  static void flagged(void* data, zwlr_screencopy_frame_v1*, uint32_t flags);
  static void copied(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t);
  static void failed(void* data, zwlr_screencopy_frame_v1*);
  static void damaged(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void offeredDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void described(void* data, zwlr_screencopy_frame_v1*);

  const platform::ContentFilter filter_;
  const bool showsCursor_;
  const bool continuous_;
  const size_t depth_;
  CaptureWindows& windows_;
  CaptureConnection connection_;  // outlives everything below that names its objects
  std::shared_ptr<ShmFrames> frames_;
  zwlr_screencopy_frame_v1* frame_ = nullptr;
  Step step_ = Step::none;
  std::optional<ShmFrames::Shape> offer_;
  ShmFrames::Buffer* buffer_ = nullptr;   // what the current frame copies into
  ShmFrames::Buffer* pending_ = nullptr;  // a copy made, kept for the next slot
  bool aheadAsked_ = false;               // a copy was asked between the last slot and the next
  bool bottomUp_ = false;
  bool unreadable_ = false;  // the compositor offered no format we read
  bool copiedOnce_ = false;  // later copies wait for damage
  std::string outputName_;   // a display's output
  std::vector<OutputPlace> places_;
  std::optional<OutputRegion> region_;  // a window's place; nothing while no output shows it
  std::chrono::steady_clock::time_point placeRead_;
  std::optional<std::chrono::steady_clock::time_point> failingSince_;
};

}  // namespace linuxbackend
