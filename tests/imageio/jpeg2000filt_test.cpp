// JPEG 2000: files of the OpenJPEG tools decode to their samples' top
// 8 bits (every precision, signed, subsampled chroma, opacity, CMYK, tiles,
// reduced resolutions) as their decoder makes them, our files decode in
// their tool, and the writer's options reach the code stream. Hostile files
// stay within bounds and a load stops between tiles when asked.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "imageio/codecs/jpeg2000/jpeg2000bounds.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "jpeg2000test_util.h"
#include "support/iccprofiles.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

struct Decoded {
  TIEBitmap bitmap;
  TIOParamsVals params;  // set before Decode for a reduced load
  bool aborting = false;
  TIEAbortKind kind = iearNone;
  std::string text;  // the reason's
  int reports = 0;   // progress reports
  int cancelAt = 0;  // the report at which the owner sets the abort flag (0: never)
};

void Decode(const Bytes& b, Decoded& d) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  iotest::TestProgress progress;
  progress.fOnProgress = [&](void*, int32_t) {
    if (++d.reports == d.cancelAt) progress.aborting = true;
  };
  ReadJ2000Stream(s, d.bitmap, d.params, false, progress);
  d.aborting = progress.aborting;
  d.kind = progress.reason.Kind();
  d.text = progress.reason.Text();
}

Bytes Encode(TIEBitmap& bitmap, TIOParamsVals& params, TJ2000Format format) {
  TMemoryStream s;
  iotest::TestProgress progress;
  WriteJ2000Stream(s, bitmap, params, format, progress);
  EXPECT_FALSE(progress.aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// The top 8 bits of a sample of `prec` bits (signed samples offset first).
uint8_t Top8(int32_t v, uint32_t prec, bool sgnd) {
  const uint32_t u = uint32_t(v) + (sgnd ? 1u << (prec - 1) : 0);
  return uint8_t(u << (32 - prec) >> 24);
}

// Gray samples as the OpenJPEG tools' raw input: big-endian, one byte up
// to 8 bits, two up to 16.
void WriteRaw(const std::filesystem::path& p, uint32_t prec, const std::vector<int32_t>& v) {
  Bytes b;
  for (int32_t s : v) {
    if (prec > 8) b.push_back(uint8_t(uint32_t(s) >> 8));
    b.push_back(uint8_t(s));
  }
  iotest::WriteFileBytes(p, b);
}

uint8_t CodStreamProgression(const Bytes& b) {
  for (size_t i = 0; i + 6 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0x52) return b[i + 5];
  return 0xFF;
}

class Jpeg2000Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("opj_compress");
    IOTEST_REQUIRE_TOOL("opj_decompress");
  }
  std::string Path(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
  lftest::ScratchDir dir;
};

TEST_F(Jpeg2000Tools, ReadsTheirGrayOfEveryPrecision) {
  struct Case {
    uint32_t prec;
    bool sgnd;
    const char* ext;
  };
  // (The tool widens 1-bit input to 8 bits: OurFilesDecodeInTheirTool and
  // BilevelIsWrittenAsOneBitGray cover precision 1.)
  const Case cases[] = {
      {8, false, "jp2"}, {12, false, "j2k"}, {16, false, "jp2"}, {12, true, "jp2"}, {16, true, "j2k"}};
  const int32_t w = 19, h = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.prec) + (c.sgnd ? " signed " : " ") + c.ext);
    const int64_t range = int64_t(1) << c.prec;
    const int64_t low = c.sgnd ? -range / 2 : 0;
    std::vector<int32_t> v;
    for (int32_t i = 0; i < w * h; ++i) v.push_back(int32_t(low + (int64_t(i) * 2654435761u) % range));
    WriteRaw(dir / "in.raw", c.prec, v);
    const std::string out = std::string("out.") + c.ext;
    const std::string layout = "19,7,1," + std::to_string(c.prec) + (c.sgnd ? ",s" : ",u");
    ASSERT_TRUE(iotest::Run("opj_compress -n 3 -F " + layout + " -i " + Path("in.raw") + " -o " + Path(out)));
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / out), d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.params.BitsPerSample, int32_t(c.prec));
    EXPECT_EQ(d.params.SamplesPerPixel, 1);
    EXPECT_EQ(d.bitmap.PixelFormat, ie24RGB);
    int bad = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t want = Top8(v[size_t(y * w + x)], c.prec, c.sgnd);
        const TRGB got = d.bitmap.GetPixelAsRGB(x, y);
        if (got.r != want || got.g != want || got.b != want) ++bad;
      }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(Jpeg2000Tools, ReadsTheirRgbWithAndWithoutOpacity) {
  IOTEST_REQUIRE_TOOL("convert");
  auto picture = iotest::TestPicture(37, 21, ie24RGB, 256, true);
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  iotest::WritePam(dir / "src.pam", want);
  ASSERT_TRUE(
      iotest::Run("convert " + Path("src.pam") + " -depth 8 -define tiff:alpha=unassociated " + Path("rgba.tif")));
  ASSERT_TRUE(iotest::Run("convert " + Path("src.pam") + " -alpha off " + Path("rgb.ppm")));
  for (const char* src : {"rgba.tif", "rgb.ppm"})
    for (const char* ext : {"jp2", "j2k"}) {
      SCOPED_TRACE(std::string(src) + " as " + ext);
      const std::string out = std::string("out.") + ext;
      ASSERT_TRUE(iotest::Run("opj_compress -n 3 -i " + Path(src) + " -o " + Path(out)));
      Decoded d;
      Decode(iotest::ReadFileBytes(dir / out), d);
      ASSERT_FALSE(d.aborting);
      EXPECT_EQ(d.params.SamplesPerPixel, 3);
      // The opacity is the picture's alpha.
      const bool opacity = std::string(src) == "rgba.tif" && std::string(ext) == "jp2";
      EXPECT_EQ(d.bitmap.HasAlphaChannel(), opacity);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), want, 0, opacity), 0);
    }
}

// Chroma at half the width: every pair of pixels shares one Cb and one Cr
// sample. A JP2 file says YCbCr; the bare code stream has no colour space
// and is read as RGB through the same index maps.
TEST_F(Jpeg2000Tools, ReadsTheirSubsampledChroma) {
  const int32_t w = 10, h = 3;
  Bytes raw;
  for (int32_t i = 0; i < w * h; ++i) raw.push_back(uint8_t(40 + i * 6));
  for (int32_t i = 0; i < w / 2 * h; ++i) raw.push_back(uint8_t(100 + i * 9));
  for (int32_t i = 0; i < w / 2 * h; ++i) raw.push_back(uint8_t(250 - i * 11));
  iotest::WriteFileBytes(dir / "in.raw", raw);
  const TJ2000YccTables& t = J2000YccTables();
  for (const char* ext : {"jp2", "j2k"}) {
    SCOPED_TRACE(ext);
    const std::string out = std::string("out.") + ext;
    ASSERT_TRUE(iotest::Run("opj_compress -n 2 -F 10,3,3,8,u@1x1:2x1:2x1 -i " + Path("in.raw") + " -o " + Path(out)));
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / out), d);
    ASSERT_FALSE(d.aborting);
    int bad = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const int yy = raw[size_t(y * w + x)];
        const uint8_t cb = raw[size_t(w * h + y * w / 2 + x / 2)];
        const uint8_t cr = raw[size_t(w * h + w / 2 * h + y * w / 2 + x / 2)];
        const TRGB want{uint8_t(std::clamp(yy + t.CbToB[cb], 0, 255)),
                        uint8_t(std::clamp(yy + t.CbToG[cb] + t.CrToG[cr], 0, 255)),
                        uint8_t(std::clamp(yy + t.CrToR[cr], 0, 255))};
        if (!(d.bitmap.GetPixelAsRGB(x, y) == want)) ++bad;
      }
    EXPECT_EQ(bad, 0);
  }
}

