#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/media.h"

// Pictures for the server's screenshots: the size a vision model accepts, scaling, the marks of elements
// and the encoding, with the scale that maps a point on the picture back to the screen.
namespace mcp {

struct PictureSize {
  int width = 0;
  int height = 0;
};

// The default limits: what vision models take without shrinking the picture themselves.
constexpr int defaultLongEdge = 1568;
constexpr double defaultMaxPixels = 1.15e6;

struct SizeLimits {
  // The longest edge in pixels (positive; the caller checks it); absent for the default. The pixel budget is
  // defaultMaxPixels up to the default edge and grows by the square of the ratio beyond it, so that a larger
  // edge gives a wide screen more detail too, and a smaller one is never cut further by the budget.
  std::optional<int> longEdge;
  // Keep the captured size whatever its size.
  bool original = false;
};

// The size a picture of `width` × `height` pixels is scaled to: within both limits, the aspect kept (each
// edge rounded down, at least 1), never enlarged.
PictureSize fittedSize(PictureSize captured, const SizeLimits& limits);

enum class PictureFormat { jpeg, png };

// JPEG starts at this quality and steps down until the bytes are under `jpegByteLimit`.
constexpr int jpegQuality = 80;
constexpr size_t jpegByteLimit = 1000000;

// One element's box in screen coordinates and its short label (a reference such as "e12").
struct Mark {
  platform::Rect box;
  std::string label;
};

struct PictureRequest {
  PictureFormat format = PictureFormat::jpeg;
  SizeLimits limits;
  std::vector<Mark> marks;
};

struct Picture {
  std::string bytes;
  std::string mimeType;  // "image/jpeg" or "image/png"
  PictureSize size;      // of the encoded picture
  platform::Rect screen; // the screen rectangle it shows
  double scale = 1;      // picture pixels per screen unit
  int quality = 0;       // the JPEG quality used; 0 for PNG
};

// Scales the captured BGRA pixels (alpha ignored), which show the screen rectangle `screen`, draws the
// marks and encodes the result. The pixels are only read. A picture that cannot be made goes through fail.
Picture makePicture(const platform::PixelBuffer& pixels, const platform::Rect& screen,
                    const PictureRequest& request);

// The screen point shown at `onPicture`, a point in the picture's pixels.
platform::Point screenPoint(const Picture& picture, platform::Point onPicture);

}  // namespace mcp
