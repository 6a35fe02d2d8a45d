/*
 * Checks the exact flips and quarter turns of bitmaps and their rotation by free angles, through
 * shears or nearest-pixel mapping. Pictures are filled from a pure function of position, so the
 * expected pixels can be recomputed or read from a second, identical picture after the first was
 * turned in place. SourceOf says which source pixel a turned pixel must show; the EXIF cases are
 * also checked by a separate route that builds the stored picture from the definition. Several
 * tests repeat the work on temporary-file or system bitmap buffers, where the result must be the
 * same as in memory.
 */
#include <gtest/gtest.h>

#include "support/testsupport.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ierotate.h"

namespace {

// A format listed here needs 1 bit or 1 to 8 whole bytes per pixel, because ReadPixel and
// WritePixel carry a pixel in a uint64_t.
const TIEPixelFormat kAllFormats[] = {ie1g, ie8p, ie8g, ieGray16, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32};

// The bytes (or the bit) of pixel (x, y) as one number.
uint64_t ReadPixel(TIEBitmap& b, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  if (b.BitCount == 1) return GetPixelBit(row, x);
  const int32_t n = b.BitCount / 8;
  // Zeroed first because the copy fills only the pixel's own bytes; leftovers in the others would
  // spoil the comparisons.
  uint64_t v = 0;
  std::memcpy(&v, row + int64_t(x) * n, size_t(n));
  return v;
}

void WritePixel(TIEBitmap& b, int32_t x, int32_t y, uint64_t v) {
  auto* row = static_cast<uint8_t*>(b.GetScanline(y));
  if (b.BitCount == 1) return SetPixelBit(row, x, int(v & 1));
  std::memcpy(row + int64_t(x) * (b.BitCount / 8), &v, size_t(b.BitCount / 8));
}

// A value that differs between neighbouring pixels in every format.
uint64_t PatternValue(int32_t x, int32_t y, int bits) {
  uint64_t v = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ uint64_t(y) * 0xC2B2AE3D27D4EB4Full;
  // Folds high bits into the low ones, since the mask below keeps only the low bits for narrow
  // formats.
  v ^= v >> 29;
  // One bit cannot differ between all neighbours, so a 2-in-5 pattern is used: along row 0 the
  // sums 0, 7, 14, 21, 28 leave 0, 2, 4, 1, 3 and give 1, 0, 0, 1, 0.
  if (bits == 1) return (x * 7 + y * 3) % 5 < 2;
  // Shifting a 64-bit value by 64 is undefined, so full-width pixels skip the mask.
  return bits >= 64 ? v : v & ((uint64_t(1) << bits) - 1);
}

std::unique_ptr<TIEBitmap> Patterned(int32_t w, int32_t h, TIEPixelFormat pf, bool alpha = false,
                                     int64_t threshold = -1) {
  auto b = std::make_unique<TIEBitmap>();
  // Has to be set before Allocate, which places the buffer; a negative threshold keeps the
  // bitmap's default and 0 forces a temporary file.
  if (threshold >= 0) b->MemoryThreshold = threshold;
  EXPECT_TRUE(b->Allocate(w, h, pf));
  for (int32_t y = 0; y < h; ++y) {
    b->LockScanline(y);
    for (int32_t x = 0; x < w; ++x) WritePixel(*b, x, y, PatternValue(x, y, b->BitCount));
    b->UnlockScanline(y);
  }
  if (pf == ie8p)
    for (int i = 0; i < 256; ++i) b->Palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
  // The alpha value x * 16 + y is unique while both sides are at most 16: in a 13 x 7 picture the
  // last pixel (12, 6) gets 198. Larger pictures wrap around within the byte.
  if (alpha) {
    TIEBitmap* a = b->GetAlphaChannel();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) WritePixel(*a, x, y, uint8_t(x * 16 + y));
  }
  return b;
}

