#include "mcp/picture.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace mcp {
namespace {

TEST(PictureSize, FitsTheLimitsKeepingTheAspect) {
  struct Case {
    PictureSize captured;
    SizeLimits limits;
    PictureSize expected;
  };
  const Case cases[] = {
      // 1920 × 1080 is over the pixel budget before its edge: sqrt(1.15e6 / 2073600) = 0.7447.
      {{1920, 1080}, {}, {1429, 804}},
      {{1568, 700}, {}, {1568, 700}},    // at the edge, under the budget
      {{3000, 500}, {}, {1568, 261}},    // a strip: the edge decides
      {{500, 3000}, {}, {261, 1568}},    // upright too
      {{1072, 1072}, {}, {1072, 1072}},  // the budget is 1.15e6, and 1072² = 1149184 is just under it
      {{1100, 1100}, {}, {1072, 1072}},
      {{800, 600}, {}, {800, 600}},                 // never enlarged
      {{4000, 1}, {}, {1568, 1}},                   // at least one pixel
      {{3840, 2160}, {3136, false}, {2859, 1608}},  // twice the edge, four times the budget
      {{1920, 1080}, {1920, false}, {1750, 984}},
      // A smaller edge is kept as asked: the budget never shrinks below 1.15e6.
      {{1280, 800}, {800, false}, {800, 500}},
      {{1920, 1080}, {1000, false}, {1000, 562}},
      {{1920, 1080}, {1500, false}, {1429, 804}},  // 1500 × 843 would be over the budget
      {{3840, 2160}, {std::nullopt, true}, {3840, 2160}},
  };
  for (const Case& c : cases) {
    const PictureSize got = fittedSize(c.captured, c.limits);
    EXPECT_EQ(got.width, c.expected.width) << c.captured.width << "x" << c.captured.height;
    EXPECT_EQ(got.height, c.expected.height) << c.captured.width << "x" << c.captured.height;
  }
}

// A BGRA picture in its own memory, with `padding` spare bytes at the end of each row.
struct Captured {
  std::vector<uint8_t> bytes;
  platform::PixelBuffer buffer;

  Captured(int width, int height, int padding = 0) {
    const int row = width * 4 + padding;
    bytes.assign(size_t(row) * size_t(height), 0);
    buffer = {bytes.data(), width, height, row};
  }
  void fill(uint8_t blue, uint8_t green, uint8_t red) {
    for (int y = 0; y < buffer.height; ++y)
      for (int x = 0; x < buffer.width; ++x) {
        uint8_t* p = bytes.data() + size_t(y) * size_t(buffer.bytesPerRow) + size_t(x) * 4;
        p[0] = blue, p[1] = green, p[2] = red, p[3] = 255;
      }
  }
};

PictureSize jpegSize(const std::string& bytes) {
  std::unique_ptr<void, int (*)(void*)> turbo(tjInitDecompress(), tjDestroy);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(turbo.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), &width, &height, &subsampling, &colorspace),
            0);
  return {width, height};
}

struct Decoded {
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface{nullptr, cairo_surface_destroy};
  // 0xRRGGBB of one pixel.
  uint32_t at(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    return reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride))[x] & 0xffffff;
  }
};

Decoded decodePng(const std::string& bytes) {
  struct Reader {
    const std::string& bytes;
    size_t at = 0;
  } reader{bytes};
  auto read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  Decoded decoded;
  decoded.surface.reset(cairo_image_surface_create_from_png_stream(read, &reader));
  EXPECT_EQ(cairo_surface_status(decoded.surface.get()), CAIRO_STATUS_SUCCESS);
  return decoded;
}

PictureRequest pngRequest(std::vector<Mark> marks = {}, SizeLimits limits = {}) {
  PictureRequest request;
  request.format = PictureFormat::png;
  request.limits = limits;
  request.marks = std::move(marks);
  return request;
}

