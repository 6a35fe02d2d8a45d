// JPEG 2000: files of the OpenJPEG tools decode to their samples' top
// 8 bits (every precision, signed, subsampled chroma, opacity), our files
// decode in their tool, and the writer's options reach the code stream.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

struct Decoded {
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborting = false;
};

void Decode(const Bytes& b, Decoded& d) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadJ2000Stream(s, d.bitmap, d.params, false, progress);
  d.aborting = aborting;
}

Bytes Encode(TIEBitmap& bitmap, TIOParamsVals& params, TJ2000Format format) {
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  WriteJ2000Stream(s, bitmap, params, format, progress);
  EXPECT_FALSE(aborting);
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
  const Case cases[] = {{8, false, "jp2"}, {12, false, "j2k"},
                        {16, false, "jp2"}, {12, true, "jp2"}, {16, true, "j2k"}};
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
  ASSERT_TRUE(iotest::Run("convert " + Path("src.pam") + " -depth 8 -define tiff:alpha=unassociated " + Path("rgba.tif")));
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
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), want, 0, false), 0);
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
// and pictures off the reference grid's origin: each component is placed
// by its step and origin, and the picture is what opj_decompress makes of
// the file (the colour conversion's rounding aside).
TEST_F(Jpeg2000Tools, PlacesComponentsLikeTheirDecoder) {
  IOTEST_REQUIRE_TOOL("convert");
  const int32_t w = 24, h = 16;
  Bytes raw;
  for (int32_t i = 0; i < w * h; ++i) raw.push_back(uint8_t(30 + (i % w) * 7 + (i / w) * 3));
  for (int32_t i = 0; i < w / 2 * h / 2; ++i) raw.push_back(uint8_t(90 + i * 3));
  for (int32_t i = 0; i < w / 2 * h / 2; ++i) raw.push_back(uint8_t(220 - i * 2));
  iotest::WriteFileBytes(dir / "in420.raw", raw);
  ASSERT_TRUE(iotest::Run("convert -size 40x30 gradient:red-blue -depth 8 " + Path("in.ppm")));
  const struct {
    const char* name;
    std::string options;
    int tolerance;
  } cases[] = {
      {"420.j2k", "-i " + Path("in420.raw") + " -F 24,16,3,8,u@1x1:2x2:2x2", 2},
      {"420_offset.j2k", "-i " + Path("in420.raw") + " -F 24,16,3,8,u@1x1:2x2:2x2 -d 4,6", 2},
      {"all_subsampled.j2k", "-i " + Path("in.ppm") + " -s 2,2", 0},
      {"offset.jp2", "-i " + Path("in.ppm") + " -d 3,5", 0},
      {"all_subsampled_offset.j2k", "-i " + Path("in.ppm") + " -s 2,2 -d 3,5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(iotest::Run("opj_compress -n 2 " + c.options + " -o " + Path(c.name)));
    ASSERT_TRUE(iotest::Run("opj_decompress -i " + Path(c.name) + " -o " + Path(std::string(c.name) + ".ppm")));
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(dir / (std::string(c.name) + ".ppm"), dir.path());
    Decoded d;
    Decode(iotest::ReadFileBytes(dir / c.name), d);
    ASSERT_FALSE(d.aborting);
    ASSERT_GT(theirs.width, 0);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), theirs, c.tolerance), 0);
  }
}

// Twelve components and no colour space: only the first three are decoded,
// as red, green and blue.
TEST_F(Jpeg2000Tools, ReadsTheColourComponentsOfManyComponents) {
  const int32_t w = 6, h = 4, n = 12;
  Bytes raw;
  for (int32_t c = 0; c < n; ++c)
    for (int32_t i = 0; i < w * h; ++i) raw.push_back(uint8_t(c * 20 + i));
  iotest::WriteFileBytes(dir / "in.raw", raw);
  ASSERT_TRUE(iotest::Run("opj_compress -n 2 -F 6,4,12,8,u -i " + Path("in.raw") + " -o " + Path("out.j2k")));
  Decoded d;
  Decode(iotest::ReadFileBytes(dir / "out.j2k"), d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.params.SamplesPerPixel, 3);
  for (int32_t i = 0; i < w * h; ++i)
    EXPECT_EQ(d.bitmap.GetPixelAsRGB(i % w, i / w), (TRGB{uint8_t(40 + i), uint8_t(20 + i), uint8_t(i)}));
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
  const Case cases[] = {{"rgb", ie24RGB, false, 1}, {"rgba", ie24RGB, true, 1}, {"gray", ie24RGB, false, 0},
                        {"bilevel", ie1g, false, 1}};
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
  EXPECT_LT(iotest::CountDifferent(iotest::FromBitmap(d.bitmap), iotest::FromBitmap(*picture), 64, false),
            64 * 48 / 4);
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
  lftest::HeapPeak heap;
  Decoded d;
  Decode(file, d);
  EXPECT_TRUE(d.aborting);
  if (lftest::HeapPeak::Available()) {
    EXPECT_LT(heap.Bytes(), 8 << 20);
  }
}

TEST(Jpeg2000, AFailedWriteAborts) {
  auto picture = iotest::TestPicture(64, 64, ie24RGB, 256, false);
  for (TJ2000Format format : {TJ2000Format::Jp2, TJ2000Format::CodeStream}) {
    FullStream s(100);
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    WriteJ2000Stream(s, *picture, params, format, progress);
    EXPECT_TRUE(aborting);
  }
}

}  // namespace
