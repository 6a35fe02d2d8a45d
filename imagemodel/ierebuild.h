#pragma once
// Helpers of the routines that rebuild a buffer into a new one (a turned,
// flipped or rotated copy) and hand the result back to the original.

#include <cstdint>
#include <vector>

#include "imagemodel/iebitmap.h"

// Row pointers, top row first, of a buffer whose rows stay where they are
// (in memory or in a system bitmap; not in a temporary file).
std::vector<uint8_t*> StableRowTable(TIEBitmap& bitmap);

// dst takes src's palette (ie8p) when both have one.
void CopyPalette(const TIEBitmap& src, TIEBitmap& dst);

// bitmap takes built's pixels, size, format and palette; built is left
// empty. The bitmap keeps its alpha channel, its role as an alpha channel
// and, for a system bitmap, its location (the rows are copied there).
void TakeContents(TIEBitmap& bitmap, TIEBitmap& built);

// Row pointers of src for reading in any order: src's own rows when they
// stay put, else those of a copy made in memory into holder. Empty when the
// copy cannot be made.
std::vector<uint8_t*> RandomAccessRows(TIEBitmap& src, TIEBitmap& holder);
