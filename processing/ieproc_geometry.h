#pragma once
// Helpers shared by the geometry operations of the processing component.

#include <cstdint>
#include <string>

#include "imagemodel/iebitmap.h"

// "name a,b".
std::string GeometryCaption(const char* name, int32_t a, int32_t b);
// A scratch buffer kept where the picture keeps its pixels.
void PlaceBeside(TIEBitmap& scratch, const TIEBitmap& picture);
// The picture takes built's pixels, format, palette and alpha channel (or
// its absence); built is left empty.
void ReplacePicture(TIEBitmap& picture, TIEBitmap& built);
// The size Resample gives a w x h picture: -1 keeps the proportions from
// the other size as passed, 0 keeps the size, other values count by their
// absolute value, at least 1. False when both are negative or a side
// exceeds the largest buffer.
bool ResampleTargetSize(int32_t w, int32_t h, int32_t newWidth, int32_t newHeight, int32_t& outW, int32_t& outH);
