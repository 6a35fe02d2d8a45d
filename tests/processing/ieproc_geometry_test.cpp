// Canvas size, resampling, cropping and flipping of the processing
// component: target sizes, formats, the alpha channel, refusals that leave
// the picture alone, cancelling, undo, and a comparison with ImageMagick.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imagemodel/iemask.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "processing/ieresampledispatch.h"
#include "proc_support.h"
#include "support/testsupport.h"
#include "support/tooltests.h"

namespace {

using proctest::Gradient;
using proctest::Px;
using proctest::RGBColor;
using proctest::SetPx;
using proctest::Solid;

// A component working on its own copy of `picture`, with AutoUndo and an
// undo limit of 4, counting its finish notifications.
struct Fixture {
  TViruzIvProc proc;
  TIEBitmap bitmap;
  int finished = 0;
  explicit Fixture(TIEBitmap& picture) {
    bitmap.SetLocation(ieInMemory);
    bitmap.MemoryThreshold = INT64_MAX;
    bitmap.Assign(picture);
    proc.SetAttachedIEBitmap(&bitmap);
    proc.SetUndoLimit(4);
    proc.UndoLocation = ieInMemory;
    proc.OnFinishWork = [this](void*) { ++finished; };
  }
  std::string Caption() const {
    std::string c;
    proc.UndoCaption(0, c);
    return c;
  }
};

// A picture with detail: gradients, a hard edge and a little texture.
std::unique_ptr<TIEBitmap> Photo(int32_t w, int32_t h) {
  auto b = Gradient(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const bool disc = (fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4) < 0.05;
      const uint8_t t = uint8_t(((x * 7) ^ (y * 13)) & 15);
      SetPx(*b, x, y,
            TRGB{uint8_t(40 + 150 * fx + t), uint8_t(disc ? 220 : 60 + 120 * fy),
                 uint8_t(90 + 80 * std::sin(fx * 9) + t)});
    }
  return b;
}

TEST(ImageResize, RefusesSizesBelowOneAndClearsOnePixelPictures) {
  auto pic = Gradient(6, 4);
  Fixture f(*pic);
  for (auto [w, h] : {std::pair{0, 600}, std::pair{600, 0}, std::pair{-3, 5}, std::pair{5, -1}}) {
    f.proc.ImageResize(w, h, 0, 0);
    EXPECT_EQ(f.proc.UndoCount(), 0) << w << "x" << h;
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(f.bitmap, *pic));
  }
  EXPECT_EQ(f.finished, 0);

  // Centred on a larger canvas of the background colour.
  f.proc.SetBackground(RGBColor(10, 20, 30));
  f.proc.ImageResize(10, 6, 1, 1);
  EXPECT_EQ(f.Caption(), "ImageResize 10,6");
  ASSERT_EQ(f.bitmap.Width, 10);
  EXPECT_EQ(Px(f.bitmap, 0, 0), (TRGB{30, 20, 10}));
  EXPECT_EQ(Px(f.bitmap, 2, 1), Px(*pic, 0, 0));
  ASSERT_TRUE(f.proc.Undo());
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(f.bitmap, *pic));

  auto one = Solid(1, 1, ie24RGB, RGBColor(200, 0, 0));
  Fixture g(*one);
  g.proc.SetBackground(RGBColor(1, 2, 3));
  g.proc.ImageResize(80, 60, 0, 0);
  ASSERT_EQ(g.bitmap.Width, 80);
  EXPECT_EQ(Px(g.bitmap, 0, 0), (TRGB{3, 2, 1}));
  EXPECT_EQ(Px(g.bitmap, 79, 59), (TRGB{3, 2, 1}));
}

