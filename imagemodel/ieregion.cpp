#include "imagemodel/ieregion.h"

#include <algorithm>

bool ClipCopyRegion(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight, int32_t& srcX,
                    int32_t& srcY, int32_t& dstX, int32_t& dstY, int32_t& width, int32_t& height) {
  // 64-bit throughout: the arguments may come straight from a caller's
  // arithmetic and their sums must not wrap.
  int64_t sx = srcX, sy = srcY, dx = dstX, dy = dstY, w = width, h = height;
  if (dx < 0) {
    sx -= dx;
    w += dx;
    dx = 0;
  }
  if (dy < 0) {
    sy -= dy;
    h += dy;
    dy = 0;
  }
  // A start beyond the far edge leaves nothing to copy (rather than being
  // pulled back onto the last column or row).
  if (dx >= dstWidth || dy >= dstHeight || sx >= srcWidth || sy >= srcHeight) return false;
  if (sx + w <= 0 || sy + h <= 0) return false;
  sx = std::max<int64_t>(sx, 0);
  sy = std::max<int64_t>(sy, 0);
  w = std::min(w, int64_t(srcWidth) - sx);
  h = std::min(h, int64_t(srcHeight) - sy);
  w = std::min(w, int64_t(dstWidth) - dx);
  h = std::min(h, int64_t(dstHeight) - dy);
  if (w <= 0 || h <= 0) return false;
  srcX = int32_t(sx);
  srcY = int32_t(sy);
  dstX = int32_t(dx);
  dstY = int32_t(dy);
  width = int32_t(w);
  height = int32_t(h);
  return true;
}
