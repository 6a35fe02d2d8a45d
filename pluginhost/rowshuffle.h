#pragma once
// Row kernels between the bitmap's 32-bit pixels (blue, green, red, alpha
// bytes) and the plug-in's interleaved samples (red, green, blue). The pixel
// format is decided by the caller once per block; these run a whole row.

#include <cstddef>
#include <cstdint>

namespace lf {

// n pixels to 3n samples.
void BgraToRgbRow(const uint8_t* src, uint8_t* dst, size_t n);
// 3n samples into n pixels; each pixel's alpha byte stays.
void RgbIntoBgraRow(const uint8_t* src, uint8_t* dst, size_t n);
// n pixels of four bytes (red, green, blue and a byte that is not used)
// into n pixels; each pixel's alpha byte stays. Reads no byte of the last
// pixel beyond its blue sample.
void RgbxIntoBgraRow(const uint8_t* src, uint8_t* dst, size_t n);
// 4n samples (red, green, blue, alpha) to n pixels.
void RgbaToBgraRow(const uint8_t* src, uint8_t* dst, size_t n);
// n samples of one plane into byte `byte` (0 to 3) of n pixels; the other
// bytes stay.
void PlaneIntoBgraRow(const uint8_t* src, uint8_t* dst, size_t n, int byte);
// n pixels whose samples lie `srcStep` bytes apart to opaque pixels.
void RgbToBgraRow(const uint8_t* src, int32_t srcStep, uint8_t* dst, size_t n);

}  // namespace lf
