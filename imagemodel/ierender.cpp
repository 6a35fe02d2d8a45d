/*
 * Draws a picture, scaled, clipped and optionally blended, into a 24 or 32-bit buffer, and
 * composes view frames from background, picture and selection outline. StretchRender is the
 * centre: the system bitmap and frame routines end in it, and with a filter it may resample into a
 * temporary copy and call itself on that copy unfiltered. Tables map destination columns and rows
 * to source ones, and a caller can keep them between calls. StretchRectTo stands apart: it has its
 * own stepping and passes alpha on to the destination's alpha channel instead of blending by it.
 */
#include "imagemodel/ierender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iecolorspace.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieresample_area.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieresample_filtered.h"

// The renderer: one drawing is split into the geometry (clipping, the
// drawn range and the column and row tables, all in 64-bit arithmetic so
// that pictures wider than 131,072 pixels map correctly), a row kernel
// that turns one source row into displayed colours (chosen once per call
// from the pixel format), and a row kernel that writes those colours into
// the destination row (plain, blended through alpha, or combined by a blend
// operation).
class TIERenderer {
 public:
  // The whole key is compared, number by number, so one differing coordinate is enough to have the
  // tables rebuilt.
  static bool KeyMatches(const TIERenderTables& t, const std::vector<int64_t>& key) { return t.key_ == key; }
  static void SetKey(TIERenderTables& t, std::vector<int64_t> key) { t.key_ = std::move(key); }
};

namespace {

constexpr int32_t kOpaque = 255;

// 0 means that the format cannot be drawn into; callers test for it before they compute any row
// offset.
int32_t DestBytesPerPixel(const TIEBitmap& dest) {
  switch (dest.PixelFormat) {
    case ie24RGB:
      return 3;
    case ieRGBA32:
      return 4;
    default:
      return 0;
  }
}

// --- displayed colour of one source row ---

struct DisplaySettings {
  // Borrowed from the source bitmap, so the settings must not outlive it. Null without a palette,
  // which StretchRender rules out for ie8p before drawing.
  const TRGB* palette = nullptr;
  // ie8g: value to gray level (identity without a display range).
  uint8_t gray8[256];
  // ie24RGB / ieRGBA32 adjustments: channel value to displayed value.
  uint8_t adjustB[256], adjustG[256], adjustR[256];
  // Also set by any blend operation other than ieboCopy, since StretchRender blends only when this
  // is true.
  bool adjust = false;  // the 24/32-bit and 48-bit adjustment applies
  bool range = false;   // a display range is set
  double rangeMin = 0, rangeMax = 0;
  int32_t offsets[3] = {0, 0, 0};  // red, green, blue
  double contrastFloat = 1;
};

// Contrast factor in 16.16 fixed point.
int64_t ContrastFactor(int32_t contrast) {
  // Contrast 0 gives 65536, a factor of 1, and 10 gives 131072, a factor of 2.
  if (contrast >= 0) return int64_t(std::trunc((contrast / 10.0 + 1) * 65536));
  // The negative side follows a square root: -25 gives 1 - 5/10 = 0.5, or 32768, and -100 gives 0.
  // Widening before the negation keeps the smallest int32_t from overflowing.
  return int64_t(std::trunc((1 - std::sqrt(double(-int64_t(contrast))) / 10) * 65536));
}

// The same curve as ContrastFactor without the fixed-point scaling, for 48-bit samples that are
// adjusted in floating point.
double ContrastFactorFloat(int32_t contrast) {
  if (contrast >= 0) return contrast / 10.0 + 1;
  return 1 - std::sqrt(double(-int64_t(contrast))) / 10;
}

// Turns the source's display properties into lookup tables once per drawing, so that the row
// kernels need one table read per 8-bit sample instead of the arithmetic.
void BuildDisplaySettings(TIEBitmap& src, TIEBlendOperation blendOp, DisplaySettings& ds) {
  ds.palette = src.Palette.get();
  ds.range = src.DisplayRangeMax != src.DisplayRangeMin;
  ds.rangeMin = src.DisplayRangeMin;
  ds.rangeMax = src.DisplayRangeMax;
  for (int v = 0; v < 256; ++v) ds.gray8[v] = uint8_t(v);
  // With limits that are infinite or not a number, gray8 keeps the identity filled in above.
  if (ds.range && std::isfinite(ds.rangeMin) && std::isfinite(ds.rangeMax)) {
    // Limiting to a thousand million either way keeps the conversion to integer defined for very
    // large limits.
    const int64_t lo = int64_t(std::clamp(ds.rangeMin, -1e9, 1e9)), hi = int64_t(std::clamp(ds.rangeMax, -1e9, 1e9));
    const double span = ds.rangeMax - ds.rangeMin;
    for (int v = 0; v < 256; ++v) {
      // For a range of 50 to 150, value 100 gives 50 / 100 * 255 = 127.5, stored as 127; 50 and
      // below give 0, 150 and above 255. When the minimum exceeds the maximum this becomes a
      // threshold: values up to the minimum give 0 and those above it 255.
      const int64_t c = v <= lo ? lo : (v < hi ? v : hi);
      ds.gray8[v] = uint8_t(BLimit(int32_t(std::clamp(std::trunc(double(c - lo) / span * 255), -1.0, 256.0))));
    }
  }
  // A blend operation takes the adjusted path even with neutral settings. That does no harm to the
  // colours: with contrast 0 and no offsets the tables below are the identity.
  ds.adjust = src.DisplayAdjust || src.Contrast != 0 || blendOp != ieboCopy;
  for (int c = 0; c < 3; ++c) ds.offsets[c] = src.ChannelOffsets[c];
  const int64_t f = ContrastFactor(src.Contrast);
  ds.contrastFloat = ContrastFactorFloat(src.Contrast);
  uint8_t* luts[3] = {ds.adjustR, ds.adjustG, ds.adjustB};
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      // Contrast turns about the middle value 128, after the offset is added. With factor 2 and no
      // offset, 100 becomes -28 * 2 + 128 = 72, while 200 becomes 272 and is limited to 255.
      const int64_t d = (int64_t(v) + ds.offsets[c] - 128) * f / 65536 + 128;
      luts[c][v] = uint8_t(std::clamp<int64_t>(d, 0, 255));
    }
}

// One displayed-colour kernel per pixel format: count pixels of the source
// row at the columns of xt into out.
using DisplayRowFn = void (*)(const DisplaySettings&, const uint8_t* row, const int32_t* xt, int32_t count, TRGB* out);

