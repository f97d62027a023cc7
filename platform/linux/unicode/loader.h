#pragma once

#include <optional>
#include <string>

namespace linuxbackend {

// Loads the Unicode module (see module.h) if it is not yet: the line that says why it cannot be, or nothing.
// text::full's functions, defined beside it, throw platform::DesktopFailure with that line.
std::optional<std::string> unicodeModuleFailure();

}  // namespace linuxbackend
