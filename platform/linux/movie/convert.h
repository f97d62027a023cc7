#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/media.h"

struct SwsContext;

namespace linuxbackend {

// The planes of a 4:2:0 picture: luma full size, each chroma plane half size both ways (rounded up).
struct I420Planes {
  uint8_t* y;
  int yStride;
  uint8_t* u;
  int uStride;
  uint8_t* v;
  int vStride;
};

// BGRA to 4:2:0 with the BT.709 matrix, limited range; chroma from the average of each 2×2 block.
// The widest SIMD the processor has, chosen once.
void convertBgraToI420(const uint8_t* bgra, int bytesPerRow, int width, int height, const I420Planes& planes);
// The same without SIMD: the reference and the fallback.
void convertBgraToI420Plain(const uint8_t* bgra, int bytesPerRow, int width, int height, const I420Planes& planes);

// Turns captured pictures into frames of the movie's size: straight from the picture's memory when the sizes
// match, else scaled to fit, aspect kept, centred on black. One thread at a time.
class PictureConverter {
 public:
  PictureConverter();
  ~PictureConverter();
  // Fills `frame` (a writable YUV420P frame of the movie's size). Throws when a scaler cannot be made.
  void convert(const platform::PixelBuffer& picture, AVFrame& frame);

 private:
  struct FreeScaler {
    void operator()(SwsContext* scaler) const;
  };
  std::unique_ptr<SwsContext, FreeScaler> scaler_;
  std::pair<int, int> scaledFrom_;
  std::pair<int, int> scaledTo_;
};

}  // namespace linuxbackend
