// The row kernels between 32-bit pixels and interleaved samples, against a
// per-pixel reference, for every row length around the kernels' steps.

#include "pluginhost/rowshuffle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 37 + seed * 11 + (i >> 3));
  return v;
}

TEST(RowShuffle, BothDirectionsMatchThePerPixelReference) {
  for (size_t n = 0; n <= 70; ++n) {
    const std::vector<uint8_t> bgra = Bytes(n * 4, 1);
    std::vector<uint8_t> rgb(n * 3 + 1, 0xEE);
    lf::BgraToRgbRow(bgra.data(), rgb.data(), n);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(rgb[3 * k + 0], bgra[4 * k + 2]) << n << " " << k;
      ASSERT_EQ(rgb[3 * k + 1], bgra[4 * k + 1]) << n << " " << k;
      ASSERT_EQ(rgb[3 * k + 2], bgra[4 * k + 0]) << n << " " << k;
    }
    ASSERT_EQ(rgb[n * 3], 0xEE) << n;  // nothing written past the row

    const std::vector<uint8_t> samples = Bytes(n * 3, 2);
    std::vector<uint8_t> pixels = Bytes(n * 4 + 1, 3);
    const std::vector<uint8_t> before = pixels;
    lf::RgbIntoBgraRow(samples.data(), pixels.data(), n);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(pixels[4 * k + 2], samples[3 * k + 0]) << n << " " << k;
      ASSERT_EQ(pixels[4 * k + 1], samples[3 * k + 1]) << n << " " << k;
      ASSERT_EQ(pixels[4 * k + 0], samples[3 * k + 2]) << n << " " << k;
      ASSERT_EQ(pixels[4 * k + 3], before[4 * k + 3]) << n << " " << k;  // alpha stays
    }
    ASSERT_EQ(pixels[n * 4], before[n * 4]) << n;
  }
}

TEST(RowShuffle, SpacedSamplesToOpaquePixels) {
  const uint8_t samples[] = {1, 2, 3, 0, 4, 5, 6, 0};
  uint8_t pixels[8] = {};
  lf::RgbToBgraRow(samples, 4, pixels, 2);
  const uint8_t want[] = {3, 2, 1, 0xFF, 6, 5, 4, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 8), std::vector<uint8_t>(want, want + 8));
}

}  // namespace
