#include "processing/ierotateinterp.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/iehelpers.h"
#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ierebuild.h"
#include "processing/ierotatebox.h"

namespace {

constexpr int32_t kFrame = 3;  // background border around the source

// The framed source: the picture's rows, read at framed coordinates
// (the picture starts at (3, 3)); everything else is background.
template <int C>
struct FramedSource {
  const std::vector<uint8_t*>& rows;
  int32_t w, h;  // the picture's size (without the frame)
  const uint8_t* bg;

  const uint8_t* Pixel(int32_t x, int32_t y) const {
    x -= kFrame;
    y -= kFrame;
    if (x < 0 || y < 0 || x >= w || y >= h) return bg;
    return rows[size_t(y)] + int64_t(x) * C;
  }
  // True when the pixels from (x, y) to (x + n - 1, y + n - 1) all lie in
  // the picture.
  bool Inside(int32_t x, int32_t y, int32_t n) const {
    return x >= kFrame && y >= kFrame && x + n - 1 < w + kFrame && y + n - 1 < h + kFrame;
  }
};

template <int C>
void BilinearSample(const FramedSource<C>& src, double x, double y, uint8_t* out) {
  const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
  const double fx = x - std::floor(x), fy = y - std::floor(y);
  const uint8_t* p00 = src.Pixel(i, j);
  const uint8_t* p10 = src.Pixel(i + 1, j);
  const uint8_t* p01 = src.Pixel(i, j + 1);
  const uint8_t* p11 = src.Pixel(i + 1, j + 1);
  for (int k = 0; k < C; ++k) {
    const double top = (double(p10[k]) - p00[k]) * fx + p00[k];
    const double bottom = (double(p11[k]) - p01[k]) * fx + p01[k];
    out[k] = uint8_t(int32_t(std::trunc((bottom - top) * fy + top)));
  }
}

// Cubic convolution weights with a = -1 for the fraction t.
inline void CubicWeights(double t, double w[4]) {
  const double t2 = t * t, t3 = t2 * t;
  w[0] = -t * (1 - t) * (1 - t);
  w[1] = 1 - 2 * t2 + t3;
  w[2] = t + t2 - t3;
  w[3] = t3 - t2;
}

// The sum truncated; a negative result takes its absolute value; above 255
// gives 255. The weights of each row sum to 1 only up to rounding, so a
// flat area sums to a hair below its value: the sum is moved away from zero
// by far less than any real fraction before it is truncated, or a quarter
// of a flat area would come out one step darker.
inline uint8_t CubicResult(double sum) {
  constexpr double kSlack = 1e-7;
  int32_t v = int32_t(std::trunc(sum + (sum < 0 ? -kSlack : kSlack)));
  if (v < 0) v = -v;
  return uint8_t(v > 255 ? 255 : v);
}

template <int C>
void BicubicSample(const FramedSource<C>& src, double x, double y, uint8_t* out) {
  const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
  double wx[4], wy[4];
  CubicWeights(x - i, wx);
  CubicWeights(y - j, wy);
  double sum[C] = {};
  if (src.Inside(i - 1, j - 1, 4)) {
    // The common case: the 4 x 4 pixels lie in the picture.
    for (int r = 0; r < 4; ++r) {
      const uint8_t* p = src.rows[size_t(j - 1 + r - kFrame)] + int64_t(i - 1 - kFrame) * C;
      double across[C] = {};
      for (int q = 0; q < 4; ++q)
        for (int k = 0; k < C; ++k) across[k] += p[q * C + k] * wx[q];
      for (int k = 0; k < C; ++k) sum[k] += across[k] * wy[r];
    }
  } else {
    for (int r = 0; r < 4; ++r) {
      double across[C] = {};
      for (int q = 0; q < 4; ++q) {
        const uint8_t* p = src.Pixel(i - 1 + q, j - 1 + r);
        for (int k = 0; k < C; ++k) across[k] += p[k] * wx[q];
      }
      for (int k = 0; k < C; ++k) sum[k] += across[k] * wy[r];
    }
  }
  for (int k = 0; k < C; ++k) out[k] = CubicResult(sum[k]);
}

template <int C>
void RotateInterpolated(TIEBitmap& bitmap, const uint8_t* bg, uint8_t mode, void* sender,
                        const TIEProgressEvent* onProgress, double angle) {
  if (bitmap.IsEmpty()) return;
  TIEBitmap holder;
  const std::vector<uint8_t*> rows = RandomAccessRows(bitmap, holder);
  if (rows.empty()) return;
  const FramedSource<C> src{rows, bitmap.Width, bitmap.Height, bg};

  TRotatedBox box;
  if (!box.Compute(bitmap.Width + 2 * kFrame, bitmap.Height + 2 * kFrame, angle, kFrame)) return;
  const int32_t nw = box.nw, nh = box.nh;

  // The result without the frame: destination pixels 3 .. N - 4 only.
  TIEBitmap out;
  out.Location = bitmap.Location == ieTBitmap ? ieInMemory : bitmap.Location;
  out.RowAlign = bitmap.RowAlign;
  if (!out.Allocate(nw - 2 * kFrame, nh - 2 * kFrame, bitmap.PixelFormat)) return;
  CopyPalette(bitmap, out);
  std::vector<double> colX(static_cast<size_t>(nw)), colY(static_cast<size_t>(nw));
  for (int32_t x = 0; x < nw; ++x) {
    colX[size_t(x)] = (x - box.dx) * box.c + box.cx;
    colY[size_t(x)] = (x - box.dx) * box.s + box.cy;
  }
  {
    TIEAccessScope writeOnly(out, ieaWrite);
    for (int32_t y = kFrame; y < nh - kFrame; ++y) {
      auto* d = static_cast<uint8_t*>(out.GetScanline(y - kFrame));
      const double ys = (y - box.dy) * box.s, yc = (y - box.dy) * box.c;
      for (int32_t x = kFrame; x < nw - kFrame; ++x) {
        uint8_t* px = d + int64_t(x - kFrame) * C;
        const double sx = colX[size_t(x)] - ys, sy = colY[size_t(x)] + yc;
        if (mode == 1)
          BilinearSample<C>(src, sx, sy, px);
        else if (mode == 2)
          BicubicSample<C>(src, sx, sy, px);
        else
          std::memcpy(px, bg, C);
      }
      if (onProgress && *onProgress) (*onProgress)(sender, int32_t(std::trunc(double(y) * 100 / nh)));
    }
  }
  TakeContents(bitmap, out);
}

}  // namespace

void RotateInterpolated24(TIEBitmap& bitmap, TColor background, uint8_t mode, void* sender,
                          const TIEProgressEvent& onProgress, double angle) {
  if (bitmap.GetPixelFormat() != ie24RGB) return;
  const TRGB bgc = TColor2TRGB(background);
  const uint8_t bg[3] = {bgc.b, bgc.g, bgc.r};
  RotateInterpolated<3>(bitmap, bg, mode, sender, &onProgress, angle);
}

void RotateInterpolated8(TIEBitmap& bitmap, int32_t background, uint8_t mode, double angle) {
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (pf != ie8g && pf != ie8p) return;
  const uint8_t bg[1] = {uint8_t(background)};
  RotateInterpolated<1>(bitmap, bg, mode, nullptr, nullptr, angle);
}
