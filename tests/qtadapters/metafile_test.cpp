// Metafiles through the IO component and the Qt record player: the size
// rules, coverage as alpha, the records real files use, WMF with and
// without its placeable header, files written by an independent producer
// (pstoedit over libEMF) against Ghostscript's rendering of the same
// drawing, WMF against libwmf's rendering, drawing in bands, and one table
// of damaged files.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/metafile/metafilefilt.h"
#include "imageio/codecs/png/pngfilt.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/iotest_util.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "platform/sharedbytes.h"
#include "platform/stream.h"
#include "qtadapters/qtmetafile.h"
#include "support/metafilebuilder.h"
#include "qtapp.h"
#include "support/testsupport.h"

namespace {

using iotest::Rgba;
using mftest::Bytes;
using mftest::EmfBuilder;
using mftest::Rgb;
using mftest::WmfBuilder;

class Metafiles : public ::testing::Test {
 protected:
  void SetUp() override {
    TestQtApp();
    InstallQtMetafilePlayer();
    BuildFileFormatRegistry();
  }
  // Imports the bytes as a file with the given extension.
  void Import(TViruzIvIO& io, const Bytes& file, const std::string& ext, int32_t w = -1, int32_t h = -1,
              bool alpha = true) {
    const auto path = dir_ / ("picture." + ext);
    iotest::WriteFileBytes(path, file);
    io.ImportMetafile(path.string(), w, h, alpha);
  }
  lftest::ScratchDir dir_;
};

// Mean absolute difference of the colour channels over the picture.
std::array<int, 4> Pixel(const Rgba& px, int x, int y) {
  const uint8_t* p = px.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

double MeanDifference(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.px.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) sum += std::abs(int(a.px[i + c]) - int(b.px[i + c]));
  return sum / double(a.px.size() / 4 * 3);
}

TEST_F(Metafiles, SizeRules) {
  struct Case {
    int32_t w, h, wantW, wantH;
  };
  const Case cases[] = {
      {-1, -1, 400, 300}, {-1, 150, 200, 150}, {800, -1, 800, 600}, {20000, 10000, 16000, 8000}, {100, 50, 100, 50},
  };
  const Bytes emf = mftest::EmfRectangle(400, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    TViruzIvIO io;
    int finished = 0;
    io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
    Import(io, emf, "emf", c.w, c.h);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(io.WorkBitmap->Width, c.wantW);
    EXPECT_EQ(io.WorkBitmap->Height, c.wantH);
    EXPECT_EQ(io.Params->Width, c.wantW);
    EXPECT_EQ(io.Params->Height, c.wantH);
    EXPECT_EQ(io.Params->FileType, ioEMF);
    EXPECT_EQ(io.Params->DpiX, DefaultDpiX);
    if (c.wantW > 4000) continue;
    // The rectangle covers the middle half of whatever size was asked.
    const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
    EXPECT_EQ(px.At(c.wantW / 2, c.wantH / 2)[2], 255);
    EXPECT_EQ(px.At(c.wantW / 2, c.wantH / 2)[3], 255);
    EXPECT_EQ(px.At(c.wantW / 8, c.wantH / 8)[3], 0);
  }
}

TEST_F(Metafiles, ZeroSizeIsRefusedAndReported) {
  TMetafile graphic;
  const Bytes emf = mftest::EmfRectangle(40, 30);
  TIEMemStream stream(emf.data(), int64_t(emf.size()));
  ASSERT_TRUE(graphic.LoadFromStream(stream));
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{0, -1}}) {
    TViruzIvIO io;
    int finished = 0;
    io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
    io.LoadFromMetafile(graphic, w, h, true);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(finished, 0);  // LoadFromMetafile never fires it
    EXPECT_TRUE(io.WorkBitmap->IsEmpty());
  }
  TViruzIvIO io;
  io.LoadFromMetafile(graphic, -1, -1, false);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileName, "");
  EXPECT_FALSE(io.WorkBitmap->HasAlphaChannel());
}

TEST_F(Metafiles, AlphaIsWhatTheDrawingCovered) {
  // The rectangle's colour is the background's: the key-colour trick would
  // not tell them apart, coverage does.
  TViruzIvIO io;
  io.Background = TColor(0x00FF0000);  // blue
  Import(io, mftest::EmfRectangle(40, 40), "emf");
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(io.WorkBitmap->HasAlphaChannel());
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      // The frame of 0.01 mm steps maps the drawing a hair off whole
      // pixels: an edge may show a trace of coverage.
      const bool inside = x >= 10 && x < 30 && y >= 10 && y < 30;
      ASSERT_NEAR(px.At(x, y)[3], inside ? 255 : 0, 6) << x << "," << y;
      ASSERT_EQ(px.At(x, y)[2], 255);
    }
  EXPECT_EQ(io.Params->FileName, (dir_ / "picture.emf").string());
  EXPECT_FALSE(io.WorkBitmap->GetAlphaChannel()->Full);
}

TEST_F(Metafiles, WmfWithAndWithoutPlaceableHeaderDrawAlike) {
  TViruzIvIO a, b;
  Import(a, mftest::WmfRectangle(60, 40, true), "wmf");
  Import(b, mftest::WmfRectangle(60, 40, false), "wmf");
  ASSERT_FALSE(a.Aborting);
  ASSERT_FALSE(b.Aborting);
  EXPECT_EQ(a.Params->FileType, ioWMF);
  EXPECT_EQ(a.WorkBitmap->Width, 60);
  EXPECT_EQ(a.WorkBitmap->Height, 40);
  const Rgba pa = iotest::FromBitmap(*a.WorkBitmap), pb = iotest::FromBitmap(*b.WorkBitmap);
  EXPECT_EQ(iotest::CountDifferent(pa, pb), 0);
  // And alike the same drawing as EMF.
  TViruzIvIO e;
  Import(e, mftest::EmfRectangle(60, 40), "emf");
  EXPECT_EQ(iotest::CountDifferent(pa, iotest::FromBitmap(*e.WorkBitmap), 6), 0);
  // The dispatchers go the same way: by extension and by content.
  TViruzIvIO byName;
  byName.LoadFromFile((dir_ / "picture.wmf").string());
  EXPECT_FALSE(byName.Aborting);
  EXPECT_EQ(byName.Params->FileType, ioWMF);
  TViruzIvIO byContent;
  const Bytes emf = mftest::EmfRectangle(60, 40);
  TIEMemStream stream(emf.data(), int64_t(emf.size()));
  byContent.LoadFromStream(stream);
  EXPECT_FALSE(byContent.Aborting);
  EXPECT_EQ(byContent.Params->FileType, ioEMF);
  EXPECT_EQ(iotest::CountDifferent(pa, iotest::FromBitmap(*byContent.WorkBitmap), 6), 0);
}

// A 2 x 2 bottom-up 24-bit DIB: red, green on top; blue, white below.
Bytes Dib2x2(bool withBits) {
  Bytes b;
  for (uint32_t v : {40u, 2u, 2u}) mftest::Put32(b, v);
  mftest::Put16(b, 1);
  mftest::Put16(b, 24);
  for (uint32_t v : {0u, 16u, 0u, 0u, 0u, 0u}) mftest::Put32(b, v);
  if (withBits) {
    const uint8_t rows[] = {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};  // B,G,R rows, padded
    b.insert(b.end(), rows, rows + 16);
  }
  return b;
}

TEST_F(Metafiles, RecordsRealFilesUse) {
  using mftest::Put32;
  // STRETCHDIBITS of the 2 x 2 DIB onto (0, 0, 20, 20).
  Bytes stretch;
  for (uint32_t v : {0u, 0u, 19u, 19u, 0u, 0u, 0u, 0u, 2u, 2u, 80u, 40u, 120u, 16u, 0u, 0x00CC0020u, 20u, 20u})
    Put32(stretch, v);
  const Bytes dib = Dib2x2(true);
  stretch.insert(stretch.end(), dib.begin(), dib.end());
  // POLYGON16 filled green, a triangle in the lower right.
  Bytes poly16;
  for (uint32_t v : {0u, 0u, 0u, 0u, 3u}) Put32(poly16, v);
  for (int v : {40, 40, 60, 40, 60, 60}) mftest::Put16(poly16, uint32_t(v));
  const Bytes emf = EmfBuilder(80, 80)
                        .Raw(81, stretch)
                        .Rec(70, {8, 0x2B464D45, 1, 2})      // GDICOMMENT holding an EMF+ record: skipped
                        .Rec(39, {1, 0, Rgb(0, 128, 0), 0})  // green brush
                        .Rec(37, {1})
                        .Rec(37, {0x80000008})  // NULL_PEN
                        .Raw(86, poly16)
                        .Rec(33, {})               // SAVEDC
                        .Rec(30, {40, 0, 60, 20})  // INTERSECTCLIPRECT: only the top right quarter
                        .Rec(35, {0x3F800000, 0, 0, 0x3F800000, 0x41200000, 0})  // world: move 10 to the right
                        .Rec(39, {2, 0, Rgb(255, 0, 255), 0})
                        .Rec(37, {2})
                        .Rec(43, {20, 0, 70, 30})  // drawn at 30..80, clipped to 40..60 x 0..20
                        .Rec(34, {0xFFFFFFFF})     // RESTOREDC -1
                        .Rec(59, {})               // BEGINPATH
                        .Rec(27, {0, 60})          // MOVETOEX
                        .Rec(54, {20, 60})         // LINETO
                        .Rec(54, {20, 80})
                        .Rec(54, {0, 80})
                        .Rec(61, {})            // CLOSEFIGURE
                        .Rec(60, {})            // ENDPATH
                        .Rec(62, {0, 0, 0, 0})  // FILLPATH with the green brush
                        .Finish();
  TViruzIvIO io;
  Import(io, emf, "emf");
  ASSERT_FALSE(io.Aborting);
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  auto rgb = [&](int x, int y) { return Pixel(px, x, y); };
  EXPECT_EQ(rgb(4, 4), (std::array<int, 4>{255, 0, 0, 255}));      // the DIB's top left: red
  EXPECT_EQ(rgb(15, 4), (std::array<int, 4>{0, 255, 0, 255}));     // top right: green
  EXPECT_EQ(rgb(4, 15), (std::array<int, 4>{0, 0, 255, 255}));     // bottom left: blue
  EXPECT_EQ(rgb(57, 43), (std::array<int, 4>{0, 128, 0, 255}));    // the triangle
  EXPECT_EQ(rgb(43, 57)[3], 0);                                    // beside it
  EXPECT_EQ(rgb(50, 10), (std::array<int, 4>{255, 0, 255, 255}));  // inside the clip
  EXPECT_EQ(rgb(35, 10)[3], 0);                                    // moved but clipped away
  EXPECT_EQ(rgb(65, 10)[3], 0);
  EXPECT_EQ(rgb(10, 70), (std::array<int, 4>{0, 128, 0, 255}));  // the filled path
  EXPECT_EQ(rgb(30, 70)[3], 0);
}

