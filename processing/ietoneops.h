#pragma once
// The tone adjustments of the colour temperature, histogram and
// shadows/highlights dialogs: a temperature in kelvin as channel levels,
// input levels from two grips, and the highlight gain and the clipping
// markers as operations of the processing component.

#include <cstdint>

#include "imagemodel/iedefs.h"

class TViruzIvProc;

// The channel levels of a colour temperature (each nominally 0..255, 128
// neutral), from a table of seven bands between 2500 and 9500 K; outside
// them all three are 0. `correct` turns each level l into 255 - l (the
// cast is taken out instead of added).
struct TColorTempLevels {
  int32_t R = 0;
  int32_t G = 0;
  int32_t B = 0;
  friend bool operator==(const TColorTempLevels&, const TColorTempLevels&) = default;
};
TColorTempLevels ColorTemperatureLevels(int32_t kelvin, bool correct);

// The input levels of the histogram dialog's channel choice (0 all,
// 1 red, 2 green, 3 blue, 4 luminance) from the two grip positions, each
// truncated to a level; false (lo and hi as they were) for another index.
bool LoHiThreshold(int32_t channel, double grip0, double grip1, TRGB& lo, TRGB& hi);

// Every channel of the selection times (highlight + 255) / 255, rounded
// half to even; highlight runs from -50 to 0.
void ReduceHighlights(TViruzIvProc& proc, int32_t highlight);
// Pixels of the selection whose three channels are all at least 252
// become pure red.
void ShowHighlights(TViruzIvProc& proc);
// Pixels of the selection whose three channels are all at most 10 become
// pure blue.
void ShowShadows(TViruzIvProc& proc);
