// Fuzzes the ICC profile loader: opening the bytes, reading the texts of the
// tag table and, when the library accepts the profile, converting a short
// row of every layout to sRGB.
#include <cstddef>
#include <cstdint>

#include "imagemodel/ieicc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEICC icc;
  icc.LoadFromBuffer(data, int64_t(size));
  if (!icc.IsValid()) return 0;
  TIEICC srgb;
  srgb.LoadSRGB();
  uint8_t source[8 * 6];
  for (size_t i = 0; i < sizeof source; ++i) source[i] = uint8_t(i * 29);
  uint8_t dest[8 * 3];
  for (uint8_t layout = 0; layout <= 8; ++layout) icc.TransformRow(srgb, layout, 1, 0, 0, source, dest, 8);
  return 0;
}