TEST_F(Metafiles, WmfBitmapsClipsAndText) {
  // STRETCHDIB of the 2 x 2 DIB onto (0, 0, 20, 20): ROP, usage, source
  // height, width, y, x, destination height, width, y, x, the DIB.
  Bytes stretch;
  for (uint32_t v : {0x0020u, 0x00CCu, 0u, 2u, 2u, 0u, 0u, 20u, 20u, 0u, 0u}) mftest::Put16(stretch, v);
  const Bytes dib = Dib2x2(true);
  stretch.insert(stretch.end(), dib.begin(), dib.end());
  Bytes font;  // height -20, weight 700, face
  for (int v : {-20, 0, 0, 0, 700}) mftest::Put16(font, uint32_t(v));
  font.insert(font.end(), 8, 0);
  for (char c : std::string("DejaVu Sans")) font.push_back(uint8_t(c));
  font.push_back(0);
  Bytes text;  // TEXTOUT: count, string, y, x
  mftest::Put16(text, 2);
  text.insert(text.end(), {'H', 'I'});
  mftest::Put16(text, 50);
  mftest::Put16(text, 10);
  const Bytes wmf = WmfBuilder()
                        .Rec(0x020B, {0, 0})
                        .Rec(0x020C, {80, 80})
                        .Raw(0x0F43, stretch)
                        .Rec(0x02FC, {0, 0x00FF, 0x00FF, 0})  // magenta brush: slot 0
                        .Rec(0x02FA, {5, 0, 0, 0, 0})         // null pen: slot 1
                        .Rec(0x012D, {0})
                        .Rec(0x012D, {1})
                        .Rec(0x001E, {})                // SAVEDC
                        .Rec(0x0416, {20, 60, 0, 40})   // INTERSECTCLIPRECT bottom, right, top, left
                        .Rec(0x041B, {30, 70, 0, 20})   // RECTANGLE, clipped to 40..60 x 0..20
                        .Rec(0x0127, {-1})              // RESTOREDC
                        .Rec(0x041B, {80, 80, 70, 70})  // outside the old clip: drawn
                        .Raw(0x02FB, font)              // font: slot 2
                        .Rec(0x012D, {2})
                        .Rec(0x0102, {1})          // SETBKMODE transparent
                        .Rec(0x0209, {0x00FF, 0})  // SETTEXTCOLOR red
                        .Raw(0x0521, text)
                        .Finish(true, 80, 80);
  TViruzIvIO io;
  Import(io, wmf, "wmf");
  ASSERT_FALSE(io.Aborting);
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  auto at = [&](int x, int y) { return Pixel(px, x, y); };
  EXPECT_EQ(at(4, 4), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(15, 4), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(at(4, 15), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(at(50, 10), (std::array<int, 4>{255, 0, 255, 255}));
  EXPECT_EQ(at(30, 10)[3], 0);
  EXPECT_EQ(at(50, 25)[3], 0);
  EXPECT_EQ(at(75, 75), (std::array<int, 4>{255, 0, 255, 255}));
  int ink = 0;
  for (int32_t y = 45; y < 75; ++y)
    for (int32_t x = 5; x < 45; ++x) ink += at(x, y)[3] == 255 && at(x, y)[0] == 255 && at(x, y)[1] == 0;
  EXPECT_GT(ink, 30);
}

// ALPHABLEND of a 32-bit source with its own alpha and a constant alpha of
// one half, and TRANSPARENTBLT with a key colour: the picture's alpha is
// what the drawing covered, in parts too.
TEST_F(Metafiles, BlendedBitmapsGivePartialCoverage) {
  Bytes info;
  for (uint32_t v : {40u, 2u, 1u}) mftest::Put32(info, v);
  mftest::Put16(info, 1);
  mftest::Put16(info, 32);
  for (uint32_t v : {0u, 8u, 0u, 0u, 0u, 0u}) mftest::Put32(info, v);
  // Premultiplied B, G, R, A: opaque red, then red at alpha 128.
  const Bytes bits = {0, 0, 255, 255, 0, 0, 128, 128};
  auto blt = [&](uint32_t blendOrKey, int32_t y) {
    Bytes p;
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u, uint32_t(y), 20u, 10u, blendOrKey, 0u, 0u}) mftest::Put32(p, v);
    for (uint32_t v : {0x3F800000u, 0u, 0u, 0x3F800000u, 0u, 0u, 0u, 0u, 108u, 40u, 148u, 8u, 2u, 1u})
      mftest::Put32(p, v);
    p.insert(p.end(), info.begin(), info.end());
    p.insert(p.end(), bits.begin(), bits.end());
    return p;
  };
  const Bytes emf = EmfBuilder(20, 20)
                        .Raw(114, blt(0x01800000u, 0))      // AC_SRC_ALPHA, constant alpha 128
                        .Raw(116, blt(Rgb(128, 0, 0), 10))  // the half red is the key colour
                        .Finish();
  TViruzIvIO io;
  Import(io, emf, "emf");
  ASSERT_FALSE(io.Aborting);
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  EXPECT_NEAR(Pixel(px, 5, 5)[3], 128, 2);  // opaque source at half
  EXPECT_NEAR(Pixel(px, 15, 5)[3], 64, 2);  // half source at half
  EXPECT_EQ(Pixel(px, 5, 15)[3], 255);      // not the key colour
  EXPECT_EQ(Pixel(px, 15, 15)[3], 0);       // the key colour
}

// A two-colour DIB keeps its two colours, whichever is brighter.
TEST_F(Metafiles, TwoColourBitmapsKeepTheirColours) {
  Bytes stretch;
  for (uint32_t v : {0u, 0u, 9u, 9u, 0u, 0u, 0u, 0u, 2u, 1u, 80u, 48u, 128u, 4u, 0u, 0x00CC0020u, 10u, 10u})
    mftest::Put32(stretch, v);
  for (uint32_t v : {40u, 2u, 1u}) mftest::Put32(stretch, v);
  mftest::Put16(stretch, 1);
  mftest::Put16(stretch, 1);
  for (uint32_t v : {0u, 4u, 0u, 0u, 2u, 0u}) mftest::Put32(stretch, v);
  // Table: yellow, then dark blue; pixels: index 0, index 1.
  stretch.insert(stretch.end(), {0, 255, 255, 0, 100, 0, 0, 0, 0x40, 0, 0, 0});
  const Bytes emf = EmfBuilder(10, 10).Raw(81, stretch).Finish();
  TViruzIvIO io;
  Import(io, emf, "emf");
  ASSERT_FALSE(io.Aborting);
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  EXPECT_EQ(Pixel(px, 2, 5), (std::array<int, 4>{255, 255, 0, 255}));
  EXPECT_EQ(Pixel(px, 7, 5), (std::array<int, 4>{0, 0, 100, 255}));
}

TEST_F(Metafiles, TextLandsAtItsReferencePoint) {
  // EXTCREATEFONTINDIRECTW (height -20), SELECTOBJECT, SETBKMODE
  // transparent, SETTEXTCOLOR red, EXTTEXTOUTW "HI" at (10, 10) aligned
  // top left.
  Bytes font;
  for (uint32_t v : {1u, uint32_t(-20), 0u, 0u, 0u, 700u, 0u, 0u}) mftest::Put32(font, v);
  for (char c : std::string("DejaVu Sans")) mftest::Put16(font, uint32_t(c));
  font.resize(12 + 92 - 8 + 4, 0);
  Bytes text;
  for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 0u, 0u, 10u, 10u, 2u, 76u, 0u, 0u, 0u, 0u, 0u, 0u}) mftest::Put32(text, v);
  for (char c : std::string("HI")) mftest::Put16(text, uint32_t(c));
  const Bytes emf =
      EmfBuilder(100, 40).Raw(82, font).Rec(37, {1}).Rec(18, {1}).Rec(24, {Rgb(255, 0, 0)}).Raw(84, text).Finish();
  TViruzIvIO io;
  Import(io, emf, "emf");
  ASSERT_FALSE(io.Aborting);
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  int inkInside = 0, inkOutside = 0;
  for (int32_t y = 0; y < px.height; ++y)
    for (int32_t x = 0; x < px.width; ++x) {
      const uint8_t* p = px.At(x, y);
      if (p[3] < 128) continue;
      if (p[3] == 255) {
        EXPECT_EQ(p[0], 255);  // red over the black background
      }
      const bool inBox = x >= 10 && x < 50 && y >= 10 && y < 32;
      (inBox ? inkInside : inkOutside)++;
    }
  EXPECT_GT(inkInside, 40);
  EXPECT_EQ(inkOutside, 0);
}

// Any escapement a font record holds turns the text (the sanitizer of the
// test build stops at an overflow on the way).
TEST_F(Metafiles, TextAtAnyEscapement) {
  for (const int32_t escapement : {INT32_MIN, INT32_MAX, 900}) {
    SCOPED_TRACE(escapement);
    Bytes font;
    for (uint32_t v : {1u, uint32_t(-20), 0u, uint32_t(escapement), 0u, 700u, 0u, 0u}) mftest::Put32(font, v);
    for (char c : std::string("DejaVu Sans")) mftest::Put16(font, uint32_t(c));
    font.resize(12 + 92 - 8 + 4, 0);
    Bytes text;
    for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 0u, 0u, 50u, 20u, 2u, 76u, 0u, 0u, 0u, 0u, 0u, 0u}) mftest::Put32(text, v);
    for (char c : std::string("HI")) mftest::Put16(text, uint32_t(c));
    const Bytes emf = EmfBuilder(100, 40).Raw(82, font).Rec(37, {1}).Raw(84, text).Finish();
    TViruzIvIO io;
    Import(io, emf, "emf");
    EXPECT_FALSE(io.Aborting);
  }
}

// Letters as high as a metafile may ask (a damaged file's font, drawn on a
// 65x49 picture) cost what falls on the picture, not a glyph picture of
// their own size (a gigabyte).
TEST_F(Metafiles, HugeLettersAreBoundedByThePicture) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/emf-huge-letters.emf"));
  TIEMemStream stream(file.data(), int64_t(file.size()));
  TMetafile metafile;
  ASSERT_TRUE(metafile.LoadFromStream(stream));
  ASSERT_TRUE(SetMetafileDrawSize(metafile, 65, 49));
  const lftest::HeapPeak peak;
  TIEBitmap bitmap;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  DrawMetafile(metafile, bitmap, 0, true, progress);
  EXPECT_EQ(bitmap.Width, 65);
  if (lftest::HeapPeak::Available()) {
    EXPECT_LT(peak.Bytes(), int64_t(256) << 20);
  }
}

TEST_F(Metafiles, BandsJoinWithoutSeams) {
  // Tall enough for two bands at a width of 1100: a diagonal line and an
  // ellipse crossing the band edge.
  const Bytes emf = EmfBuilder(1100, 16000)
                        .Rec(38, {1, 0, 7, 0, Rgb(0, 0, 0)})  // CREATEPEN solid, 7 wide
                        .Rec(37, {1})
                        .Rec(39, {2, 0, Rgb(200, 100, 0), 0})
                        .Rec(37, {2})
                        .Rec(42, {50, 14300, 1050, 15900})  // ELLIPSE
                        .Rec(27, {0, 0})
                        .Rec(54, {1100, 16000})
                        .Finish();
  const auto path = dir_ / "tall.emf";
  iotest::WriteFileBytes(path, emf);
  TViruzIvIO io;
  io.ImportMetafile(path.string(), -1, -1, true);
  ASSERT_FALSE(io.Aborting);
  // The whole picture drawn at once by the player.
  TMetafile graphic;
  TIEMemStream s(emf.data(), int64_t(emf.size()));
  ASSERT_TRUE(graphic.LoadFromStream(s));
  QImage whole(1100, 16000, QImage::Format_ARGB32_Premultiplied);
  whole.fill(Qt::transparent);
  ASSERT_TRUE(DrawMetafileWithQt(graphic, 0, 16000, whole.bits(), whole.bytesPerLine()));
  int64_t different = 0;
  for (int32_t y = 0; y < 16000; ++y) {
    const uint8_t* a = static_cast<const uint8_t*>(io.WorkBitmap->GetAlphaChannel()->GetScanline(y));
    const QRgb* w = reinterpret_cast<const QRgb*>(whole.constScanLine(y));
    for (int32_t x = 0; x < 1100; ++x) different += std::abs(int(a[x]) - qAlpha(w[x])) > 1;
  }
  EXPECT_EQ(different, 0);
}