// Chroma at half the columns and rows, all components subsampled alike,
// pictures off the reference grid's origin, tiles (some across the origin,
// some cutting a coarse component's samples) and components coarser than
// the others (the first of them, gray at a step of 129 beside opacity at 1,
// was read 1 x 32 from 32 x 32): each component is placed by its step and
// origin, and the picture is what opj_decompress makes of the file (the
// colour conversion's rounding aside), stretched over the reference grid
// where the steps differ as it does when told to upsample. (Where the
// picture starts before a coarse component's first sample, it fills 0 and
// we repeat that sample: the offsets here start on a sample. It converts
// YCbCr before it upsamples, and so only 4:2:0, 4:2:2 and 4:4:4: the
// coarse blue ones are bare code streams, read as RGB.)
TEST_F(Jpeg2000Tools, PlacesComponentsLikeTheirDecoder) {
  IOTEST_REQUIRE_TOOL("convert");
  const int32_t w = 24, h = 16;
  Bytes raw;
  for (int32_t i = 0; i < w * h; ++i) raw.push_back(uint8_t(30 + (i % w) * 7 + (i / w) * 3));
  for (int32_t i = 0; i < w / 2 * h / 2; ++i) raw.push_back(uint8_t(90 + i * 3));
  for (int32_t i = 0; i < w / 2 * h / 2; ++i) raw.push_back(uint8_t(220 - i * 2));
  iotest::WriteFileBytes(dir / "in420.raw", raw);
  // 20 x 10 red and green, blue at every third column and second row.
  Bytes coarse;
  for (int32_t i = 0; i < 20 * 10 * 2; ++i) coarse.push_back(uint8_t(i * 7));
  for (int32_t i = 0; i < 7 * 5; ++i) coarse.push_back(uint8_t(255 - i * 6));
  iotest::WriteFileBytes(dir / "coarse.raw", coarse);
  // 32 x 32: gray at every 129th column (one), opacity at every column.
  Bytes grayOpacity;
  for (int32_t i = 0; i < 32 + 32 * 32; ++i) grayOpacity.push_back(uint8_t(i * 8 + i / 32));
  iotest::WriteFileBytes(dir / "gray_opacity.raw", grayOpacity);
  ASSERT_TRUE(iotest::Run("convert -size 40x30 gradient:red-blue -depth 8 " + Path("in.ppm")));
  const std::string in420 = "-i " + Path("in420.raw") + " -F 24,16,3,8,u@1x1:2x2:2x2";
  const std::string blue3x2 = "-i " + Path("coarse.raw") + " -F 20,10,3,8,u@1x1:1x1:3x2";
  const struct {
    const char* name;
    std::string options;
    int tolerance;
    bool upsample = false;  // their decoder stretches coarser components
  } cases[] = {
      {"420.j2k", in420, 2},
      {"420_offset.j2k", in420 + " -d 4,6", 2},
      {"420_tiled.j2k", in420 + " -t 8,6 -d 4,2", 2},
      {"all_subsampled.j2k", "-i " + Path("in.ppm") + " -s 2,2", 0},
      {"offset.jp2", "-i " + Path("in.ppm") + " -d 3,5", 0},
      {"all_subsampled_offset.j2k", "-i " + Path("in.ppm") + " -s 2,2 -d 3,5", 0},
      {"tiled.jp2", "-i " + Path("in.ppm") + " -t 16,16", 0},
      {"tiled_offset.j2k", "-i " + Path("in.ppm") + " -t 16,12 -d 3,5 -T 1,2", 0},
      {"blue_3x2_offset.j2k", blue3x2 + " -d 6,4", 0, true},
      {"blue_3x2_tiled.j2k", blue3x2 + " -d 6,4 -t 8,4 -T 1,2", 0, true},
      {"gray_129x1_beside_opacity.jp2", "-i " + Path("gray_opacity.raw") + " -F 32,32,2,8,u@129x1:1x1", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(iotest::Run("opj_compress -n 2 " + c.options + " -o " + Path(c.name)));
    ASSERT_TRUE(iotest::Run(std::string("opj_decompress ") + (c.upsample ? "-upsample " : "") + "-i " + Path(c.name) +
                            " -o " + Path(std::string(c.name) + ".ppm")));
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(dir / (std::string(c.name) + ".ppm"), dir.path());
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / c.name), d);
    ASSERT_FALSE(d.aborting);
    ASSERT_GT(theirs.width, 0);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), theirs, c.tolerance, false), 0);
  }
}

// CMYK (the colour box's space 12; the tools write the samples, the test
// names the space): ink converted to RGB as the JPEG reader converts CMYK,
// which is what opj_decompress makes of it within its rounding (it
// multiplies the whole samples, we their top 8 bits).
TEST_F(Jpeg2000Tools, ReadsCmykAsTheirDecoderConvertsIt) {
  const int32_t w = 19, h = 7;
  for (uint32_t prec : {8u, 16u}) {
    SCOPED_TRACE(prec);
    std::vector<int32_t> v;
    for (int32_t i = 0; i < w * h * 4; ++i) v.push_back(int32_t((int64_t(i) * 2654435761u) % (1u << prec)));
    WriteRaw(dir / "in.raw", prec, v);
    ASSERT_TRUE(iotest::Run("opj_compress -n 2 -F 19,7,4," + std::to_string(prec) + ",u -i " + Path("in.raw") + " -o " +
                            Path("rgb.jp2")));
    iotest::WriteFileBytes(dir / "cmyk.jp2", jp2test::WithColourSpace(iotest::ReadFileBytes(dir / "rgb.jp2"), 12));
    ASSERT_TRUE(iotest::Run("opj_decompress -i " + Path("cmyk.jp2") + " -o " + Path("theirs.ppm")));
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(dir / "theirs.ppm", dir.path());
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / "cmyk.jp2"), d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.params.SamplesPerPixel, 4);
    ASSERT_GT(theirs.width, 0);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), theirs, prec > 8 ? 2 : 1), 0);
  }
}

// A reduced load (the JPEG reader's scale: automatic for a wanted size, or
// a fixed reduction) is the file's lower resolution level as opj_decompress
// decodes it, tiled or not, off the origin or not; the full size is kept.
TEST_F(Jpeg2000Tools, ReducedLoadsAreTheirLowerResolutionLevels) {
  IOTEST_REQUIRE_TOOL("convert");
  ASSERT_TRUE(iotest::Run("convert -size 83x61 plasma:fractal -seed 5 -depth 8 " + Path("in.ppm")));
  const struct {
    const char* name;
    const char* options;
    uint8_t scale;
    int32_t wantW, wantH;  // the wanted size of an automatic reduction
    uint32_t reduction;
  } cases[] = {
      {"one.jp2", "", 0, 20, 15, 2},           {"one_eighth.j2k", "", 4, 0, 0, 3},
      {"tiled.j2k", "-t 24,16", 0, 40, 30, 1}, {"tiled_offset.jp2", "-t 24,16 -d 5,3 -T 2,1", 3, 0, 0, 2},
      {"no_reduction.j2k", "", 0, 50, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        iotest::Run(std::string("opj_compress -n 4 ") + c.options + " -i " + Path("in.ppm") + " -o " + Path(c.name)));
    const std::string theirs = std::string(c.name) + ".ppm";
    ASSERT_TRUE(iotest::Run("opj_decompress -r " + std::to_string(c.reduction) + " -i " + Path(c.name) + " -o " +
                            Path(theirs)));
    Decoded d;
    d.params.JPEG_Scale = c.scale;
    d.params.Width = c.wantW;
    d.params.Height = c.wantH;
    Decode(iotest::ReadFileBytes(dir / c.name), d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.params.JPEG_ScaleUsed, 1 << c.reduction);
    EXPECT_EQ(d.params.JPEG_FullWidth, 83);
    EXPECT_EQ(d.params.JPEG_FullHeight, 61);
    EXPECT_EQ(d.params.Width, d.bitmap.Width);
    const iotest::Rgba want = iotest::DecodeWithImageMagick(dir / theirs, dir.path());
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), want), 0);
  }
}

