/*
 * Turns BGRA pixels into the three planes of a YUV420P frame. PictureConverter::convert sends a
 * picture of the frame's own size through convertBgraToI420, which walks it two rows at a time and
 * gives each pair to the row function that fastestRows picked for this processor. The AVX2
 * function leaves its last columns to the SSE2 one, which leaves its own to plainSpan; they share
 * the same integer arithmetic, so the choice does not change the bytes. A picture of another size
 * goes through a swscale scaler that is kept between calls until either size changes.
 */
#include "platform/linux/movie/convert.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZELK_X86 1
#endif

namespace linuxbackend {
namespace {

// BT.709, limited range: Y = 16 + 219/255 (Kr R + Kg G + Kb B), Cb and Cr = 128 + 224/255 of the scaled
// colour differences. Luma weights in Q15 on one pixel; chroma weights in Q14 on the sum of a 2×2 block,
// which makes Q16 on its average.
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
// Rounds to the nearest integer; the cast alone would cut towards zero, hence the half with the
// value's sign. yR is 0.18259 × 32768 = 5982.98, so 5983.
constexpr int fixed(double value, int bits) {
  const double scaled = value * (1 << bits);
  return static_cast<int>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}
// The three sum to 28142, so white gives (28142 × 255 + yBias) >> 15 = 235 and black gives 16.
// Each weight must also fit a signed 16-bit lane for the SIMD multiplies.
constexpr int yR = fixed(219.0 / 255 * kr, 15), yG = fixed(219.0 / 255 * kg, 15), yB = fixed(219.0 / 255 * kb, 15);
constexpr int uR = fixed(-224.0 / 255 * kr / (2 * (1 - kb)), 14), uG = fixed(-224.0 / 255 * kg / (2 * (1 - kb)), 14);
// Taken from the other two instead of rounded by itself, so that the three sum to exactly zero:
// 1649 + 5547 = 7196.
constexpr int uB = -uR - uG;  // grey has no colour
constexpr int vG = fixed(-224.0 / 255 * kg / (2 * (1 - kr)), 14), vB = fixed(-224.0 / 255 * kb / (2 * (1 - kr)), 14);
constexpr int vR = -vG - vB;
constexpr int yBias = (16 << 15) + (1 << 14);    // offset and rounding
// 128 and a half in Q16. A pure blue block sums to 4 × 255 = 1020, so its Cb is (7196 × 1020 +
// cBias) >> 16 = 240.
constexpr int cBias = (128 << 16) + (1 << 15);

uint8_t clamp8(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Pixels [from, width) of a pair of rows; `below` may be the row itself when the picture's height is odd.
void plainSpan(const uint8_t* row, const uint8_t* below, uint8_t* yRow, uint8_t* yBelow, uint8_t* u, uint8_t* v,
               int from, int width) {
  // `from` must be even, because x / 2 picks the chroma sample.
  for (int x = from; x < width; x += 2) {
    // At an odd width the last column stands in for its missing neighbour (width 5: x = 4 and next
    // = 4), so a block still sums four samples, as the Q14 weights expect.
    const int next = std::min(x + 1, width - 1);
    int sum[3] = {};
    for (const uint8_t* source : {row, below})
      for (int column : {x, next})
        for (int channel = 0; channel < 3; ++channel) sum[channel] += source[column * 4 + channel];
    for (int column : {x, next}) {
      const uint8_t* p = row + column * 4;
      yRow[column] = clamp8((yB * p[0] + yG * p[1] + yR * p[2] + yBias) >> 15);
      // Null when the picture's last row has no partner: there is no second luma row to write
      // then.
      if (yBelow != nullptr) {
        const uint8_t* q = below + column * 4;
        yBelow[column] = clamp8((yB * q[0] + yG * q[1] + yR * q[2] + yBias) >> 15);
      }
    }
    u[x / 2] = clamp8((uB * sum[0] + uG * sum[1] + uR * sum[2] + cBias) >> 16);
    v[x / 2] = clamp8((vB * sum[0] + vG * sum[1] + vR * sum[2] + cBias) >> 16);
  }
}

using RowPair = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int);

void plainRows(const uint8_t* row, const uint8_t* below, uint8_t* yRow, uint8_t* yBelow, uint8_t* u, uint8_t* v,
               int width) {
  plainSpan(row, below, yRow, yBelow, u, v, 0, width);
}

#ifdef ZELK_X86
// Sums the even and the odd 32-bit lanes of a and b: lane i of the result is a[2i] + a[2i+1] (then b's), within
// each 128-bit half.
__m128i pairSums(__m128i a, __m128i b) {
  // _mm_madd_epi16 leaves two lanes for a pixel, weighted B + G and weighted R. Adding neighbours
  // makes them one total per pixel, still in pixel order.
  const __m128 evens = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 odds = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
  return _mm_add_epi32(_mm_castps_si128(evens), _mm_castps_si128(odds));
}

// 16 pixels a step: four vectors of four BGRA pixels per row.
void sse2Rows(const uint8_t* row, const uint8_t* below, uint8_t* yRow, uint8_t* yBelow, uint8_t* u, uint8_t* v,
              int width) {
  const __m128i zero = _mm_setzero_si128();
  // In the order of the bytes in memory, B, G, R, A; the zero drops alpha.
  const __m128i yWeights = _mm_setr_epi16(yB, yG, yR, 0, yB, yG, yR, 0);
  const __m128i uWeights = _mm_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0);
  const __m128i vWeights = _mm_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0);
  const __m128i lumaBias = _mm_set1_epi32(yBias);
  const __m128i chromaBias = _mm_set1_epi32(cBias);
  auto luma = [&](const __m128i* p, uint8_t* out) {
    __m128i y[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(p[k], zero), yWeights);
      const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(p[k], zero), yWeights);
      y[k] = _mm_srai_epi32(_mm_add_epi32(pairSums(low, high), lumaBias), 15);
    }
    // Both packs saturate, first to 16 bits and then to 0..255, which does the work of clamp8.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(y[2], y[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  };
  auto chroma = [&](const __m128i* blocks, __m128i weights, uint8_t* out) {
    __m128i m[4];
    for (int k = 0; k < 4; ++k) m[k] = _mm_madd_epi16(blocks[k], weights);
    const __m128i first = _mm_srai_epi32(_mm_add_epi32(pairSums(m[0], m[1]), chromaBias), 16);
    const __m128i second = _mm_srai_epi32(_mm_add_epi32(pairSums(m[2], m[3]), chromaBias), 16);
    // Stores only the low 8 bytes, the chroma of 16 pixels; a full 16-byte store would run past
    // this step's share of the plane.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(_mm_packs_epi32(first, second), zero));
  };
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i p[4], q[4], blocks[4];
    for (int k = 0; k < 4; ++k) {
      p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (x + 4 * k) * 4));
      q[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + (x + 4 * k) * 4));
      // Adds the two rows channel by channel in 16-bit lanes. Four samples come to 1020 at most,
      // so the sums cannot overflow.
      __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(p[k], zero), _mm_unpacklo_epi8(q[k], zero));
      __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(p[k], zero), _mm_unpackhi_epi8(q[k], zero));
      // Shifting by 8 bytes lays the second pixel over the first, so the low half now holds B, G,
      // R and A summed over one 2×2 block. The high half is left over and is dropped below.
      low = _mm_add_epi16(low, _mm_srli_si128(low, 8));
      high = _mm_add_epi16(high, _mm_srli_si128(high, 8));
      blocks[k] = _mm_unpacklo_epi64(low, high);  // the sums of two 2×2 blocks
    }
    luma(p, yRow + x);
    if (yBelow != nullptr) luma(q, yBelow + x);
    chroma(blocks, uWeights, u + x / 2);
    chroma(blocks, vWeights, v + x / 2);
  }
  // The columns short of a full step; x is a multiple of 16 here, so it is even as plainSpan
  // needs.
  plainSpan(row, below, yRow, yBelow, u, v, x, width);
}