// A frame of metres (a 108-byte header and an end record claiming 5 m x
// 5 m) opens at a size a vector picture can be drawn at: its own size
// brought within the pixels a metafile is drawn with, then within the
// load's limits, which a picture is drawn smaller for rather than refused
// while one pixel fits. A thumbnail's request (scale 0, the box to cover)
// draws it straight at the box's size.
TEST_F(Metafiles, HugeFrameIsDrawnWithinTheLimits) {
  const Bytes huge = EmfBuilder(18898, 18898).Finish();
  ASSERT_EQ(huge.size(), 128u);
  struct Case {
    const char* name;
    int64_t maxPixels, maxMemory;
    int32_t boxW, boxH;  // a thumbnail's request, 0: the picture's own size
    int64_t wantAtMostPixels;
    int64_t heapBelow;
  };
  const Case cases[] = {
      {"own size", 0, 0, 0, 0, kMaxMetafileNaturalPixels, int64_t(400) << 20},
      {"pixel limit", 1000 * 1000, 0, 0, 0, 1000 * 1000, 16 << 20},
      {"memory limit", 0, 4 << 20, 0, 0, 1 << 20, 16 << 20},
      {"thumbnail", 0, 0, 128, 96, 128 * 128, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    if (c.maxPixels) io.Params->MaxPicturePixels = c.maxPixels;
    if (c.maxMemory) io.Params->MaxLoadMemory = c.maxMemory;
    if (c.boxW) {
      io.Params->JPEG_Scale = 0;
      io.Params->Width = c.boxW;
      io.Params->Height = c.boxH;
    }
    iotest::ExpectHeapPeakBelow(c.heapBelow, [&] { Import(io, huge, "emf"); });
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    const int32_t w = io.WorkBitmap->Width, h = io.WorkBitmap->Height;
    EXPECT_EQ(w, h);
    EXPECT_LE(int64_t(w) * h, c.wantAtMostPixels);
    EXPECT_GE(int64_t(w) * h, c.wantAtMostPixels / 4);
    if (c.boxW) {
      EXPECT_EQ(w, 128);
    }
    EXPECT_EQ(io.Params->Width, w);
  }
  // Not even one pixel fits: refused as too large, naming the setting.
  TViruzIvIO io;
  io.Params->MaxLoadMemory = 8;
  Import(io, huge, "emf");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearTooLarge);
  EXPECT_NE(io.AbortReason.Text().find(kMaxMemoryMBKey), std::string::npos) << io.AbortReason.Text();
  // A picture below the box is drawn at its own size.
  TViruzIvIO small;
  small.Params->JPEG_Scale = 0;
  small.Params->Width = small.Params->Height = 128;
  Import(small, mftest::EmfRectangle(40, 30), "emf");
  EXPECT_EQ(small.WorkBitmap->Width, 40);
  EXPECT_EQ(small.WorkBitmap->Height, 30);
}

// Long records and many records, drawn as the hostile scribble is (points
// spread over 18 times the frame under a wide pen), for each record kind
// that draws many points, in EMF and WMF: each draws within the picture,
// and an abort asked for while the band is drawn stops the drawing at the
// player's next look (the progress handler is asked between records, not
// only after the band).
enum class Scribble {
  PathStrokeAndFill,
  Polyline16,
  Polygon16,
  PolyBezier16,
  Polyline32,
  WmfPolyline,
  WmfPolygon,
  LineTos
};

// `points` points spread over `spread` times the frame each way.
Bytes ScribbleFile(Scribble kind, uint32_t points, uint32_t pen, uint32_t spread = 18) {
  constexpr int32_t kSide = 1000;
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return int32_t((seed >> 8) % (spread * kSide));
  };
  Bytes pts;
  for (uint32_t i = 0; i < points; ++i) {
    mftest::Put16(pts, uint32_t(next()));
    mftest::Put16(pts, uint32_t(next()));
  }
  if (kind == Scribble::WmfPolyline || kind == Scribble::WmfPolygon) {
    Bytes payload;
    mftest::Put16(payload, points);
    payload.insert(payload.end(), pts.begin(), pts.end());
    return WmfBuilder()
        .Rec(0x020B, {0, 0})
        .Rec(0x020C, {kSide, kSide})
        .Rec(0x02FA, {0, int32_t(pen), 0, 0xFF, 0})  // CREATEPENINDIRECT solid red
        .Rec(0x02FC, {0, 0xFF00, 0, 0})              // CREATEBRUSHINDIRECT solid green
        .Rec(0x012D, {0})
        .Rec(0x012D, {1})
        .Raw(kind == Scribble::WmfPolyline ? 0x0325 : 0x0324, payload)
        .Finish(false, 0, 0);
  }
  EmfBuilder emf(kSide, kSide);
  emf.Rec(38, {1, 0, pen, 0, Rgb(255, 0, 0)}).Rec(37, {1}).Rec(39, {2, 0, Rgb(0, 255, 0), 0}).Rec(37, {2});
  Bytes poly;
  for (uint32_t v : {0u, 0u, uint32_t(kSide), uint32_t(kSide), points}) mftest::Put32(poly, v);
  Bytes wide = poly;
  for (size_t i = 0; i < pts.size(); i += 2) mftest::Put32(wide, uint32_t(int16_t(pts[i] | pts[i + 1] << 8)));
  poly.insert(poly.end(), pts.begin(), pts.end());
  switch (kind) {
    case Scribble::PathStrokeAndFill:
      emf.Rec(59, {}).Rec(27, {0, 0}).Raw(89, poly).Rec(60, {}).Rec(63, {0, 0, kSide, kSide});
      break;
    case Scribble::Polyline16:
      emf.Raw(87, poly);
      break;
    case Scribble::Polygon16:
      emf.Raw(86, poly);
      break;
    case Scribble::PolyBezier16:
      emf.Raw(85, poly);
      break;
    case Scribble::Polyline32:
      emf.Raw(4, wide);
      break;
    case Scribble::LineTos:
      for (size_t i = 0; i < pts.size(); i += 4)
        emf.Rec(54, {uint32_t(int16_t(pts[i] | pts[i + 1] << 8)), uint32_t(int16_t(pts[i + 2] | pts[i + 3] << 8))});
      break;
    default:
      break;
  }
  return emf.Finish();
}

TEST_F(Metafiles, LongRecordsDrawAndStopBetweenRecords) {
  struct Case {
    const char* name;
    Scribble kind;
    uint32_t points, pen, spread = 18;
  };
  const Case cases[] = {
      {"path stroked and filled", Scribble::PathStrokeAndFill, 20000, 40},
      {"polyline, wide pen", Scribble::Polyline16, 20000, 40},
      {"polyline, thin pen", Scribble::Polyline16, 20000, 0},
      {"polyline, 32-bit points", Scribble::Polyline32, 20000, 40},
      {"polygon", Scribble::Polygon16, 5000, 1},
      {"bezier", Scribble::PolyBezier16, 6001, 40},
      {"few points", Scribble::Polyline16, 40, 3, 1},
      {"dense points", Scribble::Polyline16, 600, 3, 1},
      {"wmf polyline", Scribble::WmfPolyline, 20000, 40},
      {"wmf polygon", Scribble::WmfPolygon, 5000, 0},
      {"many small records", Scribble::LineTos, 20000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = ScribbleFile(c.kind, c.points, c.pen, c.spread);
    const TIOFileType type = c.kind == Scribble::WmfPolyline || c.kind == Scribble::WmfPolygon ? ioWMF : ioEMF;
    TViruzIvIO whole;
    TIEMemStream s(file.data(), int64_t(file.size()));
    whole.LoadFromStreamFormat(s, type);
    ASSERT_FALSE(whole.Aborting) << whole.AbortReason.Text();
    ASSERT_EQ(whole.WorkBitmap->Width, 1000);
    const Rgba px = iotest::FromBitmap(*whole.WorkBitmap);
    int64_t covered = 0, edges = 0;
    for (size_t i = 3; i < px.px.size(); i += 4) {
      covered += px.px[i] != 0;
      edges += px.px[i] != 0 && px.px[i] != 255;
    }
    EXPECT_GT(covered, 10000);
    // An ordinary drawing keeps its smoothed edges.
    if (c.points < 100) {
      EXPECT_GT(edges, 1000);
    }

    TViruzIvIO stopped;
    int calls = 0;
    stopped.OnProgress = [&](void*, int32_t) {
      if (++calls == 2) stopped.Aborting = true;
    };
    TIEMemStream again(file.data(), int64_t(file.size()));
    stopped.LoadFromStreamFormat(again, type);
    EXPECT_TRUE(stopped.Aborting);
    EXPECT_EQ(stopped.AbortReason.Kind(), iearCancelled);
    EXPECT_LE(calls, 3);  // the load's own last report at most
  }
}

// Damaged files: each sets Aborting, fires OnFinishWork once and leaves no
// file name, by extension and through the stream loader alike.
TEST_F(Metafiles, DamagedFiles) {
  const Bytes emf = mftest::EmfRectangle(40, 30);
  const Bytes wmf = mftest::WmfRectangle(40, 30, true);
  const Bytes bare = mftest::WmfRectangle(40, 30, false);
  auto with = [](Bytes b, size_t at, uint32_t v) {
    mftest::Set32(b, at, v);
    return b;
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); };
  const size_t firstRecord = 108;  // after the EMF header
  const size_t wmfFirst = 22 + 18;
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
  };
  const Case cases[] = {
      {"empty", {}, "emf"},
      {"one byte", {1}, "emf"},
      {"header only", cut(emf, 108), "emf"},
      {"cut before the end-of-file record", cut(emf, emf.size() - 20), "emf"},
      {"size beyond the data", with(emf, 48, uint32_t(emf.size() + 4)), "emf"},
      {"record size 0", with(emf, firstRecord + 4, 0), "emf"},
      {"record size not in words", with(emf, firstRecord + 4, 26), "emf"},
      {"record past the end", with(emf, firstRecord + 4, 0x7FFFFFF0), "emf"},
      {"no end-of-file record", with(emf, emf.size() - 20, 70), "emf"},
      {"record smaller than its fixed fields", with(emf, firstRecord + 4, 16), "emf"},
      {"polyline counting points past its end", EmfBuilder(40, 30).Rec(4, {0, 0, 40, 30, 5, 1, 1, 2, 2}).Finish(),
       "emf"},
      {"empty frame and bounds", with(with(with(emf, 32, 0), 16, 0xFFFFFFF0u), 24, 5), "emf"},
      {"wrong signature", with(emf, 40, 0x20202020), "emf"},
      {"wmf cut", cut(wmf, wmf.size() - 6), "wmf"},
      {"wmf record size 0", with(wmf, wmfFirst, 0), "wmf"},
      {"wmf record past the end", with(wmf, wmfFirst, 0x40000000), "wmf"},
      {"wmf placeable box empty", with(wmf, 10, 0), "wmf"},
      {"wmf placeable inch 0", with(wmf, 12, uint32_t(30) | 0u << 16), "wmf"},
      {"wmf without placeable header nor window", WmfBuilder().Rec(0x041B, {30, 40, 0, 0}).Finish(false, 0, 0), "wmf"},
      {"wmf header size not 9", with(bare, 0, 0x00080001), "wmf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    int finished = 0;
    io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
    Import(io, c.file, c.ext);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.Kind(), iearNone);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(io.Params->FileName, "");
    TIEMemStream s(c.file.data(), int64_t(c.file.size()));
    io.LoadFromStreamFormat(s, std::string(c.ext) == "emf" ? ioEMF : ioWMF);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.Kind(), iearNone);
  }
}

