#include "mcp/picture.h"

#include <cairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/output.h"

namespace mcp {
namespace {

// Cairo's RGB24 is a native 32-bit 0xXXRRGGBB: the bytes blue, green, red, unused only on little-endian.
static_assert(std::endian::native == std::endian::little, "BGRA pixels are read as cairo's RGB24");

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;
struct TurboDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Turbo = std::unique_ptr<void, TurboDeleter>;
struct TurboBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

void check(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS) fail(std::string("Could not ") + what + ": " + cairo_status_to_string(status));
}

Surface newSurface(int width, int height) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  check(cairo_surface_status(surface.get()), "make the picture");
  return surface;
}

// The captured pixels as a cairo surface: over the caller's memory when cairo can take its rows as they are,
// else over `copy`.
Surface sourceSurface(const platform::PixelBuffer& pixels, std::vector<uint32_t>& copy) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, pixels.width);
  if (stride < 0) fail("Could not read the picture: it is too wide");
  const bool usable = pixels.bytesPerRow >= stride && pixels.bytesPerRow % 4 == 0 &&
                      reinterpret_cast<uintptr_t>(pixels.pixels) % alignof(uint32_t) == 0;
  auto* data = const_cast<unsigned char*>(pixels.pixels);  // only ever a source: cairo never writes to it
  int rowBytes = pixels.bytesPerRow;
  if (!usable) {
    const size_t rowWords = size_t(stride) / 4;
    copy.assign(rowWords * size_t(pixels.height), 0);
    for (int y = 0; y < pixels.height; ++y)
      std::memcpy(copy.data() + rowWords * size_t(y), pixels.pixels + size_t(y) * size_t(pixels.bytesPerRow),
                  size_t(pixels.width) * 4);
    data = reinterpret_cast<unsigned char*>(copy.data());
    rowBytes = stride;
  }
  Surface surface(
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, pixels.width, pixels.height, rowBytes));
  check(cairo_surface_status(surface.get()), "read the picture");
  return surface;
}

void paintScaled(cairo_surface_t* source, cairo_surface_t* target, double scaleX, double scaleY) {
  Context cr(cairo_create(target));
  cairo_scale(cr.get(), scaleX, scaleY);
  cairo_set_source_surface(cr.get(), source, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr.get());
  // PAD keeps the edges from fading into black.
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr.get());
  check(cairo_status(cr.get()), "scale the picture");
  cairo_surface_flush(target);
}

Surface scaled(const platform::PixelBuffer& captured, PictureSize size) {
  // Bilinear sampling is cairo's fast path, and it reads every source pixel as long as the picture shrinks by
  // at most half. A larger shrink halves first: bilinear sampling at exactly half the size weighs each 2 × 2
  // block evenly (a box filter), so no thin line is dropped. (Cairo's GOOD filter does the same job several
  // times slower: most of a screenshot's time.)
  std::vector<uint32_t> copy;
  Surface source = sourceSurface(captured, copy);
  int width = captured.width, height = captured.height;
  while (width >= 2 * size.width && height >= 2 * size.height) {
    Surface half = newSurface((width + 1) / 2, (height + 1) / 2);
    paintScaled(source.get(), half.get(), 0.5, 0.5);
    source = std::move(half);
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
  Surface target = newSurface(size.width, size.height);
  paintScaled(source.get(), target.get(), double(size.width) / width, double(size.height) / height);
  return target;
}

// Marks: a magenta outline, the label in white on magenta at the box's top-left corner, outside the box
// when there is room above it, and always within the picture.
constexpr double markRed = 1.0, markGreen = 0.0, markBlue = 0.8;
constexpr double markLine = 2;
constexpr double labelFontSize = 12;
constexpr double labelPadding = 2;

void drawMarks(cairo_surface_t* surface, const std::vector<Mark>& marks, const platform::Rect& screen,
               double scale) {
  if (marks.empty()) return;
  const double pictureWidth = cairo_image_surface_get_width(surface);
  const double pictureHeight = cairo_image_surface_get_height(surface);
  Context cr(cairo_create(surface));
  cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr.get(), labelFontSize);
  cairo_font_extents_t font;
  cairo_font_extents(cr.get(), &font);
  for (const Mark& mark : marks) {
    // Whole pixels, so that the outline is sharp and covers the box's edge pixels.
    const double left = std::round((mark.box.x - screen.x) * scale);
    const double top = std::round((mark.box.y - screen.y) * scale);
    const double width = std::max(std::round(mark.box.width * scale), 2 * markLine);
    const double height = std::max(std::round(mark.box.height * scale), 2 * markLine);
    cairo_set_source_rgb(cr.get(), markRed, markGreen, markBlue);
    cairo_set_line_width(cr.get(), markLine);
    cairo_rectangle(cr.get(), left + markLine / 2, top + markLine / 2, width - markLine, height - markLine);
    cairo_stroke(cr.get());
    if (mark.label.empty()) continue;

    cairo_text_extents_t text;
    cairo_text_extents(cr.get(), mark.label.c_str(), &text);
    const double labelWidth = std::ceil(text.x_advance + 2 * labelPadding);
    const double labelHeight = std::ceil(font.ascent + font.descent + 2 * labelPadding);
    double labelTop = top - labelHeight >= 0 ? top - labelHeight : top;
    labelTop = std::clamp(labelTop, 0.0, std::max(0.0, pictureHeight - labelHeight));
    const double labelLeft = std::clamp(left, 0.0, std::max(0.0, pictureWidth - labelWidth));
    cairo_rectangle(cr.get(), labelLeft, labelTop, labelWidth, labelHeight);
    cairo_fill(cr.get());
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_move_to(cr.get(), labelLeft + labelPadding, labelTop + labelPadding + font.ascent);
    cairo_show_text(cr.get(), mark.label.c_str());
  }
  check(cairo_status(cr.get()), "draw the marks");
  cairo_surface_flush(surface);
}

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string png(cairo_surface_t* surface) {
  std::string bytes;
  check(cairo_surface_write_to_png_stream(surface, appendBytes, &bytes), "write the PNG picture");
  return bytes;
}

