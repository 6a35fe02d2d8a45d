/*
 * Turns curve control points into byte lookup tables and runs pixels through them. ComputeSpline
 * fits the segments, CurveLevel samples them at the 256 levels for BuildChannelTable, and Composed
 * folds the master curve into each colour's table, so that a pixel costs three lookups. The
 * functions that take a whole picture compose once and then hand rows to ApplyToneRow; the view
 * variant first narrows each row to the runs its mask selects, if there is a mask.
 */
#include "processing/ietonecurves.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "platform/sysbitmap.h"
#include "processing/ieproc.h"

void ComputeSpline(TCurveDSplinevector& spline, const TCurveDoublePointsarray& points) {
  // The points the spline passes through: x strictly increasing.
  std::vector<TCurveDoublePoint> p;
  p.reserve(points.size());
  for (const TCurveDoublePoint& q : points)
    if (std::isfinite(q.x) && std::isfinite(q.y) && (p.empty() || q.x > p.back().x)) p.push_back(q);
  spline.assign(p.size(), TCurveDSpline{});
  const int n = int(p.size()) - 1;
  // One kept point gives a constant curve, none an empty spline. Two points skip both loops over
  // the inner points and come out as a straight line.
  if (n < 1) {
    if (n == 0) spline[0] = TCurveDSpline{p[0].y, 0, 0, 0, p[0].x};
    return;
  }
  // The tridiagonal system of the second derivatives: record i - 1 holds
  // lambda (b), mu (c) and the right side (d) of its row.
  for (int i = 2; i <= n; ++i) {
    const double h0 = p[i - 1].x - p[i - 2].x;
    const double h = p[i].x - p[i - 1].x;
    const double s = h0 + h;
    TCurveDSpline& r = spline[size_t(i - 1)];
    r.b = h / s;
    r.c = 1 - r.b;
    r.d = 6 * ((p[i].y - p[i - 1].y) / h - (p[i - 1].y - p[i - 2].y) / h0) / s;
  }
  spline[0].b = 0;
  spline[0].c = 0;
  // Forward elimination rewrites each row as M_j = b M_(j+1) + c, where M is the second
  // derivative. The zeros in record 0 fix M_0 = 0, the natural start.
  for (int j = 1; j < n; ++j) {
    TCurveDSpline& r = spline[size_t(j)];
    const TCurveDSpline& prev = spline[size_t(j - 1)];
    const double piv = r.c * prev.b + 2;
    r.b = -r.b / piv;
    r.c = (r.d - r.c * prev.c) / piv;
  }
  double m = 0;  // the second derivative at the last point: natural end
  // Back substitution, from the last segment down. mj must be read before c and b are overwritten,
  // and b needs the final d and c. For points (0,0), (1,1), (2,0) the inner second derivative is
  // -3, giving b = 0, c = -1.5, d = 0.5 in record 1 and b = 1.5, c = 0, d = -0.5 in record 0.
  for (int k = n; k >= 1; --k) {
    TCurveDSpline& r = spline[size_t(k - 1)];
    const double h = p[k].x - p[k - 1].x;
    const double mj = r.b * m + r.c;
    r.d = (m - mj) / h / 6;
    r.c = mj / 2;
    r.b = (p[k].y - p[k - 1].y) / h - (r.d * h + r.c) * h;
    m = mj;
  }
  for (int i = 0; i <= n; ++i) {
    spline[size_t(i)].a = p[i].y;
    spline[size_t(i)].x = p[i].x;
  }
}

