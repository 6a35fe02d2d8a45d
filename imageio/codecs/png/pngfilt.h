#pragma once
// PNG files over libpng 1.6: the stream glue, the transformations chosen
// for each bit depth and colour type, palettes, transparency and the alpha
// channel, background colour, resolution, text chunks and interlacing.
//
// libpng reports errors by jumping out of its own frames. Every libpng call
// runs in a small step function that holds the jump target and no C++
// object, so no exception crosses libpng and no destructor is skipped.

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the PNG at the stream's position into `bitmap` (its alpha channel
// too) and fills `params`; with preview only the parameters. Damage
// (libpng errors, a truncated stream) sets the abort flag and keeps the
// rows decoded before it; the others are zero.
void ReadPngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                   bool preview);

// Writes `bitmap` as a complete PNG from the stream's position with the
// options of `params`; alphaMask (8-bit, may be null) gives transparency,
// which every layout keeps: as the opacity of palette entries (one a
// colour and opacity pair), beside gray or colour samples, and only for
// pixels that are opaque or fully transparent as one transparent entry of
// a quantised palette.
// A short write, a libpng failure or a conversion that cannot be had sets
// the abort flag.
void WritePngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                    const TIEMask* alphaMask);

// True when `key` is a keyword a PNG text chunk may carry: 1 to 79
// Latin-1 characters, printable, without leading, trailing or double
// spaces.
bool IsValidPngTextKey(const std::string& key);