// A tiled file cut in its tile-parts: the tiles before the cut stay, and
// the load ends as incomplete; the same file whole loads without fault.
TEST_F(Jpeg2000Tools, ACutTiledFileKeepsTheTilesBeforeTheCut) {
  IOTEST_REQUIRE_TOOL("convert");
  ASSERT_TRUE(iotest::Run("convert -size 64x48 plasma:fractal -seed 3 -depth 8 " + Path("in.ppm")));
  ASSERT_TRUE(iotest::Run("opj_compress -n 2 -t 16,16 -i " + Path("in.ppm") + " -o " + Path("tiled.j2k")));
  const Bytes file = iotest::ReadFileBytes(dir / "tiled.j2k");
  Decoded whole;
  Decode(file, whole);
  ASSERT_FALSE(whole.aborting);
  EXPECT_EQ(whole.kind, iearNone);
  Decoded cut;
  Decode(Bytes(file.begin(), file.begin() + std::ptrdiff_t(file.size() * 2 / 3)), cut);
  EXPECT_TRUE(cut.aborting);
  EXPECT_EQ(cut.kind, iearTruncated);
  ASSERT_EQ(cut.bitmap.Width, 64);
  int bad = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 64; ++x) bad += !(cut.bitmap.GetPixelAsRGB(x, y) == whole.bitmap.GetPixelAsRGB(x, y));
  EXPECT_EQ(bad, 0);
}

// Twelve components and no colour space: the first three are red, green
// and blue, with the component transform (every component decoded) and
// without it (only those three), in one tile and in several.
TEST_F(Jpeg2000Tools, ReadsTheColourComponentsOfManyComponents) {
  const int32_t w = 6, h = 4, n = 12;
  Bytes raw;
  for (int32_t c = 0; c < n; ++c)
    for (int32_t i = 0; i < w * h; ++i) raw.push_back(uint8_t(c * 20 + i));
  iotest::WriteFileBytes(dir / "in.raw", raw);
  for (const char* options : {"", "-mct 0", "-mct 0 -t 4,2"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(iotest::Run("opj_compress -n 2 -F 6,4,12,8,u " + std::string(options) + " -i " + Path("in.raw") +
                            " -o " + Path("out.j2k")));
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / "out.j2k"), d);
    ASSERT_FALSE(d.aborting) << d.text;
    EXPECT_EQ(d.params.SamplesPerPixel, 3);
    for (int32_t i = 0; i < w * h; ++i)
      EXPECT_EQ(d.bitmap.GetPixelAsRGB(i % w, i / w), (TRGB{uint8_t(40 + i), uint8_t(20 + i), uint8_t(i)}));
  }
}

// A code stream that leaves tiles without data (a tool's file whose
// second row of tiles is taken out, and a header declaring 4,096 tiles
// over a file that holds one): the tiles present are decoded, as the
// library decodes them, and the picture loads as incomplete.
TEST_F(Jpeg2000Tools, TilesMissingFromTheCodeStreamLeaveThePictureIncomplete) {
  IOTEST_REQUIRE_TOOL("convert");
  auto picture = iotest::TestPicture(40, 30, ie24RGB, 256, false);
  iotest::WritePam(dir / "src.pam", iotest::FromBitmap(*picture));
  ASSERT_TRUE(iotest::Run("convert " + Path("src.pam") + " " + Path("src.ppm")));
  ASSERT_TRUE(iotest::Run("opj_compress -n 3 -t 16,16 -i " + Path("src.ppm") + " -o " + Path("tiled.j2k")));
  const Bytes whole = iotest::ReadFileBytes(dir / "tiled.j2k");
  const jp2test::CodeStreamMap m = jp2test::MapCodeStream(whole);
  ASSERT_EQ(m.TileParts.size(), 6u);
  Bytes firstRow(whole.begin(), whole.begin() + std::ptrdiff_t(m.TileParts[3]));
  firstRow.insert(firstRow.end(), {0xFF, 0xD9});
  Decoded want, d;
  Decode(whole, want);
  Decode(firstRow, d);
  ASSERT_FALSE(d.aborting) << d.text;
  EXPECT_EQ(d.kind, iearTruncated);
  ASSERT_EQ(d.bitmap.Width, 40);
  int bad = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 40; ++x) bad += !(d.bitmap.GetPixelAsRGB(x, y) == want.bitmap.GetPixelAsRGB(x, y));
  EXPECT_EQ(bad, 0);

  Bytes one = jp2test::EmptyPacketStream({.W = 1024, .H = 1024, .Comps = 1, .TileW = 16, .TileH = 16, .Levels = 2});
  const jp2test::CodeStreamMap many = jp2test::MapCodeStream(one);
  one.erase(one.begin() + std::ptrdiff_t(many.TileParts[1]), one.end() - 2);
  Decoded sparse;
  Decode(one, sparse);
  ASSERT_FALSE(sparse.aborting) << sparse.text;
  EXPECT_EQ(sparse.kind, iearTruncated);
  EXPECT_EQ(sparse.bitmap.GetPixelAsRGB(5, 5), (TRGB{128, 128, 128}));
}

// Files of 8 x 8 tiles, as code stream and JP2: their tiles are held by
// their data, so the tile count check lets them through.
TEST_F(Jpeg2000Tools, ReadsTheirTiledFiles) {
  const int32_t w = 40, h = 24;
  std::vector<int32_t> gray;
  for (int32_t i = 0; i < w * h; ++i) gray.push_back((i * 7) % 256);
  WriteRaw(dir / "in.raw", 8, gray);
  for (const char* ext : {"j2k", "jp2"}) {
    SCOPED_TRACE(ext);
    const std::string out = std::string("out.") + ext;
    ASSERT_TRUE(iotest::Run("opj_compress -n 2 -t 8,8 -F 40,24,1,8,u -i " + Path("in.raw") + " -o " + Path(out)));
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / out), d);
    ASSERT_FALSE(d.aborting);
    for (int32_t i = 0; i < w * h; i += 37) EXPECT_EQ(d.bitmap.GetPixelAsRGB(i % w, i / w).r, gray[i]) << i;
  }
}

