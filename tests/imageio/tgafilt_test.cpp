// TGA reader and writer: hand-made files for origins, packets, colour maps
// and alpha; round trips of every depth; ImageMagick as the independent
// writer and reader.

#include "imageio/codecs/tga/tgafilt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/ioparams.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

// A TGA file put together field by field.
struct TgaFile {
  uint8_t type = 2;
  uint8_t depth = 24;
  uint8_t descriptor = 0x20;
  uint16_t width = 2;
  uint16_t height = 2;
  uint8_t mapType = 0;
  uint16_t mapFirst = 0;
  uint16_t mapLength = 0;
  uint8_t entryBits = 0;
  Bytes id;
  Bytes map;
  Bytes pixels;

  Bytes Build() const {
    Bytes b(18, 0);
    b[0] = uint8_t(id.size());
    b[1] = mapType;
    b[2] = type;
    PutLe16(b.data() + 3, mapFirst);
    PutLe16(b.data() + 5, mapLength);
    b[7] = entryBits;
    PutLe16(b.data() + 12, width);
    PutLe16(b.data() + 14, height);
    b[16] = depth;
    b[17] = descriptor;
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), map.begin(), map.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
  }
};

struct Result {
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> alpha;
  bool aborted = false;
  TIEAbortKind kind = iearNone;
  std::string text;
};

void Read(const Bytes& b, Result& r) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  iotest::TestProgress progress;
  ReadTga(s, r.bitmap, r.params, progress, false, r.alpha, false);
  r.aborted = progress.aborting;
  r.kind = progress.reason.Kind();
  r.text = progress.reason.Text();
}

Bytes Write(TIEBitmap& b, TIOParamsVals& params, const TIEMask* alpha = nullptr, bool* aborted = nullptr) {
  TMemoryStream s;
  iotest::TestProgress progress;
  WriteTga(s, b, params, progress, alpha);
  if (aborted) *aborted = progress.aborting;
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

TRGB Px(TIEBitmap& b, int32_t x, int32_t y) { return b.GetPixelAsRGB(x, y); }

// A 3 x 2 picture: top row red, green, blue; bottom row white, gray, black,
// at each depth as stored left to right.
struct Depth {
  uint8_t depth, type;
  Bytes top, bottom;  // file pixels of each row
  Bytes map;          // 24-bit colour map, when type 1
};

TEST(TgaRead, EveryOriginLoadsTheSamePicture) {
  const Depth depths[] = {
      {24, 2, {0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 128, 128, 128, 0, 0, 0}, {}},
      {32, 2, {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9}, {255, 255, 255, 9, 128, 128, 128, 9, 0, 0, 0, 9}, {}},
      {16, 2, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}, {0xFF, 0x7F, 0x10, 0x42, 0, 0}, {}},
      {8, 1, {0, 1, 2}, {3, 4, 5}, {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 128, 128, 128, 0, 0, 0}},
  };
  for (const Depth& d : depths) {
    SCOPED_TRACE(int(d.depth));
    Result reference;
    for (uint8_t descriptor : {0x20, 0x00, 0x30, 0x10}) {
      SCOPED_TRACE(int(descriptor));
      TgaFile f;
      f.type = d.type;
      f.depth = d.depth;
      f.width = 3;
      f.descriptor = uint8_t(descriptor | (d.depth == 32 ? 8 : 0));
      if (!d.map.empty()) {
        f.mapType = 1;
        f.mapLength = 6;
        f.entryBits = 24;
        f.map = d.map;
      }
      const size_t pb = d.depth / 8;
      auto mirrored = [&](const Bytes& row) {
        if (!(descriptor & 0x10)) return row;
        Bytes m;
        for (size_t x = 3; x-- > 0;) m.insert(m.end(), row.begin() + x * pb, row.begin() + (x + 1) * pb);
        return m;
      };
      const Bytes top = mirrored(d.top), bottom = mirrored(d.bottom);
      f.pixels = (descriptor & 0x20) ? top : bottom;
      const Bytes& second = (descriptor & 0x20) ? bottom : top;
      f.pixels.insert(f.pixels.end(), second.begin(), second.end());
      Result r;
      Read(f.Build(), r);
      ASSERT_FALSE(r.aborted);
      if (descriptor == 0x20) {
        EXPECT_EQ(Px(r.bitmap, 0, 0).r, d.depth == 16 ? 248 : 255);
        EXPECT_EQ(Px(r.bitmap, 2, 0).b, d.depth == 16 ? 248 : 255);
        // 0x7FFF is 248 in each channel.
        if (d.depth == 16) {
          EXPECT_EQ(Px(r.bitmap, 0, 1), (TRGB{248, 248, 248}));
        }
        Read(f.Build(), reference);
        continue;
      }
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), iotest::FromBitmap(reference.bitmap)), 0);
      if (d.depth == 32) {
        ASSERT_NE(r.alpha, nullptr);
        EXPECT_EQ(r.alpha->GetPixel(1, 1), 9);
      }
    }
  }
}

