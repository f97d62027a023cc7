#pragma once

#include "platform/capture.h"
#include "platform/linux/x11/connection.h"

namespace linuxbackend {

// Recording on X11: the content is the RandR monitors and the window list's client windows; each stream
// grabs on a thread and a connection of its own, paced by the monotonic clock.
class X11ScreenCapture : public platform::ScreenCapture {
 public:
  explicit X11ScreenCapture(X11Connection& x11) : x11_(x11) {}

  void shareableContent(
      std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion)
      override;
  std::unique_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      platform::StreamOutput& output) override;
  platform::Still grab(const platform::ContentFilter& filter) override;

 private:
  platform::Still grabDisplay(uint32_t id);

  X11Connection& x11_;
};

}  // namespace linuxbackend
