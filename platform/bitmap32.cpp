/*
 * Backs the pixel store and the byte map with one resize routine, so both clear and reject sizes
 * alike, and blends single colours in integer arithmetic.
 */
#include "platform/bitmap32.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lf {

namespace {

// Sizes a pixel store to width x height (negative sides count as 0; an
// empty store has both sides 0) and clears it.
template <typename T>
void ResizeStore(std::vector<T>& store, int32_t& w, int32_t& h, int32_t width, int32_t height) {
  // Widened before multiplying: two 32-bit sides give a product below 2^62, which cannot overflow.
  const uint64_t area = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
  if (area > uint64_t(SIZE_MAX / sizeof(TColor32))) throw std::length_error("bitmap too large");
  store.assign(size_t(area), T(0));
  // Set after the store is filled, so a throw leaves the old sides; 5 x 0 becomes 0 x 0.
  w = area ? width : 0;
  h = area ? height : 0;
}

}  // namespace

void CombineMem(TColor32 F, TColor32& B, uint32_t W) {
  if (W == 0) return;
  // Weights above 255 must stop here, or the unsigned 255 - W below would wrap.
  if (W >= 255) {
    B = F;
    return;
  }
  TColor32 result = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t f = (F >> shift) & 0xFF;
    const uint32_t b = (B >> shift) & 0xFF;
    // Adding 127 rounds to nearest: f = 200, b = 100, W = 128 gives 38427 / 255 = 150.
    const uint32_t mixed = (f * W + b * (255 - W) + 127) / 255;
    result |= mixed << shift;
  }
  B = result;
}

void TBitmap32::SetSize(int32_t width, int32_t height) { ResizeStore(pixels_, width_, height_, width, height); }

void TBitmap32::Clear(TColor32 c) { std::fill(pixels_.begin(), pixels_.end(), c); }

void TBitmap32::Assign(const TBitmap32& other) {
  if (&other == this) return;
  // OnChange is neither copied nor called; the target keeps its own listener.
  pixels_ = other.pixels_;
  width_ = other.width_;
  height_ = other.height_;
}

bool TBitmap32::SamePixels(const TBitmap32& other) const {
  return width_ == other.width_ && height_ == other.height_ && pixels_ == other.pixels_;
}

void TByteMap::SetSize(int32_t width, int32_t height) { ResizeStore(values_, width_, height_, width, height); }

void TByteMap::Clear(uint8_t v) { std::fill(values_.begin(), values_.end(), v); }

}  // namespace lf