// The source pixel that destination pixel (x, y) shows, from the geometry
// of each transform (W, H: the source's size).
std::pair<int32_t, int32_t> SourceOf(TIEOrientOp op, int32_t x, int32_t y, int32_t w, int32_t h) {
  // The mapping runs from destination to source, so the ops that swap the axes use y for the
  // source column. With Rotate90CW on a 13 x 7 source, destination (6, 0) reads (0, 7 - 1 - 6) =
  // (0, 0): the top-left pixel lands top-right.
  switch (op) {
    case TIEOrientOp::Identity:
      return {x, y};
    case TIEOrientOp::FlipH:
      return {w - 1 - x, y};
    case TIEOrientOp::FlipV:
      return {x, h - 1 - y};
    case TIEOrientOp::Rotate180:
      return {w - 1 - x, h - 1 - y};
    case TIEOrientOp::Transpose:
      return {y, x};
    case TIEOrientOp::Rotate90CW:
      return {y, h - 1 - x};
    case TIEOrientOp::Rotate90CCW:
      return {w - 1 - y, x};
    case TIEOrientOp::Transverse:
      return {w - 1 - y, h - 1 - x};
  }
  return {x, y};
}

// Where the EXIF definition puts the stored picture's row 0 and column 0
// when the picture is seen upright, for orientations 1..8.
enum Side { Top, Bottom, Left, Right };
// Names the visible side on which the stored row 0 and column 0 lie. One of the two must be Top or
// Bottom and the other Left or Right.
struct ExifDefinition {
  Side row0, col0;
};
// Entry 0 is a filler so that the orientation number is the index. Entry 6, for instance, says
// that the stored row 0 is the visible right side and column 0 the visible top.
const ExifDefinition kExif[9] = {{Top, Left}, {Top, Left},  {Top, Right},    {Bottom, Right}, {Bottom, Left},
                                 {Left, Top}, {Right, Top}, {Right, Bottom}, {Left, Bottom}};

// The stored picture a camera writes with that orientation for the
// upright picture `seen`.
std::unique_ptr<TIEBitmap> StoredFor(TIEBitmap& seen, int orientation) {
  const ExifDefinition e = kExif[orientation];
  // When row 0 lies on the left or right side, each stored row is a visible column, so the stored
  // size is swapped: 5 x 3 is stored as 3 x 5.
  const bool rowsAreColumns = e.row0 == Left || e.row0 == Right;
  const int32_t sw = rowsAreColumns ? seen.Height : seen.Width;
  const int32_t sh = rowsAreColumns ? seen.Width : seen.Height;
  auto stored = std::make_unique<TIEBitmap>(sw, sh, seen.PixelFormat);
  for (int32_t r = 0; r < sh; ++r)
    for (int32_t c = 0; c < sw; ++c) {
      int32_t vx, vy;
      if (!rowsAreColumns) {
        vy = e.row0 == Top ? r : sh - 1 - r;
        vx = e.col0 == Left ? c : sw - 1 - c;
      } else {
        // For orientation 6 of a 5 x 3 picture, stored pixel (0, 0) gets vx = 5 - 1 - 0 = 4 and vy
        // = 0, the visible top-right corner.
        vx = e.row0 == Left ? r : sh - 1 - r;
        vy = e.col0 == Top ? c : sw - 1 - c;
      }
      WritePixel(*stored, c, r, ReadPixel(seen, vx, vy));
    }
  return stored;
}

