#pragma once
// Row kernels of the pixel-format conversion. A converter is prepared once
// for a pair of formats (the choice of kernel is made there, never per
// pixel) and then run on each row. Pairs without a direct kernel run two
// kernels through a scratch row of ie24RGB.

#include <cstdint>
#include <vector>

#include "imagemodel/iedefs.h"

// Gray weights of the conversions. Gray8 follows the process-wide
// GrayWeightRed/Green/Blue; Gray16 and the float gray have fixed weights.
inline uint32_t Gray16Of8(uint32_t r, uint32_t g, uint32_t b) {
  return (r * 257 * 212 + g * 257 * 713 + b * 257 * 75) / 1000;
}
inline uint32_t Gray16Of16(uint32_t r, uint32_t g, uint32_t b) { return (r * 212 + g * 713 + b * 75) / 1000; }
float GrayFOf8(uint32_t r, uint32_t g, uint32_t b);
float GrayFOf16(uint32_t r, uint32_t g, uint32_t b);
// Trunc(f x 255) and Trunc(f x 65535), clamped to the range (NaN gives 0).
uint8_t FloatTo8(float f);
uint16_t FloatTo16(float f);

class TRowConverter {
 public:
  // Prepares rows of `from` to `to`. `palette` (256 entries) is the
  // source's for ie8p. False for what no row kernel does: the same format,
  // ieNoFormat, and the targets ie1g and ie8p (they need the whole picture).
  bool Prepare(TIEPixelFormat from, TIEPixelFormat to, const TRGB* palette);
  // Converts `width` pixels; padding bytes of dst are not touched.
  void Run(const uint8_t* src, uint8_t* dst, int32_t width);

  // Prepares rows of `from` to 8-bit gray levels, the input of the
  // conversions to ie1g: the byte for 8g, the high byte for 16 bits, the
  // clamped Trunc(f x 255) for floats, GrayLevel of the colour otherwise.
  bool PrepareGray(TIEPixelFormat from, const TRGB* palette);

  using Kernel = void (*)(const uint8_t* src, uint8_t* dst, int32_t width, const TRowConverter& self);

  // Lookup of the pixel bytes for each source value (ie1g, ie8p, ie8g).
  std::vector<uint8_t> Lut;
  int32_t LutStride = 0;

 private:
  Kernel first_ = nullptr;
  Kernel second_ = nullptr;  // set when going through ie24RGB
  std::vector<uint8_t> scratch_;
};

// Packs a row of 8-bit gray levels into 1-bit pixels by the ordered
// dither: the bit of pixel x is set when level > matrix[x mod 8][y mod 8],
// the level being gray shr 2, with the top level 63 counted as 64 so that
// white stays white.
void GrayRowTo1BitOrdered(const uint8_t* gray, uint8_t* bits, int32_t width, int32_t y);

// The 8 x 8 Bayer index matrix, indexed [x mod 8][y mod 8].
extern const uint8_t kOrderedDitherMatrix[8][8];
