#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace linuxbackend {

enum class BackendKind { x11, sway, gnome };

// The backend a process uses: the one ZELK_BACKEND names ("x11", "sway" or "gnome"), else sway in a sway session
// (WAYLAND_DISPLAY and SWAYSOCK set), else GNOME in a GNOME session on Wayland (WAYLAND_DISPLAY set and GNOME
// among XDG_CURRENT_DESKTOP's names), else X11 — also under other Wayland compositors, whose XWayland windows
// are what X11 reaches.
BackendKind chooseBackend(const std::optional<std::string>& forced, bool waylandDisplay, bool swaySocket,
                          const std::optional<std::string>& desktopNames = std::nullopt);

// The real desktop of the backend chosen from the environment: X11 or sway for windows, screens, input and
// capture, AT-SPI over D-Bus for accessibility. Nothing connects until a command first needs it.
platform::Platform makePlatform();
// Only a console: what a command line that names no command needs to say so, with nothing else built.
platform::Platform makeConsolePlatform();

}  // namespace linuxbackend
