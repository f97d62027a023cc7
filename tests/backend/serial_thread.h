#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/media.h"

// A serial queue on a thread of its own, as the recorder's: tasks run one at a time, in the order posted.
class SerialThread {
 public:
  SerialThread() : thread_([this] { run(); }) {}
  ~SerialThread() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }
  platform::SerialQueue queue() {
    return [this](std::function<void()> task) { post(std::move(task)); };
  }

 private:
  void run() {
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      if (!task) return;
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;  // last: it starts once the rest is set up
};
