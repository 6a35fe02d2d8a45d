// Rotation of the whole picture: exact quarter turns of every format with
// the alpha channel, the alpha channel's size at other angles, refused
// angles, captions and undo, and the interpolating rotation against a
// pixel-by-pixel statement of its sampling.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "processing/ieproc.h"
#include "processing/ierotatebox.h"
#include "processing/ierotateinterp.h"
#include "proc_support.h"

namespace {

// The quarter-turn and alpha tests run through this whole list. A format added here must also suit
// Distinct and PixelBytes, which treat everything but 1-bit as whole bytes per pixel.
constexpr TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ieGray16, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32};

// A picture whose every pixel differs: its bytes count up (1-bit: a bit
// pattern), with an alpha channel of another pattern.
std::unique_ptr<TIEBitmap> Distinct(int32_t w, int32_t h, TIEPixelFormat pf) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  EXPECT_TRUE(b->Allocate(w, h, pf));
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    if (pf == ie1g)
      for (int32_t x = 0; x < w; ++x) SetPixelBit(row, x, (x * 3 + y * 5) % 7 < 3);
    else
      for (int32_t i = 0; i < b->RowLen; ++i) row[i] = uint8_t(y * 31 + i * 7 + 1);
  }
  // In a 7 x 5 picture the largest value is 6 * 40 + 4 = 244, so no two alpha values are equal and
  // a misplaced one shows. In larger pictures the values wrap.
  TIEBitmap* a = b->GetAlphaChannel();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) a->SetPixel8(x, y, uint8_t(x * 40 + y));
  // The alpha values are not all 255, so the channel must not be marked as full.
  a->SetFull(false);
  return b;
}

// The bytes of pixel (x, y) (1-bit: 0 or 1).
std::vector<uint8_t> PixelBytes(TIEBitmap& b, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  // One-bit pixels need their own path: a bit count below 8 divides to 0 bytes, and empty vectors
  // would compare equal for any two pixels.
  if (b.PixelFormat == ie1g) return {uint8_t(GetPixelBit(row, x))};
  const int32_t n = b.BitCount / 8;
  return std::vector<uint8_t>(row + int64_t(x) * n, row + int64_t(x + 1) * n);
}

TEST(Rotate, QuarterTurnsOfEveryFormatKeepEveryPixelAndTheAlpha) {
  constexpr int32_t W = 7, H = 5;
  // Angles outside 0 to 360 are reduced to a quarter turn: -90 equals 270 and 450 equals 90. 360
  // is accepted as a turn that moves nothing.
  struct Turn {
    double angle;
    int quarter;  // counter-clockwise quarter turns
  };
  for (TIEPixelFormat pf : kFormats)
    for (Turn t : {Turn{90, 1}, Turn{180, 2}, Turn{270, 3}, Turn{-90, 3}, Turn{450, 1}, Turn{360, 0}}) {
      SCOPED_TRACE(testing::Message() << "format " << int(pf) << " angle " << t.angle);
      auto src = Distinct(W, H, pf);
      TIEBitmap b;
      b.Assign(*src);
      TViruzIvProc proc;
      proc.SetAttachedIEBitmap(&b);
      proc.UndoLocation = ieInMemory;
      proc.Rotate(t.angle, true, 2, -1);
      ASSERT_EQ(b.PixelFormat, pf);
      ASSERT_TRUE(b.HasAlphaChannel());
      const bool swapped = t.quarter % 2 == 1;
      ASSERT_EQ(b.Width, swapped ? H : W);
      ASSERT_EQ(b.Height, swapped ? W : H);
      ASSERT_EQ(b.AlphaChannel->Width, b.Width);
      ASSERT_EQ(b.AlphaChannel->Height, b.Height);
      for (int32_t y = 0; y < b.Height; ++y)
        for (int32_t x = 0; x < b.Width; ++x) {
          // The source pixel of destination (x, y), counter-clockwise.
          int32_t sx = x, sy = y;
          // With one quarter turn destination (0, 0) comes from source (6, 0), the top right
          // corner, and destination (0, 6) from source (0, 0). That is counter-clockwise with y
          // pointing down.
          if (t.quarter == 1) sx = W - 1 - y, sy = x;
          if (t.quarter == 2) sx = W - 1 - x, sy = H - 1 - y;
          if (t.quarter == 3) sx = y, sy = H - 1 - x;
          ASSERT_EQ(PixelBytes(b, x, y), PixelBytes(*src, sx, sy)) << x << "," << y;
          ASSERT_EQ(b.GetAlphaPixel(x, y), src->GetAlphaPixel(sx, sy)) << x << "," << y;
        }
      // This must succeed for 360 degrees too, so even a turn that leaves the pixels alone records
      // an undo entry.
      ASSERT_TRUE(proc.Undo());
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, *src));
    }
}