TEST(ExifOrientation, EveryOrientationTurnsAPictureOfKnownCornersUpright) {
  // Upright: red top-left, green top-right, blue bottom-left, white
  // bottom-right, every other pixel distinct, 5 x 3 so that the axes differ.
  auto seen = Patterned(5, 3, ie24RGB);
  const uint64_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;  // B,G,R bytes read LE
  WritePixel(*seen, 0, 0, red);
  WritePixel(*seen, 4, 0, green);
  WritePixel(*seen, 0, 2, blue);
  WritePixel(*seen, 4, 2, white);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    auto stored = StoredFor(*seen, o);
    ApplyExifOrientation(*stored, o);
    ASSERT_EQ(stored->Width, 5);
    ASSERT_EQ(stored->Height, 3);
    EXPECT_EQ(ReadPixel(*stored, 0, 0), red);
    EXPECT_EQ(ReadPixel(*stored, 4, 0), green);
    EXPECT_EQ(ReadPixel(*stored, 0, 2), blue);
    EXPECT_EQ(ReadPixel(*stored, 4, 2), white);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(ReadPixel(*stored, x, y), ReadPixel(*seen, x, y));
  }
  // Values outside 1..8 change nothing.
  for (int o : {0, 9, -3}) {
    auto b = Patterned(5, 3, ie24RGB);
    ApplyExifOrientation(*b, o);
    EXPECT_EQ(b->Width, 5);
    EXPECT_EQ(ReadPixel(*b, 1, 2), PatternValue(1, 2, 24));
  }
}

TEST(ExifOrientation, SixTurnsA100By50PictureTo50By100) {
  auto b = Patterned(100, 50, ie24RGB);
  ApplyExifOrientation(*b, 6);
  EXPECT_EQ(b->Width, 50);
  EXPECT_EQ(b->Height, 100);
}

TEST(Orient, EveryFormatEveryTransformWithAlpha) {
  // Odd sizes make 1-bit rows end inside a byte.
  const int32_t w = 13, h = 7;
  for (TIEPixelFormat pf : kAllFormats) {
    // Orientation 1 is the identity, so the turning ones start at 2. 5 to 8 exchange width and
    // height.
    for (int o = 2; o <= 8; ++o) {
      SCOPED_TRACE(testing::Message() << "format " << int(pf) << " orientation " << o);
      auto original = Patterned(w, h, pf, pf != ie1g);
      auto b = Patterned(w, h, pf, pf != ie1g);
      ApplyExifOrientation(*b, o);
      const TIEOrientOp op = ExifOrientationOp(o);
      const bool swapped = o >= 5;
      ASSERT_EQ(b->Width, swapped ? h : w);
      ASSERT_EQ(b->Height, swapped ? w : h);
      ASSERT_EQ(b->PixelFormat, pf);
      // One flag collects the comparisons, so a wrong turn gives a single failure under the trace
      // above instead of one per pixel.
      bool same = true;
      for (int32_t y = 0; y < b->Height; ++y)
        for (int32_t x = 0; x < b->Width; ++x) {
          const auto [sx, sy] = SourceOf(op, x, y, w, h);
          same = same && ReadPixel(*b, x, y) == ReadPixel(*original, sx, sy);
        }
      EXPECT_TRUE(same);
      if (pf == ie8p) {
        // Turning moves palette indices, which keep their meaning only if the palette comes along
        // unchanged.
        EXPECT_EQ(b->Palette[7], original->Palette[7]);
      }
      if (pf != ie1g) {
        ASSERT_TRUE(b->HasAlphaChannel());
        TIEBitmap& a = *b->AlphaChannel;
        EXPECT_TRUE(a.IsAlphaChannel);
        ASSERT_EQ(a.Width, b->Width);
        ASSERT_EQ(a.Height, b->Height);
        bool alphaSame = true;
        for (int32_t y = 0; y < a.Height; ++y)
          for (int32_t x = 0; x < a.Width; ++x) {
            const auto [sx, sy] = SourceOf(op, x, y, w, h);
            // Repeats the alpha formula of Patterned at the source position; the two must change
            // together.
            alphaSame = alphaSame && ReadPixel(a, x, y) == uint64_t(uint8_t(sx * 16 + sy));
          }
        EXPECT_TRUE(alphaSame);
      }
    }
  }
}