double EvaluateSpline(const TCurveDSplinevector& spline, double x) {
  if (spline.empty()) return x;
  const size_t n = spline.size() - 1;
  if (x <= spline[0].x) return spline[0].a;
  if (x >= spline[n].x) return spline[n].a;
  // The first record at or beyond x among records 0 .. n - 1.
  size_t lo = 0, count = n;
  // An x at or before record 0 has already returned, so lo ends at 1 or more and lo - 1 is a valid
  // segment. If all the searched records lie below x, lo is n and the last segment is used. An x
  // on an inner knot is evaluated at the right end of the segment before it.
  while (count > 0) {
    const size_t half = count / 2, mid = lo + half;
    if (spline[mid].x < x) {
      lo = mid + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  const TCurveDSpline& s = spline[lo - 1];
  const double t = x - s.x;
  return ((s.d * t + s.c) * t + s.b) * t + s.a;
}

int32_t CurveLevel(const TCurveDSplinevector& spline, double x) {
  const double v = std::nearbyint(EvaluateSpline(spline, x));
  // The negated test also sends NaN to 0; a plain v < 0 would let it through to the cast.
  if (!(v >= 0)) return 0;
  return v > 255 ? 255 : int32_t(v);
}

void BuildChannelTable(const TCurveDoublePointsarray& points, TToneTable& table) {
  TCurveDSplinevector spline;
  ComputeSpline(spline, points);
  for (int v = 0; v < 256; ++v) table[size_t(v)] = uint8_t(CurveLevel(spline, v));
}

TToneTables TToneTables::FromCurves(const TCurveSet& curves) {
  TToneTables t;
  BuildChannelTable(curves[ccMaster], t.Master);
  BuildChannelTable(curves[ccRed], t.Red);
  BuildChannelTable(curves[ccGreen], t.Green);
  BuildChannelTable(curves[ccBlue], t.Blue);
  return t;
}

std::array<TToneTable, 3> TToneTables::Composed() const {
  std::array<TToneTable, 3> c;
  // The index order follows the pixel bytes: blue, green, red. With Red[100] = 120 and Master[120]
  // = 130, c[2][100] is 130.
  for (size_t v = 0; v < 256; ++v) {
    c[0][v] = Master[Blue[v]];
    c[1][v] = Master[Green[v]];
    c[2][v] = Master[Red[v]];
  }
  return c;
}

void ApplyToneRow(uint8_t* row, int32_t count, int32_t bytesPerPixel, const std::array<TToneTable, 3>& composed) {
  // A copy of the tables the row cannot point into lets the compiler keep
  // several pixels' lookups in flight.
  const std::array<TToneTable, 3> t = composed;
  for (int32_t i = 0; i < count; ++i, row += bytesPerPixel) {
    const uint8_t b = row[0], g = row[1], r = row[2];
    row[0] = t[0][b];
    row[1] = t[1][g];
    row[2] = t[2][r];
  }
}

void ApplyCurvesToBitmap(const TToneTables& tables, TBitmap& bitmap) {
  const int32_t bits = bitmap.BitCount();
  if (bits != 24 && bits != 32) return;
  const auto composed = tables.Composed();
  for (int32_t y = 0; y < bitmap.Height(); ++y)
    if (uint8_t* row = bitmap.ScanLine(y)) ApplyToneRow(row, bitmap.Width(), bits / 8, composed);
}

void ApplyCurvesToIEBitmap(const TToneTables& tables, TIEBitmap& bitmap) {
  if (bitmap.GetPixelFormat() != ie24RGB || bitmap.IsEmpty()) return;
  const auto composed = tables.Composed();
  for (int32_t y = 0; y < bitmap.GetHeight(); ++y)
    if (auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y))) ApplyToneRow(row, bitmap.GetWidth(), 3, composed);
  bitmap.ReleaseMappedRows();
}

namespace {

// Maps the pixels of one image row whose mask places are selected, run by
// run. Places outside the mask's rows or columns are unselected.
void ApplyToneRowMasked(uint8_t* row, int32_t width, const TIEMask& mask, int32_t maskY, int32_t posX,
                        const std::array<TToneTable, 3>& composed) {
  if (maskY < 0 || maskY >= mask.Height || !mask.Bits) return;
  const uint8_t* m = mask.Scanline(maskY);
  const bool oneBit = mask.BitsPerPixel == 1;
  auto selected = [&](int64_t x) {
    // One-bit rows hold the leftmost pixel in the top bit: mx = 10 tests 0x20 of byte 1.
    const int64_t mx = x + posX;
    return oneBit ? (m[mx >> 3] & (0x80 >> (mx & 7))) != 0 : m[mx] != 0;
  };
  // Image columns whose mask column lies inside the mask.
  const int64_t first = std::max<int64_t>(0, -int64_t(posX));
  // With posX = -20, a 100-wide mask and a 200-wide image, columns 20 to 119 are visited, which
  // are mask columns 0 to 99. Without any overlap the loop does not run.
  const int64_t last = std::min<int64_t>(width, int64_t(mask.Width) - posX);
  for (int64_t x = first; x < last;) {
    if (!selected(x)) {
      ++x;
      continue;
    }
    const int64_t start = x;
    while (x < last && selected(x)) ++x;
    ApplyToneRow(row + 3 * start, int32_t(x - start), 3, composed);
  }
}

}  // namespace

void ApplyCurvesToView(const TToneTables& tables, TViruzIvProc& proc) {
  TViruzIvView* view = proc.FullView();
  if (!view) return;
  TIEBitmap* image = view->GetIEBitmap();
  if (!image || image->GetPixelFormat() != ie24RGB || image->IsEmpty()) return;
  int32_t x1, y1, x2, y2;
  std::vector<TPoint> polygon;
  TIEMask* mask = nullptr;
  const bool selected = proc.QuerySelection(x1, y1, x2, y2, polygon, mask);
  // From here on a null mask means that the whole picture is changed.
  if (!selected || (mask && mask->IsEmpty())) mask = nullptr;
  const TIELayer& layer = view->GetCurrentLayer();
  const auto composed = tables.Composed();
  const int32_t w = image->GetWidth();
  for (int32_t y = 0; y < image->GetHeight(); ++y) {
    auto* row = static_cast<uint8_t*>(image->GetScanline(y));
    if (!row) continue;
    // The sum is clamped into int32_t range: -1 and INT32_MAX both fall outside the mask's rows,
    // so such image rows stay unchanged.
    if (mask)
      ApplyToneRowMasked(row, w, *mask, int32_t(std::clamp<int64_t>(int64_t(y) + layer.PosY, -1, INT32_MAX)),
                         layer.PosX, composed);
    else
      ApplyToneRow(row, w, 3, composed);
  }
  image->ReleaseMappedRows();
  view->Update();
  view->ImageChange();
}
