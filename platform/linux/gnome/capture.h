#pragma once

#include <memory>

#include "platform/capture.h"
#include "platform/system.h"

namespace linuxbackend {

// Recording on GNOME goes through mutter's screen cast, which this build does not drive yet: the content is
// said to be unavailable, with the line that says so, and nothing is captured.
class GnomeScreenCapture : public platform::ScreenCapture {
 public:
  void shareableContent(
      std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion)
      override;
  std::unique_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      platform::StreamOutput& output) override;
  platform::Still grab(const platform::ContentFilter& filter) override;
};

// Tells the truth: this build cannot record the screen on GNOME.
class GnomeCapturePermission : public platform::CapturePermission {
 public:
  bool allowed() override { return false; }
  bool request() override { return false; }
};

// The line that says why.
extern const char* const gnomeCaptureUnavailable;

}  // namespace linuxbackend
