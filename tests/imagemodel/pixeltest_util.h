#pragma once
// Small buffer makers shared by the image-model pixel tests.

#include <cstdint>
#include <memory>

#include "imagemodel/iebitmap.h"

namespace pixeltest {

// A w x h buffer of `pf` at `location`: ieInTempFile is forced into a
// temporary file by a zero memory threshold, ieInMemory kept in memory by a
// large one.
inline std::unique_ptr<TIEBitmap> Make(int32_t w, int32_t h, TIEPixelFormat pf, TIELocation location = ieInMemory) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(location);
  b->MemoryThreshold = location == ieInTempFile ? 0 : (int64_t(1) << 40);
  b->Allocate(w, h, pf);
  return b;
}

inline uint8_t* Row(TIEBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Fills every pixel byte with a pattern that differs per row and column.
inline void Pattern(TIEBitmap& b) {
  const int32_t bytes = (b.Width * b.BitCount + 7) / 8;
  for (int32_t y = 0; y < b.Height; ++y) {
    uint8_t* r = Row(b, y);
    for (int32_t i = 0; i < bytes; ++i) r[i] = uint8_t(y * 31 + i * 7 + 1);
  }
  b.ReleaseMappedRows();
}

}  // namespace pixeltest
