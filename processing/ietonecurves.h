#pragma once
// Tone curves: a natural cubic spline through a curve's control points,
// its evaluation as a level 0..255, the four 256-entry tone tables of the
// master, red, green and blue curves, and their application to a picture
// (a channel value v becomes master[channel table[v]]).

#include <array>
#include <cstdint>
#include <vector>

class TBitmap;
class TIEBitmap;
class TViruzIvProc;

// One control point in level units 0..255.
struct TCurveDoublePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const TCurveDoublePoint&, const TCurveDoublePoint&) = default;
};
// Control points in increasing x; a curve has at least its two end points.
using TCurveDoublePointsarray = std::vector<TCurveDoublePoint>;

// Segment j runs from x_j to x_(j+1): a + b t + c t^2 + d t^3 with
// t = x - x_j. The last record holds only a = y_n and x = x_n.
struct TCurveDSpline {
  double a = 0;
  double b = 0;
  double c = 0;
  double d = 0;
  double x = 0;
};
using TCurveDSplinevector = std::vector<TCurveDSpline>;

// The natural spline (second derivative 0 at both ends) through the
// points. A point whose x does not lie beyond the previous point's is
// left out: a segment of no width has no slope to divide by. The records
// follow the points kept.
void ComputeSpline(TCurveDSplinevector& spline, const TCurveDoublePointsarray& points);
// The curve at x, held at the end values outside the first and last
// points. An empty spline is the identity.
double EvaluateSpline(const TCurveDSplinevector& spline, double x);
// EvaluateSpline rounded half to even and clamped to 0..255.
int32_t CurveLevel(const TCurveDSplinevector& spline, double x);

using TToneTable = std::array<uint8_t, 256>;
// table[v] = CurveLevel(spline of the points, v).
void BuildChannelTable(const TCurveDoublePointsarray& points, TToneTable& table);

// The curves of the four channels, in the order master, red, green, blue.
enum TCurveChannel : uint8_t { ccMaster = 0, ccRed = 1, ccGreen = 2, ccBlue = 3, ccCount = 4 };
using TCurveSet = std::array<TCurveDoublePointsarray, ccCount>;

struct TToneTables {
  TToneTable Master{}, Red{}, Green{}, Blue{};
  // Builds all four from the curves.
  static TToneTables FromCurves(const TCurveSet& curves);
  // The per-channel result of both steps, master after the channel's own
  // curve: blue, green, red.
  std::array<TToneTable, 3> Composed() const;
};

// Maps `count` pixels of `bytesPerPixel` bytes (3 or 4; blue, green, red
// first, a fourth byte left alone) through the composed tables.
void ApplyToneRow(uint8_t* row, int32_t count, int32_t bytesPerPixel, const std::array<TToneTable, 3>& composed);

// Every pixel of a 24- or 32-bit system bitmap; other formats and an
// empty bitmap are left alone.
void ApplyCurvesToBitmap(const TToneTables& tables, TBitmap& bitmap);
// Every pixel of an ie24RGB picture (whole, without a selection).
void ApplyCurvesToIEBitmap(const TToneTables& tables, TIEBitmap& bitmap);
// The current image of the view the component is attached to, inside its
// selection: pixel (x, y) of the current layer is changed when the mask
// is empty or selects (x + PosX, y + PosY); a place outside the mask
// reads as unselected. Any non-zero mask value takes the full curve.
// Works on the pixels directly: no undo entry, no format conversion
// (nothing happens unless the image is ie24RGB). Repaints the view.
void ApplyCurvesToView(const TToneTables& tables, TViruzIvProc& proc);