TEST(Resample, TargetSizesCaptionsAndFormats) {
  struct Case {
    int32_t w, h;
    int32_t wantW, wantH;
  };
  const Case cases[] = {{-1, 30, 60, 30}, {20, -1, 20, 10}, {-5, 10, 5, 10}, {0, 7, 40, 7}, {-3, -4, 40, 20}};
  auto pic = Gradient(40, 20);
  for (const Case& c : cases) {
    Fixture f(*pic);
    f.proc.Resample(c.w, c.h, rfTriangle);
    EXPECT_EQ(f.bitmap.Width, c.wantW) << c.w << "," << c.h;
    EXPECT_EQ(f.bitmap.Height, c.wantH) << c.w << "," << c.h;
    EXPECT_EQ(f.Caption(), "Resample " + std::to_string(c.w) + "," + std::to_string(c.h));
    EXPECT_EQ(f.finished, 1);
  }

  // 1-bit pictures: gray levels under a kernel, 1-bit under the projection
  // and the plain stretch.
  struct FormatCase {
    TIEPixelFormat from;
    TResampleFilter filter;
    TIEPixelFormat want;
  };
  const FormatCase formats[] = {
      {ie1g, rfLanczos3, ie24RGB},  {ie1g, rfProjectBW, ie1g},      {ie1g, rfNone, ie1g},
      {ieCMYK, rfMitchell, ieCMYK}, {ieRGB48, rfLanczos3, ieRGB48}, {ie8g, rfBell, ie8g},
      {ie8p, rfTriangle, ie8p},     {ie32f, rfBicubic, ie32f},      {ieGray16, rfBilinear, ieGray16}};
  for (const FormatCase& c : formats) {
    auto src = Solid(30, 20, c.from, RGBColor(255, 255, 255));
    if (c.from == ie8p)  // a gray palette: index 255 is white
      for (int32_t i = 0; i < 256; ++i) src->SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
    Fixture f(*src);
    f.proc.Resample(13, 9, c.filter);
    ASSERT_EQ(f.bitmap.PixelFormat, c.want) << int(c.from) << " " << int(c.filter);
    ASSERT_EQ(f.bitmap.Width, 13);
    ASSERT_EQ(f.bitmap.Height, 9);
    // White stays white (within the step of a conversion to 8 bits and back).
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 13; ++x) {
        const TRGB p = f.bitmap.GetPixelAsRGB(x, y);
        ASSERT_GE(std::min({p.r, p.g, p.b}), 254) << int(c.from) << " at " << x << "," << y;
      }
    ASSERT_TRUE(f.proc.Undo());
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(f.bitmap, *src));
    EXPECT_EQ(f.bitmap.PixelFormat, c.from);
  }
}

TEST(Resample, LeavesTheSourceAndItsTransparentPixelsAlone) {
  auto pic = Gradient(20, 10);
  TIEBitmap* a = pic->GetAlphaChannel();
  ASSERT_NE(a, nullptr);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) a->SetPixel8(x, y, 0);  // left half transparent
  a->SetFull(false);
  TIEBitmap before;
  before.Assign(*pic);

  TIEBitmap out;
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(pic.get());
  ASSERT_TRUE(proc.ResampleToBitmap(out, 10, 5, rfLanczos3));
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*pic, before));
  ASSERT_TRUE(out.HasAlphaChannel());
  EXPECT_EQ(out.AlphaChannel->Width, 10);
  EXPECT_EQ(out.GetAlphaPixel(0, 2), 0);
  EXPECT_EQ(out.GetAlphaPixel(9, 2), 255);
  // Transparent pixels entered the filter as neutral gray.
  EXPECT_EQ(Px(out, 0, 2), (TRGB{128, 128, 128}));

  // The plain stretch copies colours as they are.
  ASSERT_TRUE(proc.ResampleToBitmap(out, 40, 20, rfNone));
  EXPECT_EQ(Px(out, 0, 0), Px(*pic, 0, 0));
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*pic, before));
}

TEST(Resample, CancelLeavesThePictureAndDropsTheUndoEntry) {
  auto pic = Photo(60, 40);
  Fixture f(*pic);
  f.proc.OnProgress = [&](void*, int32_t p) {
    if (p >= 30) f.proc.Aborting = true;
  };
  f.proc.Resample(20, 13, rfLanczos3);
  EXPECT_TRUE(f.proc.Aborting);
  EXPECT_EQ(f.proc.UndoCount(), 0);
  EXPECT_EQ(f.finished, 0);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(f.bitmap, *pic));
  // The next call starts afresh.
  f.proc.OnProgress = nullptr;
  f.proc.Resample(20, 13, rfLanczos3);
  EXPECT_FALSE(f.proc.Aborting);
  EXPECT_EQ(f.bitmap.Width, 20);
}