// The bytes go over unchanged, as TRGB holds blue, green and red in the order of the row. Like the
// other kernels it relies on xt naming columns inside the row; adjustments are left to AdjustRow.
void Display24(const DisplaySettings&, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) std::memcpy(&out[i], row + 3 * int64_t(xt[i]), 3);
}
// Takes the three colour bytes and drops the fourth, which has no part in the displayed colour.
void Display32(const DisplaySettings&, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) std::memcpy(&out[i], row + 4 * int64_t(xt[i]), 3);
}
void Display1g(const DisplaySettings&, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t v = GetPixelBit(row, xt[i]) ? 255 : 0;
    out[i] = TRGB{v, v, v};
  }
}
void Display8g(const DisplaySettings& ds, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t v = ds.gray8[row[xt[i]]];
    out[i] = TRGB{v, v, v};
  }
}
void Display8p(const DisplaySettings& ds, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) out[i] = ds.palette[row[xt[i]]];
}
// Maps 16-bit samples through the display range, or takes the high byte when there is none. A
// range of 0 to 4095 shows 2048 as 127, where the high byte alone would give 8.
void DisplayGray16(const DisplaySettings& ds, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  const double lo = std::trunc(ds.rangeMin), hi = std::trunc(ds.rangeMax), span = ds.rangeMax - ds.rangeMin;
  for (int32_t i = 0; i < n; ++i) {
    uint16_t w;
    // Copied out rather than read through a cast pointer, which keeps clear of alignment and
    // aliasing rules.
    std::memcpy(&w, row + 2 * int64_t(xt[i]), 2);
    uint8_t v;
    if (ds.range) {
      const double c = w <= lo ? lo : (w < hi ? double(w) : hi);
      const double s = std::trunc((c - lo) / span * 255);
      v = uint8_t(s > 0 ? (s < 255 ? s : 255) : 0);
    } else {
      v = uint8_t(w >> 8);
    }
    out[i] = TRGB{v, v, v};
  }
}
void Display32f(const DisplaySettings& ds, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  const float lo = float(ds.rangeMin), hi = float(ds.rangeMax), span = float(ds.rangeMax - ds.rangeMin);
  for (int32_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, row + 4 * int64_t(xt[i]), 4);
    float s;
    if (ds.range) {
      // A sample that is not a number fails both comparisons and takes the upper limit here;
      // without a range it fails the test s > 0 below and shows as 0.
      const float c = f <= lo ? lo : (f < hi ? f : hi);
      s = std::trunc((c - lo) / span * 255);
    } else {
      s = std::trunc(f * 255);
    }
    // A sample outside 0..1 (or not a number) shows as the nearest end.
    const uint8_t v = uint8_t(s > 0 ? (s < 255 ? s : 255) : 0);
    out[i] = TRGB{v, v, v};
  }
}
void DisplayCMYK(const DisplaySettings&, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) {
    TCMYK c;
    std::memcpy(&c, row + 4 * int64_t(xt[i]), 4);
    CMYKToRGB(c, out[i]);
  }
}
void DisplayLab(const DisplaySettings&, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) {
    TCIELab c;
    std::memcpy(&c, row + 3 * int64_t(xt[i]), 3);
    CIELab2RGB(out[i], c);
  }
}
// Samples lie red, green, blue in the row, the reverse of TRGB, hence the swapped order when they
// are stored. The adjustment is done here at 16-bit precision, so AdjustRow is not run for this
// format.
void DisplayRGB48(const DisplaySettings& ds, const uint8_t* row, const int32_t* xt, int32_t n, TRGB* out) {
  for (int32_t i = 0; i < n; ++i) {
    uint16_t w[3];
    std::memcpy(w, row + 6 * int64_t(xt[i]), 6);
    if (!ds.adjust) {
      out[i] = TRGB{uint8_t(w[2] >> 8), uint8_t(w[1] >> 8), uint8_t(w[0] >> 8)};
      continue;
    }
    uint8_t ch[3];
    for (int c = 0; c < 3; ++c) {
      // The middle is 32768 and offsets count in 16-bit units. With factor 2 and no offset, 40000
      // becomes 7232 * 2 + 32768 = 47232, shown as 184; unadjusted it would show as 156.
      const double t = std::trunc((double(w[c]) + ds.offsets[c] - 32768) * ds.contrastFloat + 32768);
      // The clamp brings the value into int32_t range before the cast, leaving one step on either
      // side for BLimit to cut off.
      ch[c] = uint8_t(BLimit(int32_t(std::clamp(std::floor(t / 256), -1.0, 256.0))));
    }
    out[i] = TRGB{ch[2], ch[1], ch[0]};
  }
}

// Null marks a format that has no displayed colour; StretchRender then returns before touching the
// destination.
DisplayRowFn DisplayKernel(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g:
      return Display1g;
    case ie8p:
      return Display8p;
    case ie8g:
      return Display8g;
    case ieGray16:
      return DisplayGray16;
    case ie24RGB:
      return Display24;
    case ie32f:
      return Display32f;
    case ieCMYK:
      return DisplayCMYK;
    case ieRGB48:
      return DisplayRGB48;
    case ieCIELab:
      return DisplayLab;
    case ieRGBA32:
      return Display32;
    default:
      return nullptr;
  }
}

// Works in place on colours already gathered, so it costs one pass over the drawn columns however
// wide the source is.
void AdjustRow(const DisplaySettings& ds, TRGB* v, int32_t n) {
  for (int32_t i = 0; i < n; ++i) v[i] = TRGB{ds.adjustB[v[i].b], ds.adjustG[v[i].g], ds.adjustR[v[i].r]};
}

// --- writing displayed colours into the destination ---

template <int DB>
void StoreRow(uint8_t* d, const TRGB* v, int32_t n) {
  // The single copy depends on TRGB being three packed bytes. The 32-bit case builds each pixel as
  // one word with blue in the lowest byte and 255 in the highest.
  if constexpr (DB == 3) {
    std::memcpy(d, v, size_t(n) * 3);
  } else {
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t p = v[i].b | (uint32_t(v[i].g) << 8) | (uint32_t(v[i].r) << 16) | 0xFF000000u;
      std::memcpy(d + 4 * int64_t(i), &p, 4);
    }
  }
}

// d + floor((v - d) a / 256) per channel: a = min(transparency, alpha).
template <int DB>
void CompositeRow(uint8_t* d, const TRGB* v, const uint8_t* alphaRow, const int32_t* xt, int32_t transparency,
                  int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    int32_t a = transparency;
    // Alpha is looked up by source column, not by destination column, since the alpha channel has
    // the size of the source.
    if (alphaRow) a = std::min<int32_t>(a, alphaRow[xt[i]]);
    uint8_t* p = d + DB * int64_t(i);
    // The shift rounds down for negative differences too. From 200 towards 100 with a = 128 it
    // adds -12800 >> 8 = -50 and gives 150; from 1 towards 0 with a = 1 it adds -1 and gives 0.
    p[0] = uint8_t(p[0] + (((int32_t(v[i].b) - p[0]) * a) >> 8));
    p[1] = uint8_t(p[1] + (((int32_t(v[i].g) - p[1]) * a) >> 8));
    p[2] = uint8_t(p[2] + (((int32_t(v[i].r) - p[2]) * a) >> 8));
    if constexpr (DB == 4) p[3] = 255;
  }
}

// Reads back what the destination holds, as the second operand of a blend operation.
template <int DB>
void LoadRow(const uint8_t* d, TRGB* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) std::memcpy(&out[i], d + DB * int64_t(i), 3);
}

// One source pixel of SB bytes as a 32-bit destination pixel (blue,
// green, red, 255). `whole` says four bytes may be read from s (the pixel
// is not the last of its row).
template <int SB>
inline uint32_t Pixel32(const uint8_t* s, bool whole) {
  uint32_t v;
  // Reading four bytes from a 24-bit pixel takes in the first byte of its neighbour, which the
  // final OR overwrites with 255. After the last pixel of a row there may be no such byte, so that
  // one is put together from three.
  if (SB == 4 || whole) {
    std::memcpy(&v, s, 4);
  } else {
    v = s[0] | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16);
  }
  return v | 0xFF000000u;
}

