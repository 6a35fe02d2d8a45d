#pragma once
// Stand-ins for the Graphics32 types that the filter host and the document
// window exchange: a 32-bit bitmap (blue, green, red, alpha bytes in memory,
// rows from the top), its colour value ($AARRGGBB) and an 8-bit map.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace lf {

// $AARRGGBB: stored little-endian, so its bytes in memory are B, G, R, A.
using TColor32 = uint32_t;

constexpr TColor32 Color32(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xFF) {
  return (TColor32(a) << 24) | (TColor32(r) << 16) | (TColor32(g) << 8) | TColor32(b);
}
constexpr uint8_t RedComponent(TColor32 c) { return uint8_t(c >> 16); }
constexpr uint8_t GreenComponent(TColor32 c) { return uint8_t(c >> 8); }
constexpr uint8_t BlueComponent(TColor32 c) { return uint8_t(c); }
constexpr uint8_t AlphaComponent(TColor32 c) { return uint8_t(c >> 24); }

// Blends F over B with weight W (0..255) on every channel, alpha included:
// W = 255 gives F, W = 0 leaves B. The mix rounds to the nearest value.
void CombineMem(TColor32 F, TColor32& B, uint32_t W);

class TBitmap32 {
 public:
  TBitmap32() = default;
  TBitmap32(int32_t width, int32_t height) { SetSize(width, height); }

  // Resizes to width x height (negative values count as 0) and clears every
  // pixel to 0. Throws std::bad_alloc / std::length_error when the pixel
  // count cannot be held.
  void SetSize(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }

  TColor32* Bits() { return pixels_.data(); }
  const TColor32* Bits() const { return pixels_.data(); }
  TColor32* ScanLine(int32_t y) { return pixels_.data() + size_t(y) * size_t(width_); }
  const TColor32* ScanLine(int32_t y) const { return pixels_.data() + size_t(y) * size_t(width_); }
  TColor32* PixelPtr(int32_t x, int32_t y) { return ScanLine(y) + x; }
  const TColor32* PixelPtr(int32_t x, int32_t y) const { return ScanLine(y) + x; }
  size_t ByteCount() const { return pixels_.size() * sizeof(TColor32); }

  void Clear(TColor32 c);
  // Copies size and pixels of another bitmap (the Graphics32 Assign).
  void Assign(const TBitmap32& other);
  bool SamePixels(const TBitmap32& other) const;

  // Tells listeners that the pixels changed (a repaint request).
  void Changed() {
    if (OnChange) OnChange(*this);
  }
  std::function<void(TBitmap32&)> OnChange;

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<TColor32> pixels_;
};

class TByteMap {
 public:
  TByteMap() = default;
  TByteMap(int32_t width, int32_t height) { SetSize(width, height); }
  void SetSize(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  uint8_t* Bits() { return values_.data(); }
  const uint8_t* Bits() const { return values_.data(); }
  uint8_t* ValPtr(int32_t x, int32_t y) { return values_.data() + size_t(y) * size_t(width_) + x; }
  const uint8_t* ValPtr(int32_t x, int32_t y) const { return values_.data() + size_t(y) * size_t(width_) + x; }
  void Clear(uint8_t v);

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint8_t> values_;
};

}  // namespace lf