// The AVX2 half is compiled for AVX2 (lambdas included) and only called when the processor has it.
#pragma GCC push_options
#pragma GCC target("avx2")
__m256i pairSums256(__m256i a, __m256i b) {
  const __m256 evens = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 odds = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
  return _mm256_add_epi32(_mm256_castps_si256(evens), _mm256_castps_si256(odds));
}

// 32 pixels a step, as sse2Rows; the AVX2 packs and unpacks work within 128-bit halves, so the results are put
// back in order with lane permutes.
void avx2Rows(const uint8_t* row, const uint8_t* below, uint8_t* yRow, uint8_t* yBelow, uint8_t* u, uint8_t* v,
              int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yWeights = _mm256_setr_epi16(yB, yG, yR, 0, yB, yG, yR, 0, yB, yG, yR, 0, yB, yG, yR, 0);
  const __m256i uWeights = _mm256_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0);
  const __m256i vWeights = _mm256_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0);
  const __m256i lumaBias = _mm256_set1_epi32(yBias);
  const __m256i chromaBias = _mm256_set1_epi32(cBias);
  // After both packs the low half holds pixels 0-3, 8-11, 16-19, 24-27 and the high half 4-7,
  // 12-15, 20-23, 28-31. Taking groups of four bytes alternately from the halves restores the
  // order.
  const __m256i interleave = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // pairSums256 of two block vectors yields blocks 0, 1, 4, 5 in the low half and 2, 3, 6, 7 in
  // the high one; this puts 0 to 7 in sequence.
  const __m256i blockOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  auto luma = [&](const __m256i* p, uint8_t* out) {
    __m256i y[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i low = _mm256_madd_epi16(_mm256_unpacklo_epi8(p[k], zero), yWeights);
      const __m256i high = _mm256_madd_epi16(_mm256_unpackhi_epi8(p[k], zero), yWeights);
      y[k] = _mm256_srai_epi32(_mm256_add_epi32(pairSums256(low, high), lumaBias), 15);
    }
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(y[0], y[1]), _mm256_packs_epi32(y[2], y[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(packed, interleave));
  };
  auto chroma = [&](const __m256i* blocks, __m256i weights, uint8_t* out) {
    __m256i m[4];
    for (int k = 0; k < 4; ++k) m[k] = _mm256_madd_epi16(blocks[k], weights);
    const __m256i first = _mm256_permutevar8x32_epi32(pairSums256(m[0], m[1]), blockOrder);
    const __m256i second = _mm256_permutevar8x32_epi32(pairSums256(m[2], m[3]), blockOrder);
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(first, chromaBias), 16),
                                             _mm256_srai_epi32(_mm256_add_epi32(second, chromaBias), 16));
    // Packing against zero leaves 8 useful bytes in each half. The permute brings all 16 into the
    // low half, which is the part stored.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, zero), interleave);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
  };
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i p[4], q[4], blocks[4];
    for (int k = 0; k < 4; ++k) {
      p[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + (x + 8 * k) * 4));
      q[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + (x + 8 * k) * 4));
      __m256i low = _mm256_add_epi16(_mm256_unpacklo_epi8(p[k], zero), _mm256_unpacklo_epi8(q[k], zero));
      __m256i high = _mm256_add_epi16(_mm256_unpackhi_epi8(p[k], zero), _mm256_unpackhi_epi8(q[k], zero));
      low = _mm256_add_epi16(low, _mm256_srli_si256(low, 8));
      high = _mm256_add_epi16(high, _mm256_srli_si256(high, 8));
      blocks[k] = _mm256_unpacklo_epi64(low, high);
    }
    luma(p, yRow + x);
    if (yBelow != nullptr) luma(q, yBelow + x);
    chroma(blocks, uWeights, u + x / 2);
    chroma(blocks, vWeights, v + x / 2);
  }
  // A row of 1366 pixels takes 42 steps here (1344 pixels), one SSE2 step of 16 and 6 plain
  // pixels. A null yBelow is passed on as null, since with x added it would no longer be
  // recognised as absent.
  sse2Rows(row + x * 4, below + x * 4, yRow + x, yBelow == nullptr ? nullptr : yBelow + x, u + x / 2, v + x / 2,
           width - x);
}
#pragma GCC pop_options
#endif

