#pragma once
// Magic-wand selection: the pixels whose colour lies within a tolerance of
// a seed pixel's colour (each of red, green and blue differing by at most
// the tolerance; pixels of every format compared as their 24-bit colour).
// A negative tolerance matches nothing, a seed outside the picture does
// nothing.

#include <cstdint>
#include <vector>

#include "imagemodel/iedefs.h"

class TIEBitmap;
class TIEMask;

// Above this many bytes the outline tracer remembers the traced border
// cells in a set that grows with the outline instead of a bit per cell of
// the region's box; both give the same outline.
constexpr int64_t kMagicWandDenseLimit = int64_t(64) << 20;

// The outline, in pixel-corner coordinates, of the 4-connected region of
// matching pixels around the seed (with maxFilter grown by one pixel,
// within the region's bounding box). Empty when nothing matches or the
// memory for the region cannot be had.
std::vector<TPoint> MagicWandFill(TIEBitmap& bitmap, int32_t x, int32_t y, bool maxFilter, int32_t tolerance,
                                  int64_t denseLimit = kMagicWandDenseLimit);
// The same region (with maxFilter grown by one pixel, cut to the picture)
// written into the mask with `value`, as TIEMask::SetPixel writes it.
void MagicWandFillMask(TIEBitmap& bitmap, int32_t x, int32_t y, bool maxFilter, int32_t tolerance, TIEMask& mask,
                       int32_t value);
// Every matching pixel of the picture, connected or not, written into the
// mask with `value`; other pixels keep their mask value.
void MagicWandGlobal(TIEBitmap& bitmap, int32_t x, int32_t y, int32_t tolerance, TIEMask& mask, int32_t value);
