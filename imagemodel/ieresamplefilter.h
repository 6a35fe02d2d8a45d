#pragma once
// The resampling filters a resize, a layer stretch or a view's zoom names.
// The kernel filters run the filtered resampler, rfNone the nearest
// stretch, rfFastLinear and the projections the fast resamplers, rfBilinear
// and rfBicubic the area resampler. Stored as one byte in layer records.

#include <cstdint>

enum TResampleFilter : uint8_t {
  rfNone = 0,
  rfTriangle = 1,
  rfHermite = 2,
  rfBell = 3,
  rfBSpline = 4,
  rfLanczos3 = 5,
  rfMitchell = 6,
  rfNearest = 7,
  rfLinear = 8,
  rfFastLinear = 9,
  rfBilinear = 10,
  rfBicubic = 11,
  rfProjectBW = 12,
  rfProjectWB = 13,
};
