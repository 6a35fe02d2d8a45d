/*
 * Computes colour temperature levels and histogram input levels as plain functions, and changes
 * selected pixels for the highlight and shadow operations. Those three operations pass a per-pixel
 * kernel to EachSelectedPixel, which opens the operation, walks the rows and then finishes it, or
 * abandons it when cancelled.
 */
#include "processing/ietoneops.h"

#include <array>
#include <cmath>

#include "processing/ieproc.h"
#include "processing/ierowloop.h"

namespace {

struct TempBand {
  int32_t start;
  int32_t r, rSlope;  // level at the band's start, change per 1000 K
  int32_t g, gSlope;
  int32_t b, bSlope;
};
// The last band also takes its end, 9500 K.
constexpr std::array<TempBand, 7> kTempBands = {{
    {2500, 175, -17, 114, 5, 57, 27},
    {3500, 158, -13, 119, 4, 84, 21},
    {4500, 145, -11, 123, 3, 105, 10},
    {5500, 134, -6, 126, 2, 115, 13},
    {6500, 128, -5, 128, 1, 128, 8},
    {7500, 123, -5, 129, 1, 136, 8},
    {8500, 117, -6, 131, 2, 138, 4},
}};
constexpr int32_t kTempLast = 9500;

// Runs `kernel(pixel)` on every pixel of the selection of an ie24RGB
// picture through the operation frame; cancelling works as for the other
// corrections.
template <typename Kernel>
void EachSelectedPixel(TViruzIvProc& proc, const char* name, Kernel&& kernel) {
  proc.Aborting = false;
  // Asked before BeginOperation, which may convert the picture and so change the answer.
  const bool snapshot = ierowloop::TakesSnapshot(proc);
  TIEOperationFrame f;
  if (!proc.BeginOperation(Allow24RGB, name, f)) return;
  const bool done = ierowloop::FrameRows(proc, f, [&kernel](uint8_t* row, int32_t x1, int32_t count) {
    for (uint8_t *p = row + 3 * int64_t(x1), *end = p + 3 * int64_t(count); p < end; p += 3) kernel(p);
  });
  ierowloop::Finish(proc, f, done, snapshot);
}

}  // namespace

TColorTempLevels ColorTemperatureLevels(int32_t kelvin, bool correct) {
  TColorTempLevels l;
  if (kelvin >= kTempBands[0].start && kelvin <= kTempLast) {
    const TempBand* band = &kTempBands[0];
    // The starts ascend, so the last match wins. 3000 K gives d = 500 in the first band: R = 175 -
    // 8 = 167 (-8500 / 1000 truncates toward zero), G = 116, B = 70.
    for (const TempBand& b : kTempBands)
      if (kelvin >= b.start) band = &b;
    const int32_t d = kelvin - band->start;  // never negative: / truncates
    l.R = band->r + d * band->rSlope / 1000;
    l.G = band->g + d * band->gSlope / 1000;
    l.B = band->b + d * band->bSlope / 1000;
  }
  // This also applies outside the table, where the zeros become 255.
  if (correct) l = TColorTempLevels{255 - l.R, 255 - l.G, 255 - l.B};
  return l;
}

bool LoHiThreshold(int32_t channel, double grip0, double grip1, TRGB& lo, TRGB& hi) {
  // Non-finite grips count as 0, and clamping comes before the cast to keep it in range: 12.7
  // gives 12, 300 gives 255.
  auto level = [](double v) { return uint8_t(std::isfinite(v) ? std::clamp(std::trunc(v), 0.0, 255.0) : 0.0); };
  const uint8_t p0 = level(grip0), p1 = level(grip1);
  switch (channel) {
    case 0:
    case 4:
      lo = TRGB{p0, p0, p0};
      hi = TRGB{p1, p1, p1};
      return true;
    case 1:
      // TRGB lists blue, green, red, so red's grips go last; the other two channels keep the full
      // range.
      lo = TRGB{0, 0, p0};
      hi = TRGB{255, 255, p1};
      return true;
    case 2:
      lo = TRGB{0, p0, 0};
      hi = TRGB{255, p1, 255};
      return true;
    case 3:
      lo = TRGB{p0, 0, 0};
      hi = TRGB{p1, 255, 255};
      return true;
    default:
      return false;
  }
}

void ReduceHighlights(TViruzIvProc& proc, int32_t highlight) {
  const double k = (double(highlight) + 255) / 255;
  std::array<uint8_t, 256> t;
  // With highlight = -50, k is 205 / 255, so 255 maps to 205 and 252 to 203.
  for (int v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(std::clamp(std::nearbyint(v * k), 0.0, 255.0));
  EachSelectedPixel(proc, "ReduceHighlights", [&t](uint8_t* p) {
    p[0] = t[p[0]];
    p[1] = t[p[1]];
    p[2] = t[p[2]];
  });
}

void ShowHighlights(TViruzIvProc& proc) {
  EachSelectedPixel(proc, "ShowHighlights", [](uint8_t* p) {
    if (p[0] >= 252 && p[1] >= 252 && p[2] >= 252) {
      p[0] = 0;
      p[1] = 0;
      p[2] = 255;
    }
  });
}

void ShowShadows(TViruzIvProc& proc) {
  EachSelectedPixel(proc, "ShowShadows", [](uint8_t* p) {
    if (p[0] <= 10 && p[1] <= 10 && p[2] <= 10) {
      // The bytes run blue, green, red, so 255, 0, 0 is pure blue.
      p[0] = 255;
      p[1] = 0;
      p[2] = 0;
    }
  });
}