// An EMF whose record chain breaks after the rectangle: the load reports
// the damage, and the rectangle stays drawn.
TEST_F(Metafiles, BrokenChainKeepsWhatWasDrawn) {
  const Bytes emf = mftest::EmfRectangle(40, 30);
  const Bytes cut(emf.begin(), emf.end() - 20);  // no end-of-file record
  Bytes broken = emf;
  mftest::Set32(broken, emf.size() - 20 + 4, 0x7FFFFFF0);  // the end-of-file record runs past the end
  TViruzIvIO whole;
  TIEMemStream ws(emf.data(), int64_t(emf.size()));
  whole.LoadFromStreamFormat(ws, ioEMF);
  ASSERT_FALSE(whole.Aborting);
  for (const Bytes& file : {cut, broken}) {
    TViruzIvIO io;
    TIEMemStream s(file.data(), int64_t(file.size()));
    io.LoadFromStreamFormat(s, ioEMF);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(20, 15), (TRGB{255, 0, 0}));  // blue
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*whole.WorkBitmap)), 0);
  }
}

// A record whose counts or offsets run past it, or a path used inside its
// bracket, breaks the chain there: the rectangle drawn before it stays,
// and the load aborts naming the damage.
TEST_F(Metafiles, RecordsThatContradictThemselvesBreakTheChain) {
  const auto emfThen = [](const std::function<void(EmfBuilder&)>& add) {
    EmfBuilder b(40, 30);
    b.Rec(39, {1, 0, Rgb(0, 0, 255), 0}).Rec(37, {1}).Rec(37, {0x80000008}).Rec(43, {10, 7, 30, 22});
    add(b);
    return b.Finish();
  };
  const auto wmfThen = [](const std::function<void(WmfBuilder&)>& add) {
    WmfBuilder b;
    b.Rec(0x020B, {0, 0})
        .Rec(0x020C, {30, 40})
        .Rec(0x02FC, {0, 0, 0xFF, 0})
        .Rec(0x02FA, {5, 0, 0, 0, 0})
        .Rec(0x012D, {0})
        .Rec(0x012D, {1})
        .Rec(0x041B, {22, 30, 7, 10});
    add(b);
    return b.Finish(true, 40, 30);
  };
  Bytes smallText;  // SMALLTEXTOUT of 8-bit characters without a rectangle
  for (uint32_t v : {2u, 2u, 30u, 0x300u, 1u, 0u, 0u}) mftest::Put32(smallText, v);
  smallText.insert(smallText.end(), {'H', 'i'});
  Bytes wmfText;  // TEXTOUT claiming 20 characters, holding 2 and the place
  for (uint32_t v : {20u, uint32_t('H' | 'i' << 8), 2u, 2u}) mftest::Put16(wmfText, v);
  struct Case {
    const char* name;
    Bytes file;
    TIOFileType type;
    const char* text;
  } cases[] = {
      {"text past its end", emfThen([](EmfBuilder& b) { b.Raw(84, mftest::ExtTextOutW(2, 2, "Hi", 40)); }), ioEMF,
       "text record"},
      {"text offset past its end", emfThen([](EmfBuilder& b) {
         Bytes t = mftest::ExtTextOutW(2, 2, "Hi", 2);
         mftest::Set32(t, 40, 200);  // offString
         b.Raw(84, t);
       }),
       ioEMF, "text record"},
      {"advances past its end", emfThen([](EmfBuilder& b) {
         Bytes t = mftest::ExtTextOutW(2, 2, "Hi", 2);
         mftest::Set32(t, 64, 76);  // offDx: the characters, not two advances
         b.Raw(84, t);
       }),
       ioEMF, "text record"},
      {"small text past its end", emfThen([&](EmfBuilder& b) { b.Raw(108, smallText); }), ioEMF, "text record"},
      {"path filled in its bracket", emfThen([](EmfBuilder& b) {
         b.Rec(59, {}).Rec(27, {0, 0}).Rec(54, {40, 30}).Rec(62, {0, 0, 0, 0}).Rec(60, {});
       }),
       ioEMF, "path records out of order"},
      {"path ended unopened", emfThen([](EmfBuilder& b) {
         b.Rec(60, {}).Rec(43, {0, 0, 40, 30});
       }),
       ioEMF, "path records out of order"},
      {"bitmap past its end", emfThen([](EmfBuilder& b) {
         Bytes blt(92, 0);
         mftest::Set32(blt, 76, 100);  // offBmiSrc
         mftest::Set32(blt, 80, 40);   // cbBmiSrc: past the 100-byte record
         b.Raw(76, blt);
       }),
       ioEMF, "bitmap record"},
      {"wmf text past its end", wmfThen([&](WmfBuilder& b) { b.Raw(0x0521, wmfText); }), ioWMF, "text record"},
  };
  const Bytes soundEmf = emfThen([](EmfBuilder&) {}), soundWmf = wmfThen([](WmfBuilder&) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool emf = c.type == ioEMF;
    TViruzIvIO whole, io;
    Import(whole, emf ? soundEmf : soundWmf, emf ? "emf" : "wmf");
    ASSERT_FALSE(whole.Aborting);
    Import(io, c.file, emf ? "emf" : "wmf");
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason.Kind(), iearDamaged);
    EXPECT_NE(io.AbortReason.Text().find(c.text), std::string::npos) << io.AbortReason.Text();
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(20, 15), (TRGB{255, 0, 0}));  // blue
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*whole.WorkBitmap)), 0);
  }
}

// --- pictures that bitmap records carry whole ---

// A flat picture of w x h in one colour (blue, green, red bytes), written
// by our JPEG or PNG writer.
Bytes FlatPicture(bool jpeg, int32_t w, int32_t h, std::array<uint8_t, 3> bgr) {
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(w, h, ie24RGB));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int32_t x = 0; x < w; ++x) std::memcpy(row + 3 * x, bgr.data(), 3);
  }
  TMemoryStream out;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  if (jpeg)
    WriteJpegStream(out, b, params, progress);
  else
    WritePngStream(out, b, params, progress, nullptr);
  EXPECT_FALSE(aborting);
  return out.Bytes();
}

// The PNG with a wrong checksum in its first `chunk`.
Bytes WithWrongChecksum(Bytes png, const char* chunk) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    if (std::equal(chunk, chunk + 4, png.begin() + std::ptrdiff_t(at + 4))) {
      png.at(at + 8 + length) ^= 0xFF;
      break;
    }
    at += 12 + length;
  }
  return png;
}

// A progressive JPEG claiming w x h over one DC scan of 12 bytes.
Bytes OneScanJpeg(uint16_t w, uint16_t h) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  j.insert(j.end(), 64, 1);
  j.insert(j.end(), {0xFF, 0xC2, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 3, 1, 0x11,
                     0, 2, 0x11, 0, 3, 0x11, 0});
  for (uint8_t table : {0x00, 0x10}) {
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, table, 1});
    j.insert(j.end(), 15, 0);
    j.push_back(0);
  }
  j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 0, 0});
  j.insert(j.end(), 12, 0);
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

// A DIB header of w x h whose bits are a whole JPEG (compression 4) or
// PNG (5) of `size` bytes.
Bytes PictureDibHeader(bool jpeg, int32_t w, int32_t h, size_t size) {
  Bytes b;
  for (uint32_t v : {40u, uint32_t(w), uint32_t(h)}) mftest::Put32(b, v);
  mftest::Put16(b, 1);
  mftest::Put16(b, 0);
  for (uint32_t v : {jpeg ? 4u : 5u, uint32_t(size), 0u, 0u, 0u, 0u}) mftest::Put32(b, v);
  return b;
}

// The records that carry a bitmap, each drawing it over (x, y, side, side)
// of the picture.
enum class Carrier { EmfStretchDiBits, EmfBitBlt, EmfBrush, WmfStretchDib, WmfBrush };

Bytes EmfStretchDiBits(const Bytes& header, const Bytes& file, int32_t x, int32_t y, int32_t side, int32_t w,
                       int32_t h) {
  Bytes p;
  for (uint32_t v : {0u, 0u, 0u, 0u, uint32_t(x), uint32_t(y), 0u, 0u, uint32_t(w), uint32_t(h), 80u, 40u, 120u,
                     uint32_t(file.size()), 0u, 0x00CC0020u, uint32_t(side), uint32_t(side)})
    mftest::Put32(p, v);
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), file.begin(), file.end());
  return p;
}

// One picture (`file` under `header`, which says w x h) drawn by one
// carrier over (x, y, side, side), added to the EMF or WMF being built.
void AddCarrier(Carrier carrier, EmfBuilder& emf, WmfBuilder& wmf, uint32_t slot, const Bytes& header,
                const Bytes& file, int32_t x, int32_t y, int32_t side, int32_t w, int32_t h) {
  Bytes dib = header;
  dib.insert(dib.end(), file.begin(), file.end());
  switch (carrier) {
    case Carrier::EmfStretchDiBits:
      emf.Raw(81, EmfStretchDiBits(header, file, x, y, side, w, h));
      break;
    case Carrier::EmfBitBlt: {  // SETSTRETCHBLTMODE is no matter: drawn 1:1
      Bytes p;
      for (uint32_t v : {0u, 0u, 0u, 0u, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), 0x00CC0020u, 0u, 0u})
        mftest::Put32(p, v);
      for (uint32_t v : {0x3F800000u, 0u, 0u, 0x3F800000u, 0u, 0u, 0u, 0u, 100u, 40u, 140u, uint32_t(file.size())})
        mftest::Put32(p, v);
      p.insert(p.end(), dib.begin(), dib.end());
      emf.Raw(76, p);
      break;
    }
    case Carrier::EmfBrush: {
      Bytes p;
      for (uint32_t v : {slot, 0u, 32u, 40u, 72u, uint32_t(file.size())}) mftest::Put32(p, v);
      p.insert(p.end(), dib.begin(), dib.end());
      emf.Raw(94, p)
          .Rec(37, {slot})
          .Rec(37, {0x80000008})
          .Rec(43, {uint32_t(x), uint32_t(y), uint32_t(x + side), uint32_t(y + side)});
      break;
    }
    case Carrier::WmfStretchDib: {
      Bytes p;
      for (int32_t v : {0x0020, 0x00CC, 0, h, w, 0, 0, side, side, y, x}) mftest::Put16(p, uint32_t(v));
      p.insert(p.end(), dib.begin(), dib.end());
      wmf.Raw(0x0F43, p);
      break;
    }
    case Carrier::WmfBrush: {
      Bytes p;
      for (int32_t v : {5, 0}) mftest::Put16(p, uint32_t(v));  // BS_DIBPATTERN, DIB_RGB_COLORS
      p.insert(p.end(), dib.begin(), dib.end());
      // The brush takes the table's first free slot, the null pen the next.
      wmf.Raw(0x0142, p).Rec(0x012D, {0}).Rec(0x02FA, {5, 0, 0, 0, 0}).Rec(0x012D, {1});
      wmf.Rec(0x041B, {y + side, x + side, y, x});
      break;
    }
  }
}

