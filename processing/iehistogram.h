#pragma once
// Channel histograms of a picture and the matching of one picture's
// channel histograms to another's.

#include <array>
#include <cstdint>

class TIEBitmap;

// Counts of one level: pixels whose red, green, blue channel or gray level
// (GrayLevel, the process-wide weights) is that level. Counts are 64-bit:
// a picture may hold more pixels than a 32-bit counter.
struct TIEHistogramEntry {
  int64_t Red = 0;
  int64_t Green = 0;
  int64_t Blue = 0;
  int64_t Gray = 0;
  friend bool operator==(const TIEHistogramEntry&, const TIEHistogramEntry&) = default;
};
using TIEHistogram = std::array<TIEHistogramEntry, 256>;

// Gives each channel of target (ie24RGB or ieRGB48; 16-bit samples are
// binned by their high byte) the histogram of the same channel of the
// ie24RGB reference. Nothing for another reference format, another target
// format or an empty bitmap.
void MatchHistogram(TIEBitmap& reference, TIEBitmap& target);
