/*
 * Tests the histogram, colour counting, tonal corrections, histogram matching and automatic
 * enhancement on small painted pictures with known results. Typically a test builds a bitmap,
 * attaches a processor through the runner or a view, runs an operation that changes the bitmap in
 * place, and compares pixels. The runner also keeps the undo caption, the progress values and the
 * number of finish notices, which are checked along with the pixels. The later tests deal with
 * side effects: undo and cancel must restore the picture exactly, a selection must confine the
 * change, and a picture in a temporary file must give what one in memory gives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagemodel/iehelpers.h"
#include "processing/iehistogram.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "proc_runner.h"
#include "proc_support.h"

namespace {

using Proc = proctest::Runner;
using proctest::Copy;
using proctest::Gradient;
using proctest::Px;
using proctest::SetPx;
using proctest::Solid;

// The gradient holds the column in blue and the row in green, so on 40 x 30 pixels a blue level
// below 40 occurs 30 times and a green level below 30 occurs 40 times. The gray counts add up to
// 1200 because a pixel falls into exactly one gray bin.
TEST(HistogramTest, CountsTheSelectionAndLeavesOtherFormatsAsTheyAre) {
  auto b = Gradient(40, 30);
  Proc p(*b);
  TIEHistogram h;
  p.proc.ComputeHistogram(h);
  EXPECT_EQ(h[5].Blue, 30);   // column 5
  EXPECT_EQ(h[7].Green, 40);  // row 7
  EXPECT_EQ(h[0].Red, 1);     // (0, 0) only
  int64_t grays = 0;
  for (const auto& e : h) grays += e.Gray;
  EXPECT_EQ(grays, 40 * 30);

  // With a selection only the selected pixels count.
  TIEMemView view(Gradient(40, 30));
  TViruzIvProc onView;
  onView.SetAttachedViruzIv(&view);
  // Both corners belong to the selection: columns 2 to 4 and rows 3 to 5 give 9 pixels, three of
  // them in column 3. The histogram still holds the counts of the first picture here, so the call
  // has to replace them and not add to them.
  view.SelectRect(2, 3, 4, 5);
  onView.ComputeHistogram(h);
  int64_t blue = 0;
  for (const auto& e : h) blue += e.Blue;
  EXPECT_EQ(blue, 9);
  EXPECT_EQ(h[3].Blue, 3);

  // Other formats are counted as their true-colour conversion; the
  // picture keeps its format and pixels.
  for (TIEPixelFormat pf : {ie8g, ieRGB48, ieCMYK, ieCIELab, ie1g, ie8p}) {
    auto src = Gradient(17, 9);
    src->SetPixelFormat(pf);
    auto before = Copy(*src);
    auto converted = Copy(*src);
    converted->SetPixelFormat(ie24RGB);
    TIEHistogram want, got;
    Proc(*converted).proc.ComputeHistogram(want);
    Proc q(*src);
    q.proc.ComputeHistogram(got);
    EXPECT_EQ(got, want) << int(pf);
    EXPECT_EQ(src->PixelFormat, pf);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *src)) << int(pf);
  }
  // Without automatic conversion such a picture leaves the histogram alone.
  auto gray = Solid(4, 4, ie8g, 9);
  Proc q(*gray);
  q.proc.AutoConvertFormat = false;
  // Every pixel has level 9, so counting would put 16 into this bin. The marker surviving shows
  // that the histogram was not even cleared.
  h[9].Gray = -7;
  q.proc.ComputeHistogram(h);
  EXPECT_EQ(h[9].Gray, -7);
}

// A case starts from a 4 x 3 picture filled with 0, and that fill counts as a colour as long as
// some pixel keeps it. Gray pixels of 7, 7 and 9 therefore give three colours, not two.
TEST(HistogramTest, CountColorsCountsEveryFormat) {
  struct Case {
    TIEPixelFormat pf;
    std::function<void(TIEBitmap&)> paint;
    int64_t colours;
  };
  const Case cases[] = {
      {ie1g, [](TIEBitmap&) {}, 1},
      {ie1g, [](TIEBitmap& b) { SetPixelBit(static_cast<uint8_t*>(b.GetScanline(1)), 2, 1); }, 2},
      {ie8g, [](TIEBitmap& b) { b.SetPixel8(1, 1, 7), b.SetPixel8(2, 2, 7), b.SetPixel8(3, 0, 9); }, 3},
      {ie8p,
       [](TIEBitmap& b) {
         // Indices 1 and 2 name the same colour; index 5 is not used.
         for (int32_t y = 0; y < b.Height; ++y)
           for (int32_t x = 0; x < b.Width; ++x) b.SetPixel8(x, y, 3);
         // The loop has given all pixels index 3, so the fill's index 0 is out of use too. The
         // colours left are that of index 3 and the one shared by 1 and 2, hence 2.
         b.Palette[3] = TRGB{1, 1, 1};
         b.Palette[1] = b.Palette[2] = TRGB{4, 5, 6};
         b.Palette[5] = TRGB{9, 9, 9};
         b.SetPixel8(0, 0, 1), b.SetPixel8(1, 0, 2);
       },
       2},
      {ieGray16, [](TIEBitmap& b) { b.SetPixelGray16(0, 0, 1), b.SetPixelGray16(1, 0, 256); }, 3},
      {ieRGB48,
       [](TIEBitmap& b) {
         // Both pixels differ from black by one step of a 16-bit word. Counting by high bytes
         // would see them as black and give 1 instead of 3.
         b.SetPixelRGB48(0, 0, {1, 0, 0}), b.SetPixelRGB48(1, 0, {0, 0, 1});
       },
       3},
      {ie24RGB,
       [](TIEBitmap& b) {
         SetPx(b, 0, 0, TRGB{1, 2, 3});
       },
       2},
      {ieCMYK,
       [](TIEBitmap& b) {
         b.SetPixelCMYK(0, 0, TCMYK{1, 2, 3, 4});
       },
       2},
      {ie32f, [](TIEBitmap& b) { b.SetPixelFloat(0, 0, 0.5f), b.SetPixelFloat(1, 1, 0.25f); }, 3},
      {ieRGBA32,
       [](TIEBitmap& b) {
         // Alpha is not a colour: the same colour with another alpha counts once.
         auto* p = static_cast<uint8_t*>(b.GetScanline(0));
         const uint8_t a[8] = {1, 2, 3, 0, 1, 2, 3, 255};
         std::memcpy(p, a, 8);
       },
       2},
  };
  for (const Case& c : cases) {
    auto b = Solid(4, 3, c.pf, 0);
    c.paint(*b);
    EXPECT_EQ(Proc(*b).proc.CountColors(), c.colours) << int(c.pf);
  }
  // Blue repeats after 256 columns, so columns 256 to 299 bring no new colours and 300 x 200
  // pixels hold 51200 colours, not 60000. Widening to 16-bit words must neither merge nor split
  // colours, so the count stays the same.
  auto many = Gradient(300, 200);
  EXPECT_EQ(Proc(*many).proc.CountColors(), 256 * 200);
  many->SetPixelFormat(ieRGB48);
  EXPECT_EQ(Proc(*many).proc.CountColors(), 256 * 200);
}

TEST(HistogramTest, CorrectionsMapLevelsAsTabulated) {
  struct Case {
    const char* what;
    std::function<void(TViruzIvProc&)> op;
    std::vector<TRGB> in, out;
    const char* caption;
  };
  // In the first gray world case blue is 40, 60 and 0; the doubling fits a mean of the non-zero
  // values, 50, raised to the 100 of the brightest channel. With the 0 included the mean would be
  // 33 and 40 would become 120. In the second, green has mean 60 and is raised to 80, so 40 gives
  // 53.3, cut to 53, and 80 gives 106. In the offset case blue 15 within 10..20 gives 5 * 255 / 10
  // = 127.5, cut to 127, while the flat red has no range to stretch and stays 7.
  const Case cases[] = {
      {"levels over the whole range",
       [](TViruzIvProc& p) {
         p.HistEqualize(TRGB{0, 0, 0}, TRGB{255, 255, 255});
       },
       {TRGB{0, 77, 255}, TRGB{3, 200, 9}},
       {TRGB{0, 77, 255}, TRGB{3, 200, 9}},
       "HistEqualize"},
      {"levels 50..200",
       [](TViruzIvProc& p) {
         // Levels at or below 50 go to 0 and 255 stays 255, but the upper level 200 goes to 238. A
         // plain linear stretch would take it to 255 and fail here.
         p.HistEqualize(TRGB{50, 50, 50}, TRGB{200, 200, 200});
       },
       {TRGB{200, 50, 10}, TRGB{255, 255, 255}},
       {TRGB{238, 0, 0}, TRGB{255, 255, 255}},
       "HistEqualize"},
      {"levels with high 0 raised to 1",
       [](TViruzIvProc& p) {
         p.HistEqualize(TRGB{1, 1, 1}, TRGB{0, 0, 0});
       },
       {TRGB{1, 2, 3}, TRGB{9, 9, 9}},
       {TRGB{1, 2, 3}, TRGB{9, 9, 9}},
       "HistEqualize"},
      {"gray world doubles the dim channel",
       [](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); },
       {TRGB{40, 100, 100}, TRGB{60, 100, 100}, TRGB{0, 100, 100}},
       {TRGB{80, 100, 100}, TRGB{120, 100, 100}, TRGB{0, 100, 100}},
       "WhiteBalance_GrayWorld"},
      {"gray world leaves a channel that is 0 everywhere",
       [](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); },
       {TRGB{0, 40, 80}, TRGB{0, 80, 80}},
       {TRGB{0, 53, 80}, TRGB{0, 106, 80}},
       "WhiteBalance_GrayWorld"},
      {"gain and offset stretch each channel",
       [](TViruzIvProc& p) { p.AdjustGainOffset(); },
       {TRGB{10, 0, 7}, TRGB{20, 255, 7}, TRGB{15, 100, 7}},
       {TRGB{0, 0, 7}, TRGB{255, 255, 7}, TRGB{127, 100, 7}},
       "AdjustGainOffset"},
  };
  for (const Case& c : cases) {
    // Two equal rows, so that the means of the rows are the pixels'.
    auto b = std::make_unique<TIEBitmap>(int32_t(c.in.size()), 2, ie24RGB);
    for (size_t i = 0; i < c.in.size(); ++i) SetPx(*b, int32_t(i), 0, c.in[i]), SetPx(*b, int32_t(i), 1, c.in[i]);
    Proc p(*b);
    c.op(p.proc);
    // Row 1 is read rather than row 0, so a correction that stops after the first row is noticed.
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(Px(*b, int32_t(i), 1), c.out[i]) << c.what << " " << i;
    EXPECT_EQ(p.Caption(), c.caption) << c.what;
    EXPECT_EQ(p.finished, 1) << c.what;
    EXPECT_EQ(p.progress.back(), 100) << c.what;
  }
}

// Red spans 1000 to 2000 and is stretched to the whole 16-bit range: 1500 becomes 500 * 65535 /
// 1000 = 32767.5, cut to 32767. Green is equal everywhere, so it has no range to divide by and
// must stay 500. Blue already reaches 0 and 65535, so its 300 stays 300.
TEST(HistogramTest, GainOffsetOfDeepPicturesKeepsFullChannelsAndFlatOnes) {
  auto b = Solid(3, 2, ieRGB48, 0);
  b->SetPixelRGB48(0, 0, {1000, 500, 0});
  b->SetPixelRGB48(1, 0, {2000, 500, 65535});
  b->SetPixelRGB48(2, 0, {1500, 500, 300});
  for (int32_t x = 0; x < 3; ++x) b->SetPixelRGB48(x, 1, b->GetPixelRGB48(x, 0));
  Proc(*b).proc.AdjustGainOffset();
  EXPECT_EQ(b->GetPixelRGB48(0, 0), (TIERGB48Words{0, 500, 0}));
  EXPECT_EQ(b->GetPixelRGB48(1, 0), (TIERGB48Words{65535, 500, 65535}));
  EXPECT_EQ(b->GetPixelRGB48(2, 0), (TIERGB48Words{32767, 500, 300}));
}

// The integer division gives 16 levels, 100 to 115, each four columns wide. They have to spread
// over nearly the full range without any two changing order; the exact levels in between are left
// open.
TEST(HistogramTest, AutoEqualizeSpreadsALowContrastPicture) {
  auto b = std::make_unique<TIEBitmap>(64, 16, ie24RGB);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 64; ++x)
      SetPx(*b, x, y, TRGB{uint8_t(100 + x / 4), uint8_t(100 + x / 4), uint8_t(100 + x / 4)});
  Proc p(*b);
  p.proc.HistAutoEqualize();
  EXPECT_EQ(p.Caption(), "HistAutoEqualize");
  EXPECT_LT(Px(*b, 0, 8).g, 20);
  EXPECT_GT(Px(*b, 63, 8).g, 235);
  for (int32_t x = 1; x < 64; ++x) EXPECT_GE(Px(*b, x, 8).g, Px(*b, x - 1, 8).g) << x;
}

// 9,000,000 pixels times 255 is 2,295,000,000, more than the 2,147,483,647 a signed 32-bit integer
// can hold. Half of the target is 10 and half is 240, and the reference is split in halves as
// well, so equal cumulative shares pair 10 with the first reference colour and 240 with the
// second.
TEST(HistogramTest, MatchHistogramCountsBeyondThirtyTwoBits) {
  // 9 megapixels: a cumulative count times 255 passes 2^31.
  const int32_t w = 3000, h = 3000;
  auto target = std::make_unique<TIEBitmap>();
  target->SetLocation(ieInMemory);
  target->MemoryThreshold = INT64_MAX;
  ASSERT_TRUE(target->Allocate(w, h, ie24RGB));
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(target->GetScanline(y));
    // All three channels are equal, so memset can write whole runs of pixels: 1500 of level 10,
    // then 1500 of level 240.
    std::memset(p, 10, size_t(w / 2) * 3);
    std::memset(p + size_t(w / 2) * 3, 240, size_t(w - w / 2) * 3);
  }
  auto reference = Solid(4, 2, ie24RGB, 0);
  for (int32_t x = 0; x < 4; ++x)
    for (int32_t y = 0; y < 2; ++y) SetPx(*reference, x, y, x < 2 ? TRGB{50, 60, 70} : TRGB{200, 210, 220});
  // The reference comes first; the second picture is the one changed in place.
  MatchHistogram(*reference, *target);
  EXPECT_EQ(Px(*target, 0, 0), (TRGB{50, 60, 70}));
  EXPECT_EQ(Px(*target, w - 1, h - 1), (TRGB{200, 210, 220}));

  // 16-bit targets are binned by their high byte; red words take the
  // reference's red.
  auto deep = Solid(2, 1, ieRGB48, 0);
  deep->SetPixelRGB48(1, 0, {65535, 65535, 65535});
  MatchHistogram(*reference, *deep);
  // A matched 8-bit level is multiplied by 257, which repeats the byte in both halves of the word:
  // 70 becomes 17990, or 0x4646, and 255 would become 65535. The words run red, green, blue, the
  // reverse of TRGB.
  EXPECT_EQ(deep->GetPixelRGB48(0, 0), (TIERGB48Words{70 * 257, 60 * 257, 50 * 257}));
  EXPECT_EQ(deep->GetPixelRGB48(1, 0), (TIERGB48Words{220 * 257, 210 * 257, 200 * 257}));

  // A reference of another format changes nothing.
  auto gray = Solid(2, 2, ie8g, 0);
  auto before = Copy(*deep);
  MatchHistogram(*gray, *deep);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *deep));
}

TEST(AutoEnhanceTest, KeepsTheSizeAndBringsEveryFormatToTrueColourFirst) {
  for (auto [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{37, 23}}) {
    auto b = Gradient(w, h);
    Proc p(*b);
    p.proc.AutoViruzIvhance3(80, 0.35);
    EXPECT_EQ(b->Width, w);
    EXPECT_EQ(b->Height, h);
    EXPECT_EQ(b->PixelFormat, ie24RGB);
    EXPECT_EQ(p.finished, 1);
    // Progress may repeat a value but must not fall.
    EXPECT_TRUE(std::is_sorted(p.progress.begin(), p.progress.end()));
    EXPECT_EQ(p.progress.back(), 100);
  }
  // A gray or 1-bit picture gives what its true-colour conversion gives,
  // with or without automatic conversion.
  for (TIEPixelFormat pf : {ie8g, ie1g, ieRGB48}) {
    auto b = Gradient(37, 23);
    b->SetPixelFormat(pf);
    auto want = Copy(*b);
    want->SetPixelFormat(ie24RGB);
    Proc(*want).proc.AutoViruzIvhance3(80, 0.35);
    Proc p(*b);
    // Unlike the histogram, this correction converts the picture itself even with automatic
    // conversion switched off.
    p.proc.AutoConvertFormat = false;
    p.proc.AutoViruzIvhance3(80, 0.35);
    ASSERT_EQ(b->PixelFormat, ie24RGB) << int(pf);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*want, *b)) << int(pf);
  }
  // A rate of 0 or below has no gamma: nothing happens.
  auto b = Gradient(8, 8);
  auto before = Copy(*b);
  Proc p(*b);
  p.proc.AutoViruzIvhance3(80, 0);
  p.proc.AutoViruzIvhance3(80, -1);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *b));
  // A refused rate sends no finish notice either, so a caller must not wait for one.
  EXPECT_EQ(p.finished, 0);
}

// The levels run from 20 to 67 with equal channels, and the result must stay without a tint.
// Asking for a gain of more than 40 levels keeps a mere rounding difference from passing as
// brightening.
TEST(AutoEnhanceTest, BrightensADarkPictureAndKeepsGrayGray) {
  auto b = std::make_unique<TIEBitmap>(48, 32, ie24RGB);
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 48; ++x) SetPx(*b, x, y, TRGB{uint8_t(20 + x), uint8_t(20 + x), uint8_t(20 + x)});
  Proc(*b).proc.AutoViruzIvhance3(80, 0.35);
  for (int32_t x = 0; x < 48; x += 7) {
    const TRGB c = Px(*b, x, 16);
    EXPECT_EQ(c.r, c.g) << x;
    EXPECT_EQ(c.g, c.b) << x;
    EXPECT_GT(c.g, 20 + x + 40) << x;
  }
}

TEST(CorrectionUndoTest, EveryCorrectionIsUndoneExactlyAndACancelGivesThePictureBack) {
  // The names double as the expected undo captions, so they must match what the operations record,
  // including the number after ConvertTo.
  const std::pair<const char*, std::function<void(TViruzIvProc&)>> ops[] = {
      {"HistEqualize",
       [](TViruzIvProc& p) {
         p.HistEqualize(TRGB{20, 30, 40}, TRGB{200, 210, 220});
       }},
      {"HistAutoEqualize", [](TViruzIvProc& p) { p.HistAutoEqualize(); }},
      {"WhiteBalance_GrayWorld", [](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); }},
      {"AdjustGainOffset", [](TViruzIvProc& p) { p.AdjustGainOffset(); }},
      {"AutoViruzIvhance3", [](TViruzIvProc& p) { p.AutoViruzIvhance3(80, 0.35); }},
      {"ConvertTo 256", [](TViruzIvProc& p) { p.ConvertTo(256, false); }},
  };
  for (const auto& [name, op] : ops) {
    for (TIEPixelFormat pf : {ie24RGB, ie8g}) {
      auto b = Gradient(50, 40);
      b->SetPixelFormat(pf);
      auto original = Copy(*b);
      Proc p(*b);
      op(p.proc);
      EXPECT_EQ(p.Caption(), name);
      // The operation must have changed something; otherwise an undo that does nothing would pass
      // the comparison below.
      EXPECT_FALSE(TViruzIvProc::BitmapsEqual(*original, *b)) << name << " " << int(pf);
      p.proc.Undo();
      // AutoViruzIvhance3 leaves a gray picture in true colour, so undo has to bring back the
      // format as well as the pixels.
      EXPECT_EQ(b->PixelFormat, pf) << name;
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*original, *b)) << name << " " << int(pf);
    }
    // Cancelled from the progress handler: the picture gets its snapshot
    // back and the entry goes; no finish is sent.
    for (TIEPixelFormat pf : {ie24RGB, ie8g}) {
      auto b = Gradient(50, 40);
      b->SetPixelFormat(pf);
      auto original = Copy(*b);
      Proc p(*b);
      // The handler asks for the cancel at the first progress call, while the operation is still
      // running. Assigning it replaces whatever handler was set before.
      p.proc.OnProgress = [&](void*, int32_t) { p.proc.Aborting = true; };
      op(p.proc);
      EXPECT_TRUE(p.proc.Aborting) << name;
      EXPECT_EQ(p.finished, 0) << name;
      EXPECT_EQ(p.proc.UndoCount(), 0) << name;
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*original, *b)) << name << " " << int(pf);
    }
    // Without a snapshot a selection is not written back.
    if (std::string(name).starts_with("ConvertTo")) continue;  // works on the whole picture
    TIEMemView view(Gradient(50, 40));
    TViruzIvProc proc;
    // With AutoUndo off there is no copy to restore from, so the picture stays intact only if the
    // corrected selection is withheld once Aborting is set.
    proc.AutoUndo = false;
    proc.SetAttachedViruzIv(&view);
    view.SelectRect(3, 4, 40, 30);
    auto original = Copy(*view.GetIEBitmap());
    proc.OnProgress = [&](void*, int32_t) { proc.Aborting = true; };
    op(proc);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*original, *view.GetIEBitmap())) << name;
  }
}

TEST(CorrectionUndoTest, ASelectionConfinesTheCorrection) {
  TIEMemView view(Gradient(30, 20));
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedViruzIv(&view);
  view.SelectRect(5, 5, 9, 9);
  auto original = Copy(*view.GetIEBitmap());
  proc.HistEqualize(TRGB{50, 50, 50}, TRGB{100, 100, 100});
  TIEBitmap& b = *view.GetIEBitmap();
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) {
      const bool in = x >= 5 && x <= 9 && y >= 5 && y <= 9;
      // The comparison works both ways: pixels outside must be equal and pixels inside must
      // differ. Inside, blue and green are 5 to 9, below the low level of 50, so a working
      // correction is bound to change them.
      EXPECT_EQ(Px(b, x, y) == Px(*original, x, y), !in) << x << "," << y;
    }
}

}  // namespace

namespace {

TEST(CorrectionUndoTest, PicturesInATemporaryFileGiveWhatPicturesInMemoryGive) {
  const std::pair<const char*, std::function<void(TViruzIvProc&)>> ops[] = {
      {"HistAutoEqualize", [](TViruzIvProc& p) { p.HistAutoEqualize(); }},
      {"WhiteBalance_GrayWorld", [](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); }},
      {"AutoViruzIvhance3", [](TViruzIvProc& p) { p.AutoViruzIvhance3(80, 0.35); }},
      {"ConvertTo 64", [](TViruzIvProc& p) { p.ConvertTo(64, false); }},
  };
  for (const auto& [name, op] : ops) {
    auto inMemory = Gradient(45, 33);
    auto inFile = std::make_unique<TIEBitmap>();
    inFile->SetLocation(ieInTempFile);
    // Location and threshold are set before Assign so that the copy goes to the temporary file.
    // The assertion on Location confirms it; with both pictures in memory the comparison would
    // prove nothing.
    inFile->MemoryThreshold = 0;
    ASSERT_TRUE(inFile->Assign(*inMemory));
    ASSERT_EQ(inFile->Location, ieInTempFile);
    Proc a(*inMemory), b(*inFile);
    op(a.proc);
    op(b.proc);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*inMemory, *inFile)) << name;
  }
}

}  // namespace