bool IsWmf(Carrier c) { return c == Carrier::WmfStretchDib || c == Carrier::WmfBrush; }

Bytes Finished(Carrier carrier, EmfBuilder& emf, WmfBuilder& wmf, int32_t w, int32_t h) {
  return IsWmf(carrier) ? wmf.Finish(true, int16_t(w), int16_t(h)) : emf.Finish();
}

const Carrier kCarriers[] = {Carrier::EmfStretchDiBits, Carrier::EmfBitBlt, Carrier::EmfBrush, Carrier::WmfStretchDib,
                             Carrier::WmfBrush};
const char* CarrierName(Carrier c) {
  static const char* const kNames[] = {"EMF STRETCHDIBITS", "EMF BITBLT", "EMF pattern brush", "WMF STRETCHDIB",
                                       "WMF pattern brush"};
  return kNames[int(c)];
}

// A JPEG or PNG in each record that carries a bitmap is drawn as its
// picture; one larger than its DIB header says, or one whose data cannot
// fill the picture it claims, is left out, and the load says it was
// drawn in part (the flag clear), naming why.
// A 24-bit DIB of side x side pixels of one colour: its header, then its
// rows.
std::pair<Bytes, Bytes> SolidDib24(int32_t side, uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t rowLen = (uint32_t(side) * 3 + 3) / 4 * 4;
  Bytes header;
  for (uint32_t v : {40u, uint32_t(side), uint32_t(side)}) mftest::Put32(header, v);
  mftest::Put16(header, 1);
  mftest::Put16(header, 24);
  for (uint32_t v : {0u, rowLen * uint32_t(side), 0u, 0u, 0u, 0u}) mftest::Put32(header, v);
  Bytes rows(size_t(rowLen) * size_t(side), 0);
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      uint8_t* p = rows.data() + size_t(y) * rowLen + size_t(x) * 3;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  return {header, rows};
}

// A real drawing of 42 bitmaps of 143 x 143 drew far slower in system
// time than their pixels cost: the pictures a record's bitmap is made in
// were given back to the system and made again for every record. They are
// kept from one record to the next, except a picture a pattern brush
// still holds, which keeps its own pixels.
TEST_F(Metafiles, BitmapsOfOneSizeAreMadeInTheSamePicture) {
  constexpr int32_t kSide = 143, kColumns = 6;
  auto colour = [](int32_t k) { return std::array<uint8_t, 3>{uint8_t(k * 5), uint8_t(255 - k * 5), uint8_t(k * 37)}; };
  auto drawing = [&](int32_t records) {
    const int32_t rows = (records + kColumns - 1) / kColumns;
    EmfBuilder emf(kColumns * kSide, (rows + 1) * kSide);
    // A red pattern brush, selected before the bitmaps and filled after them.
    const auto [brushHeader, brushRows] = SolidDib24(kSide, 255, 0, 0);
    Bytes brush;
    for (uint32_t v : {1u, 0u, 32u, 40u, 72u, uint32_t(brushRows.size())}) mftest::Put32(brush, v);
    brush.insert(brush.end(), brushHeader.begin(), brushHeader.end());
    brush.insert(brush.end(), brushRows.begin(), brushRows.end());
    emf.Raw(94, brush).Rec(37, {1}).Rec(37, {0x80000008});
    for (int32_t k = 0; k < records; ++k) {
      const auto c = colour(k);
      const auto [header, bits] = SolidDib24(kSide, c[0], c[1], c[2]);
      emf.Raw(81, EmfStretchDiBits(header, bits, k % kColumns * kSide, k / kColumns * kSide, kSide, kSide, kSide));
    }
    const uint32_t top = uint32_t(rows * kSide);
    return emf.Rec(43, {0u, top, uint32_t(kSide), top + kSide}).Finish();
  };
  int64_t blocks[2] = {0, 0};
  for (int32_t records : {2, 42}) {
    SCOPED_TRACE(std::to_string(records) + " bitmaps");
    TViruzIvIO io;
    const Bytes file = drawing(records);
    lftest::HeapPeak heap;
    Import(io, file, "emf", -1, -1, false);
    blocks[records == 42] = heap.LargeBlocks();
    ASSERT_FALSE(io.Aborting);
    const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
    for (int32_t k = 0; k < records; ++k) {
      const auto c = colour(k);
      EXPECT_EQ(Pixel(px, k % kColumns * kSide + kSide / 2, k / kColumns * kSide + kSide / 2),
                (std::array<int, 4>{c[0], c[1], c[2], 255}))
          << k;
    }
    const int32_t top = (records + kColumns - 1) / kColumns * kSide;
    EXPECT_EQ(Pixel(px, kSide / 2, top + kSide / 2), (std::array<int, 4>{255, 0, 0, 255}));
  }
  if (lftest::HeapPeak::Available()) {
    EXPECT_LT(blocks[1] - blocks[0], 40);
  }
}

TEST_F(Metafiles, PicturesInBitmapRecords) {
  const std::array<uint8_t, 3> blue = {255, 0, 0};
  struct Picture {
    const char* name;
    bool jpeg;
    Bytes file;
    int32_t headerW, headerH;
    TIEAbortKind warning;  // iearNone: drawn
    const char* text;
  };
  const Picture pictures[] = {
      {"jpeg", true, FlatPicture(true, 16, 16, blue), 16, 16, iearNone, ""},
      {"png", false, FlatPicture(false, 16, 16, blue), 16, 16, iearNone, ""},
      {"jpeg larger than its header", true, FlatPicture(true, 16, 16, blue), 16, 8, iearDamaged,
       "holds a JPEG of 16 x 16 pixels in a bitmap of 16 x 8"},
      {"png larger than its header", false, FlatPicture(false, 16, 16, blue), 8, 16, iearDamaged,
       "holds a PNG of 16 x 16 pixels in a bitmap of 8 x 16"},
      // A whole JPEG whose scans cannot fill it is damaged, not cut.
      {"progressive jpeg of one tiny scan", true, OneScanJpeg(2000, 2000), 2000, 2000, iearDamaged,
       "too little data for 2000 x 2000"},
      {"not a png", false, Bytes(64, 7), 16, 16, iearDamaged, "PNG"},
      // The reader's reason told of the bitmap inside, not of the metafile.
      {"png with a wrong checksum", false, WithWrongChecksum(FlatPicture(false, 16, 16, blue), "IDAT"), 16, 16,
       iearDamaged, "has a bitmap whose PNG is damaged (a wrong checksum in its IDAT chunk)"},
  };
  for (const Carrier carrier : kCarriers) {
    for (const Picture& picture : pictures) {
      SCOPED_TRACE(std::string(CarrierName(carrier)) + ", " + picture.name);
      EmfBuilder emf(40, 40);
      WmfBuilder wmf;
      wmf.Rec(0x020B, {0, 0}).Rec(0x020C, {40, 40});
      AddCarrier(carrier, emf, wmf, 1,
                 PictureDibHeader(picture.jpeg, picture.headerW, picture.headerH, picture.file.size()), picture.file,
                 10, 10, 16, picture.headerW, picture.headerH);
      TViruzIvIO io;
      Import(io, Finished(carrier, emf, wmf, 40, 40), IsWmf(carrier) ? "wmf" : "emf");
      ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
      const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
      EXPECT_EQ(io.AbortReason.Kind(), picture.warning) << io.AbortReason.Text();
      EXPECT_NE(io.AbortReason.Text().find(picture.text), std::string::npos) << io.AbortReason.Text();
      const std::array<int, 4> middle = Pixel(px, 18, 18);
      if (picture.warning == iearNone) {
        EXPECT_NEAR(middle[2], 255, 8);
        EXPECT_NEAR(middle[0], 0, 8);
        EXPECT_EQ(middle[3], 255);
      } else {
        // A blit draws nothing; a brush without its picture fills grey.
        EXPECT_TRUE(middle[3] == 0 || (std::abs(middle[0] - middle[2]) < 8 && middle[0] == middle[1])) << middle[0];
      }
      EXPECT_EQ(Pixel(px, 5, 5)[3], 0);
    }
  }
}

// Pictures decoded from records count against what one drawing may decode
// (16 megapixels): a JPEG past what is left is decoded smaller and still
// covers its place; a PNG past it is left out, and the load says so.
TEST_F(Metafiles, PicturesInRecordsWithinTheDrawingsBound) {
  const Bytes png = FlatPicture(false, 3000, 3000, {0, 0, 255});
  const Bytes jpeg = FlatPicture(true, 3000, 3000, {0, 255, 0});
  const Bytes emf =
      EmfBuilder(60, 20)
          .Raw(81, EmfStretchDiBits(PictureDibHeader(false, 3000, 3000, png.size()), png, 0, 0, 20, 3000, 3000))
          .Raw(81, EmfStretchDiBits(PictureDibHeader(true, 3000, 3000, jpeg.size()), jpeg, 20, 0, 20, 3000, 3000))
          .Raw(81, EmfStretchDiBits(PictureDibHeader(false, 3000, 3000, png.size()), png, 40, 0, 20, 3000, 3000))
          .Finish();
  TViruzIvIO io;
  Import(io, emf, "emf");
  ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
  EXPECT_EQ(io.AbortReason.Kind(), iearTooLarge);
  EXPECT_NE(io.AbortReason.Text().find("more than its drawing may decode"), std::string::npos) << io.AbortReason.Text();
  const Rgba px = iotest::FromBitmap(*io.WorkBitmap);
  EXPECT_EQ(Pixel(px, 10, 10), (std::array<int, 4>{255, 0, 0, 255}));
  for (int32_t x : {21, 30, 38}) {
    for (int32_t y : {1, 10, 18}) {
      EXPECT_NEAR(Pixel(px, x, y)[1], 255, 8) << x << "," << y;
      EXPECT_EQ(Pixel(px, x, y)[3], 255) << x << "," << y;
    }
  }
  EXPECT_EQ(Pixel(px, 50, 10)[3], 0);
}

