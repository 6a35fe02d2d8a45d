#pragma once
// Pseudo-random pictures and a pixel comparison shared by the filter tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "imagemodel/iebitmap.h"

namespace proctest {

// A w x h picture of pseudo-random bytes in the given format and location.
inline std::unique_ptr<TIEBitmap> Noise(int32_t w, int32_t h, TIEPixelFormat pf = ie24RGB, TIELocation loc = ieInMemory,
                                        uint32_t seed = 1) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(loc);
  b->MemoryThreshold = loc == ieInMemory ? INT64_MAX : 0;
  b->Allocate(w, h, pf);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t i = 0; i < b->RowLen; ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = uint8_t(seed >> 24);
    }
  }
  b->ReleaseMappedRows();
  return b;
}

// Same size, format and pixel bytes (row padding aside).
inline bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.PixelFormat != b.PixelFormat) return false;
  const size_t bytes = (size_t(a.Width) * size_t(a.GetBitCount()) + 7) / 8;
  for (int32_t y = 0; y < a.Height; ++y) {
    const auto* pa = static_cast<const uint8_t*>(a.GetScanline(y));
    const std::vector<uint8_t> ra(pa, pa + bytes);
    if (std::memcmp(ra.data(), b.GetScanline(y), bytes) != 0) return false;
  }
  return true;
}

}  // namespace proctest
