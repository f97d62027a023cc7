#pragma once

#include <memory>

#include "platform/capture.h"
#include "platform/system.h"

namespace linuxbackend {

class GnomeDesktop;
class GnomeShell;

// Recording and pictures on GNOME through mutter's screen cast, read with PipeWire: a display is the primary
// monitor, a window its own pixels (also where covered), cropped to its frame from the cast, which holds the
// window's whole surface, shadow included, at its corner. Mutter sends a picture when the content changed, so
// an idle screen costs nothing. Each stream and each picture uses a cast of its own.
class GnomeScreenCapture : public platform::ScreenCapture {
 public:
  GnomeScreenCapture(GnomeShell& shell, GnomeDesktop& desktop) : shell_(shell), desktop_(desktop) {}

  void shareableContent(
      std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion)
      override;
  std::unique_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      platform::StreamOutput& output) override;
  platform::Still grab(const platform::ContentFilter& filter) override;

 private:
  GnomeShell& shell_;
  GnomeDesktop& desktop_;
};

// The screen may be recorded when the shell offers its screen cast. Asking for the permissions enables our Shell
// extension for the user, which is what the shell asks of a program that reads and moves its windows.
class GnomeCapturePermission : public platform::CapturePermission {
 public:
  explicit GnomeCapturePermission(GnomeShell& shell) : shell_(shell) {}
  bool allowed() override;
  bool request() override;

 private:
  GnomeShell& shell_;
};

}  // namespace linuxbackend