TEST(CropSel, RectangleEightBitMaskAndAlpha) {
  TIEMemView view(Gradient(40, 40));
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(&view);
  proc.SetBackground(RGBColor(9, 9, 9));
  proc.SetUndoLimit(5);
  TIEBitmap& b = *view.GetIEBitmap();
  TIEBitmap original;
  original.Assign(b);

  // Without a selection: an undo entry, nothing else.
  view.SetSelected(false);
  proc.CropSel(false);
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, original));

  view.SelectRect(20, 30, 29, 34);
  proc.CropSel(false);
  ASSERT_EQ(b.Width, 10);
  ASSERT_EQ(b.Height, 5);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(Px(b, 0, 0), Px(original, 20, 30));
  ASSERT_TRUE(proc.Undo());
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, original));

  // An 8-bit selection with an unselected corner: the corner is background
  // and transparent, so the result keeps its alpha channel.
  view.SelectRect(2, 2, 5, 5, 8, 255);
  view.GetSelectionMask()->Scanline(2)[2] = 0;
  proc.CropSel(false);
  ASSERT_EQ(b.Width, 4);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlphaPixel(0, 0), 0);
  EXPECT_EQ(Px(b, 0, 0), (TRGB{9, 9, 9}));
  EXPECT_EQ(b.GetAlphaPixel(1, 0), 255);
  ASSERT_TRUE(proc.Undo());

  // toAlpha: the size stays and the alpha channel is the mask, 8-bit.
  view.SelectRect(3, 4, 10, 12);
  proc.CropSel(true);
  ASSERT_EQ(b.Width, 40);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel->PixelFormat, ie8g);
  EXPECT_EQ(b.GetAlphaPixel(3, 4), 255);
  EXPECT_EQ(b.GetAlphaPixel(2, 4), 0);
  EXPECT_EQ(proc.UndoCount(), 4);
}

// A picture under 2 pixels wide or high gets no undo snapshot: a cancelled
// or failed operation on it must leave the entry of an earlier edit alone.
TEST(Geometry, NoSnapshotOfAThinPictureLeavesTheEarlierEntry) {
  struct Case {
    const char* name;
    bool cancel;  // else no new pixel block can be had
    void (*run)(TViruzIvProc&);
  };
  const Case cases[] = {
      {"cancelled Rotate 30", true, [](TViruzIvProc& p) { p.Rotate(30, true, 2, -1); }},
      {"cancelled Rotate 30 nearest", true, [](TViruzIvProc& p) { p.Rotate(30, false, 0, -1); }},
      {"cancelled Resample", true, [](TViruzIvProc& p) { p.Resample(20, 3, rfLanczos3); }},
      {"Resample without memory", false, [](TViruzIvProc& p) { p.Resample(20, 3, rfLanczos3); }},
      {"ImageResize without memory", false, [](TViruzIvProc& p) { p.ImageResize(50, 3, 0, 0); }},
  };
  for (const Case& c : cases)
    for (auto [w, h] : {std::pair{40, 1}, std::pair{1, 40}}) {
      SCOPED_TRACE(testing::Message() << c.name << " on " << w << "x" << h);
      auto earlier = Gradient(30, 20);
      Fixture f(*earlier);
      ASSERT_TRUE(f.proc.SaveUndoNamed("Earlier", ieuImage));
      auto thin = Gradient(w, h);
      ASSERT_TRUE(f.bitmap.Assign(*thin));
      if (c.cancel)
        f.proc.OnProgress = [&f](void*, int32_t) { f.proc.Aborting = true; };
      else
        f.bitmap.AllocationKind = TIEAllocationKind(9);
      c.run(f.proc);
      f.bitmap.AllocationKind = iakLargeAlloc;
      if (c.cancel) {
        EXPECT_TRUE(f.proc.Aborting);
      } else {
        EXPECT_EQ(f.finished, 0);
        EXPECT_TRUE(TViruzIvProc::BitmapsEqual(f.bitmap, *thin));
      }
      EXPECT_EQ(f.proc.UndoCount(), 1);
      EXPECT_EQ(f.Caption(), "Earlier");
      // Not given the earlier picture back.
      EXPECT_NE(f.bitmap.Width, 30);
    }
}