TEST(Picture, ScreenOfFullHdComesOutAtTheFittedSizeInBothFormats) {
  Captured captured(1920, 1080);
  captured.fill(0x40, 0x80, 0xc0);
  const platform::Rect screen{0, 0, 1920, 1080};

  const Picture jpeg = makePicture(captured.buffer, screen, {});
  EXPECT_EQ(jpeg.mimeType, "image/jpeg");
  EXPECT_EQ(jpeg.size.width, 1429);
  EXPECT_EQ(jpeg.size.height, 804);
  const PictureSize header = jpegSize(jpeg.bytes);
  EXPECT_EQ(header.width, 1429);
  EXPECT_EQ(header.height, 804);
  EXPECT_EQ(jpeg.quality, jpegQuality);

  const Picture png = makePicture(captured.buffer, screen, pngRequest());
  EXPECT_EQ(png.mimeType, "image/png");
  const Decoded decoded = decodePng(png.bytes);
  EXPECT_EQ(cairo_image_surface_get_width(decoded.surface.get()), 1429);
  EXPECT_EQ(cairo_image_surface_get_height(decoded.surface.get()), 804);
  // The colour survives the scaling, the corners included (no fading in from outside the picture).
  EXPECT_EQ(decoded.at(0, 0), 0xc08040u);
  EXPECT_EQ(decoded.at(1428, 803), 0xc08040u);
  EXPECT_EQ(decoded.at(700, 400), 0xc08040u);
}

TEST(Picture, OnePixelLinesSurviveLargeShrinks) {
  // White one-pixel columns on black, 9 pixels apart; shrunk to a half, a third and a fifth, each line still
  // shows near where it belongs (a sampling filter that skips source pixels loses some of them), and a
  // uniform area stays its colour up to the edges.
  for (const int width : {3200, 4800, 8000}) {
    SCOPED_TRACE(width);
    Captured captured(width, 40);
    captured.fill(0, 0, 0);
    std::vector<int> lines;
    for (int x = 4; x < width - 4; x += 9) {
      lines.push_back(x);
      for (int y = 0; y < 40; ++y) std::memset(captured.bytes.data() + size_t(y) * size_t(captured.buffer.bytesPerRow) + size_t(x) * 4, 0xff, 3);
    }
    const Picture png = makePicture(captured.buffer, {0, 0, double(width), 40}, pngRequest({}, {1568, false}));
    const Decoded decoded = decodePng(png.bytes);
    ASSERT_EQ(png.size.width, 1568);
    for (const int x : lines) {
      const int at = int(x * png.scale);
      int brightest = 0;
      for (int dx = -1; dx <= 1; ++dx)
        brightest = std::max<int>(brightest, decoded.at(std::clamp(at + dx, 0, png.size.width - 1), png.size.height / 2) & 0xff);
      EXPECT_GT(brightest, 20) << "the line at " << x << " is lost";
    }
  }
  Captured grey(4001, 41);
  grey.fill(0x80, 0x80, 0x80);
  const Picture png = makePicture(grey.buffer, {0, 0, 4001, 41}, pngRequest({}, {1000, false}));
  const Decoded decoded = decodePng(png.bytes);
  for (const auto& [x, y] : {std::pair{0, 0}, {png.size.width - 1, png.size.height - 1}, {png.size.width / 2, 0}})
    EXPECT_EQ(decoded.at(x, y), 0x808080u) << x << "," << y;
}

TEST(Picture, RowsWithPaddingAreReadAsRowsAndAlphaIsIgnored) {
  // 3 pixels wide with 5 spare bytes: a stride cairo cannot take as it is, so the pixels are copied.
  Captured captured(3, 2, 5);
  captured.fill(0x10, 0x20, 0x30);
  captured.bytes[3] = 0;  // alpha of the first pixel
  const Picture png =
      makePicture(captured.buffer, {0, 0, 3, 2}, pngRequest({}, {std::nullopt, true}));
  const Decoded decoded = decodePng(png.bytes);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(decoded.at(x, y), 0x302010u) << x << "," << y;
}

