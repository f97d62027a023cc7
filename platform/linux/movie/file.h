#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linuxbackend {

// Why a file could not be written at `path` ("PATH: No such file or directory"), checked without creating it.
std::optional<std::string> unwritablePath(const std::string& path);

// The movie's file. The muxer's bytes gather here until a fragment is complete; a thread of its own then writes
// the fragment in one go and syncs it, so the file grows by whole fragments and the encoder never waits for the
// disk. The file exists only from `open` on.
class FragmentFile {
 public:
  explicit FragmentFile(std::string path) : path_(std::move(path)) {}
  ~FragmentFile();

  // Creates (or empties) the file; why not, when it cannot.
  std::optional<std::string> open();
  // The muxer's output callback.
  static int gather(void* file, uint8_t* data, int size);
  // Hands what was gathered to the disk.
  void commit();
  // Waits until every committed byte is on the disk; the first write error if any.
  std::optional<std::string> drain();
  std::optional<std::string> error();

 private:
  void run();
  std::optional<std::string> writeOut(const std::vector<uint8_t>& chunk);

  const std::string path_;
  int fd_ = -1;
  off_t size_ = 0;                // the disk thread only
  std::vector<uint8_t> pending_;  // the muxer's thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::vector<uint8_t>> chunks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace linuxbackend
