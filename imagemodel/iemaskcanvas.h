#pragma once
// What the selection mask needs of a drawing surface to show itself: the
// app implements it over its painter; tests implement it over a raster.

#include <algorithm>
#include <cstdint>

#include "imagemodel/iedefs.h"

class TIEMaskCanvas {
 public:
  virtual ~TIEMaskCanvas() = default;
  // Paints one device pixel (the marching-ants outline), solid, copy mode.
  virtual void PlotPixel(int32_t x, int32_t y, TRGB color) = 0;
  // Paints `count` device pixels of row y from column x on, one colour
  // each. The outline arrives in such runs; a canvas that can write a row
  // at once overrides this.
  virtual void PlotRun(int32_t x, int32_t y, const TRGB* colors, int32_t count) {
    // Pixels past the last device column do not exist.
    const int64_t n = std::min<int64_t>(count, int64_t(INT32_MAX) - x + 1);
    for (int64_t i = 0; i < n; ++i) PlotPixel(int32_t(x + i), y, colors[i]);
  }
  // Stretches the 1-bit raster (rows bottom-up, `rowLen` bytes each, most
  // significant bit leftmost) from its rectangle (srcX, srcYBottomUp,
  // srcWidth, srcHeight), counted in bottom-up rows, onto the device
  // rectangle, combining with destination XOR source: set bits invert the
  // device, clear bits leave it.
  virtual void XorStretchBits(int32_t dstX, int32_t dstY, int32_t dstWidth, int32_t dstHeight, const uint8_t* bits,
                              int32_t width, int32_t height, int32_t rowLen, int32_t srcX, int32_t srcYBottomUp,
                              int32_t srcWidth, int32_t srcHeight) = 0;
};
