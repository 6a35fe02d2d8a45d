#include "imageio/codecs/raw/rawfuji.h"

#include <cstdint>
#include <cstring>

namespace {

template <typename T>
bool IsBlack(const T* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

// Sizes and positions are 64-bit: a picture more than 32767 pixels wide
// must not wrap its target rows into the grid.
template <typename T>
bool Unrotate(TIEBitmap& bitmap) {
  const int64_t wb = bitmap.Width, hb = bitmap.Height;
  const T* first = static_cast<const T*>(bitmap.GetScanline(0));
  int64_t lead = 0;
  while (lead < wb && IsBlack(first + 3 * lead)) ++lead;
  if (lead == wb) return false;  // no tip: nothing tells where the picture lies
  int64_t r = wb - 1;
  while (r > 0 && IsBlack(first + 3 * r)) --r;
  const int64_t d = (wb - lead) * 2 - 4;
  if (d < 2 || r < 1 || d > kMaxImageSide || 2 * r > kMaxImageSide) return false;

  TIEBitmap grid;
  if (!grid.Allocate(int32_t(r), int32_t(d), bitmap.PixelFormat)) return false;
  for (int32_t v = 0; v < int32_t(d); ++v) std::memset(grid.GetScanline(v), 0, size_t(grid.RowLen));
  for (int64_t y = 0; y < hb; ++y) {
    const T* src = static_cast<const T*>(bitmap.GetScanline(int32_t(y)));
    for (int64_t x = 0; x < wb; ++x) {
      const int64_t t = y + x - r + 5;
      const int64_t u = (x - y + r - 1) / 2;  // truncated towards zero
      if (t < 0 || t >= d || u < 0 || u >= r) continue;
      T* g = static_cast<T*>(grid.GetScanline(int32_t(t))) + 3 * u;
      g[0] = src[3 * x];
      g[1] = src[3 * x + 1];
      g[2] = src[3 * x + 2];
    }
  }

  TIEBitmap out;
  const int64_t wo = 2 * r;
  if (!out.Allocate(int32_t(wo), int32_t(d), bitmap.PixelFormat)) return false;
  for (int32_t v = 0; v < int32_t(d); ++v) std::memset(out.GetScanline(v), 0, size_t(out.RowLen));
  for (int64_t v = 1; v < d; ++v) {
    const T* above = static_cast<const T*>(grid.GetScanline(int32_t(v - 1)));
    const T* row = static_cast<const T*>(grid.GetScanline(int32_t(v)));
    const T* below = static_cast<const T*>(grid.GetScanline(int32_t(v < d - 1 ? v + 1 : v)));
    T* o = static_cast<T*>(out.GetScanline(int32_t(v - 1)));
    const T* previous = v >= 2 ? static_cast<const T*>(out.GetScanline(int32_t(v - 2))) : nullptr;
    const bool odd = (v & 1) != 0;
    for (int64_t k = 1; k < wo; ++k) {
      const int64_t c = k / 2;
      const T* p = row + 3 * c;
      T* q = o + 3 * k;
      if (((v + k) & 1) == 0) {
        q[0] = p[0], q[1] = p[1], q[2] = p[2];
      } else if (v < d - 1 && k < wo - 1) {
        // The missing diagonal sample: its four neighbours on the sensor.
        const T* left = odd ? p - 3 : p;
        const T* right = odd ? p : p + 3;
        for (int ch = 0; ch < 3; ++ch)
          q[ch] = T((uint32_t(above[3 * c + ch]) + below[3 * c + ch] + left[ch] + right[ch]) / 4);
      } else if (previous) {
        q[0] = previous[3 * k], q[1] = previous[3 * k + 1], q[2] = previous[3 * k + 2];
      }
    }
  }
  return bitmap.Assign(out);
}

}  // namespace

bool UnrotateFujiBitmap(TIEBitmap& bitmap) {
  if (bitmap.Width <= 0 || bitmap.Height <= 0) return false;
  if (bitmap.PixelFormat == ie24RGB) return Unrotate<uint8_t>(bitmap);
  if (bitmap.PixelFormat == ieRGB48) return Unrotate<uint16_t>(bitmap);
  return false;
}
