// The blur and the median against ImageMagick doing the same work on a
// photo-like picture, compared by PSNR (the kernels and the median's rules
// differ in their details, so the pictures agree closely but not bit for
// bit). Skipped when ImageMagick is not installed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "processing/ieblur.h"
#include "processing/iefilters.h"
#include "proc_support.h"
#include "support/testsupport.h"
#include "support/tooltests.h"

namespace {

// A photo-like picture: soft gradients, a few hard-edged shapes, fine
// texture and, with `impulses`, isolated black and white specks.
std::unique_ptr<TIEBitmap> Photo(int32_t w, int32_t h, bool impulses) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<TRGB*>(b->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const double fx = double(x) / w, fy = double(y) / h;
      double r = 60 + 120 * fx + 30 * std::sin(fy * 9), g = 90 + 100 * fy, bl = 170 - 80 * fx * fy;
      const double dx = x - w * 0.35, dy = y - h * 0.5;
      if (dx * dx + dy * dy < (h * 0.25) * (h * 0.25)) r = 230, g = 190, bl = 60;              // a disc
      if (x > w * 0.6 && x < w * 0.85 && y > h * 0.2 && y < h * 0.7) r = 30, g = 40, bl = 50;  // a block
      const double t = double(int32_t(seed >> 28)) - 7.5;                                      // texture
      row[x] = TRGB{uint8_t(std::clamp(bl + t, 0.0, 255.0)), uint8_t(std::clamp(g + t, 0.0, 255.0)),
                    uint8_t(std::clamp(r + t, 0.0, 255.0))};
      if (impulses && (seed & 0xff) < 5) row[x] = (seed & 0x100) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    }
  }
  return b;
}

bool WritePPM(TIEBitmap& b, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << b.Width << " " << b.Height << "\n255\n";
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* p = static_cast<const TRGB*>(b.GetScanline(y));
    for (int32_t x = 0; x < b.Width; ++x) out.put(char(p[x].r)).put(char(p[x].g)).put(char(p[x].b));
  }
  return bool(out);
}

// The RGB bytes of a binary PPM of the given size with maximum 255; empty
// when the file is anything else.
std::vector<uint8_t> ReadPPM(const std::string& path, int32_t w, int32_t h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int32_t fw = 0, fh = 0, max = 0;
  in >> magic >> fw >> fh >> max;
  in.get();
  if (magic != "P6" || fw != w || fh != h || max != 255) return {};
  std::vector<uint8_t> v(size_t(w) * size_t(h) * 3);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size()));
  return in ? v : std::vector<uint8_t>{};
}

double PSNR(TIEBitmap& ours, const std::vector<uint8_t>& peer) {
  double sq = 0;
  for (int32_t y = 0; y < ours.Height; ++y) {
    const auto* p = static_cast<const TRGB*>(ours.GetScanline(y));
    for (int32_t x = 0; x < ours.Width; ++x) {
      const uint8_t* q = &peer[(size_t(y) * size_t(ours.Width) + size_t(x)) * 3];
      for (auto [a, b] : {std::pair{p[x].r, q[0]}, std::pair{p[x].g, q[1]}, std::pair{p[x].b, q[2]}})
        sq += double(a - b) * double(a - b);
    }
  }
  const double mse = sq / (double(ours.Width) * ours.Height * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::string ImageMagick() {
  for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
    if (std::ifstream(c).good()) return c;
  return "";
}

// Runs ImageMagick on the picture with the given options; the result's
// bytes (empty when the run failed).
std::vector<uint8_t> PeerResult(TIEBitmap& picture, const std::string& options) {
  const std::string im = ImageMagick();
  lftest::ScratchDir dir;
  const std::string in = (dir / "in.ppm").string(), out = (dir / "out.ppm").string();
  if (!WritePPM(picture, in)) return {};
  const std::string cmd = im + " " + in + " " + options + " -depth 8 " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return ReadPPM(out, picture.Width, picture.Height);
}

TEST(PeerComparisonTools, BlurAgreesWithImageMagick) {
  LFTEST_REQUIRE_TOOL("convert");
  for (double radius : {1.0, 2.0, 5.0, 10.0}) {
    auto b = Photo(240, 160, false);
    // ImageMagick's kernel reaches three standard deviations, edges
    // repeated like ours.
    const std::vector<uint8_t> peer = PeerResult(*b, "-virtual-pixel edge -gaussian-blur 0x" + std::to_string(radius));
    ASSERT_FALSE(peer.empty()) << radius;
    GaussianBlur(*b, radius, nullptr, nullptr);
    EXPECT_GT(PSNR(*b, peer), 45) << radius;
  }
}

TEST(PeerComparisonTools, MedianAgreesWithImageMagick) {
  LFTEST_REQUIRE_TOOL("convert");
  for (int32_t size : {3, 5}) {
    auto b = Photo(240, 160, true);
    const std::vector<uint8_t> peer =
        PeerResult(*b, "-virtual-pixel edge -statistic Median " + std::to_string(size) + "x" + std::to_string(size));
    ASSERT_FALSE(peer.empty()) << size;
    auto noisy = Photo(240, 160, true);
    const double before = PSNR(*noisy, peer);
    ASSERT_TRUE(MedianFilterCore(*b, size, size, 50, 50, 1, 50, 0, nullptr, nullptr));
    // The specks go as the peer's do; what differs is mostly the kept
    // texture and the border, which the median copies.
    const double after = PSNR(*b, peer);
    EXPECT_GT(after, 28) << size;
    EXPECT_GT(after, before + 5) << size;
  }
}

}  // namespace
