#pragma once
// Black-and-white conversions (threshold with automatic levels, ordered
// dither), expansion of 1-bit rows to 24 bits, and the palette helpers of
// the codec writers (two-colour detection, nearest entry, row bit depths).

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// Entry b: eight pixels of three bytes, white for the set bits of b (most
// significant first) and black for the clear ones. Computed when the
// program is compiled, so it is complete before any image work and any
// thread may read it.
using TExpand1BitTable = std::array<std::array<uint8_t, 24>, 256>;
extern const TExpand1BitTable Expand1BitTable;

// Thresholds of ThresholdTo1Bit that are computed from the picture.
constexpr int32_t kThresholdMeanColor = -1;
constexpr int32_t kThresholdMaxEntropy = -2;

// Dest (already ie1g of source's size) gets bit 1 where the gray level of
// source's pixel is at least `threshold`. An ie1g source is copied whole.
// Nothing when dest does not have that shape.
void ThresholdTo1Bit(TIEBitmap& source, TIEBitmap& dest, int32_t threshold, TIOProgressRecord& progress);
// Turns an ie24RGB bitmap into ie1g by the 8 x 8 ordered dither (other
// formats are left alone); the alpha channel stays.
void ConvertToBWOrdered(TIEBitmap& bitmap, TIOProgressRecord& progress);
// Turns an ie24RGB bitmap into ie1g by ThresholdTo1Bit.
void ConvertToBWThreshold(TIEBitmap& bitmap, int32_t threshold, TIOProgressRecord& progress);
// The mean colour: the per-row channel means (integer division by the
// width) summed and divided by the height. 128 each for an empty bitmap.
void MeanColor(TIEBitmap& bitmap, int32_t& r, int32_t& g, int32_t& b);
// One count per pixel at its gray level (ie1g: white at 1, black at 0).
void GrayHistogram(TIEBitmap& bitmap, std::array<int64_t, 256>& hist);
// The maximum-entropy threshold of a histogram; kThresholdMaxEntropy when
// no level separates the picture (a single gray).
int32_t MaxEntropyThreshold(const std::array<int64_t, 256>& hist);

// Expands `width` 1-bit pixels to 3 bytes each (exactly 3 x width bytes).
void Expand1BitRow(const uint8_t* src, uint8_t* dst, int32_t width);
// Dst := an ie24RGB copy of the ie1g src.
void Expand1BitTo24(TIEBitmap& src, TIEBitmap& dst, TIOProgressRecord& progress);
// The same for system bitmaps: dst becomes 24 bits per pixel of src's size.
void Convert1BitTBitmapTo24(TBitmap& src, TBitmap& dst, TIOProgressRecord& progress);

// A new ie1g buffer when the picture holds exactly two colours, bit 0 the
// darker (color0) and bit 1 the other (color1); nullptr otherwise.
std::unique_ptr<TIEBitmap> ConvertTwoColorsTo1Bit(TIEBitmap& source, TRGB& color0, TRGB& color1);
// True when the two colours of a 1-bit picture (bit 0, bit 1) are black and
// white: the pair a black-and-white file stores without a palette.
constexpr bool IsBlackAndWhitePair(const TRGB& color0, const TRGB& color1) {
  return color0 == TRGB{0, 0, 0} && color1 == TRGB{255, 255, 255};
}
// The entry nearest to `color` by the sum of channel differences; the
// lower index wins a tie; 0 for an empty palette.
int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, const TRGB& color);

// Bytes of a destination row of `width` pixels at `dstBits` (1, 4, 8, 24;
// 0 for any other depth).
int32_t RowBytesForDepth(int32_t width, int32_t dstBits);
// Converts one row between 1, 4, 8, 24 and 32 bits per pixel (see the
// table in the .cpp); the 24 to 4 and 24 to 8 bit cases index colours
// through quantizer.RGBIndex(TRGB). Cases that OR into the destination
// expect it cleared. Answers RowBytesForDepth(width, dstBits) whether or
// not the pair is converted.
int32_t ConvertRowBitDepthPlain(const uint8_t* src, uint8_t* dst, int32_t srcBits, const TRGB* palette, int32_t width,
                                int32_t dstBits);
template <class Quantizer>
int32_t ConvertRowBitDepth(const uint8_t* src, uint8_t* dst, int32_t srcBits, Quantizer& quantizer, const TRGB* palette,
                           int32_t width, int32_t dstBits) {
  if (srcBits == 24 && (dstBits == 4 || dstBits == 8) && width > 0) {
    TRGB c;
    for (int32_t x = 0; x < width; ++x) {
      std::memcpy(&c, src + 3 * int64_t(x), 3);
      const uint8_t index = uint8_t(quantizer.RGBIndex(c));
      if (dstBits == 8)
        dst[x] = index;
      else
        dst[x >> 1] |= uint8_t((index & 0x0F) << ((x & 1) ? 0 : 4));
    }
    return RowBytesForDepth(width, dstBits);
  }
  return ConvertRowBitDepthPlain(src, dst, srcBits, palette, width, dstBits);
}