TEST(Orient, TemporaryFileBuffersTurnToo) {
  // Threshold 0 puts both the picture and the turned copy in temporary
  // files, where rows are read and written one at a time.
  for (TIEOrientOp op : {TIEOrientOp::Rotate90CW, TIEOrientOp::Transverse, TIEOrientOp::FlipH}) {
    auto b = Patterned(37, 21, ie24RGB, false, 0);
    ASSERT_EQ(b->Location, ieInTempFile);
    TIEBitmap dst;
    // The destination has its own threshold, set before OrientBitmap allocates it; the source's
    // setting alone would not show where the copy goes.
    dst.MemoryThreshold = 0;
    ASSERT_TRUE(OrientBitmap(*b, dst, op));
    EXPECT_EQ(dst.Location, ieInTempFile);
    bool same = true;
    for (int32_t y = 0; y < dst.Height; ++y)
      for (int32_t x = 0; x < dst.Width; ++x) {
        const auto [sx, sy] = SourceOf(op, x, y, 37, 21);
        const uint64_t got = ReadPixel(dst, x, y);
        same = same && got == ReadPixel(*b, sx, sy);
      }
    EXPECT_TRUE(same);
  }
}

TEST(Orient, SystemBitmapsStayInTheirSystemBitmap) {
  for (TIEPixelFormat pf : {ie24RGB, ie8g, ie1g, ieRGBA32}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap b;
    // The location is chosen before Allocate, and the turn must keep it although the size changes
    // from 9 x 5 to 5 x 9.
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(9, 5, pf));
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 9; ++x) WritePixel(b, x, y, PatternValue(x, y, b.BitCount));
    ApplyExifOrientation(b, 8);
    EXPECT_EQ(b.Location, ieTBitmap);
    ASSERT_EQ(b.GetWidth(), 5);
    ASSERT_EQ(b.GetHeight(), 9);
    bool same = true;
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        const auto [sx, sy] = SourceOf(TIEOrientOp::Rotate90CCW, x, y, 9, 5);
        // No untouched copy is kept here, so the expected value is computed again from the source
        // position.
        same = same && ReadPixel(b, x, y) == PatternValue(sx, sy, b.BitCount);
      }
    EXPECT_TRUE(same);
  }
}

TEST(RotateBitmap, QuarterTurnsAreExact) {
  auto original = Patterned(64, 48, ie24RGB);
  struct Case {
    double angle;
    TIEOrientOp op;
  };
  // Positive angles turn counter-clockwise and whole turns drop out: 450 acts as 90 and 270 as
  // -90. An angle a hair off a quarter turn, such as 360.0004, is treated as that turn instead of
  // being resampled.
  const Case cases[] = {{90, TIEOrientOp::Rotate90CCW},   {180, TIEOrientOp::Rotate180},
                        {-90, TIEOrientOp::Rotate90CW},   {270, TIEOrientOp::Rotate90CW},
                        {-180, TIEOrientOp::Rotate180},   {450, TIEOrientOp::Rotate90CCW},
                        {360.0004, TIEOrientOp::Identity}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    auto b = Patterned(64, 48, ie24RGB);
    // Antialiasing is on and the background is an odd colour, so blending or a stray background
    // pixel would show up as a mismatch.
    RotateBitmap(*b, true, nullptr, nullptr, TRGB{1, 2, 3}, c.angle);
    bool same = true;
    for (int32_t y = 0; y < b->Height; ++y)
      for (int32_t x = 0; x < b->Width; ++x) {
        const auto [sx, sy] = SourceOf(c.op, x, y, 64, 48);
        same = same && ReadPixel(*b, x, y) == ReadPixel(*original, sx, sy);
      }
    EXPECT_TRUE(same);
  }
  auto big = Patterned(640, 480, ie24RGB);
  RotateBitmap(*big, false, nullptr, nullptr, TRGB{}, 90);
  EXPECT_EQ(big->Width, 480);
  EXPECT_EQ(big->Height, 640);
}

