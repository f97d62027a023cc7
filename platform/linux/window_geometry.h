#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/events.h"

namespace linuxbackend {

// What is known of a top-level window from its accessible: the owning process, its title and its frame as
// the application reports it.
struct WindowHint {
  int32_t pid = 0;
  std::string title;
  std::optional<platform::Rect> frame;
};

// How the positions an application reports for its objects become screen coordinates: added to `shift`,
// after, for applications that report them relative to their window's surface (`surfaceRelative`: on Wayland,
// where no client knows the screen), taking away where the window's own content begins in that surface (a
// client-side shadow).
struct ExtentsFrame {
  platform::Point shift;
  bool surfaceRelative = false;
  // The window's frame in screen coordinates, decorations included, where the application cannot know it (the
  // compositor draws them): the top-level window's own position and size are these.
  std::optional<platform::Rect> frame;
};

// The window side of the accessibility service: where an application's coordinates lie on the screen, and
// how its top-level windows are moved and resized. Each display server fills it its own way.
class WindowGeometry {
 public:
  virtual ~WindowGeometry() = default;
  // Whether extentsFrame differs from window to window for applications that report screen positions (so the
  // window of an object must be found first).
  virtual bool framePerWindow() = 0;
  // The frame of the hinted top-level window's objects; nothing when the window cannot be found. With
  // `fromWindowCorner`, the application counts its positions from the window's top-left corner (its client
  // area's, inside any decorations the window manager draws) wherever the window is. A hint without a pid
  // asks for what holds for every window of screen-position applications.
  virtual std::optional<ExtentsFrame> extentsFrame(const WindowHint& window, bool fromWindowCorner) = 0;
  // Puts the window's frame (decorations included) with its top-left corner at (x, y) in screen coordinates,
  // then waits (about a second at most) until it is there. False when it could not be asked.
  virtual bool moveWindow(const WindowHint& window, double x, double y) = 0;
  // Sizes the frame to `width` by `height`, its top-left corner staying put; waits like moveWindow.
  virtual bool resizeWindow(const WindowHint& window, double width, double height) = 0;
};

}  // namespace linuxbackend
