#include "qtadapters/pathstrips.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Rows an edge is taken to reach beyond its own, so that no rounding of
// the rasterizer's puts a cell of a left-out edge on a strip's rows.
constexpr double kMarginRows = 2;

}  // namespace

TPathStrips::TPathStrips(const QPainterPath& path, const QTransform& toBand, int first, int stripRows, int count)
    : path_(path) {
  count = std::max(count, 0);
  stripRows = std::max(stripRows, 1);
  const int n = int(path.elementCount());
  edges_.reserve(size_t(n));
  // The strips from the first whose rows (and margin) reach `low` to the
  // last that reach `high`.
  const auto addEdge = [&](int from, int to, int subpath, bool curve, double low, double high) {
    int firstStrip = 0, lastStrip = count - 1;
    if (std::isfinite(low) && std::isfinite(high)) {
      const double a = std::floor((low - kMarginRows - first) / stripRows);
      const double b = std::ceil((high + kMarginRows - first) / stripRows) - 1;
      firstStrip = int(std::clamp(a, 0.0, double(count)));
      lastStrip = int(std::clamp(b, -1.0, double(count - 1)));
    }
    if (firstStrip > lastStrip) return;
    edges_.push_back({from, to, subpath, lastStrip, curve});
    startsAt_.push_back(firstStrip);  // the edge's first strip, for now
  };
  const auto bandY = [&](int i) { return toBand.map(QPointF(path.elementAt(i))).y(); };
  int subpath = -1, start = 0, prev = 0;
  bool hasEdges = false;
  const auto close = [&] {
    // A fill closes every subpath: the closing edge is an edge like any.
    if (hasEdges && QPointF(path.elementAt(prev)) != QPointF(path.elementAt(start))) {
      const double y0 = bandY(prev), y1 = bandY(start);
      addEdge(prev, start, subpath, false, std::min(y0, y1), std::max(y0, y1));
    }
  };
  for (int i = 0; i < n; ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isMoveTo()) {
      close();
      start = prev = i;
      ++subpath;
      hasEdges = false;
      continue;
    }
    const bool curve = e.isCurveTo() && i + 2 < n;
    const int to = curve ? i + 2 : i;
    double low = bandY(prev), high = low;
    for (int k = i; k <= to; ++k) {
      // A curve lies within its control points.
      const double y = bandY(k);
      low = std::min(low, y);
      high = std::max(high, y);
    }
    addEdge(prev, to, subpath, curve, low, high);
    hasEdges = true;
    prev = i = to;
  }
  close();
  // Counting sort of the edges by their first strip, each strip's in the
  // path's order.
  std::vector<int32_t> firstOf;
  firstOf.swap(startsAt_);
  startsAt_.assign(size_t(count) + 1, 0);
  for (const int32_t s : firstOf) ++startsAt_[size_t(s) + 1];
  for (int s = 0; s < count; ++s) startsAt_[size_t(s) + 1] += startsAt_[size_t(s)];
  byFirstStrip_.resize(edges_.size());
  std::vector<int32_t> fill(startsAt_.begin(), startsAt_.end() - 1);
  for (size_t k = 0; k < firstOf.size(); ++k) byFirstStrip_[size_t(fill[size_t(firstOf[k])]++)] = int32_t(k);
}

QPainterPath TPathStrips::Next() {
  QPainterPath part;
  part.setFillRule(path_.fillRule());
  const int s = next_++;
  if (s + 1 >= int(startsAt_.size())) return part;
  std::erase_if(active_, [&](int32_t k) { return edges_[size_t(k)].last < s; });
  std::vector<int32_t> merged;
  merged.reserve(active_.size() + size_t(startsAt_[size_t(s) + 1] - startsAt_[size_t(s)]));
  std::merge(active_.begin(), active_.end(), byFirstStrip_.begin() + startsAt_[size_t(s)],
             byFirstStrip_.begin() + startsAt_[size_t(s) + 1], std::back_inserter(merged));
  active_.swap(merged);
  const auto point = [&](int32_t i) { return QPointF(path_.elementAt(i)); };
  int32_t subpath = -1, at = -1;
  for (const int32_t k : active_) {
    const TEdge& e = edges_[size_t(k)];
    if (e.subpath != subpath) {
      part.moveTo(point(e.from));
      subpath = e.subpath;
    } else if (e.from != at) {
      // The edges left out since `at` lie on one side of the strip.
      part.lineTo(point(e.from));
    }
    if (e.curve)
      part.cubicTo(point(e.to - 2), point(e.to - 1), point(e.to));
    else
      part.lineTo(point(e.to));
    at = e.to;
  }
  return part;
}
