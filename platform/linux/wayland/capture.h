#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/system.h"

namespace linuxbackend {

// What recording needs from the compositor's window side. Safe to call from any thread.
struct OutputPlace {
  uint32_t id = 0;        // the display's id, as the windows command and CaptureDisplay number it
  std::string name;       // the output's name ("HEADLESS-1"), as wl_output v4's name event gives it
  platform::Rect frame;   // in screen coordinates (points; the primary output's top-left is 0,0)
  double scale = 1;
};
struct WindowPlace {
  platform::Rect frame;  // in screen coordinates
  bool shown = true;     // false on a workspace that no output shows, or in the scratchpad
};
// Each call throws platform::DesktopFailure when the compositor cannot be asked.
class CaptureWindows {
 public:
  virtual ~CaptureWindows() = default;
  virtual std::vector<OutputPlace> outputs() = 0;
  // Every window that can be recorded, with its frame in screen coordinates.
  virtual std::vector<platform::CaptureWindow> windows() = 0;
  // Where the window is now; nothing when the window is gone.
  virtual std::optional<WindowPlace> frameOf(uint32_t id) = 0;
};

// Recording on a wlroots compositor through its screen-copy protocol: a display is its output, a window the
// rectangle of its output where it lies (whatever covers it shows too); a window that is not shown gives no
// frames (suspended), never the pixels now at its place. Each stream and each grab speaks to
// the compositor on a connection of its own; with damage, an idle output is not copied at all.
class WaylandScreenCapture : public platform::ScreenCapture {
 public:
  explicit WaylandScreenCapture(CaptureWindows& windows) : windows_(windows) {}

  void shareableContent(
      std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion)
      override;
  std::unique_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      platform::StreamOutput& output) override;
  platform::Still grab(const platform::ContentFilter& filter) override;

 private:
  CaptureWindows& windows_;
};

// The screen may be recorded when the compositor offers its screen-copy protocol and an output to copy.
class WaylandCapturePermission : public platform::CapturePermission {
 public:
  bool allowed() override;
  bool request() override { return allowed(); }
};

}  // namespace linuxbackend
