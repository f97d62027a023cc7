#include "platform/linux/modules.h"

#include <limits.h>
#include <unistd.h>

namespace linuxbackend {

std::string besideExecutable(const char* name) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return name;
  std::string folder(path, static_cast<size_t>(length));
  folder.erase(folder.rfind('/') + 1);
  return folder + name;
}

}  // namespace linuxbackend