TEST_F(Jpeg2000Tools, OurFilesDecodeInTheirTool) {
  IOTEST_REQUIRE_TOOL("convert");
  struct Case {
    const char* name;
    TIEPixelFormat format;
    bool alpha;
    int colorSpace;
  };
  const Case cases[] = {
      {"rgb", ie24RGB, false, 1}, {"rgba", ie24RGB, true, 1}, {"gray", ie24RGB, false, 0}, {"bilevel", ie1g, false, 1}};
  for (const Case& c : cases)
    for (TJ2000Format format : {TJ2000Format::Jp2, TJ2000Format::CodeStream}) {
      const std::string ext = format == TJ2000Format::Jp2 ? "jp2" : "j2k";
      SCOPED_TRACE(std::string(c.name) + " as " + ext);
      auto picture = iotest::TestPicture(33, 17, c.format, 256, c.alpha);
      TIOParamsVals params;
      params.J2000_ColorSpace = uint8_t(c.colorSpace);
      iotest::WriteFileBytes(dir / ("ours." + ext), Encode(*picture, params, format));
      ASSERT_TRUE(iotest::Run("opj_decompress -i " + Path("ours." + ext) + " -o " + Path("theirs.png")));
      const iotest::Rgba got = iotest::DecodeWithImageMagick(dir / "theirs.png", dir.path());
      iotest::Rgba want = iotest::FromBitmap(*picture);
      if (c.colorSpace == 0)
        for (size_t i = 0; i < want.px.size(); i += 4)
          want.px[i] = want.px[i + 1] = want.px[i + 2] =
              uint8_t(GrayLevel(TRGB{want.px[i + 2], want.px[i + 1], want.px[i]}));
      EXPECT_EQ(iotest::CountDifferent(got, want, 0, c.alpha), 0);
    }
}

TEST_F(Jpeg2000Tools, RateIsTheCodedFractionOfTheRawSize) {
  auto picture = iotest::TestPicture(64, 48, ie24RGB, 256, false);
  TIOParamsVals params;
  params.J2000_Rate = 0.1;
  const Bytes lossy = Encode(*picture, params, TJ2000Format::CodeStream);
  EXPECT_LE(lossy.size(), size_t(64 * 48 * 3 / 10 + 300));
  iotest::WriteFileBytes(dir / "lossy.j2k", lossy);
  EXPECT_TRUE(iotest::Run("opj_decompress -i " + Path("lossy.j2k") + " -o " + Path("lossy.ppm")));
  Decoded d;
  Decode(lossy, d);
  ASSERT_FALSE(d.aborting);
  EXPECT_LT(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(*picture), 64, false), 64 * 48 / 4);
}

TEST(Jpeg2000, WriterOptionsReachTheCodeStream) {
  auto picture = iotest::TestPicture(16, 16, ie24RGB, 256, false);
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  struct Case {
    uint8_t scalableBy;
    uint8_t progression;  // 0 layer first, 1 resolution first
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}}) {
    TIOParamsVals params;
    params.J2000_ScalableBy = c.scalableBy;
    params.J2000_ColorSpace = 7;  // no such colour space: RGB
    const Bytes b = Encode(*picture, params, TJ2000Format::CodeStream);
    EXPECT_EQ(CodStreamProgression(b), c.progression);
    Decoded d;
    Decode(b, d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.params.SamplesPerPixel, 3);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), want), 0);
  }
}

TEST(Jpeg2000, BilevelIsWrittenAsOneBitGray) {
  auto picture = iotest::TestPicture(21, 9, ie1g, 256, false);
  TIOParamsVals params;
  params.J2000_ColorSpace = 1;
  params.BitsPerSample = 8;
  const Bytes b = Encode(*picture, params, TJ2000Format::Jp2);
  EXPECT_EQ(params.J2000_ColorSpace, 0);
  EXPECT_EQ(params.BitsPerSample, 1);
  Decoded d;
  Decode(b, d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.bitmap.PixelFormat, ie1g);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(*picture)), 0);
}

// CIELab and CIEJab samples are not RGB: refused by name, not shown in
// false colours.
TEST(Jpeg2000, PerceptualColourSpacesAreRefusedAsUnsupported) {
  auto picture = iotest::TestPicture(16, 8, ie24RGB, 256, false);
  TIOParamsVals params;
  const Bytes rgb = Encode(*picture, params, TJ2000Format::Jp2);
  for (uint32_t space : {14u, 19u}) {
    SCOPED_TRACE(space);
    Decoded d;
    Decode(jp2test::WithColourSpace(rgb, space), d);
    EXPECT_TRUE(d.aborting);
    EXPECT_EQ(d.kind, iearUnsupported);
  }
}

// A palette picture: each sample indexes the palette, whose columns are
// the channels (red and green of 8 bits, blue of 12 brought to its top 8).
// The indices are a gray ramp of our writer.
TEST(Jpeg2000, PaletteFilesMapTheirIndices) {
  auto picture = iotest::TestPicture(37, 9, ie24RGB, 256, false);
  const auto index = [](int32_t x, int32_t y) { return uint32_t((x * 7 + y * 31) & 255); };
  for (int32_t y = 0; y < 9; ++y) {
    uint8_t* row = static_cast<uint8_t*>(picture->GetScanline(y));
    for (int32_t i = 0; i < 37 * 3; ++i) row[i] = uint8_t(index(i / 3, y));
  }
  TIOParamsVals params;
  params.J2000_ColorSpace = 0;
  const auto value = [](uint32_t e, uint32_t c) { return c == 2 ? (e * 13) & 0xFFF : (e * (c + 3)) & 0xFF; };
  Decoded d;
  Decode(jp2test::WithPalette(Encode(*picture, params, TJ2000Format::Jp2), {8, 8, 12}, value), d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.params.SamplesPerPixel, 3);
  int bad = 0;
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 37; ++x) {
      const uint32_t e = index(x, y);
      const TRGB want{uint8_t(value(e, 2) >> 4), uint8_t(value(e, 1)), uint8_t(value(e, 0))};
      bad += !(d.bitmap.GetPixelAsRGB(x, y) == want);
    }
  EXPECT_EQ(bad, 0);
}

TEST(Jpeg2000, YccTablesUseSinglePrecisionFactors) {
  const TJ2000YccTables& t = J2000YccTables();
  EXPECT_EQ(t.CbToB[253], 221);
  EXPECT_EQ(t.CrToR[128], 0);
  EXPECT_EQ(t.CrToR[255], 178);
  EXPECT_EQ(t.CbToG[0], 44);
}

}  // namespace

namespace {

// A stream that throws once it holds `room` bytes: the failure must come
// back as an abort, not through the library.
class FullStream : public TMemoryStream {
 public:
  explicit FullStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (Size() + count > room_) throw EStreamError("Stream write error");
    return TMemoryStream::Write(buffer, count);
  }

 private:
  int64_t room_;
};

// A 128-byte code stream whose size marker declares 19,564 tiles: the
// library set each up (hundreds of megabytes) before the header came back.
// Tiles the data cannot hold (a tile-part header each) are refused first.
TEST(Jpeg2000, TilesTheDataCannotHoldAreRefusedBeforeTheLibrarySetsThemUp) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/j2k-19564-tiles-128-bytes.j2k"));
  ASSERT_EQ(file.size(), 128u);
  Decoded d;
  iotest::ExpectHeapPeakBelow(8 << 20, [&] { Decode(file, d); });
  EXPECT_TRUE(d.aborting);
}

// 7000 x 7000 in 784 tiles of empty packets, from 144 KB: the library's
// whole-picture decode took half a minute and 750 MB, and a cancel waited
// for all of it. Tile by tile, the owner's abort stops the load at the
// next tile.
TEST(Jpeg2000, TheOwnersAbortStopsTheLoadBetweenTiles) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/j2k-7000x7000-784tiles-144KB.j2k"));
  Decoded d;
  d.cancelAt = 1;
  Decode(file, d);
  EXPECT_TRUE(d.aborting);
  EXPECT_EQ(d.reports, 1);      // one tile decoded, none after the abort
  EXPECT_EQ(d.kind, iearNone);  // the owner's reason, not the reader's
}