// The plain 24 and 32-bit source without adjustments: gathered straight
// into the destination.
template <int SB, int DB>
void GatherRow(uint8_t* d, const uint8_t* row, const int32_t* xt, int32_t n, int32_t srcWidth) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* s = row + SB * int64_t(xt[i]);
    if constexpr (DB == 4) {
      // The test is on the source column, since enlarging can show the last source pixel several
      // times in a row.
      const uint32_t p = Pixel32<SB>(s, xt[i] + 1 < srcWidth);
      std::memcpy(d + 4 * int64_t(i), &p, 4);
    } else {
      std::memcpy(d + 3 * int64_t(i), s, 3);
    }
  }
}

// A run of n consecutive source pixels at 1:1 from column x0.
template <int SB, int DB>
void CopyRun(uint8_t* d, const uint8_t* row, int32_t x0, int32_t n, int32_t srcWidth) {
  const uint8_t* s = row + SB * int64_t(x0);
  // Equal layouts need no work per pixel, so the run goes over in one copy.
  if constexpr (SB == DB) {
    std::memcpy(d, s, size_t(n) * SB);
  } else if constexpr (DB == 4) {
    // The last pixel of the source row is read byte by byte.
    const int32_t whole = x0 + n < srcWidth ? n : n - 1;
    // For a source 10 wide with x0 = 6 and n = 4 the run touches the row's end, so three pixels go
    // through this loop and the last one through the next.
    for (int32_t i = 0; i < whole; ++i) {
      const uint32_t p = Pixel32<SB>(s + SB * int64_t(i), true);
      std::memcpy(d + 4 * int64_t(i), &p, 4);
    }
    for (int32_t i = whole; i < n; ++i) {
      const uint32_t p = Pixel32<SB>(s + SB * int64_t(i), false);
      std::memcpy(d + 4 * int64_t(i), &p, 4);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) std::memcpy(d + 3 * int64_t(i), s + 4 * int64_t(i), 3);
  }
}

// Through alpha and transparency without adjustments: each source pixel
// blended straight into the destination, d + floor((v - d) a / 256).
template <int SB, int DB>
void CompositeGatherRow(uint8_t* d, const uint8_t* row, const uint8_t* alphaRow, const int32_t* xt,
                        int32_t transparency, int32_t n) {
  // Does the work of a display kernel and CompositeRow in one pass, with the same rounding, so no
  // intermediate line is filled.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = xt[i];
    const int32_t a = alphaRow ? std::min<int32_t>(transparency, alphaRow[x]) : transparency;
    const uint8_t* s = row + SB * int64_t(x);
    uint8_t* p = d + DB * int64_t(i);
    p[0] = uint8_t(p[0] + (((int32_t(s[0]) - p[0]) * a) >> 8));
    p[1] = uint8_t(p[1] + (((int32_t(s[1]) - p[1]) * a) >> 8));
    p[2] = uint8_t(p[2] + (((int32_t(s[2]) - p[2]) * a) >> 8));
    if constexpr (DB == 4) p[3] = 255;
  }
}

using GatherFn = void (*)(uint8_t*, const uint8_t*, const int32_t*, int32_t, int32_t);
using CopyRunFn = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t);
using CompositeGatherFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const int32_t*, int32_t, int32_t);

// --- geometry ---

// Trunc(v) limited to 0..hi; NaN gives 0.
int64_t TruncLimit(double v, int64_t hi) {
  // Written as a negated comparison so that a value that is not a number ends up here as well.
  if (!(v > 0)) return 0;
  // Large values are stopped before the cast, which would be undefined for a double beyond
  // int64_t.
  if (!(v < double(hi))) return hi;
  return int64_t(v);
}

// Clips one axis of the rectangles to a destination of `destSize` pixels:
// hidden destination pixels before 0 or past the end are dropped with the
// source pixels they showed (at `ratio` source pixels per destination
// pixel, truncated).
void ClipAxis(int64_t destSize, double ratio, int64_t& dst, int64_t& dstSize, int64_t& src, int64_t& srcSize) {
  // With 50 source pixels shown on 100 destination pixels from -10, the ratio is 0.5: ten
  // destination pixels and five source pixels go, leaving 90 from 0 and 45 from 5.
  if (dst < 0) {
    const int64_t d = -dst, s = TruncLimit(double(d) * ratio, int64_t(1) << 40);
    dst = 0;
    dstSize -= d;
    src += s;
    srcSize -= s;
  }
  if (dst + dstSize > destSize) {
    // The excess is taken before dstSize is overwritten in the next line. Continuing the example
    // with a destination of 80, ten more pixels go, leaving 80 destination and 40 source pixels.
    const int64_t d = dst + dstSize - destSize;
    dstSize = destSize - dst;
    srcSize -= TruncLimit(double(d) * ratio, int64_t(1) << 40);
  }
}

// Clips the rectangles to dest and the source (steps of the drawing that
// come before any pixel is touched). False when nothing is left to draw.
bool ClipRectangles(int64_t destW, int64_t destH, int64_t srcW, int64_t srcH, int64_t& xDst, int64_t& yDst,
                    int64_t& wDst, int64_t& hDst, int64_t& xSrc, int64_t& ySrc, int64_t& wSrc, int64_t& hSrc) {
  // Also guards the divisions below, which need destination sizes above zero.
  if (wDst <= 0 || hDst <= 0 || wSrc <= 0 || hSrc <= 0) return false;
  if (yDst >= destH || xDst >= destW) return false;
  // The ratio is worked out from the sizes as given, before ClipAxis changes them, and so serves
  // both edges of the axis.
  ClipAxis(destW, double(wSrc) / double(wDst), xDst, wDst, xSrc, wSrc);
  ClipAxis(destH, double(hSrc) / double(hDst), yDst, hDst, ySrc, hSrc);
  xDst = std::clamp<int64_t>(xDst, 0, destW - 1);
  yDst = std::clamp<int64_t>(yDst, 0, destH - 1);
  // A rectangle wholly before the start comes out of ClipAxis with a negative size: 20 pixels from
  // -30 give -10. The clamp makes that 0 and the last test rejects it.
  wDst = std::clamp<int64_t>(wDst, 0, destW);
  hDst = std::clamp<int64_t>(hDst, 0, destH);
  xSrc = std::clamp<int64_t>(xSrc, 0, srcW - 1);
  ySrc = std::clamp<int64_t>(ySrc, 0, srcH - 1);
  wSrc = std::clamp<int64_t>(wSrc, 0, srcW);
  hSrc = std::clamp<int64_t>(hSrc, 0, srcH);
  return wDst > 0 && hDst > 0 && wSrc > 0 && hSrc > 0;
}

// Source index of each destination index from..to (inclusive) of an axis
// whose destination rectangle starts at dst0 with dstSize pixels and shows
// srcSize source pixels from s0: s0 + floor((i - dst0) srcSize / dstSize),
// exact in 64-bit integers for every picture size. The mapping comes from
// the rectangle as the caller gave it, before clipping, so a picture
// scrolled partly out of the buffer keeps every pixel where it was.
// Indices before the source start at its first pixel; the table ends at
// the first index at or beyond `limit`.
void BuildAxisTable(std::vector<int32_t>& table, int64_t from, int64_t to, int64_t dst0, int64_t dstSize, int64_t s0,
                    int64_t srcSize, int64_t limit) {
  table.clear();
  table.reserve(size_t(std::max<int64_t>(to - from + 1, 0)));
  for (int64_t i = from; i <= to; ++i) {
    // Callers start at or after dst0, so the integer division rounds down. Eight source pixels on
    // four destination pixels give 0, 2, 4, 6; four on eight give 0, 0, 1, 1 and so on.
    const int64_t v = s0 + (i - dst0) * srcSize / dstSize;
    // Source indices do not fall as i grows, so nothing later can come back below limit. The table
    // may thus be shorter than the range asked for, and callers must count by its size.
    if (v >= limit) break;
    table.push_back(int32_t(std::max<int64_t>(v, 0)));
  }
}

