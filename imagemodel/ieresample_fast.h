#pragma once
// The cheap resamplers: a nearest-neighbour stretch for every pixel format,
// a fast linear resampler (17-bit fixed-point interpolation when enlarging,
// box averaging when reducing) for 24-bit, 8-bit and 1-bit images, an
// averaging reducer of 1-bit images to gray, and the projection reducers
// that keep any dark (or any light) pixel of a block in a 1-bit result.
//
// Each writes into a destination the caller has allocated at the target
// size in the format named with it, and returns false without touching it
// when a buffer is empty or of another format. OnProgress may be empty.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// Ends a resample of src into dst that ran to `ok` and answers ok: dst is
// full exactly when src is (and src's rows were all read). Each value a
// resampler writes is a source value or a mean of source values with
// weights summing to one, rounded and clamped, so a source at the maximum
// everywhere gives a destination at the maximum everywhere. The public
// resamplers below end with it, as do ResampleGray8 and
// IEResampleForDisplay.
bool KeepResampledFull(TIEBitmap& src, TIEBitmap& dst, bool ok);

// Nearest neighbour; the destination has the source's pixel format. The
// palette of an ie8p destination is left to the caller.
bool _IEBmpStretchEx(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress);

// ie24RGB to ie24RGB. Equal sizes make the destination a full copy
// (alpha channel included).
bool FastLinearResample(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress);
// 8 bits per pixel (ie8g, ie8p) to 8 bits per pixel.
bool FastLinearResampleGray8(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress);
// ie1g to gray ie24RGB. Equal sizes make the destination a 1-bit copy;
// reducing on both axes goes to ShrinkRectAverage.
bool FastLinearResample1Bit(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress);

// The ie1g rectangle x1..x2, y1..y2 (inclusive) averaged into gray ie24RGB
// covering the whole destination.
bool ShrinkRectAverage(TIEBitmap& src, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TIEBitmap& dst);

// ie24RGB to ie1g (the destination is made ie1g at its own size when it is
// not). Black wins (whiteWins false): a destination pixel is black when any
// pixel of its block has red, green and blue all below 128; white wins: it
// is white when any has all three above 128.
bool ProjectResample(TIEBitmap& src, TIEBitmap& dst, bool whiteWins, const TIEProgressEvent& onProgress, void* sender);
// The same from an ie1g source.
bool ProjectResample1Bit(TIEBitmap& src, TIEBitmap& dst, bool whiteWins, const TIEProgressEvent& onProgress,
                         void* sender);
