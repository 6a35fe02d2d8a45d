#pragma once
// Reduction of a true-colour picture to a palette of N colours, the core of
// the processing component's colour reduction operations.

#include <atomic>
#include <cstdint>
#include <span>

#include "imagemodel/iedefs.h"
#include "imagemodel/ieprogress.h"

class TIEBitmap;

// The colours a reduction to numColors makes: at most 256 (the quantizer's
// largest palette).
inline int32_t ReducedPaletteSize(int32_t numColors) { return numColors < 1 ? 1 : (numColors > 256 ? 256 : numColors); }

// Replaces every pixel of an ie24RGB bitmap (others are left alone) by the
// nearest colour of a palette of numColors made for it, which `palette`
// receives when it is not empty (it must then hold
// ReducedPaletteSize(numColors) entries, else nothing happens). Progress
// Trunc((y + 1) x 100 / (height + 0.5)) after row y. Stops at the next row
// when *aborting is set; false then, and when the quantizer cannot get its
// tables (the bitmap is then unchanged).
bool ReduceColors(TIEBitmap& bitmap, int32_t numColors, std::span<TRGB> palette, void* sender,
                  const TIEProgressEvent& onProgress, const std::atomic<bool>* aborting = nullptr);