TEST(TgaRead, RunLengthPacketsCarryAcrossRows) {
  // 3 x 2 gray: a run of 4 (row 0 and the first pixel of row 1), then a raw
  // packet of 2 values.
  TgaFile f;
  f.type = 11;
  f.depth = 8;
  f.width = 3;
  f.pixels = {0x83, 50, 0x01, 60, 70};
  Result r;
  Read(f.Build(), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(Px(r.bitmap, 2, 0).r, 50);
  EXPECT_EQ(Px(r.bitmap, 0, 1).r, 50);
  EXPECT_EQ(Px(r.bitmap, 1, 1).r, 60);
  EXPECT_EQ(Px(r.bitmap, 2, 1).r, 70);
  // A raw packet crossing the row end goes on with the next values.
  f.pixels = {0x04, 1, 2, 3, 4, 5, 0x00, 6};
  Result raw;
  Read(f.Build(), raw);
  ASSERT_FALSE(raw.aborted);
  EXPECT_EQ(Px(raw.bitmap, 0, 1).r, 4);
  EXPECT_EQ(Px(raw.bitmap, 2, 1).r, 6);
}

TEST(TgaRead, AlphaOnlyWhenSomeIsNotZero) {
  TgaFile f;
  f.depth = 32;
  f.width = 2;
  f.height = 1;
  f.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  Result none;
  Read(f.Build(), none);
  ASSERT_FALSE(none.aborted);
  EXPECT_EQ(none.alpha, nullptr);
  f.pixels[7] = 200;
  Result some;
  Read(f.Build(), some);
  ASSERT_NE(some.alpha, nullptr);
  EXPECT_EQ(some.alpha->GetPixel(0, 0), 0);
  EXPECT_EQ(some.alpha->GetPixel(1, 0), 200);
}

// A load its owner stops ends at the row it stopped at: the rows after it
// are black, whether the picture's storage is new or reused, and no alpha
// is kept (no pass over a mask that would not be shown). A cut file keeps
// its alpha.
TEST(TgaRead, StoppedLoadEndsAtItsRow) {
  TgaFile f;
  f.depth = 32;
  f.width = 64;
  f.height = 64;
  for (int i = 0; i < 64 * 64; ++i) f.pixels.insert(f.pixels.end(), {10, 20, 30, 128});
  const Bytes file = f.Build();
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused storage" : "new storage");
    Result r;
    if (reused) {
      r.bitmap.Allocate(64, 64, ie24RGB);
      for (int32_t y = 0; y < 64; ++y) std::memset(r.bitmap.GetScanline(y), 0xEE, size_t(r.bitmap.RowLen));
    }
    iotest::TestProgress progress;
    iotest::CountingStream s(file, 1, &progress.aborting);
    ReadTga(s, r.bitmap, r.params, progress, false, r.alpha, false);
    EXPECT_TRUE(progress.aborting);
    ASSERT_EQ(r.bitmap.Width, 64);
    EXPECT_EQ(Px(r.bitmap, 5, 0), (TRGB{10, 20, 30}));
    for (int32_t y : {1, 40, 63}) EXPECT_EQ(Px(r.bitmap, 5, y), (TRGB{})) << y;
    EXPECT_EQ(r.alpha, nullptr);
  }
  Result cut;
  Read(Bytes(file.begin(), file.end() - 64 * 4 * 10), cut);
  EXPECT_TRUE(cut.aborted);
  ASSERT_NE(cut.alpha, nullptr);
  EXPECT_EQ(cut.alpha->GetPixel(5, 0), 128);
}

