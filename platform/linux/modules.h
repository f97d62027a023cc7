#pragma once

#include <string>

namespace linuxbackend {

// Where the module file `name` is: beside the executable (a build tree), else in lib/zelk-screen/ next to the
// executable's bin/ folder (an installed tree). When neither holds it, the installed location.
std::string modulePath(const char* name);

// The one line that says a module could not be loaded: what dlopen said, and what to do about it.
std::string moduleLoadFailure(const std::string& what, const std::string& path);

}  // namespace linuxbackend
