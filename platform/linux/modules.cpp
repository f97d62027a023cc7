#include "platform/linux/modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace linuxbackend {

std::string modulePath(const char* name) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return name;
  std::string folder(path, static_cast<size_t>(length));
  folder.erase(folder.rfind('/') + 1);
  const std::string beside = folder + name;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + "../lib/zelk-screen/" + name;
}

std::string moduleLoadFailure(const std::string& what, const std::string& path) {
  const char* reason = dlerror();
  std::string line = "Could not load " + what + ": ";
  line += reason != nullptr ? reason : path + ": no entry point";
  return line + " (reinstall zelk-screen: its lib/zelk-screen/ folder must stand beside its bin/ folder)";
}

}  // namespace linuxbackend
