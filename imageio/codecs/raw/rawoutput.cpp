/*
 * Scales a decoded picture to 24- or 48-bit rows with one factor per pixel. RawBrightness must run
 * first: it stores each pixel's brightness in its fourth value, which WriteRow later uses as the
 * table index. Its histogram feeds RawWhitePoint, whose result sets the scale of RawGammaTable,
 * and can also limit which table levels are computed. RawWriteRows then applies the table.
 */
#include "imageio/codecs/raw/rawoutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagemodel/iehelpers.h"

namespace {

template <typename T>
void WriteRow(const uint16_t (*src)[4], int32_t count, const std::vector<double>& table, int32_t xmag, T* out) {
  constexpr double kLimit = sizeof(T) == 1 ? 255.0 : 65535.0;
  // 24-bit rows are stored blue, green, red; 48-bit rows red, green, blue.
  constexpr int r = sizeof(T) == 1 ? 2 : 0, b = sizeof(T) == 1 ? 0 : 2;
  for (int32_t c = 0; c < count; ++c) {
    const uint16_t* p = src[c];
    // A table built from a histogram may end before 65536 entries, so the index is checked; a
    // level past the end gives black.
    const double f = p[3] < table.size() ? table[p[3]] : 0.0;
    T px[3];
    px[r] = T(std::min(p[0] * f, kLimit));
    px[1] = T(std::min(p[1] * f, kLimit));
    px[b] = T(std::min(p[2] * f, kLimit));
    for (int32_t k = 0; k < xmag; ++k, out += 3) std::memcpy(out, px, sizeof px);
  }
}

}  // namespace

void RawBrightness(const TRawPicture& picture, TRawHistogram& histogram) {
  histogram.fill(0);
  const int64_t n = int64_t(picture.width) * picture.height;
  for (int64_t i = 0; i < n; ++i) {
    uint16_t* p = picture.pixels[i];
    // The squares are summed as doubles because three of them can exceed 32 bits.
    const double sum = double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2];
    // At most sqrt(3) x 65535 / 2: within 16 bits.
    const uint16_t b = uint16_t(std::sqrt(sum) / 2);
    p[3] = b;
    ++histogram[b >> 3];
  }
}

double RawWhitePoint(const TRawHistogram& histogram, int64_t pixelCount, double fraction) {
  // The sum must exceed the threshold: for 1,000,000 pixels and 0.01, the counter holding the
  // 10,001st brightest pixel decides. Counter 500 starts at brightness 4000 and returns 8000,
  // matching the doubled brightness in RawGammaTable.
  const int64_t threshold = int64_t(double(pixelCount) * fraction);
  int64_t sum = 0;
  for (int32_t v = kRawHistogramSize - 1; v > 0; --v) {
    sum += histogram[size_t(v)];
    if (sum > threshold) return double(v) * 16;
  }
  return 1.0;
}

std::vector<double> RawGammaTable(float gamma, float bright, double white, bool sixteenBit, const TRawHistogram* used) {
  constexpr int32_t kLevelsPerCounter = 65536 / kRawHistogramSize;
  int32_t counters = kRawHistogramSize;
  if (used)
    while (counters > 0 && (*used)[size_t(counters - 1)] == 0) --counters;
  // At least one entry remains even when every counter is 0.
  std::vector<double> table(size_t(std::max(counters * kLevelsPerCounter, 1)), 0.0);
  const double mul = double(bright) * 442 / white;
  const double scale = sixteenBit ? 65535.0 / 255.0 : 1.0;
  for (int32_t c = 0; c < counters; ++c) {
    if (used && (*used)[size_t(c)] == 0) continue;
    // Level 0 is skipped because a gamma below 1 would raise zero to a negative power.
    for (int32_t i = std::max(c * kLevelsPerCounter, 1); i < (c + 1) * kLevelsPerCounter; ++i) {
      // With gamma 1, bright 1, white 8000 and 8-bit output, the factor is 0.05525, so a gray of
      // 4619 (brightness 4000) reaches 255.
      const double v = double(IEPower(2.0L * i / white, static_cast<long double>(gamma) - 1)) * mul * scale;
      // A huge factor only saturates; the bound keeps value x factor finite.
      table[size_t(i)] = std::isfinite(v) && v > 0 ? std::min(v, 1e12) : 0.0;
    }
  }
  return table;
}

bool RawWriteRows(const TRawPicture& picture, const std::vector<double>& table, const TRawOutputShape& shape,
                  TIEPixelFormat format, TIEBitmap& bitmap, TIOProgressRecord& progress) {
  const int64_t w = int64_t(picture.width) - 2 * int64_t(shape.trim);
  const int64_t h = int64_t(picture.height) - 2 * int64_t(shape.trim);
  // Sizes stay in 64 bits until checked against kMaxImageSide, so the later casts to int32_t
  // cannot overflow.
  const int64_t ow = w * shape.xmag, oh = h * shape.ymag;
  if (w <= 0 || h <= 0 || shape.xmag < 1 || shape.ymag < 1 || ow > kMaxImageSide || oh > kMaxImageSide ||
      (format != ie24RGB && format != ieRGB48))
    return false;
  if (!bitmap.Allocate(int32_t(ow), int32_t(oh), format)) return false;
  for (int64_t r = 0; r < h; ++r) {
    const uint16_t(*src)[4] = picture.pixels + (r + shape.trim) * picture.width + shape.trim;
    void* first = bitmap.GetScanline(int32_t(r * shape.ymag));
    if (format == ieRGB48)
      WriteRow(src, int32_t(w), table, shape.xmag, static_cast<uint16_t*>(first));
    else
      WriteRow(src, int32_t(w), table, shape.xmag, static_cast<uint8_t*>(first));
    for (int32_t k = 1; k < shape.ymag; ++k)
      std::memcpy(bitmap.GetScanline(int32_t(r * shape.ymag + k)), first, size_t(bitmap.RowLen));
    // An abort still ends in true; the caller must check the progress record to recognise a
    // partial picture.
    if (progress.IsAborting()) break;
  }
  return true;
}