TEST(RotateBitmap, ThreeShearsTurnCounterClockwiseIntoTheBoundingBox) {
  for (bool antiAlias : {false, true}) {
    for (int channels : {3, 1}) {
      SCOPED_TRACE(testing::Message() << "antialias " << antiAlias << " channels " << channels);
      TIEBitmap b(100, 50, channels == 3 ? ie24RGB : ie8g);
      for (int32_t y = 0; y < 50; ++y) std::memset(b.GetScanline(y), 100, size_t(b.RowLen));
      // A bright dot 30 pixels right of the centre.
      auto* row = static_cast<uint8_t*>(b.GetScanline(25));
      std::memset(row + (50 + 30) * channels, 255, size_t(channels));
      if (channels == 3)
        RotateBitmap(b, antiAlias, nullptr, nullptr, TRGB{0, 0, 0}, 30);
      else
        RotateBitmap8(b, antiAlias, 0, nullptr, nullptr, 30);
      // The bounding box is rounded up: 100 cos 30 + 50 sin 30 = 111.6 gives 112, and 100 sin 30 +
      // 50 cos 30 = 93.3 gives 94.
      ASSERT_EQ(b.Width, 112);
      ASSERT_EQ(b.Height, 94);
      // Counter-clockwise on screen (rows downwards): the dot moves up.
      const auto [x, y] = lftest::BrightestPixel(b, channels);
      // The dot is expected near (82, 32), that is 26 right of and 15 above the centre (56, 47).
      // The tolerance leaves room for the rounding of the shears.
      EXPECT_NEAR(x, 56 + 30 * std::cos(M_PI / 6), 2.5);
      EXPECT_NEAR(y, 47 - 30 * std::sin(M_PI / 6), 2.5);
      // Corners are background, the centre is the picture.
      EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(0))[0], 0);
      EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(93))[111 * channels], 0);
      EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(47))[56 * channels], 100);
      // Plain shears only move pixels; antialiased ones only blend two.
      int64_t picture = 0;
      for (int32_t yy = 0; yy < b.Height; ++yy) {
        const auto* r = static_cast<const uint8_t*>(b.GetScanline(yy));
        for (int32_t xx = 0; xx < b.Width * channels; ++xx) {
          if (!antiAlias) {
            EXPECT_TRUE(r[xx] == 0 || r[xx] == 100 || r[xx] == 255);
          }
          picture += r[xx] == 100;
        }
      }
      // The picture's area of 100 x 50 = 5000 pixels should survive the turn. Blended edges and
      // the dot no longer count as 100, hence the margin.
      EXPECT_NEAR(double(picture) / channels, 5000, 400);
    }
  }
}

TEST(RotateBitmap, AntialiasedShearsKeepFlatAreas) {
  // Blending a pixel with an equal neighbour must give the same value back,
  // odd or even, in each of the three passes.
  for (uint8_t value : {101, 255, 1}) {
    TIEBitmap b(80, 60, ie24RGB);
    for (int32_t y = 0; y < 60; ++y) std::memset(b.GetScanline(y), value, size_t(b.RowLen));
    // The background equals the picture's value, so the whole result must be flat and a single
    // differing byte points to a rounding error in the blending.
    RotateBitmap(b, true, nullptr, nullptr, TRGB{value, value, value}, 17.5);
    int64_t off = 0;
    for (int32_t y = 0; y < b.Height; ++y) {
      const auto* r = static_cast<const uint8_t*>(b.GetScanline(y));
      for (int32_t x = 0; x < b.Width * 3; ++x) off += r[x] != value;
    }
    EXPECT_EQ(off, 0) << int(value);
  }
}

TEST(RotateBitmap, ARotationTooLargeForTheMachineChangesNothing) {
  // 700000 x 2 turned by 45 degrees needs working buffers of about a
  // terabyte: refused, the picture stays as it was.
  TIEBitmap b(700000, 2, ie24RGB);
  ASSERT_EQ(b.Width, 700000);
  std::memset(b.GetScanline(0), 7, size_t(b.RowLen));
  RotateBitmap(b, true, nullptr, nullptr, TRGB{}, 45);
  EXPECT_EQ(b.Width, 700000);
  EXPECT_EQ(b.Height, 2);
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(0))[5], 7);
}