// Tens of thousands of tiles of a tile-part each. More than the data
// justify are refused from the size marker, before their tile-parts are
// walked (the walk read them all, 12 bytes at a time, before the refusal:
// a second and more for 65,280 tiles); the walk of as many as they justify
// hears the owner, who can stop it before the library sees the file.
TEST(Jpeg2000, TheTilePartWalkIsRefusedFirstAndCancellable) {
  const Bytes tooMany =
      jp2test::EmptyPacketStream({.W = 255, .H = 256, .Comps = 1, .TileW = 1, .TileH = 1, .Levels = 0});
  iotest::CountingStream s(tooMany);
  TIEBitmap bitmap;
  TIOParamsVals params;
  iotest::TestProgress progress;
  ReadJ2000Stream(s, bitmap, params, false, progress);
  EXPECT_TRUE(progress.aborting);
  EXPECT_EQ(progress.reason.Kind(), iearDamaged);
  EXPECT_EQ(progress.reason.Text(), "declares far more tiles and components than its data can fill");
  EXPECT_LT(s.read, int64_t(tooMany.size()) / 4);

  const Bytes many = jp2test::EmptyPacketStream({.W = 80, .H = 80, .Comps = 1, .TileW = 1, .TileH = 1, .Levels = 0});
  Decoded d;
  d.cancelAt = 1;
  Decode(many, d);
  EXPECT_TRUE(d.aborting);
  EXPECT_EQ(d.reports, 1);
  EXPECT_EQ(d.kind, iearNone);
  EXPECT_TRUE(d.bitmap.IsEmpty()) << "stopped in the walk, before the picture was made";
}

// The same file for a thumbnail: decoded at the resolution level that
// still covers the wanted size, in kilobytes of samples per tile.
TEST(Jpeg2000, AThumbnailOfAHugeFileDecodesAReducedLevel) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/j2k-7000x7000-784tiles-144KB.j2k"));
  lftest::HeapPeak heap;
  Decoded d;
  d.params.JPEG_Scale = 0;
  d.params.Width = 160;
  d.params.Height = 120;
  Decode(file, d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.params.JPEG_FullWidth, 7000);
  EXPECT_EQ(d.params.JPEG_ScaleUsed, 32);  // 7000 / 32 rounds up to 219; a level more would be 110
  EXPECT_EQ(d.bitmap.Width, 219);
  EXPECT_EQ(d.bitmap.Height, 219);
  if (lftest::HeapPeak::Available()) {
    EXPECT_LT(heap.Bytes(), 16 << 20);
  }
}

// One tile-part (tile 0's) of 784 tiles, two stray bytes after it, then
// the end marker: the tile-parts do not lead to the end, and the file is
// refused as damaged before the library sets up its tiles and a picture is
// allocated for them (the library fails there too, after decoding the
// tile).
TEST(Jpeg2000, TilePartsThatLeadNowhereAreRefusedBeforeThePictureIsAllocated) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/j2k-7000x7000-1tile-damaged-144KB.j2k"));
  Decoded d;
  iotest::ExpectHeapPeakBelow(8 << 20, [&] { Decode(file, d); });
  EXPECT_TRUE(d.aborting);
  EXPECT_EQ(d.kind, iearDamaged);
}

TEST(Jpeg2000, AFailedWriteAborts) {
  auto picture = iotest::TestPicture(64, 64, ie24RGB, 256, false);
  for (TJ2000Format format : {TJ2000Format::Jp2, TJ2000Format::CodeStream}) {
    FullStream s(100);
    TIOParamsVals params;
    iotest::TestProgress progress;
    WriteJ2000Stream(s, *picture, params, format, progress);
    EXPECT_TRUE(progress.aborting);
  }
}

}  // namespace

namespace {

// Two header boxes, each with a palette of other column depths: the
// second palette was checked with its own depths and read with the
// first's, past the end of its box. Only the first header box counts.
TEST(Jpeg2000, ASecondHeaderBoxIsNotReadWithTheFirstsPalette) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/jp2-two-header-boxes-two-palettes.jp2"));
  Decoded d;
  Decode(file, d);
  EXPECT_TRUE(d.aborting);
}

// A CMYK file whose header gives a profile (which the reader does not
// apply) before the enumerated CMYK space: read as CMYK, as without the
// profile. With only a profile, four colour channels are refused.
TEST(Jpeg2000, TheFirstEnumeratedColourBoxCounts) {
  auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, true);
  TIOParamsVals params;
  const Bytes cmyk = jp2test::CmykFromRgba(Encode(*picture, params, TJ2000Format::Jp2));
  Decoded plain;
  Decode(cmyk, plain);
  ASSERT_FALSE(plain.aborting);
  for (uint8_t method : {2, 3}) {
    SCOPED_TRACE(int(method));
    const Bytes profile = jp2test::MakeBox("colr", {method, 0, 0, 0, 0, 0, 0x40, 'p', 'r', 'o', 'f'});
    Decoded d;
    Decode(jp2test::IntoHeader(cmyk, jp2test::Find(cmyk, "colr") - 4, profile), d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(plain.bitmap)), 0);
  }
  Bytes onlyProfile = cmyk;
  onlyProfile[jp2test::Find(onlyProfile, "colr") + 4] = 2;
  Decoded d;
  Decode(onlyProfile, d);
  EXPECT_TRUE(d.aborting);
  EXPECT_EQ(d.kind, iearUnsupported);
}

// The palette file of PaletteFilesMapTheirIndices with its component
// mapping after the header box (which the library reads there), and with
// a mapping that takes the component itself in every channel (which the
// library corrects to the palette's columns): both are the palette
// picture.
TEST(Jpeg2000, ComponentMappingsTheLibraryAcceptsAreRead) {
  auto picture = iotest::TestPicture(37, 9, ie24RGB, 256, false);
  TIOParamsVals params;
  params.J2000_ColorSpace = 0;
  const auto value = [](uint32_t e, uint32_t c) { return (e * (c + 3)) & 0xFF; };
  const Bytes palette = jp2test::WithPalette(Encode(*picture, params, TJ2000Format::Jp2), {8, 8, 8}, value);
  Decoded want;
  Decode(palette, want);
  ASSERT_FALSE(want.aborting);
  Bytes direct = palette;
  const size_t cmap = jp2test::Find(direct, "cmap") + 4;
  for (size_t i = 0; i < 3; ++i) direct[cmap + 4 * i + 2] = direct[cmap + 4 * i + 3] = 0;
  for (const Bytes& file : {jp2test::OutOfHeader(palette, "cmap"), direct}) {
    Decoded d;
    Decode(file, d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(want.bitmap)), 0);
  }
}

// Opacity (a channel definition of type 1) is the picture's alpha, as
// our writer stores it.
TEST(Jpeg2000, OpacityIsThePicturesAlpha) {
  auto picture = iotest::TestPicture(29, 13, ie24RGB, 256, true);
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  TIOParamsVals params;
  Decoded d;
  Decode(Encode(*picture, params, TJ2000Format::Jp2), d);
  ASSERT_FALSE(d.aborting);
  ASSERT_TRUE(d.bitmap.HasAlphaChannel());
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), want), 0);
}

