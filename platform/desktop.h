#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// The desktop cannot carry the command out and nothing it could do would make it right: its compositor does
// not answer, or input could not be kept to its target. Backends throw it from any call; the command layer
// turns it into a failure with what() as the message.
struct DesktopFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class WindowListScope {
  withoutDesktopElements,  // on-screen and off-screen windows, no desktop elements
  all,
};

// The window server's window list, front to back. Each entry is an object whose keys may be missing or of
// the wrong type: "number" (integer window number), "layer" (integer, 0 for normal windows), "ownerName",
// "ownerPid", "name" (title), "bounds" ({"X","Y","Width","Height"} in screen coordinates), "alpha",
// "onScreen". Anything but an array counts as an empty list.
class WindowServer {
 public:
  virtual ~WindowServer() = default;
  virtual nlohmann::json windowList(WindowListScope scope) = 0;
};

struct RunningApplication {
  int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  int activationPolicy = 0;  // 0 ordinary, 1 accessory, 2 background only
  bool active = false;
  bool hidden = false;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Running applications in the workspace's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> runningApplication(int32_t pid) = 0;
  // Process id of the frontmost application, if any.
  virtual std::optional<int32_t> frontmostPid() = 0;
  // File-system path of the installed application with that bundle id. Never launches anything.
  virtual std::optional<std::string> applicationPath(const std::string& bundleId) = 0;
  // Whether the process runs the program that the installed application `bundleId` starts, judged by what
  // the process cannot change (its executable file), never by the names it gives itself. False when that
  // cannot be told.
  virtual bool runsApplication(int32_t pid, const std::string& bundleId) = 0;
  // Asks the application to come to the front. The outcome shows through frontmostPid().
  virtual void activate(int32_t pid) = 0;
};

struct Screen {
  Rect frame;                     // bottom-up space: origin at the primary's bottom-left corner, y upwards
  std::optional<int64_t> number;  // display identifier, when the screen has one
  std::string name;
  double scale = 1;               // pixels per point
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Attached screens, the primary display first.
  virtual std::vector<Screen> screens() = 0;
};

}  // namespace platform
