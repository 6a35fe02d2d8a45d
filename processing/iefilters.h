#pragma once
// Neighbourhood filters of 24-bit pictures (the histogram median, the
// unsharp mask against a square mean, the red-eye correction) and the
// predefined 3x3 integer filters with their gray-image routine.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// One 3x3 integer filter: weights row-major (row 0 applies to the row above
// the pixel; within a row left neighbour, pixel, right neighbour) and the
// divisor of the weighted sum (0 is taken as 1).
struct TFilterPreset {
  std::array<int32_t, 9> Weights{};
  int32_t Divisor = 0;
};

// The process-wide list of predefined filters and their names, parallel,
// holding "None", "Blur", "Edges", "Emboss", "High Pass 1" .. "High Pass 3",
// "Low Pass 1" and "Low Pass 2" from start-up on (RegisterFilterPresets).
const std::vector<TFilterPreset>& FilterPresets();
const std::vector<std::string>& FilterPresetNames();
// The preset at that index ("None" out of range).
const TFilterPreset& FilterPreset(int32_t index);
// Appends a copy of the filter and its name; answers its index.
int32_t AddFilterPreset(const TFilterPreset& filter, const std::string& name);
// Start-up: the nine predefined filters, in order (once per process; the
// lists are also built on first use). Shut-down: empties both lists.
void RegisterFilterPresets();
void FreeFilterPresets();

// Applies the filter to columns x1 .. x2 - 1 and rows y1 .. y2 - 1 of an
// ie8g bitmap (any other format is left alone); the result is the absolute
// weighted sum divided by the divisor, clamped to 0..255; the missing
// neighbours of the outer pixels are the edge pixels.
void Filter3x3Gray8(TIEBitmap& bitmap, const TFilterPreset& filter, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// The cores of MedianFilter, Sharpen and RemoveRedEyes on an ie24RGB
// bitmap (any other format is left alone). Each answers false, with the
// bitmap unchanged (red-eye: the rows done so far changed), when stopped
// through `aborting` or when its result bitmap cannot be allocated.
bool MedianFilterCore(TIEBitmap& bitmap, int32_t a, int32_t b, int32_t offsetLevel, int32_t gain, int32_t weight,
                      int32_t threshold, uint8_t mode, const TIEProgressEvent& onProgress, void* sender,
                      const std::atomic<bool>* aborting = nullptr);
bool SharpenCore(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t intensity,
                 int32_t neighbourhood, const TIEProgressEvent& onProgress, void* sender,
                 const std::atomic<bool>* aborting = nullptr);
bool RedEyeCore(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const TIEProgressEvent& onProgress,
                void* sender, const std::atomic<bool>* aborting = nullptr);

// The unsharp mask behind Sharpen and AutoSharp: each pixel of the
// rectangle (columns x1 .. x2 - 1, rows y1 .. y2 - 1) becomes
// Trunc((c - m) x k + c), clamped, for each channel c with m the channel's
// MeanAround of the window of half-width neighbourhood div 2 clamped to the
// picture; `factors`(y, k) gives the factors k of row y by column. A
// neighbourhood below 2 leaves the bitmap alone. `rowDone`(y) follows row y.
using TIESharpenFactors = std::function<void(int32_t y, std::vector<double>& k)>;
bool SharpenAgainstMean(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t neighbourhood,
                        const TIESharpenFactors& factors, const std::function<void(int32_t y)>& rowDone,
                        const std::atomic<bool>* aborting);

// The mean colour of the window (x0 .. x1, y0 .. y1 inclusive) without its
// centre row cy and centre column cx: each channel sum div (x1 - x0) x
// (y1 - y0), 0 when that count is 0. Rows are given top to bottom.
TRGB MeanAround(const TRGB* const* rows, int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t cx, int32_t cy);
