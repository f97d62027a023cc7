#include "platform/linux/movie/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/linux/modules.h"
#include "platform/linux/movie/module.h"

namespace linuxbackend {

MovieWritersLoader::MovieWritersLoader() = default;

// Files only: a folder at the movie's path is left alone, and opening the movie then fails.
void MovieWritersLoader::removeItem(const std::string& path) { unlink(path.c_str()); }

std::optional<std::string> MovieWritersLoader::load() {
  if (!tried_) {
    tried_ = true;
    if (modulePath_.empty()) modulePath_ = modulePath(movieModuleName);  // found when first needed
    void* handle = dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    auto open = handle == nullptr ? nullptr : reinterpret_cast<OpenMovieWriters>(dlsym(handle, openMovieWritersSymbol));
    if (open != nullptr) writers_.reset(open());
    if (!writers_) failure_ = moduleLoadFailure("the movie writer", modulePath_);
  }
  if (!writers_) return failure_;
  return std::nullopt;
}

std::variant<std::unique_ptr<platform::MovieWriter>, std::string> MovieWritersLoader::create(
    const std::string& path, const platform::VideoSettings& settings) {
  if (auto failure = load()) return *failure;
  return writers_->create(path, settings);
}

}  // namespace linuxbackend
