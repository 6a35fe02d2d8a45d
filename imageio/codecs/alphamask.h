#pragma once
// The 8-bit transparency mask a reader hands back beside its bitmap.

#include <cstdint>
#include <memory>

#include "imagemodel/iemask.h"

// Sizes `mask` (created when null) at 8 bits per pixel, every pixel opaque
// (255). False, with the mask freed, when it cannot be allocated.
bool PrepareAlphaMask(std::unique_ptr<TIEMask>& mask, int32_t width, int32_t height);
