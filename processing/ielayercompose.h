#pragma once
// Composition of two layers into one 24-bit image with an alpha channel:
// the upper layer's pixels are combined with the lower layer's by its
// blend operation and laid over them by alpha and opacity (optionally
// limited by a mask layer). The merge of the image view builds on it.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieresamplefilter.h"
#include "processing/ielayer.h"

// How a composition ended.
enum TIEComposeResult : uint8_t {
  iecrDone = 0,
  iecrEmpty,     // neither layer has a picture
  iecrTooLarge,  // the composite would be wider or higher than a picture may be
  iecrNoMemory,  // a working copy or the result could not be allocated
};

// Dest becomes ie24RGB of the composite's size with an alpha channel, which
// it loses again when every alpha value came out 255. Layers whose bitmap
// is not of their display size are resampled (a temporary copy; the layers
// are never changed). With originAtLayers the composite starts at the
// top-left of the two layers, else at (0, 0). False when the composite
// cannot be made (`result`, when given, says why): dest is then unchanged
// for an empty or too large composite, and may have been reallocated when
// memory ran out.
bool ComposeLayerPair(TIELayer& lower, TIELayer& upper, TIELayer* mask, TIEBitmap& dest, TResampleFilter filter,
                      TColor background, bool originAtLayers, TIEComposeResult* result = nullptr);
