#pragma once
// A fill of a path of many elements drawn in strips of rows, each strip
// handed only the edges that reach its rows: the strips together go over
// each edge about once (and over an edge as many times as the strips it
// crosses), where handing every strip the whole path goes over every edge
// once a strip.
//
// An edge that lies wholly above (or wholly below) a strip's rows adds
// nothing to the fill of those rows, and a run of such edges between two
// that reach the strip lies on one side of it (an edge from above to below
// would cross it). That run is replaced by the straight line between its
// ends, which lies on the same side: the run and the line enclose no point
// of the strip's rows, so every point there keeps its winding number, and
// every edge crossing those rows is the path's own, with its own
// coordinates. Filled with the strip's rows as the clip, a strip's part
// gives the very pixels of the whole path there, smoothed or not, under
// either fill rule.

#include <QPainterPath>
#include <QTransform>
#include <cstdint>
#include <vector>

class TPathStrips {
 public:
  // `path` as `toBand` maps it onto a band cut into `count` strips of
  // `stripRows` rows each from row `first`.
  TPathStrips(const QPainterPath& path, const QTransform& toBand, int first, int stripRows, int count);

  // The part of the path the next strip's rows need, strips taken in order
  // from the first; empty past the last.
  QPainterPath Next();

 private:
  struct TEdge {
    int32_t from;     // element of the point the edge starts at
    int32_t to;       // element it ends at (a curve's end point)
    int32_t subpath;  // the subpath it belongs to
    int32_t last;     // the last strip it reaches
    bool curve;
  };
  const QPainterPath& path_;
  std::vector<TEdge> edges_;
  // Edges by the first strip they reach, in the path's order.
  std::vector<int32_t> startsAt_;
  std::vector<int32_t> byFirstStrip_;
  // The edges reaching the strip being handed out, in the path's order.
  std::vector<int32_t> active_;
  int next_ = 0;
};