// An operation whose result cannot get its memory leaves the picture, sends
// no finish notification and takes its undo entry back.
TEST(CropSel, WithoutMemoryForTheResultFailsAndDropsItsEntry) {
  for (bool toAlpha : {false, true}) {
    SCOPED_TRACE(toAlpha ? "to alpha" : "cropped");
    TIEMemView view(Gradient(40, 40));
    TViruzIvProc proc;
    proc.SetAttachedViruzIv(&view);
    proc.SetUndoLimit(5);
    proc.UndoLocation = ieInMemory;
    TIEBitmap& b = *view.GetIEBitmap();
    TIEBitmap original;
    original.Assign(b);
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    // From the snapshot on, no new pixel block can be had.
    proc.OnSaveUndo = [&](void*, TIEUndoSource) { b.AllocationKind = TIEAllocationKind(9); };
    view.SelectRect(3, 4, 10, 12);
    proc.CropSel(toAlpha);
    b.AllocationKind = iakLargeAlloc;
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(b, original));
    EXPECT_FALSE(b.HasAlphaChannel());
  }
}

TEST(Flip, TwiceRestoresPictureAndAlpha) {
  auto pic = Gradient(7, 5);
  pic->GetAlphaChannel()->SetPixel8(1, 2, 17);
  pic->AlphaChannel->SetFull(false);
  for (uint8_t dir : {0, 1}) {
    Fixture f(*pic);
    f.proc.Flip(dir);
    EXPECT_EQ(f.Caption(), "Flip");
    EXPECT_FALSE(TViruzIvProc::BitmapsEqual(f.bitmap, *pic));
    f.proc.Flip(dir);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(f.bitmap, *pic));
  }
}

// --- comparison with ImageMagick ---

void WritePpm(TIEBitmap& b, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << b.Width << " " << b.Height << "\n255\n";
  for (int32_t y = 0; y < b.Height; ++y)
    for (int32_t x = 0; x < b.Width; ++x) {
      const TRGB c = Px(b, x, y);
      const char rgb[3] = {char(c.r), char(c.g), char(c.b)};
      out.write(rgb, 3);
    }
}

// The pixels of a binary PPM as r, g, b bytes; empty when unreadable.
std::vector<uint8_t> ReadPpm(const std::string& path, int32_t& w, int32_t& h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0 || w > 10000 || h > 10000) return {};
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
  in.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
  return in ? px : std::vector<uint8_t>{};
}

TEST(ResampleTools, CloseToImageMagickOnAPhotoLikePicture) {
  LFTEST_REQUIRE_TOOL("convert");
  lftest::ScratchDir dir;
  auto pic = Photo(600, 400);
  const std::string in = (dir / "in.ppm").string(), out = (dir / "out.ppm").string();
  WritePpm(*pic, in);
  struct Case {
    TResampleFilter filter;
    const char* magick;
    int32_t w, h;
  };
  for (const Case& c : {Case{rfLanczos3, "Lanczos", 150, 100}, Case{rfMitchell, "Mitchell", 150, 100},
                        Case{rfTriangle, "Triangle", 150, 100}, Case{rfLanczos3, "Lanczos", 1000, 667}}) {
    const std::string cmd = "convert '" + in + "' -filter " + c.magick + " -resize " + std::to_string(c.w) + "x" +
                            std::to_string(c.h) + "! '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int32_t w = 0, h = 0;
    const std::vector<uint8_t> ref = ReadPpm(out, w, h);
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    Fixture f(*pic);
    f.proc.Resample(c.w, c.h, c.filter);
    double se = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const TRGB p = Px(f.bitmap, x, y);
        const uint8_t* r = &ref[(size_t(y) * size_t(w) + size_t(x)) * 3];
        se += (p.r - r[0]) * (p.r - r[0]) + (p.g - r[1]) * (p.g - r[1]) + (p.b - r[2]) * (p.b - r[2]);
      }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (se / (3.0 * w * h)));
    EXPECT_GT(psnr, 30) << c.magick << " to " << c.w << "x" << c.h;
    RecordProperty(std::string("psnr_") + c.magick + "_" + std::to_string(c.w), std::to_string(psnr));
  }
}

}  // namespace