TEST(RotateBitmap, ProgressRisesToTheEnd) {
  TIEBitmap b(60, 40, ie24RGB);
  std::vector<int32_t> seen;
  // The bitmap doubles as the sender so that the callback can check it is handed through
  // unchanged.
  RotateBitmap(
      b, true, &b,
      [&](void* sender, int32_t per) {
        EXPECT_EQ(sender, &b);
        seen.push_back(per);
      },
      TRGB{}, 17.5);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The last report may stop at 99; repeated values are accepted too, since the sort check only
  // forbids a step back.
  EXPECT_GE(seen.back(), 99);
  EXPECT_LE(seen.back(), 100);
}

// ApplyExifOrientation turns the alpha channel together with the picture, but RotateBitmap does
// not, so after this call the two sizes disagree.
TEST(RotateBitmap, AlphaChannelIsLeftAlone) {
  auto b = Patterned(30, 20, ie24RGB, true);
  RotateBitmap(*b, false, nullptr, nullptr, TRGB{}, 90);
  EXPECT_EQ(b->Width, 20);
  ASSERT_TRUE(b->HasAlphaChannel());
  EXPECT_EQ(b->AlphaChannel->Width, 30);  // the caller turns it itself
}

TEST(Rotate1Bit, NearestMappingSizesAndBackground) {
  struct Case {
    int32_t background;
    uint64_t corner;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}}) {
    auto b = Patterned(10, 10, ie1g);
    TIOProgressRecord progress;
    // The box side is 10 (cos 45 + sin 45) = 14.14, giving 14. Its corners lie outside the turned
    // picture and must show the background bit; progress is split evenly over the 14 rows.
    Rotate1Bit(*b, c.background, progress, 45);
    EXPECT_EQ(b->Width, 14);
    EXPECT_EQ(b->Height, 14);
    EXPECT_EQ(ReadPixel(*b, 0, 0), c.corner);
    EXPECT_EQ(ReadPixel(*b, 13, 13), c.corner);
    EXPECT_NEAR(progress.PerUnit, 100.0 / 14, 1e-9);
  }
  // RotateBitmap passes white as a set background bit and any colour with
  // a zero channel as a clear one.
  auto white = Patterned(10, 10, ie1g);
  RotateBitmap(*white, false, nullptr, nullptr, TRGB{255, 255, 255}, 45);
  EXPECT_EQ(ReadPixel(*white, 0, 0), 1u);
  auto reddish = Patterned(10, 10, ie1g);
  RotateBitmap(*reddish, false, nullptr, nullptr, TRGB{0, 255, 255}, 45);
  EXPECT_EQ(ReadPixel(*reddish, 0, 0), 0u);

  // Exactly 90 is a quarter turn; 450 takes the general mapping.
  auto original = Patterned(13, 6, ie1g);
  auto q = Patterned(13, 6, ie1g);
  TIOProgressRecord progress;
  Rotate1Bit(*q, 0, progress, 90);
  bool same = true;
  for (int32_t y = 0; y < q->Height; ++y)
    for (int32_t x = 0; x < q->Width; ++x) {
      const auto [sx, sy] = SourceOf(TIEOrientOp::Rotate90CCW, x, y, 13, 6);
      same = same && ReadPixel(*q, x, y) == ReadPixel(*original, sx, sy);
    }
  EXPECT_TRUE(same);
  auto general = Patterned(13, 6, ie1g);
  // Only the size is checked on this path, while the exact turn above is compared pixel by pixel.
  Rotate1Bit(*general, 0, progress, 450);
  EXPECT_EQ(general->Width, 6);
  EXPECT_EQ(general->Height, 13);
}