// Copies (x1..x2) of the previous destination row into this one.
void RepeatRow(uint8_t* row, const uint8_t* previous, int64_t offset, int64_t bytes) {
  std::memcpy(row + offset, previous + offset, size_t(bytes));
}

// A resampled copy holds raw colours and is adjusted only when it is drawn, so it needs the
// settings of the picture it stands in for.
void CopyDisplaySettings(const TIEBitmap& from, TIEBitmap& to) {
  std::copy(std::begin(from.ChannelOffsets), std::end(from.ChannelOffsets), std::begin(to.ChannelOffsets));
  to.DisplayAdjust = from.DisplayAdjust;
  to.Contrast = from.Contrast;
  to.DisplayRangeMin = from.DisplayRangeMin;
  to.DisplayRangeMax = from.DisplayRangeMax;
}

}  // namespace

// Resampling of a display copy (ie24RGB, ie1g or an 8-bit alpha channel)
// by the view's filter: the kernel filters run the filtered resampler, the
// area filters the area resampler, the projections keep 1-bit pictures
// 1-bit, anything else interpolates linearly.
bool IEResampleForDisplay(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter) {
  // Tested before the pixel format, so a kernel filter also handles 1-bit sources in this branch.
  if (IsKernelFilter(filter)) return KeepResampledFull(src, dst, FilteredResample(src, dst, filter, nullptr, nullptr));
  if (src.PixelFormat == ie1g) {
    if (filter == rfProjectBW || filter == rfProjectWB) {
      // Callers hand over a 24-bit dst; here it is allocated again at the same size as 1-bit, so
      // its format must be read afresh afterwards.
      if (!dst.Allocate(dst.Width, dst.Height, ie1g)) return false;
      return ProjectResample1Bit(src, dst, filter == rfProjectWB, nullptr, nullptr);
    }
    return FastLinearResample1Bit(src, dst, nullptr, nullptr);
  }
  if (filter == rfBilinear || filter == rfBicubic) {
    // The area resampler truncates its sums: a full source may come out
    // at 254, so nothing is claimed.
    dst.SetFull(false);
    return AreaResample8(src, dst, filter == rfBicubic, nullptr, nullptr);
  }
  // Alpha channels arrive as ie8g and need the one-channel version; what remains is the 24-bit
  // copy.
  if (src.PixelFormat == ie8g) return FastLinearResampleGray8(src, dst, nullptr, nullptr);
  return FastLinearResample(src, dst, nullptr, nullptr);
}

