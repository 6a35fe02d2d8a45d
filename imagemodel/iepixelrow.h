#pragma once
// Row kernels that read pixels of any format as 24-bit colours. The pixel
// format is decided once per call, never per pixel.

#include <cstdint>

#include "imagemodel/iedefs.h"

// Colours of `count` pixels from pixel `x0` of a row in format `pf`:
// ie1g black or white, ie8p the palette entry (black without a palette),
// ie8g the gray in all channels, ieGray16 and ieRGB48 the high bytes,
// ie32f trunc(v x 255) clamped to 0..255, ieRGBA32 its first three bytes,
// ieCMYK and ieCIELab by their conversions to RGB, ieNoFormat black.
void RowToRGB(const uint8_t* row, TIEPixelFormat pf, const TRGB* palette, int32_t x0, int32_t count, TRGB* out);

// A float sample 0..1 as 0..255 (truncated; NaN and values outside clamp).
inline uint8_t FloatSampleToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return uint8_t(int32_t(v * 255.0f));
}