std::string jpeg(cairo_surface_t* surface, int quality) {
  Turbo turbo(tjInitCompress());
  if (!turbo) fail(std::string("Could not start the JPEG encoder: ") + tjGetErrorStr2(nullptr));
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  const int status = tjCompress2(turbo.get(), cairo_image_surface_get_data(surface),
                                 cairo_image_surface_get_width(surface), cairo_image_surface_get_stride(surface),
                                 cairo_image_surface_get_height(surface), TJPF_BGRX, &buffer, &length, TJSAMP_420,
                                 quality, 0);
  std::unique_ptr<unsigned char, TurboBufferDeleter> owned(buffer);
  if (status != 0) fail(std::string("Could not write the JPEG picture: ") + tjGetErrorStr2(turbo.get()));
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

}  // namespace

PictureSize fittedSize(PictureSize captured, const SizeLimits& limits) {
  if (limits.original || captured.width <= 0 || captured.height <= 0) return captured;
  const double edge = limits.longEdge.value_or(defaultLongEdge);
  const double growth = std::max(1.0, edge / defaultLongEdge);
  const double pixels = defaultMaxPixels * growth * growth;
  const double width = captured.width, height = captured.height;
  const double factor = std::min({1.0, edge / std::max(width, height), std::sqrt(pixels / (width * height))});
  if (factor >= 1) return captured;
  // The margin keeps an edge that lands on the limit (3000 × 1568/3000) from rounding down below it.
  constexpr double margin = 1e-9;
  return {std::max(1, int(std::floor(width * factor + margin))),
          std::max(1, int(std::floor(height * factor + margin)))};
}

Picture makePicture(const platform::PixelBuffer& pixels, const platform::Rect& screen,
                    const PictureRequest& request) {
  if (!pixels.pixels || pixels.width <= 0 || pixels.height <= 0) fail("The picture is empty");
  Picture picture;
  picture.size = fittedSize({pixels.width, pixels.height}, request.limits);
  picture.screen = screen;
  picture.scale = screen.width > 0 ? picture.size.width / screen.width : double(picture.size.width) / pixels.width;

  Surface surface = scaled(pixels, picture.size);
  drawMarks(surface.get(), request.marks, screen, picture.scale);
  if (request.format == PictureFormat::png) {
    picture.bytes = png(surface.get());
    picture.mimeType = "image/png";
    return picture;
  }
  // Lower qualities until the picture fits; past the last step the smallest one is kept.
  picture.mimeType = "image/jpeg";
  for (int quality = jpegQuality; quality >= 20; quality -= 10) {
    picture.bytes = jpeg(surface.get(), quality);
    picture.quality = quality;
    if (picture.bytes.size() < jpegByteLimit) break;
  }
  return picture;
}

platform::Point screenPoint(const Picture& picture, platform::Point onPicture) {
  return {picture.screen.x + onPicture.x / picture.scale, picture.screen.y + onPicture.y / picture.scale};
}

}  // namespace mcp