// Clips first, then either resamples and calls itself at 1:1, or maps pixels through the tables
// and writes row by row. The parameters ending in In stay as the caller gave them and feed the
// tables, while the clipped values bound the drawn range; mixing the two would shift a partly
// hidden picture. Unusable arguments lead to a return without drawing.
void TIEBitmap::StretchRender(TIEBitmap& dest, TIERenderTables* tables, const TRect* clipRect, int32_t xDstIn,
                              int32_t yDstIn, int32_t wDstIn, int32_t hDstIn, int32_t xSrcIn, int32_t ySrcIn,
                              int32_t wSrcIn, int32_t hSrcIn, bool enableAlpha, bool rowRepeat, int32_t transparency,
                              TResampleFilter filter, TIEBlendOperation blendOp) {
  // Drawing a bitmap into itself would read rows that the same call has already overwritten.
  if (&dest == this || IsEmpty()) return;
  const int32_t db = DestBytesPerPixel(dest);
  const int64_t destW = dest.GetWidth(), destH = dest.GetHeight();
  if (db == 0 || destW <= 0 || destH <= 0) return;
  const int64_t srcW = GetWidth(), srcH = GetHeight();
  int64_t xDst = xDstIn, yDst = yDstIn, wDst = wDstIn, hDst = hDstIn;
  int64_t xSrc = xSrcIn, ySrc = ySrcIn, wSrc = wSrcIn, hSrc = hSrcIn;
  if (!ClipRectangles(destW, destH, srcW, srcH, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc)) return;
  transparency = std::clamp(transparency, 0, kOpaque);
  TIEBitmap* alpha = AlphaChannel.get();
  // One set of source columns and rows indexes both picture and alpha, so their sizes must agree;
  // an alpha channel that does not match is ignored.
  const bool alphaUsable = alpha && alpha->Width == Width && alpha->Height == Height && alpha->PixelFormat == ie8g;

  // Resampled drawing: the visible source rectangle is resampled to the
  // destination size and drawn 1:1.
  const TIEPixelFormat pf = GetPixelFormat();
  // Compares the clipped sizes, so a drawing at 1:1 skips the filter. Formats other than these two
  // fall through to the table mapping below, whatever filter is asked for.
  if (filter != rfNone && (wDst != wSrc || hDst != hSrc) && (pf == ie1g || pf == ie24RGB)) {
    const bool withAlpha = enableAlpha && alphaUsable;
    TIEBitmap scaled;
    scaled.SetLocation(ieInMemory);
    // A 1-bit picture that is not widened is averaged into gray tones in a 24-bit copy. The two
    // projection filters are kept out because they have their own 1-bit result.
    if (pf == ie1g && wDst <= wSrc && !withAlpha && filter != rfProjectBW && filter != rfProjectWB) {
      if (!scaled.Allocate(int32_t(wDst), int32_t(hDst), ie24RGB)) return;
      if (!ShrinkRectAverage(*this, int32_t(xSrc), int32_t(ySrc), int32_t(xSrc + wSrc - 1), int32_t(ySrc + hSrc - 1),
                             scaled))
        return;
    } else {
      // The whole picture in view (the view at fit) is resampled where it
      // lies; a part of it is copied out first.
      const bool whole = xSrc == 0 && ySrc == 0 && wSrc == srcW && hSrc == srcH && Location == ieInMemory;
      // Stays without pixels when the whole picture is used where it lies.
      TIEBitmap region;
      region.SetLocation(ieInMemory);
      if (!whole) {
        if (!region.Allocate(int32_t(wSrc), int32_t(hSrc), pf)) return;
        CopyRegionTo(region, int32_t(xSrc), int32_t(ySrc), 0, 0, int32_t(wSrc), int32_t(hSrc));
      }
      if (!scaled.Allocate(int32_t(wDst), int32_t(hDst), pf == ie1g ? ie24RGB : pf)) return;
      if (!IEResampleForDisplay(whole ? *this : region, scaled, filter)) return;
      // A full alpha channel draws as none: the copy is left without one.
      if (withAlpha && !alpha->Full) {
        // Alpha is cut and resampled over the same rectangle and with the same filter as the
        // colours, so that edges in both stay together.
        const bool wholeAlpha = whole && alpha->Location == ieInMemory;
        TIEBitmap alphaRegion;
        alphaRegion.SetLocation(ieInMemory);
        if (!wholeAlpha) {
          if (!alphaRegion.Allocate(int32_t(wSrc), int32_t(hSrc), ie8g)) return;
          alpha->CopyRegionTo(alphaRegion, int32_t(xSrc), int32_t(ySrc), 0, 0, int32_t(wSrc), int32_t(hSrc));
        }
        TIEBitmap* scaledAlpha = scaled.GetAlphaChannel();
        if (!scaledAlpha || !IEResampleForDisplay(wholeAlpha ? *alpha : alphaRegion, *scaledAlpha, filter)) return;
      }
    }
    CopyDisplaySettings(*this, scaled);
    // The copy already has the size to be drawn, and rfNone ends the recursion after this one
    // step. No tables are passed, because the copy's geometry would displace what the caller has
    // cached for the picture itself.
    scaled.StretchRender(dest, nullptr, clipRect, int32_t(xDst), int32_t(yDst), int32_t(wDst), int32_t(hDst), 0, 0,
                         int32_t(wDst), int32_t(hDst), enableAlpha, rowRepeat, transparency, rfNone, blendOp);
    return;
  }

  const DisplayRowFn display = DisplayKernel(pf);
  if (!display || (pf == ie8p && !Palette)) return;

  // Drawn range.
  int64_t x1 = xDst, y1 = yDst;
  int64_t x2 = std::min(xDst + wDst - 1, destW - 1), y2 = std::min(yDst + hDst - 1, destH - 1);
  // Right and Bottom count as part of the clip rectangle, in line with the inclusive x2 and y2.
  if (clipRect) {
    x1 = std::max<int64_t>(x1, clipRect->Left);
    y1 = std::max<int64_t>(y1, clipRect->Top);
    x2 = std::min<int64_t>(x2, clipRect->Right);
    y2 = std::min<int64_t>(y2, clipRect->Bottom);
  }
  x1 = std::clamp<int64_t>(x1, 0, destW - 1);
  y1 = std::clamp<int64_t>(y1, 0, destH - 1);
  x2 = std::clamp<int64_t>(x2, 0, destW - 1);
  y2 = std::clamp<int64_t>(y2, 0, destH - 1);
  if (x1 > x2 || y1 > y2) return;

  // Tables, reused from the caller's cache when made for this geometry.
  TIERenderTables local;
  // Without a caller's cache the tables live for this call only.
  TIERenderTables& t = tables ? *tables : local;
  // The key holds sizes, rectangles and the drawn range but nothing about pixel contents, so a
  // picture edited in place can be drawn again with the same tables, while a scroll or zoom makes
  // new ones.
  std::vector<int64_t> key = {srcW,   srcH,   xDstIn, yDstIn, wDstIn, hDstIn, xSrcIn,
                              ySrcIn, wSrcIn, hSrcIn, x1,     y1,     x2,     y2};
  if (!TIERenderer::KeyMatches(t, key)) {
    BuildAxisTable(t.XTable, x1, x2, xDstIn, wDstIn, xSrcIn, wSrcIn, srcW);
    BuildAxisTable(t.YTable, y1, y2, yDstIn, hDstIn, ySrcIn, hSrcIn, srcH);
    TIERenderer::SetKey(t, std::move(key));
  }
  // May be less than x2 - x1 + 1 when the table stopped at the source's edge; destination pixels
  // beyond it are left as they are.
  const int32_t n = int32_t(t.XTable.size());
  const int64_t rows = int64_t(t.YTable.size());
  if (n == 0 || rows == 0) return;
  const int32_t* xt = t.XTable.data();

  const bool useAlpha = enableAlpha && alphaUsable && !alpha->Full;
  // Fully opaque drawing avoids the blend for exactness as well as speed: its weight of 255/256
  // would turn 255 over 0 into 254.
  const bool extended = transparency < kOpaque || useAlpha;
  DisplaySettings ds;
  BuildDisplaySettings(*this, blendOp, ds);
  // The 48-bit format is missing here because its kernel has applied the adjustment already.
  const bool rgbAdjust = ds.adjust && (pf == ie24RGB || pf == ieRGBA32);
  const bool blend = ds.adjust && (pf == ie24RGB || pf == ieRGBA32 || pf == ieRGB48) && blendOp != ieboCopy;
  // A repeated source row gives the same destination row only when the
  // result does not depend on what the destination held before.
  const bool repeat = rowRepeat && !extended && !blend && dest.Location != ieInTempFile;
  // For 24 and 32-bit sources a blend operation implies rgbAdjust, which keeps such drawings off
  // both this short path and the next.
  const bool direct = !extended && !rgbAdjust && (pf == ie24RGB || pf == ieRGBA32);
  const bool directComposite = extended && !rgbAdjust && (pf == ie24RGB || pf == ieRGBA32);
  const bool identity = xt[n - 1] - xt[0] == n - 1;
  // Picked once per call, with the byte counts fixed at compile time, so the pixel loops hold no
  // format tests. They stay null for other formats, which take the general path.
  GatherFn gather = nullptr;
  CopyRunFn copyRun = nullptr;
  CompositeGatherFn composite = nullptr;
  if (pf == ie24RGB) {
    gather = db == 3 ? GatherRow<3, 3> : GatherRow<3, 4>;
    copyRun = db == 3 ? CopyRun<3, 3> : CopyRun<3, 4>;
    composite = db == 3 ? CompositeGatherRow<3, 3> : CompositeGatherRow<3, 4>;
  } else if (pf == ieRGBA32) {
    gather = db == 3 ? GatherRow<4, 3> : GatherRow<4, 4>;
    copyRun = db == 3 ? CopyRun<4, 3> : CopyRun<4, 4>;
    composite = db == 3 ? CompositeGatherRow<4, 3> : CompositeGatherRow<4, 4>;
  }

  TIEAccessScope srcScope(*this, ieaRead);
  std::optional<TIEAccessScope> alphaScope;
  // Opened only when alpha is read, and held in an optional so that it lasts until the end of the
  // drawing.
  if (useAlpha) alphaScope.emplace(*alpha, ieaRead);
  // line carries the displayed colours of one row through the general path; under holds the
  // destination's own colours and is needed for blending alone.
  std::vector<TRGB> line(direct ? 0 : size_t(n));
  std::vector<TRGB> under(blend ? size_t(n) : 0);
  const int64_t offset = x1 * db;
  uint8_t* previous = nullptr;
  // No table entry is negative, so -1 matches no row.
  int32_t previousSource = -1;
  for (int64_t r = 0; r < rows; ++r) {
    const int32_t sy = t.YTable[size_t(r)];
    uint8_t* drow = static_cast<uint8_t*>(dest.GetScanline(int32_t(y1 + r)));
    if (!drow) continue;
    // Enlarged four times, four destination rows share a source row: the first is worked out and
    // the other three are copied from the row above.
    if (repeat && previous && sy == previousSource) {
      RepeatRow(drow, previous, offset, int64_t(n) * db);
      previous = drow;
      continue;
    }
    const uint8_t* srow = static_cast<const uint8_t*>(GetScanline(sy));
    // previous is left alone here and still names the last row that was really drawn.
    if (!srow) continue;
    uint8_t* d = drow + offset;
    if (direct) {
      if (identity)
        copyRun(d, srow, xt[0], n, int32_t(srcW));
      else
        gather(d, srow, xt, n, int32_t(srcW));
    } else if (directComposite) {
      const uint8_t* arow = useAlpha ? static_cast<const uint8_t*>(alpha->GetScanline(sy)) : nullptr;
      composite(d, srow, arow, xt, transparency, n);
    } else {
      // The order counts: displayed colours first, then contrast and offsets, then the blend with
      // what lies beneath, and last transparency and alpha.
      display(ds, srow, xt, n, line.data());
      if (rgbAdjust) AdjustRow(ds, line.data(), n);
      if (blend) {
        // The destination has to be read before this row is written, as the blend combines both.
        if (db == 3)
          LoadRow<3>(d, under.data(), n);
        else
          LoadRow<4>(d, under.data(), n);
        BlendRow(line.data(), under.data(), n, blendOp);
        // The blended colours are in under, and the swap makes them the line to be stored. Both
        // vectors have n entries, so they can change places on each row.
        line.swap(under);
      }
      if (extended) {
        const uint8_t* arow = useAlpha ? static_cast<const uint8_t*>(alpha->GetScanline(sy)) : nullptr;
        if (db == 3)
          CompositeRow<3>(d, line.data(), arow, xt, transparency, n);
        else
          CompositeRow<4>(d, line.data(), arow, xt, transparency, n);
      } else if (db == 3) {
        StoreRow<3>(d, line.data(), n);
      } else {
        StoreRow<4>(d, line.data(), n);
      }
    }
    previous = drow;
    previousSource = sy;
  }
  // Released once, after the last row, because the loop writes through the mapped pointers.
  if (dest.Location == ieInTempFile) dest.ReleaseMappedRows();
}

