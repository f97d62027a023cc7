#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/movie.h"

namespace linuxbackend {

// Loads the movie writer module on the first create and forwards to it; only a recording maps FFmpeg.
// The module stays mapped until the process ends, since its threads may outlive any owner of ours.
class MovieWritersLoader : public platform::MovieWriters {
 public:
  MovieWritersLoader();
  explicit MovieWritersLoader(std::string modulePath) : modulePath_(std::move(modulePath)) {}

  void removeItem(const std::string& path) override;
  std::variant<std::unique_ptr<platform::MovieWriter>, std::string> create(
      const std::string& path, const platform::VideoSettings& settings) override;
  // Loads the module when not tried yet; the line that says why it could not be, or nothing when loaded.
  std::optional<std::string> load();

 private:
  std::string modulePath_;
  bool tried_ = false;
  std::unique_ptr<platform::MovieWriters> writers_;
  std::string failure_;
};

}  // namespace linuxbackend