TEST(Rotate, AlphaTurnsWithThePictureAtAnyAngle) {
  for (TIEPixelFormat pf : kFormats)
    for (auto [aa, mode] : {std::pair{true, uint8_t(0)}, std::pair{true, uint8_t(2)}, std::pair{false, uint8_t(1)}}) {
      SCOPED_TRACE(testing::Message() << "format " << int(pf) << " mode " << int(mode));
      auto src = Distinct(100, 50, pf);
      // A fully opaque channel replaces the pattern, so any 0 found after the turn can only come
      // from area the source does not cover.
      src->AlphaChannel->Fill(255);
      TIEBitmap b;
      b.Assign(*src);
      TViruzIvProc proc;
      proc.SetAttachedIEBitmap(&b);
      proc.UndoLocation = ieInMemory;
      proc.Rotate(30, aa, mode, -1);
      ASSERT_TRUE(b.HasAlphaChannel());
      // At 30 degrees the box of a 100 x 50 picture is about 100 * 0.866 + 50 * 0.5 = 111.6 wide.
      EXPECT_GT(b.Width, 100);
      EXPECT_EQ(b.AlphaChannel->Width, b.Width);
      EXPECT_EQ(b.AlphaChannel->Height, b.Height);
      // The corners are uncovered and transparent; the middle is opaque.
      EXPECT_EQ(b.GetAlphaPixel(0, 0), 0);
      EXPECT_EQ(b.GetAlphaPixel(b.Width / 2, b.Height / 2), 255);
      // The turned alpha channel of a full one does not claim to be full.
      EXPECT_FALSE(b.AlphaChannel->Full);
      ASSERT_TRUE(proc.Undo());
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, *src));
    }
}

TEST(Rotate, RefusedAnglesCaptionsAndFinish) {
  auto src = proctest::Gradient(40, 30);
  TIEBitmap b;
  b.Assign(*src);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&b);
  proc.SetUndoLimit(5);
  proc.UndoLocation = ieInMemory;
  int finished = 0;
  proc.OnFinishWork = [&](void*) { ++finished; };
  // An angle of 0 is refused like NaN and the infinities: no undo entry, no finish notice and no
  // change. This differs from 360, which is carried out.
  for (double bad :
       {0.0, std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    proc.Rotate(bad, true, 2, -1);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, *src));

  std::string caption;
  for (auto [angle, want] :
       {std::pair{270.0, "Rotate 270"}, std::pair{17.5, "Rotate 17.5"}, std::pair{-90.0, "Rotate -90"}}) {
    proc.Rotate(angle, true, 0, -1);
    // Entry 0 is the newest one. The caption repeats the angle as given, with its sign and with
    // decimals only where there are some.
    proc.UndoCaption(0, caption);
    EXPECT_EQ(caption, want);
  }
  EXPECT_EQ(finished, 3);
}

TEST(Rotate, CancelRestoresThePicture) {
  auto src = proctest::Gradient(60, 40);
  for (TIEPixelFormat pf : {ie24RGB, ieCMYK}) {
    TIEBitmap b;
    b.Assign(*src);
    ASSERT_TRUE(b.SetPixelFormat(pf));
    // The copy is taken after the format change, so the comparison at the end covers the converted
    // picture.
    TIEBitmap before;
    before.Assign(b);
    TViruzIvProc proc;
    proc.SetAttachedIEBitmap(&b);
    proc.UndoLocation = ieInMemory;
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    proc.OnProgress = [&](void*, int32_t p) {
      // The cancel waits for 50 percent, so that work has already been done when it arrives.
      if (p >= 50) proc.Aborting = true;
    };
    proc.Rotate(30, true, 2, -1);
    EXPECT_TRUE(proc.Aborting);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, before)) << int(pf);
  }
}

// --- the interpolating rotation, stated pixel by pixel ---

struct Reference {
  // This is the picture before the rotation. Only a reference is held, so it has to outlive this
  // object.
  const TIEBitmap& pic;
  int channels;
  // One background value per channel, in the byte order of the pixels.
  const uint8_t* bg;

