#pragma once
// Automatic sharpening: the Shen-Castan edge detector (recursive
// exponential smoothing, zero crossings of the band-limited Laplacian, an
// adaptive gradient and hysteresis thresholding) gives a map of edges, a
// gaussian blur turns it into a soft mask, and an unsharp mask is applied
// with a strength that follows the mask.

#include <atomic>
#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// Dst becomes an ie1g picture of Src's size (Src ie24RGB): edge pixels 0,
// all others 1. Column 0 and the last row are never edges. The picture is
// taken as repeating periodically beyond its borders. A progress event gets
// 16, 33, 50, 66, 83 and 100 after the six stages. False (Dst untouched)
// when the work images cannot be allocated or Src is not ie24RGB.
bool ShenCastanEdgeMap(TIEBitmap& src, TIEBitmap& dst, int32_t gradientWindow, double aboveFraction, double smoothing,
                       int32_t thinPeriod, bool useHysteresis, const TIEProgressEvent& onProgress = nullptr,
                       void* sender = nullptr);

// Writes the sharpened pixel (x, y) of src into dst (both ie24RGB, same
// size): each channel c becomes Trunc((c - m) x Amount / 10 + c), clamped,
// with m the mean of the window of half-width neighbourhood div 2 without
// its centre row and column.
void SharpenPixel(TIEBitmap& src, TIEBitmap& dst, int32_t x, int32_t y, int32_t amount, int32_t neighbourhood);

// Sharpens an ie24RGB bitmap along its edges; the pixels are replaced (the
// alpha channel stays). Progress after each row. False, with the bitmap
// unchanged, when stopped through `aborting` or short of memory.
bool AutoSharpCore(TIEBitmap& bitmap, int32_t intensity, void* sender, const TIEProgressEvent& onProgress, double rate,
                   const std::atomic<bool>* aborting = nullptr);
