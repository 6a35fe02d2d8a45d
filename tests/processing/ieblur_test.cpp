#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "processing/ieblur.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "noise_support.h"
#include "proc_support.h"

namespace {

using proctest::Noise;
using proctest::Px;
using proctest::SamePixels;
using proctest::SetPx;

// The blur as written out plainly: each row convolved with the taps beyond
// either end taking the end sample, then each column gathered and
// convolved the same way.
void ReferenceBlur(TIEBitmap& b, double radius) {
  TGaussKernel k;
  MakeGaussKernel(k, radius);
  const int32_t bpp = b.PixelFormat == ie24RGB ? 3 : 1, w = b.Width, h = b.Height;
  auto convolve = [&](std::vector<uint8_t>& line, int32_t n) {
    std::vector<uint8_t> out(line.size());
    for (int32_t i = 0; i < n; ++i)
      for (int32_t c = 0; c < bpp; ++c) {
        uint32_t acc = 32768;
        for (int32_t t = -k.Size; t <= k.Size; ++t)
          acc += uint32_t(k.Weight(t)) * line[size_t(std::clamp(i + t, 0, n - 1) * bpp + c)];
        out[size_t(i * bpp + c)] = uint8_t(std::min<uint32_t>(acc >> 16, 255));
      }
    line = out;
  };
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    std::vector<uint8_t> line(row, row + w * bpp);
    convolve(line, w);
    std::memcpy(b.GetScanline(y), line.data(), line.size());
  }
  for (int32_t x = 0; x < w; ++x) {
    std::vector<uint8_t> line(size_t(h * bpp));
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(&line[size_t(y * bpp)], static_cast<uint8_t*>(b.GetScanline(y)) + x * bpp, size_t(bpp));
    convolve(line, h);
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(static_cast<uint8_t*>(b.GetScanline(y)) + x * bpp, &line[size_t(y * bpp)], size_t(bpp));
  }
  b.ReleaseMappedRows();
}

