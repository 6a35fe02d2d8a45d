#pragma once
// The reader's own output stage on the decoder's 16-bit picture: each
// pixel's brightness and its histogram, a white point taken from the
// brightest pixels, a gamma table indexed by brightness, and the rows of
// the bitmap (border trimmed, rows and columns repeated for cameras whose
// pixels are not square). One factor per pixel scales its three channels,
// so the decoder's colours keep their proportions.

#include <array>
#include <cstdint>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// Counters of the brightness histogram, indexed by brightness div 8.
constexpr int32_t kRawHistogramSize = 0x2000;
using TRawHistogram = std::array<uint32_t, kRawHistogramSize>;

// The decoded picture: `width` x `height` pixels of red, green, blue and a
// fourth value that RawBrightness fills.
struct TRawPicture {
  uint16_t (*pixels)[4] = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

// Fourth value := Trunc(min(sqrt(R^2 + G^2 + B^2) / 2, 65535)), counted in
// the histogram.
void RawBrightness(const TRawPicture& picture, TRawHistogram& histogram);

// The brightness level that the brightest `fraction` of the pixels reach
// (counter index x 16), 1.0 when no counter above 0 passes it.
double RawWhitePoint(const TRawHistogram& histogram, int64_t pixelCount, double fraction);

// table[b] = (2 b / white)^(gamma - 1) x bright x 442 / white, table[0] = 0,
// scaled from 255 to 65535 for 16-bit output. Entries that the options make
// non-finite or negative are 0. Given the picture's histogram, only the
// levels of its counters above 0 are worked out (the levels its pixels
// can have), the others are 0, and the table ends after its last counter
// above 0; otherwise it has all 65536 entries.
std::vector<double> RawGammaTable(float gamma, float bright, double white, bool sixteenBit,
                                  const TRawHistogram* used = nullptr);

struct TRawOutputShape {
  int32_t trim = 0;  // pixels left out at every edge
  int32_t xmag = 1;  // times each column is repeated
  int32_t ymag = 1;  // times each row is repeated
};

// Allocates `bitmap` (ieRGB48 or ie24RGB) and fills it: every channel
// Trunc(value x table[brightness]), limited to the format's maximum (a
// brightness past the table's end has the factor 0). False
// when the shape leaves no picture or the memory cannot be had; stops
// early, keeping the rows written, when the progress record is aborted
// (the caller reports progress: this pass is short beside the decoding).
bool RawWriteRows(const TRawPicture& picture, const std::vector<double>& table, const TRawOutputShape& shape,
                  TIEPixelFormat format, TIEBitmap& bitmap, TIOProgressRecord& progress);