// Plain entry without clip rectangle or table cache, with the source's alpha applied.
void TIEBitmap::RenderToTIEBitmap(TIEBitmap& dest, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
                                  int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t transparency,
                                  TResampleFilter filter, TIEBlendOperation blendOp) {
  StretchRender(dest, nullptr, nullptr, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, true, false, transparency,
                filter, blendOp);
}

// Dresses the system bitmap as a TIEBitmap for the length of the call, so one renderer serves both
// kinds of target. The wrapper is let go only after the drawing is done.
void TIEBitmap::StretchRenderToTBitmap(TBitmap& dest, TIERenderTables* tables, const TRect* clipRect, int32_t xDst,
                                       int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                                       int32_t wSrc, int32_t hSrc, bool enableAlpha, bool rowRepeat,
                                       int32_t transparency, TResampleFilter filter, TIEBlendOperation blendOp) {
  TIEBitmap wrapper;
  wrapper.WrapBitmap(&dest, false);
  StretchRender(wrapper, tables, clipRect, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, enableAlpha, rowRepeat,
                transparency, filter, blendOp);
  wrapper.FreeImage(true);
}

void TIEBitmap::RenderToTBitmap(TBitmap& dest, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
                                int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t transparency, TResampleFilter filter,
                                TIEBlendOperation blendOp) {
  StretchRenderToTBitmap(dest, nullptr, nullptr, xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, true, false,
                         transparency, filter, blendOp);
}

// Copies a rectangle together with its transparency: colours replace those of dest, and alpha,
// limited to maxAlpha, goes into dest's alpha channel. Unlike StretchRender it blends nothing and
// applies no contrast or channel offsets in its own copying loop. The filtered case makes a scaled
// copy and calls itself on it with rfNone.
void TIEBitmap::StretchRectTo(TIEBitmap& dest, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
                              int32_t ySrc, int32_t wSrc, int32_t hSrc, TResampleFilter filter, int32_t maxAlpha) {
  if (&dest == this || IsEmpty() || dest.IsEmpty() || dest.PixelFormat != ie24RGB) return;
  if (wDst <= 0 || hDst <= 0 || wSrc <= 0 || hSrc <= 0) return;
  const TIEPixelFormat pf = GetPixelFormat();
  TIEBitmap* alpha = AlphaChannel.get();
  const bool alphaUsable = alpha && alpha->Width == Width && alpha->Height == Height && alpha->PixelFormat == ie8g;
  if (filter != rfNone && (wDst != wSrc || hDst != hSrc)) {
    // Resampled into a wDst x hDst copy first (the copy is limited to the
    // part of the destination rectangle that dest can show).
    const int64_t visW = std::min<int64_t>(wDst, dest.Width), visH = std::min<int64_t>(hDst, dest.Height);
    // Bounds the memory of the scaled copy: a request above four times the showable area plus
    // 16,777,216 pixels draws nothing. For a dest of 1000 x 1000 the bound is 20,777,216, so 4000
    // x 4000 passes and 5000 x 5000 does not.
    if (int64_t(wDst) * hDst > 4 * visW * visH + (int64_t(1) << 24)) return;
    TIEBitmap scaled;
    scaled.SetLocation(ieInMemory);
    if (pf == ie1g && !alphaUsable && wDst <= wSrc) {
      if (!scaled.Allocate(wDst, hDst, ie24RGB)) return;
      if (!ShrinkRectAverage(*this, xSrc, ySrc, xSrc + wSrc - 1, ySrc + hSrc - 1, scaled)) return;
    } else {
      TIEBitmap region;
      region.SetLocation(ieInMemory);
      if (!region.Allocate(wSrc, hSrc, pf)) return;
      // The indices copied next mean colours only together with the palette, which must be in
      // place before the conversion to ie24RGB.
      if (pf == ie8p && Palette && region.Palette)
        std::copy(Palette.get(), Palette.get() + std::min(PaletteLength, region.PaletteLength), region.Palette.get());
      CopyRegionTo(region, xSrc, ySrc, 0, 0, wSrc, hSrc);
      // The resamplers are given 1-bit or 24-bit pictures, so other formats are converted once
      // they are cut down to the region.
      if (pf != ie1g && pf != ie24RGB && !region.SetPixelFormat(ie24RGB)) return;
      if (!scaled.Allocate(wDst, hDst, ie24RGB)) return;
      if (!IEResampleForDisplay(region, scaled, filter)) return;
      // A full alpha channel gives maxAlpha everywhere, as none does.
      if (alphaUsable && !alpha->Full) {
        TIEBitmap alphaRegion;
        alphaRegion.SetLocation(ieInMemory);
        if (!alphaRegion.Allocate(wSrc, hSrc, ie8g)) return;
        alpha->CopyRegionTo(alphaRegion, xSrc, ySrc, 0, 0, wSrc, hSrc);
        TIEBitmap* scaledAlpha = scaled.GetAlphaChannel();
        if (!scaledAlpha || !IEResampleForDisplay(alphaRegion, *scaledAlpha, filter)) return;
      }
    }
    // The copy brings its own resampled alpha where there is one, and maxAlpha is applied in this
    // second pass only.
    scaled.StretchRectTo(dest, xDst, yDst, wDst, hDst, 0, 0, wDst, hDst, rfNone, maxAlpha);
    return;
  }

  // Unfiltered: the destination rectangle clamped into dest, 16.14 steps.
  const int64_t xstep = int64_t(std::trunc(double(wSrc) / wDst * 16384));
  const int64_t ystep = int64_t(std::trunc(double(hSrc) / hDst * 16384));
  const int64_t x1 = std::clamp<int64_t>(xDst, 0, dest.Width - 1), y1 = std::clamp<int64_t>(yDst, 0, dest.Height - 1);
  const int64_t x2 = std::clamp<int64_t>(int64_t(xDst) + wDst - 1, 0, dest.Width - 1);
  const int64_t y2 = std::clamp<int64_t>(int64_t(yDst) + hDst - 1, 0, dest.Height - 1);
  if (x1 > x2 || y1 > y2) return;
  const bool useAlpha = alphaUsable && !alpha->Full;
  std::vector<int32_t> xt, yt;
  int32_t n = 0;
  for (int64_t x = x1; x <= x2; ++x, ++n) {
    const int64_t sx = (((x - xDst) * xstep) >> 14) + xSrc;
    // Ends at the first column outside the source. If that is the very first one, the table stays
    // empty and nothing is drawn, whereas BuildAxisTable would hold such columns at 0.
    if (sx < 0 || sx >= Width) break;
    xt.push_back(int32_t(sx));
  }
  for (int64_t y = y1; y <= y2; ++y) {
    const int64_t sy = (((y - yDst) * ystep) >> 14) + ySrc;
    if (sy < 0 || sy >= Height) break;
    yt.push_back(int32_t(sy));
  }
  if (xt.empty() || yt.empty()) return;
  // Counts the columns really mapped, which may be fewer than the rectangle has.
  n = int32_t(xt.size());
  const uint8_t limit = uint8_t(std::clamp(maxAlpha, 0, 255));

  // Alpha first: the source's limited to maxAlpha, or maxAlpha.
  TIEBitmap* da = dest.GetAlphaChannel();
  if (da) {
    if (useAlpha) {
      TIEAccessScope alphaScope(*alpha, ieaRead);
      for (size_t r = 0; r < yt.size(); ++r) {
        const uint8_t* s = static_cast<const uint8_t*>(alpha->GetScanline(yt[r]));
        uint8_t* d = static_cast<uint8_t*>(da->GetScanlineForWrite(int32_t(y1 + int64_t(r)))) + x1;
        // With maxAlpha 128 a source alpha of 200 is stored as 128, while 90 stays 90.
        for (int32_t i = 0; i < n; ++i) d[i] = std::min(s[xt[size_t(i)]], limit);
      }
      da->ReleaseMappedRows();
    } else {
      da->FillRect(int32_t(x1), int32_t(y1), int32_t(x1 + n - 1), int32_t(y1 + int64_t(yt.size()) - 1), limit);
    }
  }

  // Pixels: ie24RGB copied, ie1g as black and white; others write none.
  if (pf != ie24RGB && pf != ie1g) return;
  TIEAccessScope srcScope(*this, ieaRead);
  std::vector<TRGB> line(static_cast<size_t>(n));
  for (size_t r = 0; r < yt.size(); ++r) {
    const uint8_t* s = static_cast<const uint8_t*>(GetScanline(yt[r]));
    uint8_t* d = static_cast<uint8_t*>(dest.GetScanline(int32_t(y1 + int64_t(r)))) + 3 * x1;
    if (pf == ie24RGB) {
      // Neither kernel used here looks at its settings, so a default set is enough.
      Display24(DisplaySettings{}, s, xt.data(), n, line.data());
    } else {
      Display1g(DisplaySettings{}, s, xt.data(), n, line.data());
    }
    StoreRow<3>(d, line.data(), n);
  }
  dest.ReleaseMappedRows();
}

