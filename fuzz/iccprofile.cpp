// Fuzzes the ICC profile loader: opening the bytes, reading the texts of the
// tag table and, when the library accepts the profile, converting a short
// row of every layout to sRGB. The two byte orders of 16-bit rows differ only
// in how the library unpacks the row, while each costs the most of all
// layouts to set up (the 16-bit transform samples the profile at every node
// of its precalculated table): each input takes one of them, picked by its
// last byte.
#include <cstddef>
#include <cstdint>

#include "imagemodel/ieicc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The destination, as the editor's output profile, is made once.
  static TIEICC* const srgb = [] {
    auto* p = new TIEICC;
    p->LoadSRGB();
    return p;
  }();
  TIEICC icc;
  icc.LoadFromBuffer(data, int64_t(size));
  if (!icc.IsValid()) return 0;
  uint8_t source[8 * 6];
  for (size_t i = 0; i < sizeof source; ++i) source[i] = uint8_t(i * 29);
  uint8_t dest[8 * 3];
  const uint8_t skipped = data[size - 1] & 1 ? iccRGB16 : iccRGB16BE;
  for (uint8_t layout = 0; layout <= 8; ++layout)
    if (layout != skipped) icc.TransformRow(*srgb, layout, 1, 0, 0, source, dest, 8);
  return 0;
}