TEST(GaussKernelTest, SizeFollowsTheRadius) {
  struct Case {
    double radius;
    int32_t size;
  };
  for (const Case& c : {Case{0.1, 1}, Case{1, 4}, Case{2, 9}, Case{4, 17}, Case{50, 100}, Case{1e9, 100}}) {
    TGaussKernel k;
    MakeGaussKernel(k, c.radius);
    EXPECT_EQ(k.Size, c.size) << c.radius;
    int64_t sum = 0;
    for (int32_t t = -k.Size; t <= k.Size; ++t) sum += k.Weight(t);
    EXPECT_NEAR(double(sum), 65536, 101) << c.radius;
  }
  for (double r : {0.1, 0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
    TGaussKernel k;
    MakeGaussKernel(k, r);
    EXPECT_EQ(k.Size, 1) << r;
    EXPECT_EQ(k.Weight(-1), 0) << r;
    EXPECT_EQ(k.Weight(0), 65536) << r;
    EXPECT_EQ(k.Weight(1), 0) << r;
  }
}

TEST(GaussianBlurTest, RowKernelsGiveTheSumsOfThePlainConvolution) {
  // Sizes around the sixteen-byte blocks of the row kernel, radii from the
  // widened centre weight (0.6) to the full 201 taps, both formats and both
  // storage locations.
  struct Case {
    int32_t w, h;
    TIEPixelFormat pf;
    double radius;
    TIELocation loc;
  };
  const Case cases[] = {
      {1, 1, ie24RGB, 2, ieInMemory},     {1, 40, ie8g, 3, ieInMemory},         {37, 1, ie24RGB, 1.5, ieInMemory},
      {5, 7, ie24RGB, 0.6, ieInMemory},   {17, 33, ie8g, 2, ieInMemory},        {64, 48, ie24RGB, 2, ieInMemory},
      {61, 45, ie24RGB, 10, ieInMemory},  {70, 250, ie8g, 50, ieInMemory},      {250, 9, ie24RGB, 100, ieInMemory},
      {33, 29, ie24RGB, 0.3, ieInMemory}, {45, 38, ie24RGB, 2.5, ieInTempFile}, {30, 240, ie8g, 40, ieInTempFile},
  };
  for (const Case& c : cases) {
    auto got = Noise(c.w, c.h, c.pf, c.loc);
    auto want = Noise(c.w, c.h, c.pf);
    ASSERT_TRUE(GaussianBlur(*got, c.radius, nullptr, nullptr));
    ReferenceBlur(*want, c.radius);
    EXPECT_TRUE(SamePixels(*got, *want)) << c.w << "x" << c.h << " radius " << c.radius << " loc " << int(c.loc);
  }
}

TEST(GaussianBlurTest, UniformPicturesStayUniformAndOtherFormatsAreLeftAlone) {
  for (double radius : {0.1, 0.5, 1.0, 2.0, 10.0, 50.0, 100.0, 1e6}) {
    for (uint8_t v : {0, 1, 128, 254, 255}) {
      auto b = proctest::Solid(40, 23, ie24RGB, proctest::RGBColor(v, uint8_t(255 - v), v));
      GaussianBlur(*b, radius, nullptr, nullptr);
      for (int32_t y = 0; y < 23; y += 11)
        for (int32_t x = 0; x < 40; x += 13)
          ASSERT_EQ(Px(*b, x, y), (TRGB{v, uint8_t(255 - v), v})) << radius << " " << int(v);
    }
  }
  for (TIEPixelFormat pf : {ie1g, ieRGB48, ieRGBA32}) {
    auto b = Noise(9, 9, pf);
    auto same = Noise(9, 9, pf);
    int calls = 0;
    GaussianBlur(*b, 3, nullptr, [&](void*, int32_t) { ++calls; });
    EXPECT_TRUE(SamePixels(*b, *same)) << int(pf);
    EXPECT_EQ(calls, 0);
  }
  auto b = Noise(9, 9, ie24RGB);
  auto same = Noise(9, 9, ie24RGB);
  for (double r : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) GaussianBlur(*b, r, nullptr, nullptr);
  EXPECT_TRUE(SamePixels(*b, *same));
}

TEST(GaussianBlurTest, BlurGray8RectStaysInsideItsClampedRectangle) {
  auto b = Noise(30, 20, ie8g);
  auto orig = Noise(30, 20, ie8g);
  BlurGray8Rect(*b, 5, 4, 14, 12, 2);
  // The rectangle alone, cut out and blurred, is what lands inside it.
  TIEBitmap cut(10, 9, ie8g);
  orig->CopyRegionTo(cut, 5, 4, 0, 0, 10, 9);
  ReferenceBlur(cut, 2);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) {
      const bool in = x >= 5 && x <= 14 && y >= 4 && y <= 12;
      ASSERT_EQ(b->GetPixel8(x, y), in ? cut.GetPixel8(x - 5, y - 4) : orig->GetPixel8(x, y)) << x << "," << y;
    }
  // Corners beyond the picture are clamped: the whole picture.
  auto all = Noise(30, 20, ie8g);
  auto ref = Noise(30, 20, ie8g);
  BlurGray8Rect(*all, -5, -5, 1000000, 1000000, 3);
  GaussianBlur(*ref, 3, nullptr, nullptr);
  EXPECT_TRUE(SamePixels(*all, *ref));
  // Reversed corners change nothing.
  auto rev = Noise(30, 20, ie8g);
  BlurGray8Rect(*rev, 10, 0, 5, 19, 3);
  EXPECT_TRUE(SamePixels(*rev, *orig));
}

// A processing component on the bitmap, snapshots in memory.
struct Proc {
  explicit Proc(TIEBitmap& b) {
    p.UndoLocation = ieInMemory;
    p.SetAttachedIEBitmap(&b);
    p.OnFinishWork = [this](void*) { ++finished; };
  }
  std::string Caption() {
    std::string c;
    p.UndoCaption(0, c);
    return c;
  }
  TViruzIvProc p;
  int finished = 0;
};

TEST(BlurOperationTest, CaptionProgressUndoAndSelection) {
  auto b = Noise(20, 16, ie24RGB);
  auto orig = Noise(20, 16, ie24RGB);
  Proc proc(*b);
  std::vector<int32_t> progress;
  proc.p.OnProgress = [&](void*, int32_t v) { progress.push_back(v); };
  proc.p.Blur(2.25);
  EXPECT_EQ(proc.Caption(), "Blur 2.25");
  EXPECT_EQ(proc.finished, 1);
  ASSERT_EQ(progress.size(), 17u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LT(progress[15], 100);
  EXPECT_EQ(progress.back(), 100);
  auto want = Noise(20, 16, ie24RGB);
  ReferenceBlur(*want, 2.25);
  EXPECT_TRUE(SamePixels(*b, *want));
  proc.p.Undo();
  EXPECT_TRUE(SamePixels(*b, *orig));
  proc.p.Blur(0);
  EXPECT_EQ(proc.Caption(), "Blur 0");
  proc.p.Blur(100);
  EXPECT_EQ(proc.Caption(), "Blur 100");

  // A selection: only the selected pixels change; the copy of the
  // selection's box is blurred with its own borders as the edges.
  TIEMemView view(Noise(20, 16, ie24RGB));
  TViruzIvProc sel;
  sel.AutoUndo = false;
  sel.SetAttachedViruzIv(&view);
  view.SelectRect(3, 4, 12, 10);
  sel.Blur(1.5);
  TIEBitmap box(10, 7, ie24RGB);
  orig->CopyRegionTo(box, 3, 4, 0, 0, 10, 7);
  ReferenceBlur(box, 1.5);
  TIEBitmap& v = *view.GetIEBitmap();
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 20; ++x) {
      const bool in = x >= 3 && x <= 12 && y >= 4 && y <= 10;
      ASSERT_EQ(Px(v, x, y), in ? Px(box, x - 3, y - 4) : Px(*orig, x, y)) << x << "," << y;
    }
}