// Code streams of nothing but empty packets: every sample is the middle
// of its range. Large ones deliver no coded data for their area and are
// refused before anything is allocated; smaller ones load in bands whose
// memory is that of a band, with an abort seen between bands, also when a
// packet is not empty (and the library decodes the bands).
TEST(Jpeg2000, EmptyPacketTilesAreBoundedAndCancellable) {
  struct Case {
    jp2test::EmptyPackets e;
    bool loads;
  };
  const Case cases[] = {
      {{.W = 7000, .H = 7000, .Comps = 3}, false},
      {{.W = 9000, .H = 5000, .Comps = 4, .TileW = 2048, .TileH = 2048, .Levels = 3}, false},
      {{.W = 20000, .H = 20000, .Comps = 1, .Levels = 8, .Body = 4000}, false},
      {{.W = 3000, .H = 3000, .Comps = 3}, true},
      {{.W = 4000, .H = 2500, .Comps = 1, .TileW = 1024, .TileH = 4000, .Levels = 2}, true},
      {{.W = 3000, .H = 2000, .Comps = 3, .Body = 40, .First = 0x80}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.e.W) + " x " + std::to_string(c.e.H) + " x " + std::to_string(c.e.Comps));
    const Bytes file = jp2test::EmptyPacketStream(c.e);
    Decoded d;
    const int64_t picture = int64_t(c.e.W) * c.e.H * 3;
    iotest::ExpectHeapPeakBelow(c.loads ? picture + (160 << 20) : 8 << 20, [&] { Decode(file, d); });
    EXPECT_EQ(d.aborting, !c.loads);
    if (!c.loads) continue;
    for (int32_t i = 0; i < 50; ++i)
      EXPECT_EQ(d.bitmap.GetPixelAsRGB(i * 37 % d.bitmap.Width, i * 53 % d.bitmap.Height), (TRGB{128, 128, 128}));
    Decoded cancelled;
    cancelled.cancelAt = 1;
    Decode(file, cancelled);
    EXPECT_TRUE(cancelled.aborting);
    EXPECT_EQ(cancelled.reports, 1);
    EXPECT_EQ(cancelled.kind, iearNone);
  }
}

}  // namespace

namespace {

// Valid code streams as the library reads them, each equal to what
// opj_decompress makes of it: a column of tiles that holds no sample of
// any component (an image offset of 63 and every component at a step of
// 2), a main-header marker without a length (0xFF30), a last tile-part of
// length 0 without the end marker (equal to the whole file, which their
// decoder may fail on, as it takes the marker's place from the data), a palette mapping placed after the
// header box, flat pictures (one of them of nothing but empty packets), and
// small code-blocks and precincts in several layers.
TEST_F(Jpeg2000Tools, ReadsValidStreamsAsTheirDecoderDoes) {
  IOTEST_REQUIRE_TOOL("convert");
  auto picture = iotest::TestPicture(40, 30, ie24RGB, 256, false);
  iotest::WritePam(dir / "src.pam", iotest::FromBitmap(*picture));
  ASSERT_TRUE(iotest::Run("convert " + Path("src.pam") + " " + Path("src.ppm")));
  ASSERT_TRUE(iotest::Run("opj_compress -i " + Path("src.ppm") + " -o " + Path("off.j2k") +
                          " -d 64,64 -T 64,64 -t 64,64 -s 2,2"));
  ASSERT_TRUE(iotest::Run("opj_compress -n 3 -t 16,16 -i " + Path("src.ppm") + " -o " + Path("tiled.j2k")));
  // Code-blocks of 4 x 4 in precincts of 8 x 8 (2 x 2 at the lowest
  // resolution), in five layers: many records for few samples.
  ASSERT_TRUE(iotest::Run("opj_compress -n 3 -b 4,4 -c [8,8],[4,4],[2,2] -r 40,20,10,5,1 -i " + Path("src.ppm") +
                          " -o " + Path("precincts.j2k")));
  std::vector<std::pair<std::string, Bytes>> files;
  files.emplace_back("precincts.j2k", iotest::ReadFileBytes(dir / "precincts.j2k"));
  std::map<std::string, std::string> reference;  // the file their decoder reads in its place
  {
    // The tile grid moved to 0 and the picture to 63: a first column of
    // tiles covers [63, 64), no sample at a step of 2.
    Bytes b = iotest::ReadFileBytes(dir / "off.j2k");
    const jp2test::CodeStreamMap m = jp2test::MapCodeStream(b);
    const uint32_t across = (GetBe32(b.data() + m.Field(8)) - 64 + 63) / 64;
    PutBe32(b.data() + m.Field(16), 63);
    PutBe32(b.data() + m.Field(32), 0);
    for (size_t at : m.TileParts) {
      const uint32_t t = GetBe16(b.data() + at + 4);
      PutBe16(b.data() + at + 4, uint16_t(t / across * (across + 1) + t % across + 1));
    }
    files.emplace_back("empty-column.j2k", b);
  }
  {
    Bytes b = iotest::ReadFileBytes(dir / "tiled.j2k");
    const jp2test::CodeStreamMap m = jp2test::MapCodeStream(b);
    Bytes marker = b;
    const size_t afterSiz = 4 + GetBe16(b.data() + 4) + 0;
    marker.insert(marker.begin() + std::ptrdiff_t(afterSiz), {0xFF, 0x30});
    files.emplace_back("marker-ff30.j2k", marker);
    Bytes last = b;
    PutBe32(last.data() + m.TileParts.back() + 6, 0);
    last.resize(last.size() - 2);
    files.emplace_back("last-psot0-no-eoc.j2k", last);
    reference["last-psot0-no-eoc.j2k"] = "tiled.j2k";
  }
  {
    auto gray = iotest::TestPicture(37, 9, ie24RGB, 256, false);
    TIOParamsVals params;
    params.J2000_ColorSpace = 0;
    const auto value = [](uint32_t e, uint32_t c) { return (e * (c + 3) + 11) & 0xFF; };
    files.emplace_back(
        "cmap-outside.jp2",
        jp2test::OutOfHeader(jp2test::WithPalette(Encode(*gray, params, TJ2000Format::Jp2), {8, 8, 8}, value), "cmap"));
  }
  for (const char* name : {"flat", "mid"}) {
    iotest::Rgba flat;
    flat.width = 1500;
    flat.height = 1000;
    flat.px.assign(size_t(flat.width) * size_t(flat.height) * 4, 255);
    for (size_t i = 0; i < flat.px.size(); i += 4)
      for (size_t k = 0; k < 3; ++k) flat.px[i + k] = std::string(name) == "mid" ? 128 : uint8_t(40 + 70 * k);
    iotest::WritePam(dir / "flat.pam", flat);
    ASSERT_TRUE(iotest::Run("convert " + Path("flat.pam") + " " + Path("flat.ppm")));
    ASSERT_TRUE(iotest::Run("opj_compress -i " + Path("flat.ppm") + " -o " + Path("flat.j2k")));
    files.emplace_back(std::string(name) + ".j2k", iotest::ReadFileBytes(dir / "flat.j2k"));
  }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    iotest::WriteFileBytes(dir / name, bytes);
    const std::string theirFile = reference.count(name) ? reference[name] : name;
    ASSERT_TRUE(iotest::Run("opj_decompress -i " + Path(theirFile) + " -o " + Path(name + ".ppm")));
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(dir / (name + ".ppm"), dir.path());
    ASSERT_GT(theirs.width, 0);
    Decoded d;
    Decode(bytes, d);
    EXPECT_FALSE(d.aborting) << d.kind;
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), theirs, 0, false), 0);
  }
}

}  // namespace

