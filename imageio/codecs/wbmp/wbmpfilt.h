#pragma once
// Wireless bitmap files (type 0): a 1-bit picture, bit 1 white.

#include <cstdint>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the WBMP file at the stream's position into an ie1g `bitmap` and
// fills `params` (parameters only with preview). A header other than type
// 0, a size of 0 or larger than the data can justify, or a cut raster set
// the abort flag; rows decoded before the damage stay, the rest are zero.
void ReadWbmp(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview);

// Writes `bitmap` at its full size (other pixel formats from an ie1g copy).
// A short write sets the abort flag.
void WriteWbmp(TStream& stream, TIEBitmap& bitmap, TIOProgressRecord& progress);

// Appends `value` as a WBMP multi-byte integer (7 bits a byte, most
// significant first). Exposed for the tests.
void AppendWbmpMultiByteInt(std::vector<uint8_t>& out, uint32_t value);