TEST(BlurOperationTest, AbortingRestoresThePictureAndLeavesNoEntry) {
  for (TIEPixelFormat pf : {ie24RGB, ie8p}) {
    auto b = Noise(30, 40, pf);
    auto orig = Noise(30, 40, pf);
    Proc proc(*b);
    proc.p.SetUndoLimit(2);
    EXPECT_TRUE(proc.p.SaveUndoNamed("earlier"));
    proc.p.OnProgress = [&](void*, int32_t v) {
      if (v >= 20) proc.p.Aborting = true;
    };
    proc.p.Blur(3);
    EXPECT_EQ(proc.finished, 0);
    EXPECT_EQ(b->PixelFormat, pf);  // the conversion is undone as well
    EXPECT_TRUE(SamePixels(*b, *orig)) << int(pf);
    EXPECT_EQ(proc.p.UndoCount(), 1);
    EXPECT_EQ(proc.Caption(), "earlier");
    // The next operation starts afresh.
    proc.p.OnProgress = nullptr;
    proc.p.Blur(3);
    EXPECT_EQ(proc.finished, 1);
  }
  // Without a snapshot, a selection's copy is dropped unwritten.
  TIEMemView view(Noise(30, 40, ie24RGB));
  auto orig = Noise(30, 40, ie24RGB);
  TViruzIvProc sel;
  sel.AutoUndo = false;
  sel.SetAttachedViruzIv(&view);
  view.SelectRect(2, 2, 25, 35);
  sel.OnProgress = [&](void*, int32_t v) {
    if (v >= 50) sel.Aborting = true;
  };
  sel.Blur(2);
  EXPECT_TRUE(SamePixels(*view.GetIEBitmap(), *orig));
}

TEST(SoftShadowTest, GeometryIntensityAndFormats) {
  // No alpha and no growth: pixels and alpha unchanged, Full cleared.
  {
    auto b = Noise(12, 10, ie24RGB);
    auto orig = Noise(12, 10, ie24RGB);
    Proc proc(*b);
    proc.p.AddSoftShadow(2, 3, 3, false, 0, 100);
    EXPECT_TRUE(SamePixels(*b, *orig));
    ASSERT_TRUE(b->HasAlphaChannel());
    EXPECT_FALSE(b->AlphaChannel->Full);
    EXPECT_EQ(b->GetAlphaPixel(0, 0), 255);
    EXPECT_EQ(b->GetAlphaPixel(11, 9), 255);
    EXPECT_EQ(proc.Caption(), "AddSoftShadow");
    EXPECT_EQ(proc.finished, 1);
  }
  // Radius 2, offsets (3, -1): the canvas grows by 10 + 6 = 16, the picture
  // stays centred, the shadow falls into the new border in the shadow's
  // colour, lower right of the picture's left edge.
  {
    auto b = proctest::Solid(20, 20, ie24RGB, proctest::RGBColor(200, 200, 200));
    Proc proc(*b);
    proc.p.AddSoftShadow(2, 3, -1, true, proctest::RGBColor(255, 0, 0), 100);
    ASSERT_EQ(b->Width, 36);
    ASSERT_EQ(b->Height, 36);
    EXPECT_EQ(Px(*b, 8, 8), (TRGB{200, 200, 200}));
    EXPECT_EQ(b->GetAlphaPixel(8, 8), 255);
    EXPECT_EQ(b->GetAlphaPixel(27, 27), 255);
    // Right of the picture, level with it: shadow in red, half transparent.
    EXPECT_EQ(Px(*b, 29, 17), (TRGB{0, 0, 255}));
    const uint8_t right = b->GetAlphaPixel(29, 17);
    EXPECT_GT(right, 60);
    EXPECT_LT(right, 255);
    // Left of the picture the shadow is moved away: less of it.
    EXPECT_LT(b->GetAlphaPixel(6, 17), right);
    EXPECT_EQ(b->GetAlphaPixel(0, 0), 0);
  }
  // Intensity limited to 0..100; 0 divides the shadow's alpha by 3.
  {
    auto alphaAt = [](int32_t intensity) {
      auto b = proctest::Solid(20, 20, ie24RGB, 0);
      Proc proc(*b);
      proc.p.AddSoftShadow(2, 2, 2, true, 0, intensity);
      return b->GetAlphaPixel(29, 18);
    };
    const int full = alphaAt(100);
    EXPECT_EQ(alphaAt(150), full);
    EXPECT_EQ(alphaAt(-20), alphaAt(0));
    EXPECT_EQ(alphaAt(0), full / 3);
  }
  // A gray picture becomes 24-bit with the shadow in its pixels: the
  // picture itself stays opaque.
  {
    auto b = proctest::Solid(20, 20, ie8g, 100);
    Proc proc(*b);
    proc.p.AddSoftShadow(2, 2, 2, true, 0, 100);
    EXPECT_EQ(b->PixelFormat, ie24RGB);
    ASSERT_EQ(b->Width, 34);  // grown by 10 + 4, the picture at (7, 7)
    for (int32_t y = 7; y < 27; ++y)
      for (int32_t x = 7; x < 27; ++x) ASSERT_EQ(b->GetAlphaPixel(x, y), 255) << x << "," << y;
    EXPECT_EQ(Px(*b, 30, 20), (TRGB{0, 0, 0}));
  }
  // A huge radius is the dialog's largest: growth 5 x 20 + 2 x 1.
  {
    auto b = proctest::Solid(10, 10, ie24RGB, 0);
    Proc proc(*b);
    proc.p.AddSoftShadow(1e300, 1, 1, true, 0, 100);
    EXPECT_EQ(b->Width, 10 + 102);
  }
  // Offsets that would give an impossible canvas change nothing.
  {
    auto b = proctest::Solid(10, 10, ie24RGB, 0);
    Proc proc(*b);
    proc.p.AddSoftShadow(2, INT32_MIN, 0, true, 0, 100);
    EXPECT_EQ(b->Width, 10);
    EXPECT_FALSE(b->HasAlphaChannel());
    EXPECT_EQ(proc.finished, 0);
  }
}