RowPair fastestRows() {
#ifdef ZELK_X86
  // Fills in the processor's features before they are asked for; the builtin needs this if it runs
  // ahead of the static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return avx2Rows;
  return sse2Rows;
#else
  return plainRows;
#endif
}

void convertWith(RowPair rows, const uint8_t* bgra, int bytesPerRow, int width, int height,
                 const I420Planes& planes) {
  for (int y = 0; y < height; y += 2) {
    const uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * bytesPerRow;
    // At an odd height the last row is paired with itself. Height 5 makes the pairs 0-1, 2-3 and
    // 4-4, and so three chroma rows.
    const bool pair = y + 1 < height;
    rows(row, pair ? row + bytesPerRow : row, planes.y + static_cast<ptrdiff_t>(y) * planes.yStride,
         pair ? planes.y + static_cast<ptrdiff_t>(y + 1) * planes.yStride : nullptr,
         planes.u + static_cast<ptrdiff_t>(y / 2) * planes.uStride,
         planes.v + static_cast<ptrdiff_t>(y / 2) * planes.vStride, width);
  }
}

// The largest even-sized rectangle of the picture's aspect that fits `width` × `height`, centred.
struct Placement {
  // The offsets are even because convert halves them to find the place in the chroma planes.
  int x, y, width, height;
};
Placement fit(int pictureWidth, int pictureHeight, int width, int height) {
  // The tighter side decides. A 400×360 picture in 1280×720 has the ratios 3.2 and 2, so it
  // becomes 800×720 at x = 240, y = 0. The lower bound of 2 keeps a very thin picture from
  // vanishing; it needs a target of at least 2×2.
  const double scale = std::min(static_cast<double>(width) / pictureWidth, static_cast<double>(height) / pictureHeight);
  const int fittedWidth = std::clamp(static_cast<int>(pictureWidth * scale) & ~1, 2, width);
  const int fittedHeight = std::clamp(static_cast<int>(pictureHeight * scale) & ~1, 2, height);
  return {((width - fittedWidth) / 2) & ~1, ((height - fittedHeight) / 2) & ~1, fittedWidth, fittedHeight};
}

}  // namespace