// A brush's picture is charged to the load for as long as the brush
// lives: two brushes of a picture fit the budget one after the other, not
// together, and the second then refuses the load as too large.
TEST_F(Metafiles, BrushPicturesAreChargedWhileTheyLive) {
  const Bytes png = FlatPicture(false, 1000, 1000, {0, 0, 255});
  const auto brush = [&](uint32_t slot) {
    Bytes p;
    for (uint32_t v : {slot, 0u, 32u, 40u, 72u, uint32_t(png.size())}) mftest::Put32(p, v);
    const Bytes header = PictureDibHeader(false, 1000, 1000, png.size());
    p.insert(p.end(), header.begin(), header.end());
    p.insert(p.end(), png.begin(), png.end());
    return p;
  };
  for (const bool deleteFirst : {true, false}) {
    SCOPED_TRACE(deleteFirst ? "the first deleted" : "both alive");
    EmfBuilder emf(40, 40);
    emf.Raw(94, brush(1)).Rec(37, {1}).Rec(37, {0x80000000});
    if (deleteFirst) emf.Rec(40, {1});
    emf.Raw(94, brush(2)).Rec(37, {2}).Rec(43, {20, 20, 40, 40});
    TViruzIvIO io;
    io.Params->MaxLoadMemory = 8 << 20;
    Import(io, emf.Finish(), "emf");
    EXPECT_EQ(io.Aborting.load(), !deleteFirst) << io.AbortReason.Text();
    EXPECT_EQ(io.AbortReason.Kind(), deleteFirst ? iearNone : iearTooLarge) << io.AbortReason.Text();
  }
}

// The stop check is asked while a picture in a record is decoded (the
// project's own JPEG or PNG reader), not only between records: asked to
// stop inside the record, the player leaves the picture undrawn.
TEST_F(Metafiles, StopsWithinPicturesInRecords) {
  const Bytes big = FlatPicture(false, 2000, 2000, {0, 0, 255});
  const Bytes emf =
      EmfBuilder(2000, 2000)
          .Raw(81, EmfStretchDiBits(PictureDibHeader(false, 2000, 2000, big.size()), big, 0, 0, 2000, 2000, 2000))
          .Finish();
  TMetafile graphic;
  TIEMemStream s(emf.data(), int64_t(emf.size()));
  ASSERT_TRUE(graphic.LoadFromStream(s));
  QImage band(2000, 2000, QImage::Format_ARGB32_Premultiplied);
  band.fill(Qt::transparent);
  // The player looks before each of the two records (the header and the
  // bitmap); the third look is the reader's.
  int looks = 0;
  TMetafileDrawControl control;
  control.Stop = [&] { return ++looks > 2; };
  ASSERT_TRUE(DrawMetafileWithQt(graphic, 0, 2000, band.bits(), band.bytesPerLine(), control));
  EXPECT_GT(looks, 2);
  for (const QPoint p : {QPoint(1000, 0), QPoint(1000, 1000), QPoint(1000, 1999)}) EXPECT_EQ(qAlpha(band.pixel(p)), 0);
}

// A shape of more points than kMaxPathPoints (a path built over many
// records) is left out, the shapes after it are drawn, and the load says
// it was drawn in part (the flag clear, as for a cut file).
TEST_F(Metafiles, ShapesPastThePointBoundAreTold) {
  constexpr uint32_t kPoints = 65536, kRecords = uint32_t(kMaxPathPoints / kPoints) + 1;
  Bytes polylineTo;
  for (uint32_t v : {0u, 0u, 1000u, 4000u, kPoints}) mftest::Put32(polylineTo, v);
  for (uint32_t i = 0; i < kPoints; ++i) {
    mftest::Put16(polylineTo, i % 1000);
    mftest::Put16(polylineTo, i % 2 ? 4000 : 0);
  }
  EmfBuilder emf(1000, 4000);
  emf.Rec(38, {1, 0, 0, 0, Rgb(0, 0, 0)}).Rec(37, {1});  // a hairline pen
  emf.Rec(59, {}).Rec(27, {0, 0});                       // BEGINPATH, MOVETOEX
  for (uint32_t k = 0; k < kRecords; ++k) emf.Raw(89, polylineTo);
  emf.Rec(60, {}).Rec(64, {0, 0, 1000, 4000});  // ENDPATH, STROKEPATH
  emf.Rec(39, {2, 0, Rgb(255, 0, 0), 0}).Rec(37, {2}).Rec(43, {100, 100, 300, 3000});
  TViruzIvIO io;
  Import(io, emf.Finish(), "emf");
  ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
  EXPECT_EQ(io.AbortReason.Kind(), iearTooLarge);
  EXPECT_NE(io.AbortReason.Text().find("left out"), std::string::npos) << io.AbortReason.Text();
  // The editor says the picture opened in part, not that it was too large
  // to open.
  EXPECT_EQ(DescribePartReason(io.AbortReason), "it has shapes past the bounds of drawing work, which were left out");
  EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(200, 1000), (TRGB{0, 0, 255}));  // the red rectangle after it
  // Whereas a drawing within the bound is a plain success.
  TViruzIvIO plain;
  Import(plain, mftest::EmfRectangle(400, 300), "emf");
  EXPECT_EQ(plain.AbortReason.Kind(), iearNone);
}

// --- records that are not paths ---

// A transparent picture of w x h to draw into.
QImage Transparent(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Loads the metafile, sets the size it is drawn at (its own when 0) and
// draws its rows from `top` into `band`, asking and telling `control`;
// `graphic` gets the metafile as it was drawn. False when it does not load
// or draw.
bool DrawRows(const Bytes& file, int32_t width, int32_t height, int32_t top, QImage& band,
              TMetafileDrawControl& control, TMetafile* graphic = nullptr) {
  TMetafile own;
  TMetafile& g = graphic ? *graphic : own;
  TIEMemStream s(file.data(), int64_t(file.size()));
  return g.LoadFromStream(s) && (width == 0 || SetMetafileDrawSize(g, width, height)) &&
         DrawMetafileWithQt(g, top, band.height(), band.bits(), band.bytesPerLine(), control);
}

// Region data (RGNDATA) of the rectangles (left, top, right, bottom).
Bytes RegionData(const std::vector<std::array<int32_t, 4>>& rects) {
  Bytes b;
  for (uint32_t v : {32u, 1u, uint32_t(rects.size()), uint32_t(rects.size() * 16), 0u, 0u, 0u, 0u}) mftest::Put32(b, v);
  for (const auto& r : rects)
    for (int32_t v : r) mftest::Put32(b, uint32_t(v));
  return b;
}

// The fields of an EXTTEXTOUTW record of `text` at (x, y), each letter
// `advance` units after the last (the record's own advances).
Bytes TextWithAdvances(const std::string& text, int32_t x, int32_t y, int32_t advance) {
  const auto letters = uint32_t(text.size());
  Bytes b;
  const uint32_t offString = 76, offDx = offString + ((letters * 2 + 3) & ~3u);
  for (uint32_t v :
       {0u, 0u, 0u, 0u, 1u, 0u, 0u, uint32_t(x), uint32_t(y), letters, offString, 0u, 0u, 0u, 0u, 0u, offDx})
    mftest::Put32(b, v);
  for (const char c : text) mftest::Put16(b, uint8_t(c));
  while (b.size() % 4) b.push_back(0);
  for (uint32_t i = 0; i < letters; ++i) mftest::Put32(b, uint32_t(advance));
  return b;
}

// A font `height` units high, made and selected.
void SelectFont(EmfBuilder& emf, int32_t height) {
  Bytes font;
  for (uint32_t v : {2u, uint32_t(-height), 0u, 0u, 0u, 400u}) mftest::Put32(font, v);
  font.resize(8 + 4 + 92 - 8, 0);  // the rest of the LOGFONTW: no face, Qt's default
  emf.Raw(82, font).Rec(37, {2});
}

// The pixels in which two pictures of one size differ, and where the
// first of them is.
std::pair<int64_t, QPoint> PixelsApart(const QImage& a, const QImage& b) {
  int64_t apart = 0;
  QPoint first(-1, -1);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y) && apart++ == 0) first = QPoint(x, y);
  return {apart, first};
}

// A long text drawn in narrow bands looks exactly as the whole picture
// draws it (its letters kern, "AV", and join, "fi"), for letters Qt fills
// itself and letters filled as outlines. Drawn letter by letter at its own
// advances, the letters that cannot reach a band are not drawn there: the
// narrow bands show each letter's every pixel all the same.
TEST_F(Metafiles, LongTextsInBandsLookAsOneCall) {
  constexpr int32_t kWidth = 16000, kHeight = 800, kBandRows = 50;
  std::string text;
  while (text.size() < 70) text += "AVAWTo fij ";
  text.resize(70);
  for (const auto& [height, advance] : {std::pair{300, 0}, {300, 230}, {600, 0}, {600, 460}}) {
    SCOPED_TRACE(std::to_string(height) + " units high, advances " + std::to_string(advance));
    EmfBuilder b(kWidth, kHeight);
    SelectFont(b, height);
    b.Rec(18, {1});  // SETBKMODE transparent
    b.Raw(84, advance ? TextWithAdvances(text, 0, 20, advance) : mftest::ExtTextOutW(0, 20, text, 70));
    const Bytes file = b.Finish();
    QImage whole = Transparent(kWidth, kHeight), bands = Transparent(kWidth, kHeight);
    TMetafileDrawControl control;
    ASSERT_TRUE(DrawRows(file, 0, 0, 0, whole, control));
    for (int32_t top = 0; top < kHeight; top += kBandRows) {
      QImage band = Transparent(kWidth, kBandRows);
      ASSERT_TRUE(DrawRows(file, 0, 0, top, band, control));
      QPainter(&bands).drawImage(0, top, band);
    }
    EXPECT_EQ(control.LeftOut, TMetafileFault::None) << control.LeftOutText;
    int64_t covered = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) covered += qAlpha(whole.pixel(x, y)) != 0;
    EXPECT_GT(covered, 500000);
    const auto [apart, first] = PixelsApart(whole, bands);
    EXPECT_EQ(apart, 0) << "first at " << first.x() << ", " << first.y();
  }
}

