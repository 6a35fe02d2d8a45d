#pragma once
// Fuji SuperCCD sensors lay their picture out turned by 45 degrees: the
// decoder hands it over as a diamond whose tip is the first row. This
// straightens it.

#include "imagemodel/iebitmap.h"

// Replaces the turned picture in `bitmap` (ie24RGB or ieRGB48) with the
// straightened one, 2 x R wide and D high, where R is the last lit pixel
// of the first row and D twice the lit part of it, less 4. False, with the
// bitmap unchanged, when there is no tip to start from (a black first row),
// the shape leaves no picture, or the memory cannot be had (when the
// final copy fails the bitmap is left empty).
bool UnrotateFujiBitmap(TIEBitmap& bitmap);