TEST(Picture, NoisyScreenStaysUnderTheJpegLimit) {
  Captured captured(1920, 1080);
  std::mt19937 random(13);
  for (uint8_t& byte : captured.bytes) byte = uint8_t(random());
  const Picture jpeg = makePicture(captured.buffer, {0, 0, 1920, 1080}, {});
  EXPECT_LT(jpeg.bytes.size(), jpegByteLimit);
  const PictureSize header = jpegSize(jpeg.bytes);
  EXPECT_EQ(header.width, 1429);
  EXPECT_EQ(header.height, 804);

  // At its own size the noise is over the limit at the first quality: the quality steps down until it fits.
  PictureRequest original;
  original.limits.original = true;
  const Picture big = makePicture(captured.buffer, {0, 0, 1920, 1080}, original);
  EXPECT_LT(big.quality, jpegQuality);
  EXPECT_LT(big.bytes.size(), jpegByteLimit);
  EXPECT_EQ(jpegSize(big.bytes).width, 1920);
}

TEST(Picture, MarkIsDrawnAtItsScaledPlaceAndPointsMapBackToTheScreen) {
  // A display whose top-left corner is at (1920, 100) on the screen.
  Captured captured(1920, 1080);
  captured.fill(0x80, 0x80, 0x80);
  const platform::Rect screen{1920, 100, 1920, 1080};
  const Mark button{{1920 + 400, 100 + 300, 200, 100}, "e12"};
  const Picture png = makePicture(captured.buffer, screen, pngRequest({button}));
  const Decoded decoded = decodePng(png.bytes);

  const double scale = png.scale;
  EXPECT_NEAR(scale, 1429.0 / 1920, 1e-9);
  const int left = int(std::round(400 * scale)), top = int(std::round(300 * scale));
  const int right = left + int(std::round(200 * scale)) - 1, bottom = top + int(std::round(100 * scale)) - 1;
  const int middleY = (top + bottom) / 2, middleX = (left + right) / 2;
  const uint32_t grey = 0x808080;
  EXPECT_NE(decoded.at(left, middleY), grey);
  EXPECT_NE(decoded.at(right, middleY), grey);
  EXPECT_NE(decoded.at(middleX, bottom), grey);
  EXPECT_EQ(decoded.at(left - 2, middleY), grey);
  EXPECT_EQ(decoded.at(left + 4, middleY), grey);
  EXPECT_EQ(decoded.at(middleX, middleY), grey);
  EXPECT_NE(decoded.at(left + 1, top - 3), grey);  // the label sits above the box

  // The box's corner on the picture is the button's corner on the screen, within a screen unit.
  const platform::Point corner = screenPoint(png, {double(left), double(top)});
  EXPECT_NEAR(corner.x, button.box.x, 1);
  EXPECT_NEAR(corner.y, button.box.y, 1);
  const platform::Point end = screenPoint(png, {1429, 804});
  EXPECT_NEAR(end.x, 1920 + 1920, 1);
  EXPECT_NEAR(end.y, 100 + 1080, 1);
}

TEST(Picture, LabelsAtTheEdgesStayInsideThePicture) {
  Captured captured(200, 100);
  captured.fill(0x80, 0x80, 0x80);
  // Boxes in the top-left and bottom-right corners: no room above the first, none right of the second's label.
  const Picture png = makePicture(captured.buffer, {0, 0, 200, 100},
                                  pngRequest({{{0, 0, 30, 30}, "e1"}, {{195, 95, 5, 5}, "e1234"}}));
  const Decoded decoded = decodePng(png.bytes);
  EXPECT_NE(decoded.at(10, 3), 0x808080u);    // first label inside its box's top
  EXPECT_NE(decoded.at(199, 90), 0x808080u);  // second label pushed left and up into the picture
  EXPECT_NE(decoded.at(170, 90), 0x808080u);
}

}  // namespace
}  // namespace mcp
