#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media.h"

namespace linuxbackend {

// A fixed number of picture buffers, made on first need and reused: shared memory that the X server
// writes into (MIT-SHM), or plain memory when the server cannot share it. A buffer handed out as a
// picture comes back when its last holder lets go, so the pool bounds the pictures in flight.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  struct Buffer {
    uint8_t* memory = nullptr;
    size_t size = 0;
    uint32_t segment = 0;  // the X server's name of the shared memory; 0 for plain memory
    int shmId = -1;
    bool held = false;
  };

  // At most `count` buffers; shared memory is tried when `shared`.
  static std::shared_ptr<FramePool> make(size_t count, bool shared);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A free buffer of at least `bytes`, made (or remade larger) on `connection` when needed; null when every
  // buffer is held or no memory could be had. Only the thread that owns `connection` calls this.
  Buffer* acquire(xcb_connection_t* connection, size_t bytes);
  // Returns an acquired buffer that was not handed out.
  void giveBack(Buffer* buffer);
  // Hands an acquired buffer out as a picture of the given shape.
  std::shared_ptr<const platform::PixelBuffer> share(Buffer* buffer, int32_t width, int32_t height,
                                                     int32_t bytesPerRow);
  // Whether the buffers are shared with the X server (false after shared memory failed once).
  bool shared() const { return shared_; }

 private:
  FramePool(size_t count, bool shared) : count_(count), shared_(shared) {}
  bool allocate(xcb_connection_t* connection, Buffer& buffer, size_t bytes);
  static void release(xcb_connection_t* connection, Buffer& buffer);

  const size_t count_;
  bool shared_;
  std::mutex mutex_;  // guards `held`: holders let go on any thread
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

}  // namespace linuxbackend