namespace {

// What the library sets up whatever the data hold is counted from the
// header before it is asked to: code-blocks of one sample (precincts of
// 2 x 2 above the lowest resolution) or of four over a picture whose only
// coded data are a few packets, tiles times components in the main
// header, thousands of components the picture does not use, code-blocks
// of 4 x 1024 over a tile 20000 wide (each band of rows holds a whole row
// of them). Each cost the library gigabytes or tens of seconds; each is
// refused as damaged before it does. Their neighbours load: code-blocks of 64 x 64, and
// spare components without the component transform (which the library
// is told to skip).
TEST(Jpeg2000, WhatTheLibrarySetsUpIsJustifiedByTheData) {
  const std::vector<uint8_t> onePacket = jp2test::OnePacketBody();
  struct Case {
    const char* name;
    jp2test::EmptyPackets e;
    bool loads;
  };
  const Case cases[] = {
      {"code-blocks of 1", {.W = 2000, .H = 2000, .Comps = 1, .Precinct = 1, .Data = onePacket}, false},
      {"code-blocks of 4", {.W = 1500, .H = 1000, .Comps = 3, .Precinct = 2, .Data = onePacket}, false},
      {"tiles x components",
       {.W = 255, .H = 256, .Comps = 16, .TileW = 1, .TileH = 1, .Levels = 0, .Data = {0}},
       false},
      {"spare components, transform",
       {.W = 64, .H = 64, .Comps = 16384, .Levels = 0, .Transform = 1, .Data = std::vector<uint8_t>(16384)},
       false},
      {"code-blocks as tall as a wide tile",
       {.W = 20000, .H = 1024, .Comps = 3, .Levels = 0, .BlockW = 0, .BlockH = 8, .Data = onePacket},
       false},
      {"spare components", {.W = 64, .H = 64, .Comps = 16384, .Levels = 0, .Data = std::vector<uint8_t>(16384)}, true},
      {"code-blocks of 64", {.W = 1500, .H = 1000, .Comps = 3, .Body = 64}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = jp2test::EmptyPacketStream(c.e);
    Decoded d;
    iotest::ExpectHeapPeakBelow(c.loads ? 160 << 20 : 64 << 20, [&] { Decode(file, d); });
    EXPECT_EQ(d.aborting, !c.loads) << d.text;
    if (!c.loads) {
      EXPECT_EQ(d.kind, iearDamaged);
      continue;
    }
    EXPECT_EQ(d.bitmap.GetPixelAsRGB(7, 9), (TRGB{128, 128, 128}));
    Decoded cancelled;
    cancelled.cancelAt = 1;
    Decode(file, cancelled);
    EXPECT_TRUE(cancelled.aborting);
    EXPECT_EQ(cancelled.kind, iearNone);
  }
}

// The library decodes code-blocks whole, so a band of rows that cuts a
// row of code-blocks costs it that whole row again: a tile whose
// code-blocks are as tall as the tile (4 x 1024), or thousands of
// components the component transform ties together, each a code-block
// of the whole tile, goes to the library in one band, not once per band
// for all of it. The same tile of 64 x 64 code-blocks is still cut into
// bands.
TEST(Jpeg2000, ABandOfRowsTakesWholeRowsOfCodeBlocks) {
  const std::vector<uint8_t> onePacket = jp2test::OnePacketBody();
  struct Case {
    const char* name;
    jp2test::EmptyPackets e;
    int bands;
  };
  const Case cases[] = {
      {"code-blocks as tall as the tile",
       {.W = 4096, .H = 1024, .Comps = 3, .Levels = 0, .BlockW = 0, .BlockH = 8, .Data = onePacket},
       1},
      {"components tied by the transform",
       {.W = 64, .H = 64, .Comps = 3000, .Levels = 0, .Transform = 1, .Data = std::vector<uint8_t>(6000)},
       1},
      {"code-blocks of 64 x 64", {.W = 4096, .H = 1024, .Comps = 3, .Levels = 0, .Data = onePacket}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Decode(jp2test::EmptyPacketStream(c.e), d);
    ASSERT_FALSE(d.aborting) << d.text;
    EXPECT_EQ(d.reports, c.bands);
    EXPECT_EQ(d.bitmap.GetPixelAsRGB(7, 9), (TRGB{128, 128, 128}));
  }
}

// A palette of three columns whose component mapping names column 128:
// refused as damaged, naming the column, inside the header box and after
// it (where the mapping of a one-component picture that leaves a column
// unused is corrected; this one names a column that does not exist).
TEST(Jpeg2000, AMappingToAPaletteColumnThatDoesNotExistIsDamaged) {
  auto picture = iotest::TestPicture(37, 9, ie24RGB, 256, false);
  TIOParamsVals params;
  params.J2000_ColorSpace = 0;
  const auto value = [](uint32_t e, uint32_t c) { return (e * (c + 3)) & 0xFF; };
  Bytes palette = jp2test::WithPalette(Encode(*picture, params, TJ2000Format::Jp2), {8, 8, 8}, value);
  palette[jp2test::Find(palette, "cmap") + 4 + 4 + 3] = 128;  // the second channel's column
  for (const Bytes& file : {palette, jp2test::OutOfHeader(palette, "cmap")}) {
    Decoded d;
    Decode(file, d);
    EXPECT_TRUE(d.aborting);
    EXPECT_EQ(d.kind, iearDamaged);
    EXPECT_NE(d.text.find("128"), std::string::npos) << d.text;
  }
}

// An ICC profile box (method 2 and 3) whose header names the space: read
// in that space, as the enumerated box of the space reads; a profile that
// names none leaves four colour channels refused.
TEST(Jpeg2000, AProfileHeaderNamesTheColourSpace) {
  auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, true);
  TIOParamsVals params;
  const Bytes cmyk = jp2test::CmykFromRgba(Encode(*picture, params, TJ2000Format::Jp2));
  const auto withProfile = [&](uint8_t method, const char* space) {
    Bytes icc(128);
    PutBe32(icc.data(), 128);
    std::memcpy(icc.data() + 16, space, 4);
    std::memcpy(icc.data() + 36, "acsp", 4);
    Bytes content = {method, 0, 0};
    content.insert(content.end(), icc.begin(), icc.end());
    Bytes b = cmyk;
    const size_t at = jp2test::Find(b, "colr") - 4;
    jp2test::TakeBox(b, at);
    const size_t header = jp2test::Find(b, "jp2h") - 4;
    PutBe32(b.data() + header, GetBe32(b.data() + header) - 15);
    return jp2test::IntoHeader(b, at, jp2test::MakeBox("colr", content));
  };
  struct Case {
    const char* space;
    uint32_t enumerated;  // 0: refused
  };
  for (const Case& c : {Case{"CMYK", 12}, Case{"RGB ", 16}, Case{"GRAY", 17}, Case{"Lab ", 0}})
    for (uint8_t method : {2, 3}) {
      SCOPED_TRACE(std::string(c.space) + " " + std::to_string(method));
      Decoded d;
      Decode(withProfile(method, c.space), d);
      if (c.enumerated == 0) {
        EXPECT_TRUE(d.aborting);
        EXPECT_EQ(d.kind, iearUnsupported);
        continue;
      }
      Decoded want;
      Decode(jp2test::WithColourSpace(cmyk, c.enumerated), want);
      ASSERT_FALSE(want.aborting);
      ASSERT_FALSE(d.aborting) << d.text;
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(want.bitmap)), 0);
    }
}

// Opacity whose channel definition associates it with one colour channel
// is not the picture's alpha (nor a colour); with the whole picture it is.
TEST(Jpeg2000, OnlyOpacityOfTheWholePictureIsAlpha) {
  auto picture = iotest::TestPicture(29, 13, ie24RGB, 256, true);
  TIOParamsVals params;
  Bytes file = Encode(*picture, params, TJ2000Format::Jp2);
  Decoded whole;
  Decode(file, whole);
  ASSERT_TRUE(whole.bitmap.HasAlphaChannel());
  // The fourth definition: channel 3, opacity, of colour 1.
  PutBe16(file.data() + jp2test::Find(file, "cdef") + 4 + 2 + 3 * 6 + 4, 1);
  Decoded d;
  Decode(file, d);
  ASSERT_FALSE(d.aborting) << d.text;
  EXPECT_FALSE(d.bitmap.HasAlphaChannel() && !d.bitmap.GetAlphaChannel()->Full);
  for (int32_t i = 0; i < 40; ++i)
    EXPECT_EQ(d.bitmap.GetPixelAsRGB(i * 7 % 29, i * 5 % 13), whole.bitmap.GetPixelAsRGB(i * 7 % 29, i * 5 % 13));
}

