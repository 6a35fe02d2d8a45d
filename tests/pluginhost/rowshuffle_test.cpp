// The row kernels between 32-bit pixels and interleaved samples, against a
// per-pixel reference, for every row length around the kernels' steps.

#include "pluginhost/rowshuffle.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// The output kernels that write delivered samples into pixels: every
// pixel byte is the sample the per-pixel rule names, or stays; nothing is
// written past the row.
TEST(RowShuffle, SampleLayoutsIntoPixelsMatchThePerPixelReference) {
  struct Case {
    const char* name;
    int columnBytes;
    size_t unread;     // bytes at the end of the last pixel that are never read
    int planeByte[4];  // the pixel byte each sample goes to, -1 none
    std::function<void(const uint8_t*, uint8_t*, size_t)> kernel;
  };
  const Case cases[] = {
      {"rgbx", 4, 1, {2, 1, 0, -1}, lf::RgbxIntoBgraRow},
      {"rgba", 4, 0, {2, 1, 0, 3}, lf::RgbaToBgraRow},
      {"plane0", 1, 0, {0, -1, -1, -1}, [](auto s, auto d, size_t n) { lf::PlaneIntoBgraRow(s, d, n, 0); }},
      {"plane2", 1, 0, {2, -1, -1, -1}, [](auto s, auto d, size_t n) { lf::PlaneIntoBgraRow(s, d, n, 2); }},
      {"plane3", 1, 0, {3, -1, -1, -1}, [](auto s, auto d, size_t n) { lf::PlaneIntoBgraRow(s, d, n, 3); }},
  };
  for (const Case& c : cases)
    for (size_t n = 0; n <= 70; ++n) {
      const std::vector<uint8_t> samples = Bytes(n * c.columnBytes, 4);
      // Exactly as long as the kernel may read: the sanitizer sees a read past it.
      const size_t readable = n ? samples.size() - c.unread : 0;
      const auto exact = std::make_unique<uint8_t[]>(readable + (readable == 0));
      std::copy(samples.begin(), samples.begin() + ptrdiff_t(readable), exact.get());
      std::vector<uint8_t> pixels = Bytes(n * 4 + 1, 5);
      const std::vector<uint8_t> before = pixels;
      c.kernel(exact.get(), pixels.data(), n);
      for (size_t k = 0; k < n; ++k)
        for (int b = 0; b < 4; ++b) {
          uint8_t want = before[4 * k + b];
          for (int s = 0; s < c.columnBytes; ++s)
            if (c.planeByte[s] == b) want = samples[c.columnBytes * k + s];
          ASSERT_EQ(pixels[4 * k + b], want) << c.name << " " << n << " " << k << " " << b;
        }
      ASSERT_EQ(pixels[n * 4], before[n * 4]) << c.name << " " << n;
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
