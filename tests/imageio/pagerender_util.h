#pragma once
// Renders our PostScript and PDF pages with independent interpreters
// (Ghostscript, poppler) at 72 dpi, so that one point is one pixel, and
// reads the rendered page back as pixels.

#include <algorithm>
#include <string>

#include "imageio/viruzivio.h"
#include "iotest_util.h"

namespace iotest {

// A stream that takes only `room` bytes, as a full disk does.
class ShortStream : public TMemoryStream {
 public:
  explicit ShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    return TMemoryStream::Write(buffer, std::min(count, std::max<int64_t>(0, room_ - Position())));
  }

 private:
  int64_t room_;
};

inline Rgba ReadPngFile(const std::filesystem::path& png) {
  TViruzIvIO io;
  io.LoadFromFile(png.string());
  if (io.Aborting) return Rgba{};
  return FromBitmap(*io.WorkBitmap);
}

// Ghostscript on a fixed page of the paper's size (PostScript pages carry
// no media size of their own).
inline Rgba RenderWithGhostscript(const std::filesystem::path& file, int32_t paperW, int32_t paperH) {
  const auto png = file.string() + ".gs.png";
  if (!Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" +
           std::to_string(paperW) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(paperH) + " -sOutputFile='" + png +
           "' '" + file.string() + "'"))
    return Rgba{};
  return ReadPngFile(png);
}

// One page of a PDF with poppler (`page` counts from 1), one pixel per
// point. Poppler's rasterizer smooths images drawn at less than four times
// their size, so the page is drawn at 288 dpi and the centre of every
// 4 x 4 block taken.
inline Rgba RenderWithPoppler(const std::filesystem::path& file, int page = 1) {
  const auto base = file.string() + ".pp";
  if (!Run("pdftoppm -r 288 -png -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
           file.string() + "' '" + base + "'"))
    return Rgba{};
  const Rgba big = ReadPngFile(base + ".png");
  Rgba r;
  r.width = big.width / 4;
  r.height = big.height / 4;
  r.px.resize(size_t(r.width) * size_t(r.height) * 4);
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x)
      std::memcpy(r.px.data() + 4 * (size_t(y) * size_t(r.width) + size_t(x)), big.At(4 * x + 2, 4 * y + 2), 4);
  return r;
}

// The top-left w x h pixels of a rendered page.
inline Rgba Crop(const Rgba& page, int32_t w, int32_t h) {
  Rgba r;
  if (page.width < w || page.height < h) return r;
  r.width = w;
  r.height = h;
  r.px.resize(size_t(w) * size_t(h) * 4);
  for (int32_t y = 0; y < h; ++y) std::memcpy(r.px.data() + size_t(y) * size_t(w) * 4, page.At(0, y), size_t(w) * 4);
  return r;
}

// Mean absolute difference over the colour channels.
inline double MeanDifference(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.px.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) sum += std::abs(int(a.px[i + c]) - int(b.px[i + c]));
  return sum / double(a.px.size() / 4 * 3);
}

// One rendered page case: the picture's format, the writer's compression
// setting, JPEG_ColorSpace, and the mean difference a lossy coding may
// leave (0: every pixel exact).
struct RenderCase {
  const char* name;
  TIEPixelFormat format;
  int compression;
  int jpegColorSpace;
  double meanTolerance;
};

// The test picture of a page: a gray ramp (ie8g, or gray in ie24RGB), a
// smooth colour picture for a lossy coder, else TestPicture's pattern.
inline std::unique_ptr<TIEBitmap> PagePicture(int32_t w, int32_t h, const RenderCase& c, bool dct) {
  auto picture = TestPicture(w, h, c.format, 256, false);
  if (!picture) return picture;
  const bool grayRamp = c.format == ie8g || (c.format == ie24RGB && dct && c.jpegColorSpace == 1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t v = uint8_t((x * 3 + y * 2) % 256);
      if (grayRamp && c.format == ie8g)
        picture->SetPixel8(x, y, v);
      else if (grayRamp)
        picture->SetPixelRGB(x, y, TRGB{v, v, v});
      else if (c.format == ie24RGB && dct)
        picture->SetPixelRGB(x, y, TRGB{uint8_t(x * 255 / w), uint8_t(y * 6), 128});
    }
  return picture;
}

// The page shows `want` at its top-left corner, one pixel per point, and
// white paper below it.
inline void ExpectPageShows(const Rgba& page, const Rgba& want, int32_t paperH, double meanTolerance, int tolerance) {
  ASSERT_EQ(page.width, want.width);
  ASSERT_EQ(page.height, paperH);
  const Rgba shown = Crop(page, want.width, want.height);
  if (meanTolerance == 0)
    EXPECT_EQ(CountDifferent(shown, want, tolerance, false), 0);
  else
    EXPECT_LT(MeanDifference(shown, want), meanTolerance);
  for (int32_t x = 0; x < want.width; x += 7) EXPECT_EQ(page.At(x, (want.height + paperH) / 2)[0], 255);
}

}  // namespace iotest
