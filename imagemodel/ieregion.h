#pragma once
// Clipping of a rectangle copied from one raster into another, shared by
// the region copies of the buffer and of its alpha channel.

#include <cstdint>

// Clips the copy of a width x height rectangle at (srcX, srcY) of a
// srcWidth x srcHeight raster to (dstX, dstY) of a dstWidth x dstHeight one.
// A negative destination start moves the source start along and shortens
// the copy; a negative source start is moved to 0 without shortening it.
// False when nothing is left to copy, also for a rectangle that lies wholly
// outside either raster.
bool ClipCopyRegion(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight, int32_t& srcX,
                    int32_t& srcY, int32_t& dstX, int32_t& dstY, int32_t& width, int32_t& height);