// --- view helpers ---

TIEViewPlacement IEPlaceInView(int32_t width, int32_t height, double zoom, int32_t viewWidth, int32_t viewHeight,
                               int32_t scrollX, int32_t scrollY) {
  TIEViewPlacement p;
  // The negated test turns away a zoom that is not a number along with zero and negative ones; the
  // placement is then returned as constructed.
  if (width <= 0 || height <= 0 || !(zoom > 0)) return p;
  const double maxSide = double(INT32_MAX) / 2;
  // At least one pixel remains at tiny zooms: 100 * 0.001 truncates to 0 and is raised to 1. The
  // upper bound keeps the conversion within int32_t.
  p.Width = int32_t(std::clamp(std::trunc(width * zoom), 1.0, maxSide));
  p.Height = int32_t(std::clamp(std::trunc(height * zoom), 1.0, maxSide));
  // A picture 200 wide in a view of 500 is centred at 150. One of 800 is scrolled instead: scroll
  // 100 puts it at -100, and scroll is held to 0..300 so that no gap opens at either side.
  p.X = p.Width < viewWidth ? (viewWidth - p.Width) / 2 : -std::clamp(scrollX, 0, p.Width - viewWidth);
  p.Y = p.Height < viewHeight ? (viewHeight - p.Height) / 2 : -std::clamp(scrollY, 0, p.Height - viewHeight);
  return p;
}

double IEFitZoom(int32_t width, int32_t height, int32_t viewWidth, int32_t viewHeight, bool shrinkOnly) {
  if (width <= 0 || height <= 0 || viewWidth <= 0 || viewHeight <= 0) return 1;
  // The smaller ratio lets both sides fit: 1600 x 1200 in a view of 800 x 800 gives 0.5, not 0.67.
  const double z = std::min(double(viewWidth) / width, double(viewHeight) / height);
  return shrinkOnly ? std::min(z, 1.0) : z;
}

// Both corners belong to the rectangle, and one that is empty or turned round after clipping is
// ignored. IERenderViewFrame counts on this when it passes strips that have no pixels.
void IEFillRenderRect(TIEBitmap& dest, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor color) {
  const int32_t db = DestBytesPerPixel(dest);
  if (db == 0 || dest.IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, dest.GetWidth() - 1);
  y2 = std::min(y2, dest.GetHeight() - 1);
  if (x1 > x2 || y1 > y2) return;
  const TRGB c = TColor2TRGB(color);
  const int32_t n = x2 - x1 + 1;
  // One row is prepared and then copied into each line, so the colour is laid out per pixel only
  // once.
  std::vector<uint8_t> pattern(size_t(n) * size_t(db));
  for (int32_t i = 0; i < n; ++i) {
    uint8_t* p = &pattern[size_t(i) * size_t(db)];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    if (db == 4) p[3] = 255;
  }
  for (int32_t y = y1; y <= y2; ++y) {
    uint8_t* row = static_cast<uint8_t*>(dest.GetScanline(y));
    if (row) std::memcpy(row + int64_t(x1) * db, pattern.data(), pattern.size());
  }
  if (dest.Location == ieInTempFile) dest.ReleaseMappedRows();
}

