#pragma once
// Area-weighting resampler for rfBilinear and rfBicubic. Each destination
// pixel is the area-weighted mean of samples taken over the pieces into
// which the source and destination pixel grids cut each other; on an axis
// being enlarged the samples are interpolated (bilinearly or with a cubic
// convolution kernel), on an axis that keeps its size or shrinks they are
// the source values. Source rows are read once, in order, through a window
// of four rows and destination rows are written in order, which suits
// buffers held in temporary files.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// ie24RGB or ie8g into a destination the caller allocated at the target
// size in the same format. False, without change or progress, for another
// source format, an empty buffer or a destination of another format.
bool AreaResample8(TIEBitmap& src, TIEBitmap& dst, bool bicubic, const TIEProgressEvent& onProgress, void* sender);
// The same for ieRGB48 and ieGray16, keeping 16-bit precision.
bool AreaResample16(TIEBitmap& src, TIEBitmap& dst, bool bicubic, const TIEProgressEvent& onProgress, void* sender);

// Cubic convolution (a = -1) of the samples at -1, 0, 1 and 2 evaluated at
// offset t from p0, clamped to lo .. hi: p0 at t = 0, p1 at t = 1.
double CubicInterpolate(int32_t pm1, int32_t p0, int32_t p1, int32_t p2, double t, double lo, double hi);
