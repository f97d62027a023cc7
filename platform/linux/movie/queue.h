#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/movie/clock.h"

namespace linuxbackend {

// A queue of at most `capacity` items between two stages of the movie writer. Closing it lets the consumer
// drain what is left and then stop.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when full or closed; never waits.
  bool tryPush(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }
  // Waits while full; false when closed.
  bool push(T item) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }
  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return take();
  }
  // The next item: waits until there is one, or the queue is closed and empty, or `clock` reaches `deadline`.
  std::optional<T> pop(MovieClock& clock, int64_t deadline) {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      clock.waitUntil(lock, changed_, deadline, [&] { return closed_ || !items_.empty(); });
      item = take();
    }
    if (item) changed_.notify_all();
    return item;
  }
  std::optional<T> pop() {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
      item = take();
    }
    if (item) changed_.notify_all();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  bool full() {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_;
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The first failure of any stage; later ones add nothing.
class FirstFailure {
 public:
  void set(const std::string& description) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = description;
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  bool has() {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace linuxbackend
