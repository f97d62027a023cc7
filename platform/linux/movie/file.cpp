/*
 * Checks whether a path can be written and appends the movie's bytes on a separate thread. The
 * muxer's thread collects bytes in pending_ through gather, and commit moves them as one chunk to
 * a queue under the mutex. The disk thread in run takes chunks in order, writes and syncs each,
 * and keeps the first error for drain and error to report. open must succeed before anything is
 * committed, as it starts that thread.
 */
#include "platform/linux/movie/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linuxbackend {

std::optional<std::string> unwritablePath(const std::string& path) {
  auto failure = [&](int error) { return path + ": " + strerror(error); };
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return failure(EISDIR);
    if (access(path.c_str(), W_OK) != 0) return failure(errno);
    return std::nullopt;
  }
  if (errno != ENOENT) return failure(errno);
  // A new file: its folder must exist and take new entries.
  const size_t slash = path.rfind('/');
  // "movie.mov" gives ".", "/movie.mov" gives "/" and "a/movie.mov" gives "a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(folder.c_str(), &status) != 0) return failure(errno);
  if (!S_ISDIR(status.st_mode)) return failure(ENOTDIR);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return failure(errno);
  return std::nullopt;
}

FragmentFile::~FragmentFile() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // run returns only once the queue is empty, so committed chunks are still handled, while
    // uncommitted bytes are dropped. The join must come before close, because the thread uses fd_.
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> FragmentFile::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return path_ + ": " + strerror(errno);
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

int FragmentFile::gather(void* file, uint8_t* data, int size) {
  auto& self = *static_cast<FragmentFile*>(file);
  self.pending_.insert(self.pending_.end(), data, data + size);
  return size;
}

void FragmentFile::commit() {
  if (pending_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(pending_));
  }
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  wake_.notify_all();
}

std::optional<std::string> FragmentFile::drain() {
  std::unique_lock lock(mutex_);
  // The chunk being written has already left the queue; busy_ accounts for it.
  drained_.wait(lock, [&] { return chunks_.empty() && !busy_; });
  return error_;
}

std::optional<std::string> FragmentFile::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void FragmentFile::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !chunks_.empty(); });
    // Woken with nothing queued means stopping_ is set.
    if (chunks_.empty()) return;
    std::vector<uint8_t> chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (!error_) {  // after a failure the rest is dropped, so the file ends with whole fragments
      busy_ = true;
      // Unlocked during the write so that commit need not wait for the disk.
      lock.unlock();
      std::optional<std::string> failure = writeOut(chunk);
      lock.lock();
      busy_ = false;
      if (failure) error_ = failure;
    }
    drained_.notify_all();
  }
}

std::optional<std::string> FragmentFile::writeOut(const std::vector<uint8_t>& chunk) {
  size_t done = 0;
  while (done < chunk.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`.
    const ssize_t written = write(fd_, chunk.data() + done, chunk.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const std::string error = strerror(errno);
      // A fragment written in part would leave a tail that readers stumble on.
      if (ftruncate(fd_, size_) == 0) fdatasync(fd_);
      return error;
    }
    done += static_cast<size_t>(written);
  }
  // Advanced only after a whole chunk, so it is the length that the truncation above returns to.
  size_ += static_cast<off_t>(chunk.size());
  // A device or pipe that cannot be synced is not a failure of the movie.
  if (fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::string(strerror(errno));
  return std::nullopt;
}

}  // namespace linuxbackend