// A clip region's rectangles, which may overlap, cross, touch, nest or
// repeat, clip as their union does, pixel for pixel, at the picture's own
// size and drawn smaller (where their edges fall between pixels): where
// two overlap the region is still there (not cut out, as an even-odd path
// of them would be). A grid of more bars than a clip may hold is taken as
// its bounding box, and the drawing says so.
TEST_F(Metafiles, ClipRegionOfCrossingRectanglesIsTheirUnion) {
  constexpr int32_t kSide = 400;
  using Rects = std::vector<std::array<int32_t, 4>>;
  const auto grid = [](int32_t bars, bool overlapping) {
    Rects r;
    const int32_t step = kSide / bars;
    for (int32_t k = 0; k < bars; ++k) {
      r.push_back({0, k * step, kSide, k * step + step / 5});  // rows
      r.push_back({k * step, 0, k * step + step / 5, kSide});  // columns, each crossing every row
      if (overlapping) r.push_back({k * step + step / 10, 0, k * step + step / 4, kSide});
    }
    return r;
  };
  struct Case {
    const char* name;
    Rects rects;
    bool boxed;
  };
  const Case cases[] = {
      {"crossing and overlapping bars", grid(8, true), false},
      {"touching, nested, repeated and reversed",
       {{10, 10, 100, 60},
        {100, 10, 190, 60},
        {10, 60, 190, 90},
        {30, 20, 50, 40},
        {30, 20, 50, 40},
        {390, 390, 250, 200},
        {200, 250, 390, 390},
        {120, 150, 121, 390}},
       false},
      {"more bars than a clip holds", grid(64, false), true},
  };
  for (const Case& c : cases) {
    const Bytes region = RegionData(c.rects);
    Bytes select;
    for (uint32_t v : {uint32_t(region.size()), 5u}) mftest::Put32(select, v);
    select.insert(select.end(), region.begin(), region.end());
    const Bytes file = EmfBuilder(kSide, kSide)
                           .Raw(75, select)  // EXTSELECTCLIPRGN, RGN_COPY
                           .Rec(39, {1, 0, Rgb(0, 0, 255), 0})
                           .Rec(37, {1})
                           .Rec(37, {0x80000008})
                           .Rec(43, {0, 0, uint32_t(kSide), uint32_t(kSide)})
                           .Finish();
    for (const int32_t side : {kSide, 287}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(side));
      TMetafile graphic;
      QImage band = Transparent(side, side);
      TMetafileDrawControl control;
      ASSERT_TRUE(DrawRows(file, side, side, 0, band, control, &graphic));
      // The same rectangle under Qt's union of the rectangles, or under
      // their bounding box, both mapped as the player maps the records.
      const QTransform toPicture =
          QTransform::fromTranslate(-graphic.FrameLeft, -graphic.FrameTop) *
          QTransform::fromScale(graphic.Width / graphic.FrameWidth, graphic.Height / graphic.FrameHeight);
      QPainterPath clip, box, whole;
      clip.setFillRule(Qt::WindingFill);  // a region is where any of its rectangles is
      for (const auto& [l, t, r, b] : c.rects) clip.addRect(QRectF(QPointF(l, t), QPointF(r, b)).normalized());
      box.addRect(clip.boundingRect());
      whole.addRect(0, 0, kSide, kSide);
      QImage want = Transparent(side, side);
      {
        QPainter painter(&want);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(toPicture.map(c.boxed ? box : clip.simplified()));
        painter.setTransform(toPicture);
        painter.fillPath(whole, QColor(0, 0, 255));
      }
      const auto [apart, first] = PixelsApart(band, want);
      EXPECT_EQ(apart, 0) << "first at " << first.x() << ", " << first.y();
      if (c.boxed) {
        EXPECT_EQ(control.LeftOut, TMetafileFault::TooLarge);
        EXPECT_NE(control.LeftOutText.find("bounding box"), std::string::npos) << control.LeftOutText;
      } else {
        EXPECT_EQ(control.LeftOut, TMetafileFault::None) << control.LeftOutText;
      }
    }
  }
}

// A wide outline looks as Qt strokes it with the pen's own cap and join: a
// miter join's point (up to the miter limit) and a square cap's corners
// included.
TEST_F(Metafiles, WideOutlinesKeepTheirCapsAndJoins) {
  constexpr int16_t kWidth = 1800, kHeight = 1600;
  struct Case {
    const char* name;
    uint16_t style;  // PS_ cap and join bits
    int16_t pen;
    bool closed;  // the triangle, else a line
    Qt::PenCapStyle cap;
    Qt::PenJoinStyle join;
    bool sharp = false;  // the closed shape a spike
  };
  const Case cases[] = {
      {"miter join", 0x2000, 40, true, Qt::RoundCap, Qt::MiterJoin},
      // A point so sharp that the miter reaches the limit: Qt counts the
      // limit in whole widths of the pen, twice 40 px past the corner.
      {"sharp miter join", 0x2000, 40, true, Qt::RoundCap, Qt::MiterJoin, true},
      {"bevel join", 0x1000, 40, true, Qt::RoundCap, Qt::BevelJoin},
      {"round join", 0x0000, 40, true, Qt::RoundCap, Qt::RoundJoin},
      {"square cap", 0x0100, 60, false, Qt::SquareCap, Qt::RoundJoin},
      {"flat cap", 0x0200, 60, false, Qt::FlatCap, Qt::RoundJoin},
      {"round cap", 0x0000, 60, false, Qt::RoundCap, Qt::RoundJoin},
  };
  const QPolygonF triangle({QPointF(100, 1500), QPointF(1700, 1500), QPointF(900, 100)});
  const QPolygonF spike({QPointF(100, 1500), QPointF(900, 100), QPointF(1000, 1500)});
  const QPolygonF line({QPointF(100, 100), QPointF(1700, 1500)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPolygonF& shape = c.sharp ? spike : c.closed ? triangle : line;
    Bytes points;
    mftest::Put16(points, uint32_t(shape.size()));
    for (const QPointF& p : shape) {
      mftest::Put16(points, uint32_t(int16_t(p.x())));
      mftest::Put16(points, uint32_t(int16_t(p.y())));
    }
    const Bytes file = WmfBuilder()
                           .Rec(0x02FA, {c.style, c.pen, 0, 0xFF, 0})  // CREATEPENINDIRECT red
                           .Rec(0x02FC, {1, 0, 0, 0})                  // CREATEBRUSHINDIRECT null
                           .Rec(0x012D, {0})
                           .Rec(0x012D, {1})
                           .Raw(c.closed ? 0x0324 : 0x0325, points)  // POLYGON, POLYLINE
                           .Finish(true, kWidth, kHeight);
    QImage drawn = Transparent(kWidth, kHeight);
    TMetafileDrawControl control;
    ASSERT_TRUE(DrawRows(file, kWidth, kHeight, 0, drawn, control));
    QImage whole = Transparent(kWidth, kHeight);
    {
      QPainter painter(&whole);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath path;
      path.addPolygon(shape);
      if (c.closed) path.closeSubpath();
      painter.strokePath(path, QPen(QColor(255, 0, 0), c.pen, Qt::SolidLine, c.cap, c.join));
    }
    int64_t apart = 0, covered = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        covered += qAlpha(whole.pixel(x, y)) != 0;
        apart += std::abs(qAlpha(drawn.pixel(x, y)) - qAlpha(whole.pixel(x, y))) > 32;
      }
    EXPECT_GT(covered, 50000);
    EXPECT_LE(apart, 16);
  }
}

// A shape that reaches millions of pixels past the band is cut to the band
// before it is drawn: smoothed as it was, it took seconds (the smoothed
// rasterizer walks every row an edge spans), and left to Qt's unsmoothed
// rasterizer, under the drawing's scale, it came out 25 pixels off. So is
// a clip (Qt lays a clip as it fills a shape: a clip path of 100 curves
// 12,000 rows tall took 10 s over a band of 49 rows). A triangle whose
// long edge lies on the picture's diagonal, near and far, filled, outlined
// and as the clip of a fill of the whole picture, is smoothed and where it
// should be.
TEST_F(Metafiles, ShapesReachingFarPastThePictureAreDrawnInPlace) {
  constexpr int32_t kWidth = 200, kHeight = 100;
  enum class How { Filled, Outlined, Clipping };
  struct Case {
    const char* name;
    int32_t reach;  // how far up and left the corners lie
    How how;        // filled, outlined by a pen 10 wide, or the clip of a fill
  };
  const Case cases[] = {{"near, filled", 300, How::Filled},      {"far, filled", 3'000'000, How::Filled},
                        {"near, outlined", 300, How::Outlined},  {"far, outlined", 3'000'000, How::Outlined},
                        {"near, as a clip", 300, How::Clipping}, {"far, as a clip", 3'000'000, How::Clipping}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool filled = c.how != How::Outlined;
    Bytes polygon;
    for (int32_t v : {-c.reach, -c.reach, 200, 200}) mftest::Put32(polygon, uint32_t(v));  // bounds
    mftest::Put32(polygon, 3);
    for (int32_t v : {-c.reach, -c.reach, 200, 200, -c.reach, 200}) mftest::Put32(polygon, uint32_t(v));
    EmfBuilder emf(kWidth, kHeight);
    if (filled)
      emf.Rec(39, {1, 0, Rgb(0, 0, 0), 0}).Rec(37, {1}).Rec(37, {0x80000008});  // a black brush, no pen
    else
      emf.Rec(38, {1, 0, 10, 0, Rgb(0, 0, 0)}).Rec(37, {1}).Rec(37, {0x80000005});  // a black pen, no brush
    if (c.how == How::Clipping) {
      emf.Rec(59, {}).Raw(3, polygon).Rec(60, {}).Rec(67, {5});  // BEGINPATH, POLYGON, ENDPATH, SELECTCLIPPATH
      emf.Rec(43, {uint32_t(-10), uint32_t(-10), 210, 110});     // RECTANGLE over the whole picture
    } else {
      emf.Raw(3, polygon);  // POLYGON
    }
    QImage drawn = Transparent(kWidth, kHeight);
    TMetafileDrawControl control;
    ASSERT_TRUE(DrawRows(emf.Finish(), kWidth, kHeight, 0, drawn, control));
    const auto covered = [&](int x, int y) { return qAlpha(drawn.pixel(x, y)) == 255; };
    int partial = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) partial += qAlpha(drawn.pixel(x, y)) % 255 != 0;
    EXPECT_GT(partial, 50);  // the diagonal's edges smoothed
    // Below the diagonal (the fill), along it (the outline), above it.
    EXPECT_EQ(covered(20, 60), filled);
    EXPECT_EQ(covered(70, 90), filled);
    EXPECT_TRUE(covered(50, 52));
    EXPECT_EQ(covered(52, 50), !filled);
    EXPECT_FALSE(covered(60, 20));
    EXPECT_FALSE(covered(90, 70));
  }
}

// A pen three units wide under a world transform of a million, its round
// joins millions of pixels across, is cut to the band as any shape that
// reaches far past it: Qt's stroker flattened those joins for minutes.
TEST_F(Metafiles, AWidePenUnderAHugeTransformIsDrawnWhole) {
  TViruzIvIO io;
  io.LoadFromFile(lftest::FixturePath("bounds/emf-xform-1e6-round-pen.emf").string());
  ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
  EXPECT_EQ(io.AbortReason.Kind(), iearNone) << io.AbortReason.Text();
}

// Loading walks every record of the file: the stop check is asked as it
// goes, in proportion to the records' bytes, and a load stopped by it ends
// with nothing loaded and no fault of the file's.
TEST_F(Metafiles, LoadAsksTheStopCheckAsItWalksTheRecords) {
  EmfBuilder emf(100, 100);
  WmfBuilder wmf;
  wmf.Rec(0x020C, {100, 100});  // SETWINDOWEXT
  for (uint32_t i = 0; i < 250000; ++i) {
    emf.Rec(27, {i % 100, i % 97});            // MOVETOEX, 16 bytes
    wmf.Rec(0x0214, {int32_t(i % 97), 1, 2});  // MOVETO and a word more, 12 bytes
  }
  const Bytes files[] = {emf.Finish(), wmf.Finish(false, 100, 100)};
  for (const Bytes& file : files) {
    SCOPED_TRACE(file.size());
    int asked = 0;
    TMetafile graphic;
    TIEMemStream s(file.data(), int64_t(file.size()));
    ASSERT_TRUE(graphic.LoadFromStream(s, [&] { return ++asked < 0; }));
    EXPECT_GE(asked, 2);
    asked = 0;
    TIEMemStream again(file.data(), int64_t(file.size()));
    EXPECT_FALSE(graphic.LoadFromStream(again, [&] { return ++asked == 2; }));
    EXPECT_TRUE(graphic.Stopped());
    EXPECT_TRUE(graphic.Empty());
    EXPECT_EQ(graphic.Fault(), TMetafileFault::None);
  }
}

