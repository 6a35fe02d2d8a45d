#pragma once
// Qt's painter strokes a path by building its whole outline (every dash,
// every join and cap at the pen's size) and rasterizing that in one go:
// what it holds grows with the dashes and corners, not with the path's
// bytes. A 100-point zigzag under a 2-pixel dashed pen held 85 MB, a
// 30,000-point polyline under a pen 2,500 pixels wide 150 MB. A stroke
// estimated past a bound is drawn in pieces instead, each within it.

#include <QPainterPath>
#include <QPen>

#include <functional>

// What Qt holds to stroke `path` with `pen` (not cosmetic) whose width is
// `devicePenWidth` pixels on the picture, in bytes: an estimate, fitted to
// Qt 6's stroker and rasterizer (see the constants in strokepieces.cpp).
double StrokeBytes(const QPainterPath& path, const QPen& pen, double devicePenWidth);

// Calls `draw` with pieces of `path` that each cost about `maxBytes` or
// less to stroke (a single element may cost more), in order. A piece after
// the first in a subpath begins one segment back, so that the join at its
// start is drawn; `dashOffset` is where the pen's dash pattern stands at
// the piece's start, in the pen's widths, for QPen::setDashOffset (the
// pen's own offset added), so that the dashes run on across the pieces.
void ForEachStrokePiece(const QPainterPath& path, const QPen& pen, double devicePenWidth, double maxBytes,
                        const std::function<void(const QPainterPath& piece, double dashOffset)>& draw);