TEST(Rotate8Bit, PaletteAndSizesKept) {
  auto b = Patterned(20, 10, ie8p);
  const TRGB entry = b->Palette[9];
  // The background is a palette index here, not a colour, so the uncovered corner must read back
  // as 3.
  Rotate8Bit(*b, 3, 30);
  EXPECT_EQ(b->PixelFormat, ie8p);
  EXPECT_EQ(b->Palette[9], entry);
  EXPECT_EQ(ReadPixel(*b, 0, 0), 3u);
  auto c = Patterned(20, 10, ie8p);
  RotateBitmap8(*c, true, 5, nullptr, nullptr, 30);
  EXPECT_EQ(c->Palette[9], entry);
  EXPECT_EQ(ReadPixel(*c, 0, 0), 5u);
  // Other formats are left alone.
  auto rgb = Patterned(20, 10, ie24RGB);
  // A 20 x 10 picture turned by 30 degrees would grow to about 22 wide, so an unchanged width of
  // 20 shows that both calls did nothing.
  Rotate8Bit(*rgb, 0, 30);
  RotateBitmap8(*rgb, false, 0, nullptr, nullptr, 30);
  EXPECT_EQ(rgb->Width, 20);
}

TEST(RotateBitmap, TemporaryFileBuffersGiveTheSameResult) {
  struct Case {
    const char* name;
    TIEPixelFormat pf;
    // A plain function pointer, so the lambdas below cannot capture and each case must carry its
    // own settings.
    void (*rotate)(TIEBitmap&);
  };
  const Case cases[] = {
      {"shears", ie24RGB,
       [](TIEBitmap& b) {
         RotateBitmap(b, true, nullptr, nullptr, TRGB{9, 8, 7}, 30);
       }},
      {"shears 8", ie8g, [](TIEBitmap& b) { RotateBitmap8(b, true, 3, nullptr, nullptr, -100); }},
      {"nearest 8", ie8g, [](TIEBitmap& b) { Rotate8Bit(b, 3, 33); }},
      {"nearest 1", ie1g,
       [](TIEBitmap& b) {
         TIOProgressRecord p;
         Rotate1Bit(b, 1, p, -20);
       }},
      {"nearest other", ieRGB48, [](TIEBitmap& b) { RotateBitmap(b, true, nullptr, nullptr, TRGB{}, 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inMemory = Patterned(41, 23, c.pf);
    auto inFile = Patterned(41, 23, c.pf, false, 0);
    ASSERT_EQ(inFile->Location, ieInTempFile);
    c.rotate(*inMemory);
    c.rotate(*inFile);
    // Sizes are asserted before the loop because it reads both pictures with the file version's
    // bounds.
    ASSERT_EQ(inFile->Width, inMemory->Width);
    ASSERT_EQ(inFile->Height, inMemory->Height);
    bool same = true;
    for (int32_t y = 0; y < inFile->Height; ++y)
      for (int32_t x = 0; x < inFile->Width; ++x) same = same && ReadPixel(*inFile, x, y) == ReadPixel(*inMemory, x, y);
    EXPECT_TRUE(same);
  }
}

TEST(RotateBitmap, OtherFormatsTurnInTheirOwnFormat) {
  for (TIEPixelFormat pf : {ieGray16, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32}) {
    SCOPED_TRACE(int(pf));
    auto b = Patterned(20, 10, pf);
    RotateBitmap(*b, true, nullptr, nullptr, TRGB{}, -90);
    EXPECT_EQ(b->PixelFormat, pf);
    EXPECT_EQ(b->Width, 10);
    EXPECT_EQ(ReadPixel(*b, 9, 0), PatternValue(0, 0, b->BitCount));  // clockwise: top-left goes top-right
    // Starts from the picture already turned to 10 x 20, whose box at 30 degrees is 10 cos 30 + 20
    // sin 30 = 18.7 wide, hence more than 10.
    RotateBitmap(*b, true, nullptr, nullptr, TRGB{}, 30);
    EXPECT_EQ(b->PixelFormat, pf);
    EXPECT_GT(b->Width, 10);
  }
}

}  // namespace
