#include "platform/linux/x11/frame_pool.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstdlib>

#include "platform/linux/x11/connection.h"

namespace linuxbackend {

std::shared_ptr<FramePool> FramePool::make(size_t count, bool shared) {
  return std::shared_ptr<FramePool>(new FramePool(count, shared));
}

FramePool::~FramePool() {
  // The X server forgets the segments when the capture's connection closes; only the mappings are left.
  for (auto& buffer : buffers_) release(nullptr, *buffer);
}

void FramePool::release(xcb_connection_t* connection, Buffer& buffer) {
  if (buffer.memory == nullptr) return;
  if (buffer.shmId >= 0) {
    if (connection != nullptr && buffer.segment != 0) xcb_shm_detach(connection, buffer.segment);
    shmdt(buffer.memory);
  } else {
    std::free(buffer.memory);
  }
  buffer = Buffer{};
}

bool FramePool::allocate(xcb_connection_t* connection, Buffer& buffer, size_t bytes) {
  if (shared_) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* memory = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (memory != reinterpret_cast<void*>(-1)) {
      const uint32_t segment = xcb_generate_id(connection);
      XcbReply<xcb_generic_error_t> error(
          xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 0)));
      // Marked for removal once both sides are attached, so that no segment outlives the process.
      shmctl(id, IPC_RMID, nullptr);
      if (!error) {
        // Our page tables filled in one call: reading a fresh segment page by page faults cost more than the
        // read itself on virtual machines. Only a speed-up: a kernel without it faults as before.
        madvise(memory, bytes, MADV_POPULATE_WRITE);
        buffer = Buffer{static_cast<uint8_t*>(memory), bytes, segment, id, false};
        return true;
      }
      shmdt(memory);
    } else if (id >= 0) {
      shmctl(id, IPC_RMID, nullptr);
    }
    // A server on another host, or in another IPC namespace, cannot see our segments.
    shared_ = false;
  }
  void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (memory == nullptr) return false;
  buffer = Buffer{static_cast<uint8_t*>(memory), bytes, 0, -1, false};
  return true;
}

FramePool::Buffer* FramePool::acquire(xcb_connection_t* connection, size_t bytes) {
  Buffer* free = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (auto& buffer : buffers_) {
      if (buffer->held) continue;
      // A buffer of the wrong kind (shared memory refused since) is remade too.
      const bool fits = buffer->size >= bytes && (buffer->shmId >= 0) == shared_;
      if (fits) {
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
  // Made outside the lock: holders that let go meanwhile only touch other buffers' flags.
  release(connection, *free);
  if (!allocate(connection, *free, bytes)) {
    std::lock_guard lock(mutex_);
    free->held = false;
    return nullptr;
  }
  free->held = true;
  return free;
}

void FramePool::giveBack(Buffer* buffer) {
  std::lock_guard lock(mutex_);
  buffer->held = false;
}

std::shared_ptr<const platform::PixelBuffer> FramePool::share(Buffer* buffer, int32_t width, int32_t height,
                                                              int32_t bytesPerRow) {
  auto* picture = new platform::PixelBuffer{buffer->memory, width, height, bytesPerRow};
  return std::shared_ptr<const platform::PixelBuffer>(
      picture, [pool = shared_from_this(), buffer](const platform::PixelBuffer* done) {
        delete done;
        pool->giveBack(buffer);
      });
}

}  // namespace linuxbackend
