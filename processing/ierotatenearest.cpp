/*
 * Rotates by inverse mapping: each destination pixel looks up one source pixel, so the result has
 * no holes. Both public rotations go through RotateInto, which prepares a background pixel and the
 * source rows, lets RotateMapped fill the output and then copies the palette. They differ in the
 * frame, 3 or 0, and in where the result ends up.
 */
#include "processing/ierotatenearest.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ierebuild.h"
#include "processing/ierotatebox.h"

namespace {

// The bytes of one pixel of `pf` filled with `background`.
std::vector<uint8_t> BackgroundPixel(TIEPixelFormat pf, int32_t background) {
  TIEBitmap one;
  one.SetLocation(ieInMemory);
  if (!one.Allocate(1, 1, pf)) return {};
  std::memset(one.GetScanline(0), 0, size_t(one.RowLen));  // an RGBA pixel keeps alpha 0
  one.Fill(background);
  const auto* p = static_cast<const uint8_t*>(one.GetScanline(0));
  return std::vector<uint8_t>(p, p + one.BitCount / 8);
}

// Rotates the picture of `rows` (w x h, `bytes` a pixel), seen inside a
// frame of `frame` background pixels on every side, into `out`: a buffer of
// the rotated frame's bounding box less `frame` on every side.
bool RotateMapped(const std::vector<uint8_t*>& rows, int32_t w, int32_t h, int32_t bytes, int32_t frame,
                  const uint8_t* bg, TIEBitmap& out, TIEPixelFormat pf, int32_t rowAlign, void* sender,
                  const TIEProgressEvent& onProgress, double angle) {
  TRotatedBox box;
  if (!box.Compute(w + 2 * frame, h + 2 * frame, angle, frame)) return false;
  const int32_t nw = box.nw, nh = box.nh;
  out.RowAlign = rowAlign;
  out.Reallocate = true;
  if (!out.Allocate(nw - 2 * frame, nh - 2 * frame, pf)) return false;
  std::vector<int32_t> colA(static_cast<size_t>(nw)), colB(static_cast<size_t>(nw));
  // The x terms are computed once and reused by each row. The x and y terms are truncated
  // separately before they are summed, so merging them into one expression would pick different
  // source pixels in places.
  for (int32_t x = 0; x < nw; ++x) {
    colA[size_t(x)] = int32_t(std::trunc((x - box.dx) * box.c + box.cx));
    colB[size_t(x)] = int32_t(std::trunc((x - box.dx) * box.s + box.cy));
  }
  TIEAccessScope writeOnly(out, ieaWrite);
  for (int32_t y = frame; y < nh - frame; ++y) {
    auto* d = static_cast<uint8_t*>(out.GetScanline(y - frame));
    const int32_t p = int32_t(std::trunc((y - box.dy) * box.s)), q = int32_t(std::trunc((y - box.dy) * box.c));
    for (int32_t x = frame; x < nw - frame; ++x) {
      // Framed source column and row; the picture starts at (frame, frame).
      const int32_t sx = colA[size_t(x)] - p - frame, sy = colB[size_t(x)] + q - frame;
      uint8_t* px = d + int64_t(x - frame) * bytes;
      // The frame exists only in this test: with frame 3, framed column 2 gives sx = -1 and takes
      // the background.
      if (sx >= 0 && sx < w && sy >= 0 && sy < h)
        std::memcpy(px, rows[size_t(sy)] + int64_t(sx) * bytes, size_t(bytes));
      else
        std::memcpy(px, bg, size_t(bytes));
    }
    // y ends at nh - frame - 1, so 100 is not reached: nh = 200 with frame 3 reports 1 to 98.
    if (onProgress) onProgress(sender, int32_t(std::trunc(double(y) * 100 / nh)));
  }
  return true;
}

bool RotateInto(TIEBitmap& src, TIEBitmap& dst, int32_t background, int32_t frame, void* sender,
                const TIEProgressEvent& onProgress, double angle) {
  if (src.IsEmpty() || src.BitCount % 8 != 0) return false;
  const std::vector<uint8_t> bg = BackgroundPixel(src.PixelFormat, background);
  if (bg.empty()) return false;
  TIEBitmap holder;
  const std::vector<uint8_t*> rows = RandomAccessRows(src, holder);
  if (rows.empty()) return false;
  if (!RotateMapped(rows, src.Width, src.Height, src.BitCount / 8, frame, bg.data(), dst, src.PixelFormat, src.RowAlign,
                    sender, onProgress, angle))
    return false;
  CopyPalette(src, dst);
  return true;
}

}  // namespace

bool IsMultipleOf90(double angle) {
  // The bound keeps the cast within int64_t; converting an out-of-range value is undefined.
  // Casting back exposes a fraction: 90.5 becomes 90 and fails, while -270 and 0 pass.
  if (!std::isfinite(angle) || std::fabs(angle) > 9.2e18) return false;
  const int64_t whole = int64_t(angle);
  return double(whole) == angle && whole % 90 == 0;
}

void RotateNearestAny(TIEBitmap& bitmap, int32_t background, void* sender, const TIEProgressEvent& onProgress,
                      double angle) {
  // The source is still being read while the output is written, so the two must be separate
  // bitmaps. TakeContents runs only on success, so a failed rotation does not replace the picture.
  TIEBitmap out;
  out.SetLocation(ScratchLike(bitmap.Location));
  if (RotateInto(bitmap, out, background, 3, sender, onProgress, angle)) TakeContents(bitmap, out);
}

void RotateToBoundingBox(TIEBitmap& src, TIEBitmap& dst, int32_t background, void* sender,
                         const TIEProgressEvent& onProgress, double angle) {
  RotateInto(src, dst, background, 0, sender, onProgress, angle);
}