// Every refusal says what is wrong: a cut main header, a tile-part of a
// tile the header does not declare, a main header the decoder cannot
// read (40 decomposition levels; a coding style marker of no content).
TEST(Jpeg2000, RefusalsHaveTheirText) {
  const Bytes good = jp2test::EmptyPacketStream({.W = 64, .H = 64, .Comps = 1, .Levels = 2});
  const jp2test::CodeStreamMap m = jp2test::MapCodeStream(good);
  Bytes cut(good.begin(), good.begin() + 30), tile = good, header = good, empty = good;
  PutBe16(tile.data() + m.TileParts[0] + 4, 7);
  header[jp2test::Find(header, "\xFF\x52\x00\x0C") + 9] = 40;  // the coding style's levels
  const size_t cod = jp2test::Find(empty, "\xFF\x52\x00\x0C");
  empty.insert(empty.begin() + std::ptrdiff_t(cod), {0xFF, 0x52, 0x00, 0x02});
  for (const Bytes& file : {cut, tile, header, empty}) {
    Decoded d;
    Decode(file, d);
    EXPECT_TRUE(d.aborting);
    EXPECT_FALSE(d.text.empty()) << d.kind;
  }
}

// --- colour profiles ---

// The method byte of the first colour box (0: none).
uint8_t ColourMethod(const Bytes& b) {
  const size_t at = jp2test::Find(b, "colr");
  return at + 4 < b.size() ? b[at + 4] : 0;
}

// A JP2 file keeps the picture's profile where it describes the samples:
// an RGB one beside colour (with opacity too, its channel definitions
// kept), a gray one beside gray, in a colour box of method 2 that our
// reader takes back byte for byte with the same pixels. A code stream has
// no place for one.
TEST(Jpeg2000, AJp2FileKeepsAProfileThatDescribesItsSamples) {
  const Bytes wide = lftest::WideRGBProfile(), gray = lftest::GrayProfile();
  struct Case {
    const char* name;
    bool alpha;
    uint8_t colourSpace;  // J2000_ColorSpace: 0 gray
    const Bytes& profile;
    TJ2000Format format;
    bool kept;
  } cases[] = {
      {"RGB", false, 1, wide, TJ2000Format::Jp2, true},
      {"RGB and opacity", true, 1, wide, TJ2000Format::Jp2, true},
      {"gray", false, 0, gray, TJ2000Format::Jp2, true},
      {"RGB profile, gray samples", false, 0, wide, TJ2000Format::Jp2, false},
      {"gray profile, RGB samples", false, 1, gray, TJ2000Format::Jp2, false},
      {"code stream", false, 1, wide, TJ2000Format::CodeStream, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, c.alpha);
    TIOParamsVals plainParams;
    plainParams.J2000_ColorSpace = c.colourSpace;
    const Bytes plain = Encode(*picture, plainParams, c.format);
    TIOParamsVals params;
    params.J2000_ColorSpace = c.colourSpace;
    params.GetInputICCProfile()->LoadFromBuffer(c.profile.data(), int64_t(c.profile.size()));
    const Bytes file = Encode(*picture, params, c.format);
    if (c.format == TJ2000Format::Jp2) {
      EXPECT_EQ(ColourMethod(file), c.kept ? 2 : 1);
    }
    EXPECT_EQ(jp2test::Find(file, "cdef") < file.size(), c.alpha);
    // The code stream is the one written without the profile.
    EXPECT_TRUE(std::equal(plain.end() - 256, plain.end(), file.end() - 256));
    Decoded d, want;
    Decode(file, d);
    Decode(plain, want);
    ASSERT_FALSE(d.aborting) << d.text;
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(want.bitmap)), 0);
    ASSERT_EQ(d.params.InputICCProfile != nullptr, c.kept);
    if (c.kept) {
      EXPECT_EQ(d.params.InputICCProfile->ProfileData, c.profile);
    }
  }
}

// The profile is the first colour box's: after an enumerated box it is
// not the file's (the format and the library take the first colour box).
// A profile larger than a header box the reader takes is left out of the
// save, which says so.
TEST(Jpeg2000, OnlyTheFirstColourBoxsProfileIsTheFiles) {
  auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, false);
  TIOParamsVals params;
  const Bytes plain = Encode(*picture, params, TJ2000Format::Jp2);
  Bytes content = {2, 0, 0};
  const Bytes wide = lftest::WideRGBProfile();
  content.insert(content.end(), wide.begin(), wide.end());
  const Bytes box = jp2test::MakeBox("colr", content);
  const size_t colr = jp2test::Find(plain, "colr") - 4;
  Decoded after, before;
  Decode(jp2test::IntoHeader(plain, colr + GetBe32(plain.data() + colr), box), after);
  Decode(jp2test::IntoHeader(plain, colr, box), before);
  ASSERT_FALSE(after.aborting);
  ASSERT_FALSE(before.aborting);
  EXPECT_EQ(after.params.InputICCProfile, nullptr);
  ASSERT_TRUE(before.params.InputICCProfile);
  EXPECT_EQ(before.params.InputICCProfile->ProfileData, wide);

  Bytes large = wide;
  large.resize(kJ2000MaxHeaderBox);
  PutBe32(large.data(), uint32_t(large.size()));
  params.GetInputICCProfile()->LoadFromBuffer(large.data(), int64_t(large.size()));
  TMemoryStream s;
  iotest::TestProgress progress;
  WriteJ2000Stream(s, *picture, params, TJ2000Format::Jp2, progress);
  EXPECT_FALSE(progress.aborting);
  EXPECT_EQ(progress.reason.Kind(), iearUnsupported);
  EXPECT_EQ(progress.reason.Text(),
            "has a colour profile larger than the 2 MB the JPEG 2000 reader takes in a header box; it was left out");
  EXPECT_EQ(Bytes(s.Memory(), s.Memory() + s.GetSize()), plain);
}

// With colour management on, RGB colours go through the profile's
// transform and the profile counts as applied; gray levels stay as they
// are with their profile.
TEST(Jpeg2000, ColourManagementAppliesTheProfileToColours) {
  for (const bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "gray");
    auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, false);
    TIOParamsVals params;
    params.J2000_ColorSpace = colour ? 1 : 0;
    const Bytes profile = colour ? lftest::WideRGBProfile() : lftest::GrayProfile();
    params.GetInputICCProfile()->LoadFromBuffer(profile.data(), int64_t(profile.size()));
    const Bytes file = Encode(*picture, params, TJ2000Format::Jp2);
    Decoded plain, managed;
    Decode(file, plain);
    ColorManagementEnabled = true;
    Decode(file, managed);
    ColorManagementEnabled = false;
    ASSERT_FALSE(managed.aborting);
    ASSERT_TRUE(managed.params.InputICCProfile);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(managed.bitmap), iotest::FromBitmap(plain.bitmap)) > 0, colour);
    EXPECT_EQ(managed.params.InputICCProfile->Applied, colour);
    EXPECT_FALSE(managed.params.InputICCProfile->HasTransform());
  }
}

}  // namespace
