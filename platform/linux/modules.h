#pragma once

#include <string>

namespace linuxbackend {

// The path of the file `name` in the executable's folder, where the backend's modules are installed.
std::string besideExecutable(const char* name);

}  // namespace linuxbackend
