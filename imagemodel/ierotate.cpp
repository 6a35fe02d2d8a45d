// Rotation by any angle: exact quarter turns bring the angle into -45..45
// degrees, then three shears (horizontal, vertical, horizontal) turn the
// rest, each shear moving whole rows or columns by a rounded offset and, when
// antialiased, blending each pixel with its neighbour by the fraction left
// over in 1/4096 steps. 1-bit and 8-bit buffers also have a nearest-pixel
// mapping that samples the source once per destination pixel.

#include "imagemodel/ierotate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ierebuild.h"

namespace {

constexpr int32_t kOne = 4096;  // weight of a whole pixel in the shears

// mix(P, C): P weighted by f and C by w (f + w = 4096), rounded to the
// nearest value with the 2048 offset and a floor division. (Rounding the
// offset sum once more, half to even, would lift every odd value blended
// with itself by one in each pass, so a flat area would drift.)
inline uint8_t Mix(uint8_t p, uint8_t c, int32_t f, int32_t w) {
  return uint8_t(BLimit((int32_t(p) * f + int32_t(c) * w + 2048) >> 12));
}

inline int32_t RoundInt(double v) { return int32_t(std::nearbyint(v)); }

template <int C>
inline void PutPixel(uint8_t* d, const uint8_t* s) {
  if constexpr (C == 1)
    *d = *s;
  else
    std::memcpy(d, s, C);
}

template <int C>
inline void MixPixel(uint8_t* d, const uint8_t* p, const uint8_t* c, int32_t f, int32_t w) {
  for (int k = 0; k < C; ++k) d[k] = Mix(p[k], c[k], f, w);
}

template <int C>
void FillPixels(uint8_t* d, int64_t count, const uint8_t* bg) {
  if constexpr (C == 1) {
    std::memset(d, bg[0], size_t(count));
  } else {
    for (int64_t i = 0; i < count; ++i) std::memcpy(d + i * C, bg, C);
  }
}

// Sizes of the three shear passes for an angle a in -45..45 (not 0).
struct ShearGeometry {
  bool positive;
  double t, s;
  int32_t w0, h0, w1, s1, h2, s2, w3;
};

bool ComputeShear(double a, int32_t w0, int32_t h0, ShearGeometry& g) {
  const double theta = M_PI * a / 180.0;
  g.positive = theta > 0;
  g.t = std::fabs(std::sin(theta / 2) / std::cos(theta / 2));
  g.s = std::fabs(std::sin(theta));
  g.w0 = w0;
  g.h0 = h0;
  const double w1 = std::nearbyint(h0 * g.t + w0 + 1);
  const double s1 = std::nearbyint((w1 - w0) * g.s);
  const double h2p = std::nearbyint(w1 * g.s + h0 + 1);
  const double s2 = std::nearbyint((h2p - h0 - s1) * g.t);
  const double h2 = h2p - 2 * s1;
  const double w3 = std::nearbyint(h2 * g.t + w1 + 1 - 2 * s2);
  for (double v : {w1, h2, w3})
    if (!(v >= 1 && v <= kMaxImageSide)) return false;
  g.w1 = int32_t(w1);
  g.s1 = int32_t(s1);
  g.h2 = int32_t(h2);
  g.s2 = int32_t(s2);
  g.w3 = int32_t(w3);
  return true;
}

struct ShearProgress {
  void* sender;
  const TIEProgressEvent* event;
  double step;
  void Report(int64_t n) const {
    if (event && *event) (*event)(sender, int32_t(std::trunc(double(n) * step)));
  }
};

// Turns `source` (C bytes a pixel) by a (-45..45, not 0) into a new buffer
// `out` of the same format. False when the memory cannot be had.
template <int C>
bool ShearRotate(TIEBitmap& source, TIEBitmap& out, double a, bool antiAlias, const uint8_t* bg,
                 const ShearProgress& progressIn) {
  ShearGeometry g;
  if (!ComputeShear(a, source.Width, source.Height, g)) return false;
  ShearProgress progress = progressIn;
  progress.step = 100.0 / (double(g.h0) + g.w1 + g.h2);
  const int64_t b1Row = int64_t(g.w1) * C;
  const int64_t b1Bytes = CheckedMul(b1Row, g.h0);
  const int64_t b2Bytes = CheckedMul(b1Row, g.h2);
  if (b1Bytes < 0 || b2Bytes < 0) return false;
  // Refuse what the machine cannot hold (a long thin picture turned by 45
  // degrees asks for a huge square) instead of asking the allocator.
  const int64_t total = GetTotalPhysicalMemory();
  if (total > 0 && b1Bytes + b2Bytes > total) return false;
  std::vector<uint8_t> b1, b2;
  try {
    b1.resize(size_t(b1Bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }

  // Pass 1: horizontal shear of the source rows into B1 (W1 x H0).
  {
    TIEAccessScope readOnly(source, ieaRead);
    for (int32_t i = 0; i < g.h0; ++i) {
      const double shift = g.positive ? i * g.t : (g.h0 - i) * g.t;
      const int32_t d = RoundInt(shift);
      uint8_t* row = b1.data() + int64_t(i) * b1Row;
      const auto* src = static_cast<const uint8_t*>(source.GetScanline(i));
      FillPixels<C>(row, g.w1, bg);
      if (src) {
        const int32_t first = std::max(0, -d), last = std::min(g.w0, g.w1 - d);  // columns that land
        if (!antiAlias) {
          if (last > first)
            std::memcpy(row + int64_t(d + first) * C, src + int64_t(first) * C, size_t(last - first) * C);
        } else {
          const int32_t f = int32_t(std::trunc((shift - d) * kOne));  // may be negative here
          const int32_t w = kOne - f;
          const uint8_t* p = bg;
          for (int32_t j = 0; j < g.w0; ++j) {
            const uint8_t* c = src + int64_t(j) * C;
            if (j >= first && j < last) MixPixel<C>(row + int64_t(d + j) * C, p, c, f, w);
            p = c;
          }
          if (f > 0 && d + g.w0 < g.w1 && d + g.w0 >= 0) MixPixel<C>(row + int64_t(d + g.w0) * C, p, bg, f, w);
        }
      }
      progress.Report(i + 1);
    }
  }

  // Pass 2: vertical shear of B1's columns into B2 (W1 x H2), walked row
  // by row so that both arrays are read and written in memory order.
  try {
    b2.resize(size_t(b2Bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  FillPixels<C>(b2.data(), int64_t(g.w1) * g.h2, bg);
  {
    std::vector<int32_t> dcol(size_t(g.w1)), fcol(size_t(g.w1));
    for (int32_t j = 0; j < g.w1; ++j) {
      const double shift = g.positive ? (g.w1 - j) * g.s : j * g.s;
      const int32_t d = RoundInt(shift);
      fcol[size_t(j)] = RoundInt((shift - d) * kOne);
      dcol[size_t(j)] = d - g.s1;
    }
    for (int32_t i = 0; i < g.h0; ++i) {
      const uint8_t* row = b1.data() + int64_t(i) * b1Row;
      const uint8_t* prev = i > 0 ? row - b1Row : nullptr;
      for (int32_t j = 0; j < g.w1; ++j) {
        const int32_t r = dcol[size_t(j)] + i;
        if (r < 0 || r >= g.h2) continue;
        uint8_t* dst = b2.data() + int64_t(r) * b1Row + int64_t(j) * C;
        const uint8_t* c = row + int64_t(j) * C;
        if (!antiAlias) {
          PutPixel<C>(dst, c);
        } else {
          // P: the pixel above when that one landed too, else background.
          const uint8_t* p = (prev && r - 1 >= 0) ? prev + int64_t(j) * C : bg;
          const int32_t f = fcol[size_t(j)];
          MixPixel<C>(dst, p, c, f, kOne - f);
        }
      }
      progress.Report(g.h0 + int64_t(i + 1) * g.w1 / g.h0);
    }
    if (antiAlias) {
      for (int32_t j = 0; j < g.w1; ++j) {
        const int32_t f = fcol[size_t(j)], r = dcol[size_t(j)] + g.h0;
        if (f <= 0 || r >= g.h2 || r < 0) continue;
        const uint8_t* p = (g.h0 > 0 && r - 1 >= 0) ? b1.data() + int64_t(g.h0 - 1) * b1Row + int64_t(j) * C : bg;
        MixPixel<C>(b2.data() + int64_t(r) * b1Row + int64_t(j) * C, p, bg, f, kOne - f);
      }
    }
  }
  std::vector<uint8_t>().swap(b1);

  // Pass 3: horizontal shear of B2's rows into the result (W3 x H2).
  out.RowAlign = source.RowAlign;
  out.Reallocate = true;
  if (!out.Allocate(g.w3, g.h2, source.PixelFormat)) return false;
  CopyPalette(source, out);
  TIEAccessScope writeOnly(out, ieaWrite);
  for (int32_t i = 0; i < g.h2; ++i) {
    const double shift = g.positive ? i * g.t : (g.h2 - i) * g.t;
    int32_t d = RoundInt(shift);
    const int32_t f = RoundInt((shift - d) * kOne), w = kOne - f;
    d -= g.s2;
    auto* row = static_cast<uint8_t*>(out.GetScanline(i));
    if (!row) continue;
    FillPixels<C>(row, g.w3, bg);
    const uint8_t* src = b2.data() + int64_t(i) * b1Row;
    const int32_t first = std::max(0, -d), last = std::min(g.w1, g.w3 - d);
    if (!antiAlias) {
      if (last > first) std::memcpy(row + int64_t(d + first) * C, src + int64_t(first) * C, size_t(last - first) * C);
    } else {
      const uint8_t* p = bg;
      for (int32_t j = first; j < last; ++j) {
        const uint8_t* c = src + int64_t(j) * C;
        MixPixel<C>(row + int64_t(d + j) * C, p, c, f, w);
        p = c;
      }
      if (f > 0 && d + g.w1 < g.w3 && d + g.w1 >= 0) MixPixel<C>(row + int64_t(d + g.w1) * C, p, bg, f, w);
    }
    progress.Report(int64_t(g.h0) + g.w1 + i + 1);
  }
  return true;
}

// The angle in thousandths of a degree, truncated, reduced into
// -360 < a < 360 with the dividend's sign.
double ReduceAngle(double angle) {
  const double thousandths = std::trunc(angle * 1000.0);
  if (!std::isfinite(thousandths)) return 0;
  return std::fmod(thousandths, 360000.0) / 1000.0;
}

// Brings a into -45..45 by quarter turns; returns the transform that makes
// those turns (Identity for none).
TIEOrientOp QuarterTurns(double& a) {
  int turns = 0;  // counter-clockwise
  while (a > 45) {
    a -= 90;
    ++turns;
  }
  while (a < -45) {
    a += 90;
    --turns;
  }
  switch (((turns % 4) + 4) % 4) {
    case 1:
      return TIEOrientOp::Rotate90CCW;
    case 2:
      return TIEOrientOp::Rotate180;
    case 3:
      return TIEOrientOp::Rotate90CW;
    default:
      return TIEOrientOp::Identity;
  }
}

// The shared frame of RotateBitmap and RotateBitmap8.
template <int C>
void RotateByShears(TIEBitmap& bitmap, bool antiAlias, const uint8_t* bg, void* sender,
                    const TIEProgressEvent& onProgress, double angle) {
  double a = ReduceAngle(angle);
  const TIEOrientOp turns = QuarterTurns(a);
  TIEBitmap turned;
  TIEBitmap* source = &bitmap;
  if (turns != TIEOrientOp::Identity) {
    turned.SetLocation(ScratchLike(bitmap.Location));
    if (!OrientBitmap(bitmap, turned, turns)) return;
    source = &turned;
  }
  if (a == 0) {
    if (source != &bitmap) TakeContents(bitmap, turned);
    return;
  }
  TIEBitmap out;
  out.SetLocation(ScratchLike(bitmap.Location));
  const ShearProgress progress{sender, &onProgress, 0};
  if (!ShearRotate<C>(*source, out, a, antiAlias, bg, progress)) return;
  TakeContents(bitmap, out);
}

// --- nearest-pixel mapping ---

struct NearestGeometry {
  double c, s;
  int32_t nw, nh;
  double cxd, cyd, cx, cy;
};

NearestGeometry ComputeNearest(double angle, int32_t w, int32_t h) {
  NearestGeometry g;
  const double theta = -angle / 57.29577951308232;
  g.c = std::trunc(std::cos(theta) * 10000) / 10000;
  g.s = std::trunc(std::sin(theta) * 10000) / 10000;
  const double nw = std::trunc(std::fabs(w * g.c) + std::fabs(h * g.s));
  const double nh = std::trunc(std::fabs(-w * g.s) + std::fabs(h * g.c));
  g.nw = nw >= 0 && nw <= kMaxImageSide ? int32_t(nw) : 0;
  g.nh = nh >= 0 && nh <= kMaxImageSide ? int32_t(nh) : 0;
  g.cxd = g.nw / 2.0 - 0.5;
  g.cyd = g.nh / 2.0 - 0.5;
  g.cx = w / 2.0 - 0.5;
  g.cy = h / 2.0 - 0.5;
  return g;
}

struct BitSampler {
  int32_t bgBit;
  void Put(uint8_t* d, int32_t x, const uint8_t* s, int32_t sx) const { SetPixelBit(d, x, GetPixelBit(s, sx)); }
  void PutBackground(uint8_t* d, int32_t x) const { SetPixelBit(d, x, bgBit); }
};
template <int B>
struct ByteSampler {
  const uint8_t* bg;
  void Put(uint8_t* d, int32_t x, const uint8_t* s, int32_t sx) const {
    std::memcpy(d + int64_t(x) * B, s + int64_t(sx) * B, B);
  }
  void PutBackground(uint8_t* d, int32_t x) const { std::memcpy(d + int64_t(x) * B, bg, B); }
};

// The nearest-pixel rotation into a new buffer of the bounding box.
template <class Sampler>
void RotateNearestMapped(TIEBitmap& bitmap, const Sampler& sampler, double angle, TIOProgressRecord* progress) {
  const int32_t w = bitmap.Width, h = bitmap.Height;
  const NearestGeometry g = ComputeNearest(angle, w, h);
  if (g.nw <= 0 || g.nh <= 0) return;
  TIEBitmap holder;
  const std::vector<uint8_t*> srcRows = RandomAccessRows(bitmap, holder);
  if (srcRows.empty()) return;
  TIEBitmap t;
  t.SetLocation(ieInMemory);
  t.RowAlign = bitmap.RowAlign;
  if (!t.Allocate(g.nw, g.nh, bitmap.PixelFormat)) return;
  CopyPalette(bitmap, t);
  std::vector<int32_t> ax(size_t(g.nw)), bx(size_t(g.nw));
  for (int32_t x = 0; x < g.nw; ++x) {
    ax[size_t(x)] = int32_t(std::trunc((x - g.cxd) * g.c));
    bx[size_t(x)] = int32_t(std::trunc((g.cxd - x) * g.s));
  }
  if (progress) progress->PerUnit = 100.0 / g.nh;
  {
    TIEAccessScope writeOnly(t, ieaWrite);
    for (int32_t y = 0; y < g.nh; ++y) {
      auto* d = static_cast<uint8_t*>(t.GetScanline(y));
      const int32_t px = int32_t(std::trunc((y - g.cyd) * g.s + g.cx));
      const int32_t py = int32_t(std::trunc((y - g.cyd) * g.c + g.cy));
      for (int32_t x = 0; x < g.nw; ++x) {
        const int32_t sx = ax[size_t(x)] + px, sy = bx[size_t(x)] + py;
        if (sx >= 0 && sx < w && sy >= 0 && sy < h)
          sampler.Put(d, x, srcRows[size_t(sy)], sx);
        else
          sampler.PutBackground(d, x);
      }
      if (progress) progress->ReportRow(y);
    }
  }
  TakeContents(bitmap, t);
}

// Exact quarter and half turns of the nearest mappings; true when taken.
bool ExactTurn(TIEBitmap& bitmap, double angle) {
  if (angle == 90) return OrientBitmapInPlace(bitmap, TIEOrientOp::Rotate90CCW, false), true;
  if (angle == -90 || angle == 270) return OrientBitmapInPlace(bitmap, TIEOrientOp::Rotate90CW, false), true;
  if (angle == 180 || angle == -180) return OrientBitmapInPlace(bitmap, TIEOrientOp::Rotate180, false), true;
  return false;
}

// The background of `background` in a pixel format without its own
// background rules (one pixel, at most 6 bytes).
void BackgroundPixel(TIEPixelFormat pf, TRGB bg, uint8_t* out) {
  const uint8_t gray = uint8_t(GrayLevel(bg));
  switch (pf) {
    case ieGray16:
      out[0] = gray, out[1] = gray;
      break;  // gray x 257, little-endian
    case ie32f: {
      const float v = gray / 255.0f;
      std::memcpy(out, &v, 4);
      break;
    }
    case ieCMYK:
      out[0] = bg.r, out[1] = bg.g, out[2] = bg.b, out[3] = 255;
      break;  // stored inverted
    case ieRGB48:
      for (int k = 0; k < 3; ++k) {
        const uint8_t v = k == 0 ? bg.r : (k == 1 ? bg.g : bg.b);
        out[2 * k] = v, out[2 * k + 1] = v;  // v x 257
      }
      break;
    case ieCIELab:
      out[0] = gray, out[1] = 0, out[2] = 0;
      break;
    case ieRGBA32:
      out[0] = bg.b, out[1] = bg.g, out[2] = bg.r, out[3] = 255;
      break;
    default:
      std::memset(out, gray, 6);
      break;
  }
}

// The palette entry closest to `color`.
int32_t NearestPaletteIndex(const TIEBitmap& bitmap, TRGB color) {
  int32_t best = 0;
  int64_t bestDistance = INT64_MAX;
  for (int32_t i = 0; i < bitmap.PaletteLength && bitmap.Palette; ++i) {
    const TRGB& e = bitmap.Palette[size_t(i)];
    const int64_t dr = e.r - color.r, dg = e.g - color.g, db = e.b - color.b;
    const int64_t distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) best = i, bestDistance = distance;
  }
  return best;
}

}  // namespace

void RotateBitmap(TIEBitmap& bitmap, bool antiAlias, void* sender, const TIEProgressEvent& onProgress, TRGB background,
                  double angle) {
  if (angle == 0 || bitmap.IsEmpty()) return;
  switch (bitmap.GetPixelFormat()) {
    case ie24RGB: {
      const uint8_t bg[3] = {background.b, background.g, background.r};
      RotateByShears<3>(bitmap, antiAlias, bg, sender, onProgress, angle);
      return;
    }
    case ie1g: {
      TIOProgressRecord progress;
      progress.fOnProgress = onProgress;
      progress.Sender = sender;
      Rotate1Bit(bitmap, background.r && background.g && background.b ? 1 : 0, progress, angle);
      return;
    }
    case ie8g:
      RotateBitmap8(bitmap, antiAlias, GrayLevel(background), sender, onProgress, angle);
      return;
    case ie8p:
      RotateBitmap8(bitmap, antiAlias, NearestPaletteIndex(bitmap, background), sender, onProgress, angle);
      return;
    default: {
      // Formats the shears do not handle turn exactly by quarter turns and
      // by the nearest-pixel mapping at other angles, in their own format.
      double a = ReduceAngle(angle);
      if (a == std::trunc(a) && int64_t(a) % 90 == 0) {
        OrientBitmapInPlace(bitmap, QuarterTurns(a), false);
        return;
      }
      uint8_t bg[6] = {};
      BackgroundPixel(bitmap.PixelFormat, background, bg);
      TIOProgressRecord progress;
      progress.fOnProgress = onProgress;
      progress.Sender = sender;
      switch (bitmap.BitCount) {
        case 8:
          RotateNearestMapped(bitmap, ByteSampler<1>{bg}, angle, &progress);
          break;
        case 16:
          RotateNearestMapped(bitmap, ByteSampler<2>{bg}, angle, &progress);
          break;
        case 24:
          RotateNearestMapped(bitmap, ByteSampler<3>{bg}, angle, &progress);
          break;
        case 32:
          RotateNearestMapped(bitmap, ByteSampler<4>{bg}, angle, &progress);
          break;
        case 48:
          RotateNearestMapped(bitmap, ByteSampler<6>{bg}, angle, &progress);
          break;
        default:
          break;
      }
      return;
    }
  }
}

void RotateBitmap8(TIEBitmap& bitmap, bool antiAlias, int32_t background, void* sender,
                   const TIEProgressEvent& onProgress, double angle) {
  if (angle == 0 || bitmap.IsEmpty()) return;
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (pf != ie8g && pf != ie8p) return;
  const uint8_t bg[1] = {uint8_t(background)};
  RotateByShears<1>(bitmap, antiAlias, bg, sender, onProgress, angle);
}

void Rotate1Bit(TIEBitmap& bitmap, int32_t backgroundBit, TIOProgressRecord& progress, double angle) {
  if (bitmap.IsEmpty() || bitmap.GetPixelFormat() != ie1g) return;
  if (ExactTurn(bitmap, angle)) return;
  RotateNearestMapped(bitmap, BitSampler{backgroundBit ? 1 : 0}, angle, &progress);
}

void Rotate8Bit(TIEBitmap& bitmap, int32_t background, double angle) {
  if (bitmap.IsEmpty()) return;
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (pf != ie8g && pf != ie8p) return;
  if (ExactTurn(bitmap, angle)) return;
  const uint8_t bg[1] = {uint8_t(background)};
  RotateNearestMapped(bitmap, ByteSampler<1>{bg}, angle, nullptr);
}
