#pragma once
// Small picture makers shared by the processing tests.

#include <cstdint>
#include <memory>

#include "imagemodel/iebitmap.h"

namespace proctest {

// A w x h ie24RGB picture whose pixel (x, y) is (b, g, r) = (x, y, x + y)
// (each modulo 256), in memory.
inline std::unique_ptr<TIEBitmap> Gradient(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  b->Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) {
      row[3 * x] = uint8_t(x);
      row[3 * x + 1] = uint8_t(y);
      row[3 * x + 2] = uint8_t(x + y);
    }
  }
  return b;
}

// A w x h picture of one colour in any format (through Fill).
inline std::unique_ptr<TIEBitmap> Solid(int32_t w, int32_t h, TIEPixelFormat pf, double value) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  b->Allocate(w, h, pf);
  b->Fill(value);
  return b;
}

inline TRGB Px(TIEBitmap& b, int32_t x, int32_t y) { return static_cast<const TRGB*>(b.GetScanline(y))[x]; }
inline void SetPx(TIEBitmap& b, int32_t x, int32_t y, TRGB c) { static_cast<TRGB*>(b.GetScanline(y))[x] = c; }

// A TColor of red, green, blue.
constexpr int32_t RGBColor(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16); }

}  // namespace proctest
