#include "platform/bitmap32.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lf {

namespace {

size_t CheckedArea(int32_t width, int32_t height) {
  const uint64_t area = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
  if (area > uint64_t(SIZE_MAX / sizeof(TColor32))) throw std::length_error("bitmap too large");
  return size_t(area);
}

}  // namespace

void CombineMem(TColor32 F, TColor32& B, uint32_t W) {
  if (W == 0) return;
  if (W >= 255) {
    B = F;
    return;
  }
  TColor32 result = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t f = (F >> shift) & 0xFF;
    const uint32_t b = (B >> shift) & 0xFF;
    const uint32_t mixed = (f * W + b * (255 - W) + 127) / 255;
    result |= mixed << shift;
  }
  B = result;
}

void TBitmap32::SetSize(int32_t width, int32_t height) {
  const size_t area = CheckedArea(width, height);
  pixels_.assign(area, 0);
  width_ = area ? std::max(width, 0) : 0;
  height_ = area ? std::max(height, 0) : 0;
}

void TBitmap32::Clear(TColor32 c) { std::fill(pixels_.begin(), pixels_.end(), c); }

void TBitmap32::Assign(const TBitmap32& other) {
  if (&other == this) return;
  pixels_ = other.pixels_;
  width_ = other.width_;
  height_ = other.height_;
}

bool TBitmap32::SamePixels(const TBitmap32& other) const {
  return width_ == other.width_ && height_ == other.height_ && pixels_ == other.pixels_;
}

void TByteMap::SetSize(int32_t width, int32_t height) {
  const size_t area = CheckedArea(width, height);
  values_.assign(area, 0);
  width_ = area ? std::max(width, 0) : 0;
  height_ = area ? std::max(height, 0) : 0;
}

void TByteMap::Clear(uint8_t v) { std::fill(values_.begin(), values_.end(), v); }

}  // namespace lf