  uint8_t At(int32_t x, int32_t y, int k) const {
    // Coordinates count from a border of 3 background pixels around the picture, so (3, 3) is its
    // pixel (0, 0) and everything outside reads as background.
    x -= 3;
    y -= 3;
    if (x < 0 || y < 0 || x >= pic.Width || y >= pic.Height) return bg[k];
    return static_cast<const uint8_t*>(const_cast<TIEBitmap&>(pic).GetScanline(y))[int64_t(x) * channels + k];
  }
  // The weights add up to 1 for every t, so a flat area keeps its value. At t = 0.5 they are
  // -0.125, 0.625, 0.625 and -0.125; the negative outer ones let a sum leave 0..255 at sharp
  // edges.
  static void Weights(double t, double w[4]) {
    const double t2 = t * t, t3 = t2 * t;
    w[0] = -t * (1 - t) * (1 - t);
    w[1] = 1 - 2 * t2 + t3;
    w[2] = t + t2 - t3;
    w[3] = t3 - t2;
  }
  uint8_t Sample(int mode, double x, double y, int k) const {
    // Truncation and floor differ for negative positions, but there the neighbourhood reaches at
    // most index 2, which is still border, so every value read is background.
    const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
    // Mode 1 blends the 2 x 2 neighbours, first along x and then along y, and cuts off the
    // fraction. Any other mode uses the 4 x 4 neighbours with the cubic weights.
    if (mode == 1) {
      const double fx = x - std::floor(x), fy = y - std::floor(y);
      const double top = (double(At(i + 1, j, k)) - At(i, j, k)) * fx + At(i, j, k);
      const double bottom = (double(At(i + 1, j + 1, k)) - At(i, j + 1, k)) * fx + At(i, j + 1, k);
      return uint8_t(int32_t(std::trunc((bottom - top) * fy + top)));
    }
    double wx[4], wy[4];
    Weights(x - i, wx);
    Weights(y - j, wy);
    double sum = 0;
    for (int r = 0; r < 4; ++r) {
      double across = 0;
      for (int q = 0; q < 4; ++q) across += At(i - 1 + q, j - 1 + r, k) * wx[q];
      sum += across * wy[r];
    }
    // The small nudge away from zero keeps rounding errors from costing a level: 29.9999999999
    // gives 30, not 29. After that a negative sum is replaced by its magnitude, so -4.2 gives 4,
    // and values above 255 are held at 255.
    int32_t v = int32_t(std::trunc(sum + (sum < 0 ? -1e-7 : 1e-7)));
    if (v < 0) v = -v;
    return uint8_t(v > 255 ? 255 : v);
  }
};

TEST(RotateInterpolated, SamplesEveryPixelAsStated) {
  // Thin pictures have rows where no neighbourhood lies wholly inside.
  for (auto [w, h] : {std::pair{53, 37}, std::pair{40, 2}, std::pair{3, 3}})
    for (int channels : {3, 1})
      for (uint8_t mode : {1, 2})
        for (double angle : {17.5, -33.0, 91.25, 200.0, 0.3}) {
          SCOPED_TRACE(testing::Message()
                       << w << "x" << h << ", " << channels << " channels, mode " << int(mode) << ", " << angle);
          auto photo = proctest::Gradient(w, h);
          // Blocks of 5 x 4 pixels in strong colours break the smooth gradient, and their hard
          // edges drive the cubic sums out of range.
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
              if ((x / 5 + y / 4) % 3 == 0) proctest::SetPx(*photo, x, y, TRGB{250, 3, uint8_t(x * 4)});
          TIEBitmap src;
          src.Assign(*photo);
          if (channels == 1) {
            ASSERT_TRUE(src.SetPixelFormat(ie8g));
          }
          TIEBitmap b;
          b.Assign(src);
          // The bytes are blue, green, red, so this is the same colour as RGBColor(10, 20, 30).
          // The first byte also matches the background 30 given for one channel.
          const uint8_t bg[3] = {30, 20, 10};
          if (channels == 3)
            RotateInterpolated24(b, proctest::RGBColor(10, 20, 30), mode, nullptr, nullptr, angle);
          else
            RotateInterpolated8(b, 30, mode, angle);
          TRotatedBox box;
          // The box is computed for the picture with its border, 6 pixels more each way, and the
          // result is expected without that border. This is why 6 is taken off the size and the
          // loops start at 3.
          ASSERT_TRUE(box.Compute(src.Width + 6, src.Height + 6, angle, 3));
          ASSERT_EQ(b.Width, box.nw - 6);
          ASSERT_EQ(b.Height, box.nh - 6);
          const Reference ref{src, channels, bg};
          for (int32_t y = 3; y < box.nh - 3; ++y) {
            const auto* row = static_cast<const uint8_t*>(b.GetScanline(y - 3));
            for (int32_t x = 3; x < box.nw - 3; ++x) {
              // Each destination pixel is traced back to a position in the bordered source. The
              // comparison is exact and floating-point sums depend on their grouping, so
              // rearranging these terms could move a value across a truncation and fail the test.
              const double sx = ((x - box.dx) * box.c + box.cx) - (y - box.dy) * box.s;
              const double sy = ((x - box.dx) * box.s + box.cy) + (y - box.dy) * box.c;
              for (int k = 0; k < channels; ++k)
                ASSERT_EQ(row[int64_t(x - 3) * channels + k], ref.Sample(mode, sx, sy, k)) << x << "," << y;
            }
          }
        }
}

}  // namespace