// Paints one frame: background first, then the picture over it. The clip rectangle, inclusive at
// all four sides, bounds both, so a partial repaint leaves the rest of back as it was.
void IERenderViewFrame(TIEBitmap& picture, TIEBitmap& back, const TIEViewPlacement& place, TColor background,
                       bool showAlpha, TResampleFilter filter, TIERenderTables* tables, const TRect* clip) {
  if (back.IsEmpty()) return;
  const int32_t bw = back.GetWidth(), bh = back.GetHeight();
  int32_t cx1 = 0, cy1 = 0, cx2 = bw - 1, cy2 = bh - 1;
  if (clip) {
    cx1 = std::max(cx1, clip->Left);
    cy1 = std::max(cy1, clip->Top);
    cx2 = std::min(cx2, clip->Right);
    cy2 = std::min(cy2, clip->Bottom);
  }
  if (cx1 > cx2 || cy1 > cy2) return;
  // Without a picture, or with a placement of no size, the clipped area still gets its background.
  if (picture.IsEmpty() || place.Width <= 0 || place.Height <= 0) {
    IEFillRenderRect(back, cx1, cy1, cx2, cy2, background);
    return;
  }
  // Background around the picture (and under it when alpha shows through).
  const int64_t px1 = place.X, py1 = place.Y;
  const int64_t px2 = int64_t(place.X) + place.Width - 1, py2 = int64_t(place.Y) + place.Height - 1;
  const bool seeThrough = showAlpha && picture.HasAlphaChannel() && !picture.AlphaChannel->Full;
  // Alpha blends with what back already holds, so the background has to lie under the whole
  // picture too.
  if (seeThrough) {
    IEFillRenderRect(back, cx1, cy1, cx2, cy2, background);
  } else {
    const auto lim = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    // Four strips surround an opaque picture: above, below, left and right. In a back of 100 x 80
    // with a picture of 60 x 50 at (20, 10), they are rows 0 to 9, rows 60 to 79, and columns 0 to
    // 19 and 80 to 99 of rows 10 to 59.
    IEFillRenderRect(back, cx1, cy1, cx2, lim(std::min<int64_t>(py1 - 1, cy2)), background);
    IEFillRenderRect(back, cx1, lim(std::max<int64_t>(py2 + 1, cy1)), cx2, cy2, background);
    IEFillRenderRect(back, cx1, lim(std::max<int64_t>(py1, cy1)), lim(std::min<int64_t>(px1 - 1, cx2)),
                     lim(std::min<int64_t>(py2, cy2)), background);
    IEFillRenderRect(back, lim(std::max<int64_t>(px2 + 1, cx1)), lim(std::max<int64_t>(py1, cy1)), cx2,
                     lim(std::min<int64_t>(py2, cy2)), background);
  }
  const TRect clipRect{cx1, cy1, cx2, cy2};
  // The whole picture is passed with its full placement, and clipping is left to StretchRender, so
  // the mapping does not depend on which part is repainted.
  picture.StretchRender(back, tables, &clipRect, place.X, place.Y, place.Width, place.Height, 0, 0, picture.GetWidth(),
                        picture.GetHeight(), showAlpha, true, kOpaque, filter, ieboCopy);
}

// Draws over the finished frame, so it has to follow IERenderViewFrame and be given the same
// placement.
void IEDrawSelectionOutline(TIEMask& mask, TIEBitmap& back, const TIEViewPlacement& place, int32_t phase, TColor color1,
                            TColor color2) {
  if (mask.IsEmpty() || back.IsEmpty() || place.Width <= 0 || place.Height <= 0) return;
  // The outline covers the visible part only, through the very tables the
  // picture was drawn with, so it stays on the picture's pixels at every
  // zoom and scroll.
  const int64_t vx1 = std::max<int64_t>(place.X, 0), vy1 = std::max<int64_t>(place.Y, 0);
  const int64_t vx2 = std::min<int64_t>(int64_t(place.X) + place.Width, back.GetWidth()) - 1;
  const int64_t vy2 = std::min<int64_t>(int64_t(place.Y) + place.Height, back.GetHeight()) - 1;
  if (vx1 > vx2 || vy1 > vy2) return;
  std::vector<int32_t> cols, rows;
  // Maps mask columns as the unfiltered drawing maps picture columns, which lines the two up when
  // the mask has the picture's size. Entry 0 belongs to vx1, the origin handed on below.
  BuildAxisTable(cols, vx1, vx2, place.X, place.Width, 0, mask.Width, mask.Width);
  BuildAxisTable(rows, vy1, vy2, place.Y, place.Height, 0, mask.Height, mask.Height);
  TIEBitmapMaskCanvas canvas(back);
  mask.DrawOutlineMapped(canvas, int32_t(vx1), int32_t(vy1), cols, rows, phase, color1, color2);
}

// --- TIEBitmapMaskCanvas ---

TIEBitmapMaskCanvas::TIEBitmapMaskCanvas(TIEBitmap& dest)
    : dest_(dest), width_(dest.GetWidth()), height_(dest.GetHeight()), bytesPerPixel_(DestBytesPerPixel(dest)) {}

// Goes through PlotRun to share its clipping.
void TIEBitmapMaskCanvas::PlotPixel(int32_t x, int32_t y, TRGB color) { PlotRun(x, y, &color, 1); }

void TIEBitmapMaskCanvas::PlotRun(int32_t x, int32_t y, const TRGB* colors, int32_t count) {
  if (bytesPerPixel_ == 0 || y < 0 || y >= height_ || count <= 0) return;
  int64_t from = x, to = int64_t(x) + count;
  if (from < 0) {
    // Colours that fall left of the bitmap are skipped along with their pixels: a run of 10 from
    // -3 starts at the fourth colour and fills columns 0 to 6.
    colors += -from;
    from = 0;
  }
  to = std::min<int64_t>(to, width_);
  if (from >= to) return;
  uint8_t* row = static_cast<uint8_t*>(dest_.GetScanline(y));
  if (!row) return;
  if (bytesPerPixel_ == 3)
    StoreRow<3>(row + 3 * from, colors, int32_t(to - from));
  else
    StoreRow<4>(row + 4 * from, colors, int32_t(to - from));
}

// Inverts the destination under the set bits of a stretched 1-bit picture. Drawing the same bits
// again at the same place restores the pixels, which lets an outline be removed without a saved
// copy.
void TIEBitmapMaskCanvas::XorStretchBits(int32_t dstX, int32_t dstY, int32_t dstWidth, int32_t dstHeight,
                                         const uint8_t* bits, int32_t width, int32_t height, int32_t rowLen,
                                         int32_t srcX, int32_t srcYBottomUp, int32_t srcWidth, int32_t srcHeight) {
  if (bytesPerPixel_ == 0 || !bits || dstWidth <= 0 || dstHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) return;
  // x2 and y2 are exclusive here, unlike the inclusive ends used in the drawing routines above.
  const int64_t x1 = std::max<int64_t>(dstX, 0), x2 = std::min<int64_t>(int64_t(dstX) + dstWidth, width_);
  const int64_t y1 = std::max<int64_t>(dstY, 0), y2 = std::min<int64_t>(int64_t(dstY) + dstHeight, height_);
  for (int64_t y = y1; y < y2; ++y) {
    // Source rows counted bottom-up: the top display row shows the highest.
    const int64_t sr = srcYBottomUp + srcHeight - 1 - (y - dstY) * srcHeight / dstHeight;
    if (sr < 0 || sr >= height) continue;
    // Row 0 of bits is the bottom one. With 10 source rows from 0 shown on 20, the top display row
    // reads row 9 and the last reads 9 - 19 * 10 / 20 = 0.
    const uint8_t* s = bits + sr * rowLen;
    uint8_t* row = static_cast<uint8_t*>(dest_.GetScanline(int32_t(y)));
    if (!row) continue;
    for (int64_t x = x1; x < x2; ++x) {
      const int64_t sc = srcX + (x - dstX) * srcWidth / dstWidth;
      // Clear bits and columns outside the source leave the destination pixel untouched.
      if (sc < 0 || sc >= width || !GetPixelBit(s, int32_t(sc))) continue;
      uint8_t* p = row + x * bytesPerPixel_;
      // Only the colour bytes are inverted; the fourth byte of a 32-bit pixel keeps its value.
      p[0] = uint8_t(~p[0]);
      p[1] = uint8_t(~p[1]);
      p[2] = uint8_t(~p[2]);
    }
  }
}
