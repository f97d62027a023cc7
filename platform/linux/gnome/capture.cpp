#include "platform/linux/gnome/capture.h"

#include "platform/desktop.h"

namespace linuxbackend {

const char* const gnomeCaptureUnavailable =
    "Recording and pictures on GNOME need mutter's screen cast, which this version of zelk-screen does not drive "
    "yet";

void GnomeScreenCapture::shareableContent(
    std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string> error)> completion) {
  completion(std::nullopt, std::string(gnomeCaptureUnavailable));
}

std::unique_ptr<platform::CaptureStream> GnomeScreenCapture::makeStream(const platform::ContentFilter&,
                                                                        const platform::StreamConfiguration&,
                                                                        platform::StreamOutput&) {
  throw platform::DesktopFailure(gnomeCaptureUnavailable);
}

platform::Still GnomeScreenCapture::grab(const platform::ContentFilter&) { return std::string(gnomeCaptureUnavailable); }

}  // namespace linuxbackend