TEST(SoftShadowTest, RectangleShadowReachAndBlackShadow) {
  auto b = proctest::Solid(40, 40, ie24RGB, proctest::RGBColor(255, 255, 255));
  TIEBitmap* a = b->GetAlphaChannel();
  a->Fill(0);
  a->FillRect(15, 15, 24, 24, 255);
  EXPECT_EQ(SoftShadowRect(*b, 2, 3, 0, 15, 15, 24, 24), 10 + 6);
  // Below right of the object, outside its shape: black under the shadow.
  EXPECT_EQ(Px(*b, 25, 27), (TRGB{0, 0, 0}));
  EXPECT_GT(a->GetPixel8(25, 27), 0);
  // The object keeps its shape and colour.
  EXPECT_EQ(Px(*b, 20, 20), (TRGB{255, 255, 255}));
  EXPECT_EQ(a->GetPixel8(20, 20), 255);
  EXPECT_EQ(SoftShadowRect(*b, -4, 1, 2, 15, 15, 24, 24), 18);
  EXPECT_EQ(SoftShadowRect(*b, 0, 0, 1e300, 15, 15, 24, 24), 100);
}

TEST(SoftShadowTest, RoundedCornersClearTheArcs) {
  auto cleared = [](TIEBitmap& b, int32_t y) {
    std::string s;
    for (int32_t x = 0; x < b.Width; ++x) s += b.GetAlphaPixel(x, y) == 0 ? '.' : '#';
    return s;
  };
  auto b = proctest::Solid(8, 6, ie24RGB, 0);
  RoundImageCorners(*b, 1, 1);
  EXPECT_EQ(cleared(*b, 0), "..####..");
  EXPECT_EQ(cleared(*b, 1), "########");
  EXPECT_EQ(cleared(*b, 5), "########");
  EXPECT_FALSE(b->AlphaChannel->Full);

  auto c = proctest::Solid(10, 8, ie24RGB, 0);
  RoundImageCorners(*c, 3, 3);
  EXPECT_EQ(cleared(*c, 0), "....##....");
  EXPECT_EQ(cleared(*c, 1), "..######..");
  EXPECT_EQ(cleared(*c, 2), ".########.");
  EXPECT_EQ(cleared(*c, 3), "##########");
  EXPECT_EQ(cleared(*c, 7), ".########.");

  for (auto [rx, ry] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{-2, -2}}) {
    auto d = proctest::Solid(10, 8, ie24RGB, 0);
    RoundImageCorners(*d, rx, ry);
    EXPECT_FALSE(d->HasAlphaChannel()) << rx << "," << ry;
  }
  // Radii far beyond the picture clear no more than it.
  auto e = proctest::Solid(6, 5, ie24RGB, 0);
  RoundImageCorners(*e, INT32_MAX, INT32_MAX);
  EXPECT_EQ(cleared(*e, 0), "......");
}

}  // namespace