void convertBgraToI420(const uint8_t* bgra, int bytesPerRow, int width, int height, const I420Planes& planes) {
  // Initialised by the first call, once even if several threads arrive together.
  static const RowPair rows = fastestRows();
  convertWith(rows, bgra, bytesPerRow, width, height, planes);
}

void convertBgraToI420Plain(const uint8_t* bgra, int bytesPerRow, int width, int height, const I420Planes& planes) {
  convertWith(plainRows, bgra, bytesPerRow, width, height, planes);
}

void PictureConverter::FreeScaler::operator()(SwsContext* scaler) const { sws_freeContext(scaler); }

PictureConverter::PictureConverter() = default;
PictureConverter::~PictureConverter() = default;

void PictureConverter::convert(const platform::PixelBuffer& picture, AVFrame& frame) {
  if (picture.width == frame.width && picture.height == frame.height) {
    convertBgraToI420(picture.pixels, picture.bytesPerRow, picture.width, picture.height,
                      {frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                       frame.linesize[2]});
    return;
  }
  // A window whose size changed: rare, so swscale's slower path is good enough.
  const Placement place = fit(picture.width, picture.height, frame.width, frame.height);
  // Making a scaler is costly, so it is reused while both sizes stay the same. They are noted only
  // after success, and a failed attempt leaves scaler_ null, so the next picture tries again.
  if (!scaler_ || scaledFrom_ != std::pair(picture.width, picture.height) ||
      scaledTo_ != std::pair(place.width, place.height)) {
    scaler_.reset(sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGRA, place.width, place.height,
                                 AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_)
      throw std::runtime_error("Could not convert a picture of " + std::to_string(picture.width) + "×" +
                               std::to_string(picture.height));
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range source, limited-range result, with brightness, contrast and saturation left
    // neutral (1 << 16 is 1.0). Without this swscale would use its default BT.601 matrix, and
    // colours would shift between scaled and unscaled pictures.
    sws_setColorspaceDetails(scaler_.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scaledFrom_ = {picture.width, picture.height};
    scaledTo_ = {place.width, place.height};
  }
  // Black borders around the fitted picture.
  memset(frame.data[0], 16, static_cast<size_t>(frame.linesize[0]) * frame.height);
  // 128 is chroma's zero point, which makes luma 16 black. Whole rows are filled before scaling,
  // so the picture then covers the middle.
  memset(frame.data[1], 128, static_cast<size_t>(frame.linesize[1]) * (frame.height / 2));
  memset(frame.data[2], 128, static_cast<size_t>(frame.linesize[2]) * (frame.height / 2));
  // Top left corner of the fitted picture in each plane. The scaler gets the frame's own strides
  // with these, so it leaves the borders alone.
  uint8_t* planes[4] = {frame.data[0] + place.y * frame.linesize[0] + place.x,
                        frame.data[1] + place.y / 2 * frame.linesize[1] + place.x / 2,
                        frame.data[2] + place.y / 2 * frame.linesize[2] + place.x / 2, nullptr};
  // BGRA is packed in one plane; the remaining entries are null.
  const uint8_t* source[4] = {picture.pixels};
  const int sourceStride[4] = {picture.bytesPerRow};
  sws_scale(scaler_.get(), source, sourceStride, 0, picture.height, planes, frame.linesize);
}

}  // namespace linuxbackend
