#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linuxbackend {

// The GNOME Shell client lives in a module of its own (libzelk-gnome.so beside the executable), so that
// commands on other desktops do not load D-Bus and its libraries at start-up. It speaks to our Shell
// extension (extension/extension.js), which serves the shell's windows, monitors, activation, placement and
// text, on the session bus.
//
// Built with its own static C++ runtime: its calls take and return standard strings (allocated with the one
// malloc of the process) and throw nothing. A call that fails answers nothing and leaves one line saying why in
// `*failure`: the shell or its bus cannot be reached, the extension is not running, or it refused the caller.
// One screen cast of mutter's, its frames read through PipeWire on a thread of the module's own. Mutter sends a
// frame when the picture changed. Used by one thread at a time.
class GnomeCast {
 public:
  virtual ~GnomeCast() = default;
  struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;          // bytes per row
    std::vector<uint8_t> pixels;  // BGRA, premultiplied, opaque where the source had no alpha
    uint64_t sequence = 0;        // counts the frames the cast received
  };
  // Waits until `deadline` at most for a frame newer than `after` (a sequence); true with the newest one in
  // `*frame`, false when none came.
  virtual bool newest(uint64_t after, std::chrono::steady_clock::time_point deadline, Frame* frame) = 0;
  // Why the cast ended, once it has (the window closed, the shell or PipeWire went away).
  virtual std::optional<std::string> ended() = 0;
};

class GnomeShellModule {
 public:
  virtual ~GnomeShellModule() = default;
  // The extension's window list, front to back, as JSON text ({"windows": [...]}).
  virtual std::optional<std::string> listWindows(std::string* failure) = 0;
  // The monitors ({"primary": N, "monitors": [...]}), in the shell's stage coordinates.
  virtual std::optional<std::string> listMonitors(std::string* failure) = 0;
  // Whether the window of that id was there to activate, move or resize; stage coordinates.
  virtual std::optional<bool> activate(uint32_t id, std::string* failure) = 0;
  virtual std::optional<bool> moveResize(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height,
                                         std::string* failure) = 0;
  // Commits `text` to the focused text input as the shell's input method.
  virtual std::optional<bool> commitText(const std::string& text, std::string* failure) = 0;
  // The id of the window on top at the point, 0 for none.
  virtual std::optional<uint32_t> windowAt(int32_t x, int32_t y, std::string* failure) = 0;
  // Whether the session bus can be reached, GNOME Shell owns its name there, and the extension answers (its
  // version), for a report of what works here; each nothing when it cannot be told.
  struct Reach {
    bool sessionBus = false;
    bool shell = false;
    bool remoteDesktop = false;  // mutter's org.gnome.Mutter.RemoteDesktop is on the bus
    bool screenCast = false;     // and its org.gnome.Mutter.ScreenCast
    std::optional<uint32_t> extensionVersion;
  };
  virtual Reach reach() = 0;
  // Asks the shell's own extension service to enable our extension for this user: whether it accepted.
  virtual std::optional<bool> enableExtension(std::string* failure) = 0;

  // Mutter's remote desktop, which puts a virtual keyboard and pointer on the shell's seat for this connection
  // alone; they go when the connection does, also when the process dies. Started on the first call, with a
  // screen cast of the primary monitor linked to it (absolute pointer motion is given in that monitor's
  // coordinates). Each answers whether the shell took the event.
  virtual bool notifyKey(uint32_t evdevCode, bool pressed, std::string* failure) = 0;
  // A key of the current layout that types the keysym, at its level; a keysym the layout lacks types nothing.
  virtual bool notifyKeysym(uint32_t keysym, bool pressed, std::string* failure) = 0;
  virtual bool notifyButton(int32_t evdevButton, bool pressed, std::string* failure) = 0;
  virtual bool notifyPointer(double x, double y, std::string* failure) = 0;
  // Axis 0 is vertical (positive steps scroll down), 1 horizontal (positive steps scroll right).
  virtual bool notifyScroll(uint32_t axis, int32_t steps, std::string* failure) = 0;

  // A screen cast of the primary monitor (windowId 0) or of the window with the shell's own id, with or without
  // the pointer drawn in; null with the line in `*failure` when it cannot be had within a bound. The caller
  // owns it; it uses a bus connection of its own, so that it may live on another thread.
  virtual GnomeCast* openCast(uint64_t windowId, bool cursor, std::string* failure) = 0;
};

using OpenGnomeShell = GnomeShellModule* (*)();
inline constexpr char openGnomeShellSymbol[] = "zelkOpenGnomeShell";
inline constexpr char gnomeModuleName[] = "libzelk-gnome.so";
// The extension's D-Bus names, on the shell's own connection.
inline constexpr char gnomeShellBusName[] = "org.gnome.Shell";
inline constexpr char gnomeExtensionPath[] = "/org/zelk/Screen/Shell";
inline constexpr char gnomeExtensionInterface[] = "org.zelk.Screen.Shell1";
inline constexpr char gnomeExtensionUuid[] = "zelk-screen@zelk";

}  // namespace linuxbackend