TEST(TgaRead, ColourMapsOfAnyPlaceAndEntrySize) {
  // A map whose entries run past palette index 255: the ones inside are
  // kept, the rest read and dropped.
  TgaFile past;
  past.type = 1;
  past.depth = 8;
  past.width = 2;
  past.height = 1;
  past.mapType = 1;
  past.mapFirst = 250;
  past.mapLength = 10;
  past.entryBits = 24;
  for (int i = 0; i < 10; ++i) past.map.insert(past.map.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  past.pixels = {255, 250};
  Result r;
  Read(past.Build(), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(Px(r.bitmap, 0, 0).r, 5);
  EXPECT_EQ(Px(r.bitmap, 1, 0).r, 0);
  EXPECT_EQ(r.params.ColorMapCount, 10);

  // Entries of an unknown size are passed over: the pixels behind them are
  // found (they index the default colour cube).
  TgaFile odd = past;
  odd.mapFirst = 0;
  odd.mapLength = 3;
  odd.entryBits = 8;
  odd.map = {9, 9, 9};
  odd.pixels = {0, 255};
  Result o;
  Read(odd.Build(), o);
  ASSERT_FALSE(o.aborted);
  EXPECT_EQ(Px(o.bitmap, 0, 0), (TRGB{60, 28, 28}));
  EXPECT_EQ(Px(o.bitmap, 1, 0), (TRGB{252, 252, 252}));

  // 15-bit and 32-bit entries; the 32-bit alpha becomes the mask.
  TgaFile deep = past;
  deep.mapFirst = 0;
  deep.mapLength = 2;
  deep.entryBits = 32;
  deep.map = {10, 20, 30, 0, 40, 50, 60, 128};
  deep.pixels = {0, 1};
  Result d;
  Read(deep.Build(), d);
  EXPECT_EQ(Px(d.bitmap, 1, 0), (TRGB{40, 50, 60}));
  ASSERT_NE(d.alpha, nullptr);
  EXPECT_EQ(d.alpha->GetPixel(1, 0), 128);
  deep.entryBits = 15;
  deep.map = {0x00, 0x7C, 0x1F, 0x00};
  Result fifteen;
  Read(deep.Build(), fifteen);
  EXPECT_EQ(Px(fifteen.bitmap, 0, 0), (TRGB{0, 0, 248}));
  EXPECT_EQ(Px(fifteen.bitmap, 1, 0), (TRGB{248, 0, 0}));
}

// 16-bit gray pictures, plain and run-length coded: a gray byte and an
// alpha byte per pixel. (ImageMagick 6 reads these as one 16-bit gray
// sample and keeps no alpha, so it is no reference here.)
TEST(TgaRead, SixteenBitGrayHasAlpha) {
  const uint16_t w = 7, h = 3;
  Bytes pixels;
  for (int i = 0; i < w * h; ++i) {
    pixels.push_back(uint8_t(i * 12));       // gray
    pixels.push_back(uint8_t(255 - i * 9));  // alpha
  }
  Bytes packets;  // one raw packet per row
  for (int y = 0; y < h; ++y) {
    packets.push_back(uint8_t(w - 1));
    packets.insert(packets.end(), pixels.begin() + 2 * w * y, pixels.begin() + 2 * w * (y + 1));
  }
  for (const uint8_t type : {uint8_t(3), uint8_t(11)}) {
    SCOPED_TRACE(int(type));
    TgaFile f;
    f.type = type;
    f.depth = 16;
    f.descriptor = 0x28;  // top-down, 8 alpha bits
    f.width = w;
    f.height = h;
    f.pixels = type == 3 ? pixels : packets;
    Result r;
    Read(f.Build(), r);
    ASSERT_FALSE(r.aborted);
    ASSERT_TRUE(r.alpha);
    EXPECT_EQ(r.params.SamplesPerPixel, 2);
    EXPECT_EQ(r.params.BitsPerSample, 8);
    for (int i = 0; i < w * h; ++i) {
      const uint8_t g = uint8_t(i * 12);
      EXPECT_EQ(Px(r.bitmap, i % w, i / w), (TRGB{g, g, g})) << i;
      EXPECT_EQ(r.alpha->GetPixel(i % w, i / w), 255 - i * 9) << i;
    }
  }
}

TEST(TgaRead, DamagedFiles) {
  TgaFile ok;
  ok.width = 4;
  ok.height = 4;
  ok.pixels = Bytes(48, 7);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Bytes okFile = ok.Build();
  TgaFile badType = ok, badDepth = ok, rle4 = ok, huge = ok, cut = ok, cutRle = ok;
  badType.type = 4;
  badDepth.depth = 15;
  rle4.type = 9;
  rle4.depth = 4;
  huge.width = huge.height = 65535;
  cut.pixels.resize(20);
  cutRle.type = 10;
  cutRle.pixels = {0x8F, 1, 2};
  const Case cases[] = {
      {"type 4", badType.Build()},
      {"depth 15", badDepth.Build()},
      {"run-length 4 bits", rle4.Build()},
      {"huge", huge.Build()},
      {"cut rows", cut.Build()},
      {"cut run", cutRle.Build()},
      {"header only", Bytes(okFile.begin(), okFile.begin() + 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Read(c.file, r);
    EXPECT_TRUE(r.aborted);
  }
  // A cut file keeps the rows it holds; a cut run-length row is zero past
  // the cut, not the previous row's pixels.
  Result r;
  Read(cut.Build(), r);
  EXPECT_EQ(Px(r.bitmap, 0, 0).r, 7);
  EXPECT_EQ(Px(r.bitmap, 3, 1).r, 0);
  TgaFile twoRows = ok;
  twoRows.type = 10;
  twoRows.pixels = {0x83, 1, 2, 3, 0x81, 4, 5, 6};
  Result cr;
  Read(twoRows.Build(), cr);
  EXPECT_TRUE(cr.aborted);
  EXPECT_EQ(Px(cr.bitmap, 3, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(Px(cr.bitmap, 1, 1), (TRGB{4, 5, 6}));
  EXPECT_EQ(Px(cr.bitmap, 2, 1), (TRGB{}));
}

// A picture of no pixels says what is wrong with its colour map first, as
// such files are mostly broken there.
TEST(TgaRead, APictureOfNoPixelsNamesItsColourMapsFault) {
  struct Case {
    const char* name;
    void (*edit)(TgaFile&);
    const char* text;
  } cases[] = {
      {"a sound map", [](TgaFile&) {}, "has a picture of no pixels"},
      {"truecolour without a map", [](TgaFile& t) { t.type = 2, t.mapType = 0; }, "has a picture of no pixels"},
      {"map type 7", [](TgaFile& t) { t.mapType = 7; }, "has a colour map of type 7"},
      {"mapped without a map", [](TgaFile& t) { t.mapType = 0; }, "has no colour map"},
      {"empty map", [](TgaFile& t) { t.mapLength = 0; }, "has an empty colour map"},
      {"entries of 8 bits", [](TgaFile& t) { t.entryBits = 8; }, "has colour map entries of 8 bits"},
      {"map past every index", [](TgaFile& t) { t.mapFirst = 300; }, "has a colour map that no index reaches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TgaFile t;
    t.type = 1;
    t.depth = 8;
    t.width = 0;
    t.mapType = 1;
    t.mapLength = 2;
    t.entryBits = 24;
    t.map = Bytes(6, 9);
    c.edit(t);
    Result r;
    Read(t.Build(), r);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.kind, iearDamaged);
    EXPECT_EQ(r.text, c.text);
  }
}

// --- writing ---

std::unique_ptr<TIEMask> AlphaOf(TIEBitmap& b) {
  auto m = std::make_unique<TIEMask>();
  b.GetAlphaChannel()->CopyToMask(*m);
  m->SyncFull();
  return m;
}

// Two and 16 colours take a byte a pixel unless 1- and 4-bit pixels are
// asked for; those are never run-length coded.
TEST(TgaWrite, EveryDepthReadsBack) {
  struct Kind {
    const char* name;
    int32_t bps, spp;
    bool compressed, gray, alpha;
    uint8_t type, depth;
    bool packed = false;
  };
  const Kind kinds[] = {
      {"bits", 1, 1, true, false, false, 11, 8},
      {"bits stored", 1, 1, false, false, false, 3, 8},
      {"bits packed", 1, 1, true, false, false, 3, 1, true},
      {"nibbles", 4, 1, true, false, false, 9, 8},
      {"nibbles stored", 4, 1, false, false, false, 1, 8},
      {"nibbles packed", 4, 1, true, false, false, 1, 4, true},
      {"palette", 8, 1, false, false, false, 1, 8},
      {"palette rle", 8, 1, true, false, false, 9, 8},
      {"gray", 8, 1, false, true, false, 3, 8},
      {"gray rle", 8, 1, true, true, false, 11, 8},
      {"rgb", 8, 3, false, false, false, 2, 24},
      {"rgb rle", 8, 3, true, false, false, 10, 24},
      {"rgba", 8, 3, true, false, true, 2, 32},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Few enough colours for the palette kinds to keep every one.
    const int levels = k.bps == 4 ? 2 : k.bps == 8 && !k.gray ? 4 : 256;
    auto src = iotest::TestPicture(37, 9, k.bps == 1 ? ie1g : ie24RGB, levels, k.alpha);
    TIOParamsVals params;
    params.BitsPerSample = k.bps;
    params.SamplesPerPixel = k.spp;
    params.TGA_Compressed = k.compressed;
    params.TGA_GrayLevel = k.gray;
    params.TGA_PackedPixels = k.packed;
    const auto mask = k.alpha ? AlphaOf(*src) : nullptr;
    bool aborted = true;
    const Bytes file = Write(*src, params, mask.get(), &aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(file[2], k.type);
    EXPECT_EQ(file[16], k.depth);
    if (k.gray || k.bps == 1) {
      EXPECT_EQ(file[1], 0);
      EXPECT_EQ(Bytes(file.begin() + 3, file.begin() + 8), Bytes(5, 0)) << "no colour map declared";
    }
    if (file[1] == 1) {
      EXPECT_EQ(GetLe16(&file[5]), k.bps == 4 ? 16 : 256);
    }
    EXPECT_EQ(params.TGA_Compressed, k.compressed && k.type >= 9);
    Result r;
    Read(file, r);
    ASSERT_FALSE(r.aborted);
    if (r.alpha) r.bitmap.GetAlphaChannel()->CopyFromMask(r.alpha.get());
    auto want = iotest::FromBitmap(*src);
    if (k.gray) {
      for (size_t i = 0; i < want.px.size(); i += 4) {
        const uint8_t g = uint8_t(GrayLevel(TRGB{want.px[i + 2], want.px[i + 1], want.px[i]}));
        want.px[i] = want.px[i + 1] = want.px[i + 2] = g;
      }
    }
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, 0, k.alpha), 0);
  }
}

TEST(TgaWrite, ExtensionAreaFooterAndLongValues) {
  TIEBitmap b(3, 2, ie24RGB);
  TIOParamsVals params;
  params.TGA_Author = "Ann";
  params.TGA_Descriptor = "job";
  params.TGA_Background = TRGB{3, 2, 1};
  params.TGA_Date = 45000.5;  // 15 March 2023, noon
  const Bytes plain = Write(b, params);
  EXPECT_EQ(plain[0], 1);  // an empty name: ID length 1, one zero byte
  ASSERT_GE(plain.size(), 18u + 495 + 26);
  const uint8_t* ext = plain.data() + plain.size() - 26 - 495;
  EXPECT_EQ(GetLe32(plain.data() + plain.size() - 26), uint32_t(plain.size() - 26 - 495));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + plain.size() - 18)), "TRUEVISION-XFILE.");
  EXPECT_EQ(GetLe16(ext + 474), 10000);
  EXPECT_EQ(GetLe16(ext + 478), 22000);
  EXPECT_EQ(GetLe16(ext + 480), 10000);
  Result r;
  Read(plain, r);
  EXPECT_EQ(r.params.TGA_Author, "Ann");
  EXPECT_EQ(r.params.TGA_Descriptor, "job");
  EXPECT_EQ(r.params.TGA_Background, (TRGB{3, 2, 1}));
  EXPECT_DOUBLE_EQ(r.params.TGA_Date, 45000.5);
  EXPECT_DOUBLE_EQ(r.params.TGA_Gamma, 2.2);

  // A 300-character name keeps its ID length in its byte; ratios above
  // 6.5535 keep their value with fewer decimals.
  params.TGA_ImageName = std::string(300, 'n');
  params.TGA_AspectRatio = 12.5;
  params.TGA_Gamma = 100000.0;
  const Bytes longer = Write(b, params);
  EXPECT_EQ(longer[0], 255);
  Result l;
  Read(longer, l);
  ASSERT_FALSE(l.aborted);
  EXPECT_EQ(l.params.TGA_ImageName, std::string(254, 'n'));
  EXPECT_DOUBLE_EQ(l.params.TGA_AspectRatio, 12.5);
  EXPECT_DOUBLE_EQ(l.params.TGA_Gamma, 65535.0);
}

// --- ImageMagick as the independent writer and reader ---

// ImageMagick's decode with the file's origin applied: without
// -auto-orient it hands back the rows of a bottom-up file in file order.
iotest::Rgba DecodeOriented(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  const auto pam = scratch / (file.filename().string() + ".pam");
  if (!iotest::Run("convert '" + file.string() + "' -auto-orient -depth 8 PAM:'" + pam.string() + "'")) return {};
  return iotest::ReadPam(pam);
}

class TgaTools : public ::testing::Test {
 protected:
  void SetUp() override { IOTEST_REQUIRE_TOOL("convert"); }
  lftest::ScratchDir dir;
};

TEST_F(TgaTools, TheirFilesDecodeLikeTheyDo) {
  const auto ppm = dir / "src.ppm";
  ASSERT_TRUE(iotest::Run("convert -size 41x23 gradient:red-blue -depth 8 '" + ppm.string() + "'"));
  struct Variant {
    const char* file;
    const char* options;
  };
  const Variant variants[] = {
      {"rgb.tga", ""},
      {"rgb_rle.tga", "-compress RLE"},
      {"rgba.tga", "-alpha set -channel A -fx 'i/w' +channel"},
      {"rgba_rle.tga", "-alpha set -channel A -fx 'j/h' +channel -compress RLE"},
      {"pal.tga", "-colors 60 -type palette"},
      {"pal_rle.tga", "-colors 60 -type palette -compress RLE"},
      {"gray.tga", "-colorspace gray -type grayscale"},
      {"gray_rle.tga", "-colorspace gray -type grayscale -compress RLE"},
      {"bottomleft.tga", "-orient BottomLeft"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    const auto file = dir / v.file;
    ASSERT_TRUE(iotest::Run("convert '" + ppm.string() + "' " + v.options + " '" + file.string() + "'"));
    const iotest::Rgba want = DecodeOriented(file, dir.path());
    ASSERT_GT(want.width, 0);
    Result r;
    Read(iotest::ReadFileBytes(file), r);
    ASSERT_FALSE(r.aborted);
    if (r.alpha) r.bitmap.GetAlphaChannel()->CopyFromMask(r.alpha.get());
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, 0, want.hasAlpha), 0);
  }
}

// Our files, of every depth written by default (two and 16 colours at a
// byte a pixel), read by ImageMagick and netpbm as by our reader.
TEST_F(TgaTools, OurFilesReadInImageMagickAndNetpbm) {
  IOTEST_REQUIRE_TOOL("tgatoppm");
  IOTEST_REQUIRE_TOOL("pamtopam");
  struct Kind {
    const char* name;
    int32_t bps, spp;
    bool compressed, gray, alpha;
  };
  const Kind kinds[] = {
      {"bits", 1, 1, true, false, false}, {"nibbles", 4, 1, false, false, false}, {"pal", 8, 1, true, false, false},
      {"gray", 8, 1, true, true, false},  {"rgb", 8, 3, true, false, false},      {"rgba", 8, 3, false, false, true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto src = iotest::TestPicture(29, 17, k.bps == 1 ? ie1g : ie24RGB, k.bps == 4 ? 2 : 4, k.alpha);
    TIOParamsVals params;
    params.BitsPerSample = k.bps;
    params.SamplesPerPixel = k.spp;
    params.TGA_Compressed = k.compressed;
    params.TGA_GrayLevel = k.gray;
    const auto mask = k.alpha ? AlphaOf(*src) : nullptr;
    const auto file = dir / (std::string(k.name) + ".tga");
    iotest::WriteFileBytes(file, Write(*src, params, mask.get()));
    Result ours;
    Read(iotest::ReadFileBytes(file), ours);
    if (ours.alpha) ours.bitmap.GetAlphaChannel()->CopyFromMask(ours.alpha.get());
    const iotest::Rgba magick = DecodeOriented(file, dir.path());
    ASSERT_EQ(magick.width, 29);
    EXPECT_EQ(iotest::CountDifferent(magick, iotest::FromBitmap(ours.bitmap), 0, k.alpha), 0);
    // tgatoppm gives the colours; the alpha only on request, elsewhere.
    const auto pam = dir / (std::string(k.name) + ".pam");
    ASSERT_TRUE(iotest::Run("tgatoppm '" + file.string() + "' | pamtopam > '" + pam.string() + "'"));
    const iotest::Rgba netpbm = iotest::ReadPam(pam);
    ASSERT_EQ(netpbm.width, 29);
    EXPECT_EQ(iotest::CountDifferent(netpbm, iotest::FromBitmap(ours.bitmap), 0, false), 0);
  }
}

}  // namespace