// The records are read into a memory file of their own, which the worker
// maps: no other process can write it or cut it short, and a file kept
// from a graphic let go is written over by the next load, never while a
// graphic still holds it.
TEST_F(Metafiles, RecordsLiveInASealedMemoryFileOfTheirOwn) {
  const auto load = [](TMetafile& graphic, const Bytes& file) {
    TIEMemStream s(file.data(), int64_t(file.size()));
    return graphic.LoadFromStream(s);
  };
  const auto records = [](const TMetafile& graphic) {
    return Bytes(graphic.Records().begin(), graphic.Records().end());
  };
  const Bytes small = mftest::EmfRectangle(400, 300), other = mftest::EmfRectangle(200, 100),
              large = mftest::RealShapedDrawing(1200, 900, 60, 40, 500, 12, 11);
  TMetafile first, third;
  ASSERT_TRUE(load(first, small));
  {
    TMetafile second;
    ASSERT_TRUE(load(second, large));
    EXPECT_NE(second.RecordsFd(), first.RecordsFd());
    EXPECT_EQ(records(second), large);
  }
  // In the file the second let go, written over.
  ASSERT_TRUE(load(third, other));
  struct stat st {};
  ASSERT_EQ(fstat(third.RecordsFd(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), large.size());
  EXPECT_EQ(records(third), other);
  EXPECT_EQ(records(first), small);

  const int fd = first.RecordsFd();
  const uint8_t zero = 0;
  EXPECT_LT(pwrite(fd, &zero, 1, 0), 0);
  EXPECT_NE(ftruncate(fd, 0), 0);
  EXPECT_EQ(mmap(nullptr, small.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  lf::TSharedBytes there;
  std::string error;
  ASSERT_TRUE(there.MapToRead(fd, small.size(), error)) << error;
  EXPECT_EQ(Bytes(there.Data(), there.Data() + there.Size()), small);
}

// A small picture's records stay mapped after its load: the next load
// writes its records into the same file, and no page of it is faulted in
// again, whatever thread reads it (the browser's loader is a new thread
// at each visit of a folder).
TEST_F(Metafiles, ASmallPicturesRecordsStayMappedForTheNextLoad) {
  EmfBuilder emf(100, 100);
  emf.Rec(27, {1, 2}).Raw(70, Bytes(4 << 20));  // a comment of 4 MB
  const Bytes file = emf.Finish();
  const auto load = [&](TMetafile& graphic) {
    TIEMemStream s(file.data(), int64_t(file.size()));
    return graphic.LoadFromStream(s);
  };
  const auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  {
    TMetafile first;
    ASSERT_TRUE(load(first));
  }
  TMetafile second;
  const long before = faults();
  ASSERT_TRUE(load(second));
  EXPECT_LT(faults() - before, long(file.size() / 4096 / 16));
  second.Clear();
  // A load on a thread that has ended, then one on another new thread.
  std::thread([&] {
    TMetafile third;
    EXPECT_TRUE(load(third));
  }).join();
  long faulted = -1;
  std::thread([&] {
    TMetafile fourth;
    const long start = faults();
    EXPECT_TRUE(load(fourth));
    faulted = faults() - start;
  }).join();
  EXPECT_GE(faulted, 0);
  EXPECT_LT(faulted, long(file.size() / 4096 / 16));
}

// An owner that polls its Cancel in the progress handler (the browser's
// thumbnails) is asked while the file is read, as often as the stop check
// is: a file of many megabytes takes a while to read before its records
// are judged (these are refused as damaged at the first).
TEST_F(Metafiles, ImportAsksTheOwnersProgressHandlerWhileReading) {
  EmfBuilder emf(100, 100);
  emf.Rec(27, {1, 2}).Raw(70, Bytes(8 << 20));  // a comment of 8 MB
  Bytes file = emf.Finish();
  file[file[4] + 4] = 18;  // the first record's size: not whole words
  TViruzIvIO io;
  int polls = 0;
  io.OnProgress = [&](void*, int32_t) { ++polls; };
  Import(io, file, "emf");
  EXPECT_EQ(io.AbortReason.Kind(), iearDamaged);
  EXPECT_GE(polls, 8);
}

// A band is cleared before it is drawn and composited into the picture
// after, both over every pixel whatever the records hold: the stop check
// (here seen as the progress it reports) is asked within both, once a
// megapixel, even for a drawing of no records.
TEST_F(Metafiles, ClearingAndCompositingBandsAskTheStopCheck) {
  TViruzIvIO io;
  int reports = 0;
  io.OnProgress = [&](void*, int32_t) { ++reports; };
  Import(io, EmfBuilder(4000, 4000).Finish(), "emf");
  ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
  ASSERT_EQ(io.WorkBitmap->Width, 4000);
  EXPECT_GE(reports, 2 * 4000 * 4000 / (1 << 20));
}

// A metafile load that is stopped leaves fresh storage, not the picture
// the component held before it (of the same size, whose storage would
// otherwise be used again).
TEST_F(Metafiles, StoppedLoadDoesNotShowThePictureBefore) {
  TViruzIvIO io;
  Import(io, mftest::EmfRectangle(40, 30), "emf", 40, 30);
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(io.WorkBitmap->GetPixelAsRGB(20, 15), (TRGB{255, 0, 0}));
  io.OnProgress = [&](void*, int32_t) { io.Aborting = true; };
  const auto path = dir_ / "second.emf";
  iotest::WriteFileBytes(path, mftest::EmfRectangle(40, 30));
  io.ImportMetafile(path.string(), 40, 30, true);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearCancelled);
  EXPECT_NE(io.WorkBitmap->GetPixelAsRGB(20, 15), (TRGB{255, 0, 0}));
}

// --- files of independent producers ---

// The drawing of the PostScript program, written as EMF by pstoedit and
// rasterised by Ghostscript.
const char kPostScript[] = R"(%!PS
%%BoundingBox: 0 0 200 150
newpath 10 10 moveto 190 10 lineto 190 140 lineto 10 140 lineto closepath 1 0 0 setrgbcolor fill
newpath 100 75 40 0 360 arc closepath 0 0 1 setrgbcolor fill
newpath 30 30 moveto 60 30 lineto 45 60 lineto closepath 0 0.6 0 setrgbcolor fill
10 setlinewidth 1 1 0 setrgbcolor newpath 150 30 moveto 180 120 lineto stroke
showpage
)";

// The cases that run outside tools.
using MetafileTools = Metafiles;

TEST_F(MetafileTools, PstoeditEmfMatchesGhostscript) {
  IOTEST_REQUIRE_TOOL("pstoedit");
  IOTEST_REQUIRE_TOOL("gs");
  const auto ps = dir_ / "drawing.ps";
  const std::string text = kPostScript;
  iotest::WriteFileBytes(ps, Bytes(text.begin(), text.end()));
  const auto emf = dir_ / "drawing.emf";
  // The OpenOffice flavour: its frame is in the units it draws in (the
  // plain one states the frame of its logical units as device units).
  ASSERT_TRUE(iotest::Run("pstoedit -q -f emf:-OO '" + ps.string() + "' '" + emf.string() + "'"));
  TViruzIvIO io;
  io.Background = TColor(0x00FFFFFF);
  io.LoadFromFile(emf.string());
  ASSERT_FALSE(io.Aborting);
  const int32_t w = io.WorkBitmap->Width, h = io.WorkBitmap->Height;
  ASSERT_GT(w, 150);
  ASSERT_GT(h, 100);
  // The picture is the EMF's frame. pstoedit draws a PostScript point
  // (x, y) at the device unit (x, 1 - y) of a device of 3.2 units a
  // millimetre: Ghostscript renders the same box of the page.
  const Bytes file = iotest::ReadFileBytes(emf);
  auto field = [&](size_t at) {
    return double(int32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24));
  };
  const double unitsPerMm = field(72) / field(80);
  const double left = field(24) / 100 * unitsPerMm, right = field(32) / 100 * unitsPerMm;
  const double bottomPs = 1 - field(36) / 100 * unitsPerMm;
  const double dpi = 72.0 * w / (right - left);
  const auto png = dir_ / "gs.png";
  ASSERT_TRUE(iotest::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" +
                          std::to_string(dpi) + " -g" + std::to_string(w) + "x" + std::to_string(h) +
                          " -sOutputFile='" + png.string() + "' -c '<< /BeginPage { " + std::to_string(-left) + " " +
                          std::to_string(-bottomPs) + " translate } >> setpagedevice' -f '" + ps.string() + "'"));
  const Rgba reference = iotest::DecodeWithImageMagick(png, dir_.path());
  const Rgba ours = iotest::FromBitmap(*io.WorkBitmap);
  EXPECT_LT(MeanDifference(ours, reference), 6.0);
  EXPECT_LT(iotest::CountDifferent(ours, reference, 64, false), int64_t(w) * h / 50);
}

TEST_F(MetafileTools, WmfMatchesLibwmf) {
  IOTEST_REQUIRE_TOOL("wmf2gd");
  // Rectangles, a polygon and a thick line in a window of 2000 x 1000
  // units shown at 200 x 100 pixels (libwmf's renderer leaves ellipses
  // unfilled, so there is none).
  const Bytes wmf = WmfBuilder()
                        .Rec(0x020B, {0, 0})
                        .Rec(0x020C, {1000, 2000})
                        .Rec(0x02FC, {0, 0x00FF, 0x0000, 0})  // red brush
                        .Rec(0x02FA, {5, 0, 0, 0, 0})         // null pen
                        .Rec(0x012D, {0})
                        .Rec(0x012D, {1})
                        .Rec(0x041B, {1000, 2000, 0, 0})      // RECTANGLE over the whole window
                        .Rec(0x02FC, {0, 0x0000, 0x00FF, 0})  // blue brush
                        .Rec(0x012D, {2})
                        .Rec(0x061C, {100, 100, 800, 1200, 200, 400})  // ROUNDRECT
                        .Rec(0x02FC, {0, 0x8000, 0x0000, 0})           // green brush
                        .Rec(0x012D, {3})
                        .Rec(0x0324, {3, 1400, 800, 1800, 800, 1600, 200})  // POLYGON
                        .Rec(0x02FA, {0, 60, 0, 0xFFFF, 0x0000})            // yellow pen 60 wide
                        .Rec(0x012D, {4})
                        .Rec(0x0214, {150, 150})   // MOVETO (y, x)
                        .Rec(0x0213, {850, 1850})  // LINETO
                        .Finish(true, 2000, 1000, 960);
  const auto file = dir_ / "shapes.wmf";
  iotest::WriteFileBytes(file, wmf);
  TViruzIvIO io;
  io.Background = TColor(0x00FFFFFF);
  io.LoadFromFile(file.string());
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(io.WorkBitmap->Width, 200);
  ASSERT_EQ(io.WorkBitmap->Height, 100);
  const auto png = dir_ / "libwmf.png";
  ASSERT_TRUE(iotest::Run("wmf2gd -t png --maxwidth=200 --maxheight=100 --maxsize -o '" + png.string() + "' '" +
                          file.string() + "'"));
  Rgba reference = iotest::DecodeWithImageMagick(png, dir_.path());
  ASSERT_EQ(reference.width, 200);
  ASSERT_EQ(reference.height, 100);
  const Rgba ours = iotest::FromBitmap(*io.WorkBitmap);
  EXPECT_LT(MeanDifference(ours, reference), 8.0);
  EXPECT_LT(iotest::CountDifferent(ours, reference, 64, false), 200 * 100 / 25);
}

}  // namespace
