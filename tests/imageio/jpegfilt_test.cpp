#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imageio/codecs/jpeg/jpegfilt.h"

#include <jpeglib.h>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "platform/stream.h"
#include "iotest_util.h"
#include "progressivejpeg_util.h"
#include "support/iccprofiles.h"
#include "support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A smooth picture (JPEG keeps it within a few levels) with a diagonal edge.
void PaintSample(TIEBitmap& bmp, int32_t w, int32_t h, TIEPixelFormat pf = ie24RGB) {
  ASSERT_TRUE(bmp.Allocate(w, h, pf));
  const int32_t channels = pf == ie8g ? 1 : pf == ieCMYK ? 4 : 3;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(bmp.GetScanline(y));
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < channels; ++c) row[x * channels + c] = uint8_t(30 + x * 100 / w + y * 50 / h + c * 20);
  }
}

struct Loaded {
  TIEBitmap bmp;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIEAbortReason reason;
  int32_t rows = 0;
};

Bytes Save(TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr) {
  TMemoryStream ms;
  iotest::TestProgress progress;
  WriteJpegStream(ms, bmp, params, progress);
  if (aborted)
    *aborted = progress.aborting;
  else
    EXPECT_FALSE(progress.aborting);
  return Bytes(ms.Memory(), ms.Memory() + ms.Size());
}

struct ReadOptions {
  bool preview = false;
  bool keepNative = false;
  bool invertCMYK = false;
  int32_t linesToRead = -1;
};

void Load(const Bytes& data, Loaded& out, ReadOptions opt = {}) {
  TIEMemStream ms(data.data(), int64_t(data.size()));
  iotest::TestProgress progress(&out.reason);
  out.rows = ReadJpegStream(ms, out.bmp, out.params, progress,
                            {.preview = opt.preview,
                             .invertCMYK = opt.invertCMYK,
                             .linesToRead = opt.linesToRead,
                             .keepNativeFormat = opt.keepNative});
  out.aborting = progress.aborting.load();
}

using iotest::ReadFileBytes;
using iotest::WriteFileBytes;
bool RunTool(const std::string& cmd) { return iotest::Run(cmd); }

// A binary PPM (P6) of an ie24RGB picture.
void WritePpm(const std::filesystem::path& p, TIEBitmap& bmp) {
  std::string head = "P6\n" + std::to_string(bmp.GetWidth()) + " " + std::to_string(bmp.GetHeight()) + "\n255\n";
  Bytes out(head.begin(), head.end());
  for (int32_t y = 0; y < bmp.GetHeight(); ++y) {
    auto* row = static_cast<uint8_t*>(bmp.GetScanline(y));
    for (int32_t x = 0; x < bmp.GetWidth(); ++x) out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  WriteFileBytes(p, out);
}

// Pixels of a PNM file (P5 or P6) with a plain "P? w h 255\n" header.
struct Pnm {
  int w = 0, h = 0, channels = 0;
  Bytes pixels;
};
Pnm ReadPnm(const std::filesystem::path& p) {
  Bytes b = ReadFileBytes(p);
  Pnm r;
  if (b.size() < 3) return r;
  r.channels = b[1] == '6' ? 3 : 1;
  int fields[3] = {}, n = 0;
  size_t i = 2;
  while (n < 3 && i < b.size()) {
    while (i < b.size() && !isdigit(b[i])) ++i;
    while (i < b.size() && isdigit(b[i])) fields[n] = fields[n] * 10 + (b[i++] - '0');
    ++n;
  }
  ++i;
  r.w = fields[0];
  r.h = fields[1];
  r.pixels.assign(b.begin() + std::ptrdiff_t(std::min(i, b.size())), b.end());
  return r;
}

// Largest difference between the bitmap's rows and the reference rows (RGB
// order for three channels).
int MaxDiff(TIEBitmap& bmp, const Pnm& ref) {
  EXPECT_EQ(bmp.GetWidth(), ref.w);
  EXPECT_EQ(bmp.GetHeight(), ref.h);
  if (bmp.GetWidth() != ref.w || bmp.GetHeight() != ref.h) return 999;
  int worst = 0;
  for (int y = 0; y < ref.h; ++y) {
    auto* row = static_cast<uint8_t*>(bmp.GetScanline(y));
    for (int x = 0; x < ref.w; ++x)
      for (int c = 0; c < ref.channels; ++c) {
        const int ours = ref.channels == 3 ? row[3 * x + 2 - c] : row[x];
        worst = std::max(worst, std::abs(ours - ref.pixels[size_t((y * ref.w + x) * ref.channels + c)]));
      }
  }
  return worst;
}

int MaxDiff(TIEBitmap& a, TIEBitmap& b) {
  EXPECT_EQ(a.GetWidth(), b.GetWidth());
  EXPECT_EQ(a.GetHeight(), b.GetHeight());
  EXPECT_EQ(a.GetPixelFormat(), b.GetPixelFormat());
  const int bytes = a.GetWidth() * a.GetBitCount() / 8;
  int worst = 0;
  for (int y = 0; y < a.GetHeight(); ++y) {
    auto* ra = static_cast<uint8_t*>(a.GetScanline(y));
    auto* rb = static_cast<uint8_t*>(b.GetScanline(y));
    for (int i = 0; i < bytes; ++i) worst = std::max(worst, std::abs(ra[i] - rb[i]));
  }
  return worst;
}

// --- round trips through our writer and reader ---

struct RoundTripCase {
  const char* name;
  TIEPixelFormat format;
  uint8_t colorSpace;
  bool progressive;
  int tolerance;
};

TEST(JpegCodec, RoundTripsKeepPixelsAndReportTheFile) {
  const RoundTripCase cases[] = {
      {"gray", ie8g, 1, false, 3},   {"ycbcr", ie24RGB, 2, false, 12}, {"rgb", ie24RGB, 0, false, 6},
      {"cmyk", ieCMYK, 3, false, 4}, {"ycck", ieCMYK, 4, false, 10},   {"progressive", ie24RGB, 2, true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    PaintSample(src, 61, 37, c.format);
    TIOParamsVals params;
    params.JPEG_ColorSpace = c.colorSpace;
    params.JPEG_Quality = 97;
    params.JPEG_Progressive = c.progressive;
    const Bytes file = Save(src, params);

    Loaded out;
    Load(file, out, {.keepNative = true});
    EXPECT_FALSE(out.aborting);
    EXPECT_EQ(out.rows, 37);
    EXPECT_EQ(out.params.JPEG_ColorSpace, c.colorSpace);
    EXPECT_EQ(out.params.JPEG_Progressive, c.progressive);
    EXPECT_EQ(out.params.SamplesPerPixel, c.format == ie8g ? 1 : c.format == ieCMYK ? 4 : 3);
    EXPECT_LE(MaxDiff(out.bmp, src), c.tolerance);
  }
}

// The reader writes the picture without clearing it first (its held first
// rows, and a picture of the same size that is kept): a picture that held
// other pixels must come out exactly as a fresh one. Above a megapixel, so
// that the first rows are held aside before the picture is made.
TEST(JpegCodec, LoadIntoAPictureThatHeldOtherPixelsEqualsAFreshLoad) {
  constexpr int32_t kW = 1030, kH = 1024;
  static_assert(int64_t(kW) * kH > kFreePicturePixels);
  TIEBitmap src;
  PaintSample(src, kW, kH);
  TIOParamsVals params;
  params.JPEG_Quality = 90;
  const Bytes file = Save(src, params);
  Loaded fresh;
  Load(file, fresh);
  ASSERT_FALSE(fresh.aborting);

  struct Before {
    const char* name;
    int32_t w, h;
    TIEPixelFormat format;
  };
  const Before cases[] = {
      {"same size", kW, kH, ie24RGB},
      {"larger", kW + 70, kH + 70, ie24RGB},
      {"smaller", 20, 10, ie24RGB},
      {"same size, gray", kW, kH, ie8g},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded again;
    ASSERT_TRUE(again.bmp.Allocate(c.w, c.h, c.format));
    for (int32_t y = 0; y < c.h; ++y) std::memset(again.bmp.GetScanline(y), 0xA5, size_t(again.bmp.GetRowLen()));
    Load(file, again);
    ASSERT_FALSE(again.aborting);
    EXPECT_EQ(MaxDiff(again.bmp, fresh.bmp), 0);
  }
}

TEST(JpegCodec, CmykArrivesAsRgbThroughTheConverterOrNativeWhenAsked) {
  TIEBitmap src;
  PaintSample(src, 16, 8, ieCMYK);
  TIOParamsVals params;
  params.JPEG_ColorSpace = 3;
  params.JPEG_Quality = 100;
  const Bytes file = Save(src, params);

  Loaded rgb;
  Load(file, rgb);
  ASSERT_EQ(rgb.bmp.GetPixelFormat(), ie24RGB);
  Loaded inverted;
  Load(file, inverted, {.invertCMYK = true});
  Loaded native;
  Load(file, native, {.keepNative = true});
  ASSERT_EQ(native.bmp.GetPixelFormat(), ieCMYK);
  // Every sample of the row, the last pixel's included, goes through the
  // inversion before the conversion.
  for (int x : {0, 15}) {
    const uint8_t* cmyk = static_cast<uint8_t*>(native.bmp.GetScanline(3)) + 4 * x;
    uint8_t expect[3], expectInv[3];
    const uint8_t inv[4] = {uint8_t(255 - cmyk[0]), uint8_t(255 - cmyk[1]), uint8_t(255 - cmyk[2]),
                            uint8_t(255 - cmyk[3])};
    RowColorConverter(cmyk, ierfCMYK, expect, ierfBGR, 1, nullptr);
    RowColorConverter(inv, ierfCMYK, expectInv, ierfBGR, 1, nullptr);
    EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(rgb.bmp.GetScanline(3)) + 3 * x, expect, 3));
    EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(inverted.bmp.GetScanline(3)) + 3 * x, expectInv, 3));
  }
}

TEST(JpegCodec, ScalesInsideTheDecoder) {
  TIEBitmap src;
  PaintSample(src, 160, 120);
  TIOParamsVals params;
  const Bytes file = Save(src, params);
  const struct {
    uint8_t scale;
    int32_t wantW, wantH;  // the size asked for when automatic
    int32_t w, h, denominator;
  } cases[] = {{1, 0, 0, 160, 120, 1}, {2, 0, 0, 80, 60, 2},    {3, 0, 0, 40, 30, 4},   {4, 0, 0, 20, 15, 8},
               {0, 30, 20, 40, 30, 4}, {0, 0, 20, 160, 120, 1}, {0, 20, 15, 20, 15, 8}, {0, 161, 1, 160, 120, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.scale) * 1000 + c.wantW);
    Loaded out;
    out.params.JPEG_Scale = c.scale;
    out.params.Width = c.wantW;
    out.params.Height = c.wantH;
    Load(file, out);
    EXPECT_FALSE(out.aborting);
    EXPECT_EQ(out.bmp.GetWidth(), c.w);
    EXPECT_EQ(out.bmp.GetHeight(), c.h);
    EXPECT_EQ(out.params.JPEG_ScaleUsed, c.denominator);
    EXPECT_EQ(out.params.JPEG_FullWidth, 160);
    EXPECT_EQ(out.params.JPEG_FullHeight, 120);
  }
}

TEST(JpegCodec, PreviewAndPartialReads) {
  TIEBitmap src;
  PaintSample(src, 40, 100);
  TIOParamsVals params;
  params.JPEG_MarkerList.AddMarker(kMarkerCOM, reinterpret_cast<const uint8_t*>("hello"), 5);
  const Bytes file = Save(src, params);

  Loaded preview;
  preview.params.JPEG_Scale = 4;
  Load(file, preview, {.preview = true});
  EXPECT_FALSE(preview.aborting);
  EXPECT_TRUE(preview.bmp.IsEmpty());
  EXPECT_EQ(preview.params.Width, 40);
  EXPECT_EQ(preview.params.Height, 100);
  EXPECT_EQ(preview.params.JPEG_MarkerList.GetCount(), 1);

  // Ten rows of a hundred: finishing after the early stop is quiet.
  Loaded partial;
  Load(file, partial, {.linesToRead = 10});
  EXPECT_EQ(partial.rows, 10);
  EXPECT_FALSE(partial.aborting);
}

// --- files of an independent encoder, compared with its own decoder ---

TEST(JpegTools, ReadsFilesOfOtherEncodersLikeTheirDecoder) {
  IOTEST_REQUIRE_TOOL("cjpeg");
  IOTEST_REQUIRE_TOOL("djpeg");
  lftest::ScratchDir dir;
  TIEBitmap src;
  PaintSample(src, 77, 45);
  WritePpm(dir / "in.ppm", src);
  const struct {
    const char* name;
    const char* options;
    bool progressive;
  } cases[] = {{"420", "-sample 2x2", false},
               {"422", "-sample 2x1", false},
               {"444", "-sample 1x1", false},
               {"restart", "-restart 1 -sample 2x2", false},
               {"progressive", "-progressive", true},
               {"gray", "-grayscale", false},
               {"rgb", "-rgb", false},
               {"optimized", "-optimize -dct float", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpg = dir / (std::string(c.name) + ".jpg");
    const auto ref = dir / (std::string(c.name) + ".pnm");
    ASSERT_TRUE(RunTool("cjpeg -quality 90 " + std::string(c.options) + " -outfile " + jpg.string() + " " +
                        (dir / "in.ppm").string()));
    ASSERT_TRUE(RunTool("djpeg -pnm -outfile " + ref.string() + " " + jpg.string()));
    Loaded out;
    Load(ReadFileBytes(jpg), out, {.keepNative = true});
    EXPECT_FALSE(out.aborting);
    EXPECT_EQ(out.params.JPEG_Progressive, c.progressive);
    EXPECT_EQ(MaxDiff(out.bmp, ReadPnm(ref)), 0);
  }
}

TEST(JpegTools, ReadsYcckAndCmykOfImageMagick) {
  IOTEST_REQUIRE_TOOL("convert");
  lftest::ScratchDir dir;
  TIEBitmap src;
  PaintSample(src, 32, 24);
  WritePpm(dir / "in.ppm", src);
  ASSERT_TRUE(
      RunTool("convert " + (dir / "in.ppm").string() + " -colorspace CMYK -quality 95 " + (dir / "c.jpg").string()));
  ASSERT_TRUE(RunTool("convert " + (dir / "c.jpg").string() + " -depth 8 cmyk:" + (dir / "c.raw").string()));
  Loaded out;
  Load(ReadFileBytes(dir / "c.jpg"), out, {.keepNative = true});
  EXPECT_FALSE(out.aborting);
  ASSERT_EQ(out.bmp.GetPixelFormat(), ieCMYK);
  EXPECT_TRUE(out.params.JPEG_ColorSpace == 3 || out.params.JPEG_ColorSpace == 4);
  // ImageMagick hands out ink amounts (0 = no ink); ieCMYK stores them
  // inverted as Adobe files do.
  const Bytes raw = ReadFileBytes(dir / "c.raw");
  ASSERT_EQ(raw.size(), size_t(32 * 24 * 4));
  int worst = 0;
  for (int y = 0; y < 24; ++y) {
    auto* row = static_cast<uint8_t*>(out.bmp.GetScanline(y));
    for (int i = 0; i < 32 * 4; ++i) worst = std::max(worst, std::abs(255 - row[i] - raw[size_t(y * 128 + i)]));
  }
  EXPECT_LE(worst, 1);
}

TEST(JpegTools, OurFilesDecodeInTheReferenceDecoder) {
  IOTEST_REQUIRE_TOOL("djpeg");
  lftest::ScratchDir dir;
  for (uint8_t colorSpace : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(colorSpace * 10 + progressive);
      TIEBitmap src;
      PaintSample(src, 50, 30);
      TIOParamsVals params;
      params.JPEG_ColorSpace = colorSpace;
      params.JPEG_Progressive = progressive;
      params.JPEG_OptimalHuffman = true;
      WriteFileBytes(dir / "ours.jpg", Save(src, params));
      ASSERT_TRUE(RunTool("djpeg -pnm -outfile " + (dir / "ref.pnm").string() + " " + (dir / "ours.jpg").string()));
      Loaded out;
      Load(ReadFileBytes(dir / "ours.jpg"), out, {.keepNative = true});
      EXPECT_EQ(MaxDiff(out.bmp, ReadPnm(dir / "ref.pnm")), 0);
    }
  }
}

// --- damaged and unsupported input: one table ---

Bytes SampleFile() {
  TIEBitmap src;
  PaintSample(src, 64, 64);
  TIOParamsVals params;
  return Save(src, params);
}

size_t FindMarker(const Bytes& b, uint8_t code) {
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == code) return i;
  return 0;
}

TEST(JpegTools, DamagedFilesFailCleanly) {
  IOTEST_REQUIRE_TOOL("cjpeg");
  lftest::ScratchDir dir;
  TIEBitmap src;
  PaintSample(src, 40, 30);
  WritePpm(dir / "in.ppm", src);
  ASSERT_TRUE(RunTool("cjpeg -arithmetic -outfile " + (dir / "a.jpg").string() + " " + (dir / "in.ppm").string()));

  const Bytes good = SampleFile();
  Bytes zeroHeight = good;
  zeroHeight[FindMarker(good, 0xC0) + 5] = 0;
  zeroHeight[FindMarker(good, 0xC0) + 6] = 0;
  Bytes badHuffman = good;
  badHuffman[FindMarker(good, 0xC4) + 4] = 0xFF;  // code counts far beyond 256 codes
  Bytes noisyScan = good;
  for (size_t i = FindMarker(good, 0xDA) + 20; i + 2 < noisyScan.size(); i += 7) noisyScan[i] ^= 0x5A;
  Bytes lead50(50, 0x11), lead100(100, 0x11);
  lead50.insert(lead50.end(), good.begin(), good.end());
  lead100.insert(lead100.end(), good.begin(), good.end());
  const size_t scan = FindMarker(good, 0xDA);
  const Bytes truncated(good.begin(), good.begin() + std::ptrdiff_t(scan + (good.size() - scan) / 2));
  const Bytes headerOnly(good.begin(), good.begin() + std::ptrdiff_t(scan));
  const Bytes withoutEnd(good.begin(), good.end() - 2);  // every scan byte, no end of image
  Bytes cutThenEnd = truncated;                          // a whole file whose scan stops at its end of image
  cutThenEnd.insert(cutThenEnd.end(), {0xFF, 0xD9});

  const struct {
    const char* name;
    Bytes data;
    bool aborting;
    bool warnings;
    int32_t width;      // of the bitmap afterwards
    TIEAbortKind kind;  // of the abort, or the fault of what loaded
  } cases[] = {
      {"empty stream", {}, true, false, 0, iearTruncated},
      {"arithmetic coding", ReadFileBytes(dir / "a.jpg"), true, false, 0, iearUnsupported},
      {"zero height", zeroHeight, true, false, 0, iearDamaged},
      {"bad Huffman table", badHuffman, true, false, 0, iearDamaged},
      // The noise makes a marker of two scan bytes: the rows after it
      // stay grey, and the picture loads with the damage told.
      {"noise in the scan", noisyScan, false, true, 64, iearDamaged},
      {"truncated half way", truncated, false, true, 64, iearTruncated},
      {"end of image missing", withoutEnd, false, true, 64, iearTruncated},
      {"scan cut short before the end of image", cutThenEnd, false, true, 64, iearDamaged},
      {"ends before the scan", headerOnly, true, false, 0, iearTruncated},
      {"50 bytes before the start", lead50, false, false, 64, iearNone},
      {"100 bytes before the start", lead100, true, false, 0, iearDamaged},
      {"only the start of image", {0xFF, 0xD8, 0xFF}, true, false, 0, iearTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded out;
    Load(c.data, out);
    EXPECT_EQ(bool(out.aborting), c.aborting);
    EXPECT_EQ(out.params.JPEG_WarningTot > 0, c.warnings);
    EXPECT_EQ(out.bmp.IsEmpty() ? 0 : out.bmp.GetWidth(), c.width);
    EXPECT_EQ(out.reason.Kind(), c.kind);
  }
  Loaded arithmetic;
  Load(ReadFileBytes(dir / "a.jpg"), arithmetic);
  EXPECT_EQ(DescribeAbortReason(arithmetic.reason, false), "it uses arithmetic coding, which Lumaforge does not read");
  Bytes badCounts = good;
  badCounts[FindMarker(good, 0xC4) + 5] = 0xFF;
  Loaded counts;
  Load(badCounts, counts);
  EXPECT_EQ(DescribeAbortReason(counts.reason, false), "it is damaged (has a bad Huffman table)");
}

// A scan whose data stop before its last block says why: a stray marker
// inside its data, after which the library skips the rest as junk, or
// data too short for the picture. Either way the picture loads, with the
// damaged warning.
TEST(JpegCodec, AScanCutShortSaysWhetherJunkWasSkipped) {
  const Bytes good = SampleFile();
  const size_t scan = FindMarker(good, 0xDA);
  size_t middle = scan + (good.size() - scan) / 2;
  if (good[middle - 1] == 0xFF) ++middle;  // not inside a stuffed 0xFF 0x00
  Bytes strayMarker = good;
  strayMarker.insert(strayMarker.begin() + std::ptrdiff_t(middle), {0xFF, 0xD3});
  // Every byte between the stray marker and the end of image is skipped.
  const size_t junk = strayMarker.size() - 2 - (middle + 2);
  Bytes cutThenEnd(good.begin(), good.begin() + std::ptrdiff_t(middle));
  cutThenEnd.insert(cutThenEnd.end(), {0xFF, 0xD9});
  const struct {
    const char* name;
    Bytes data;
    std::string text;
  } cases[] = {
      {"a stray marker in the scan", strayMarker,
       "its scans hold " + std::to_string(junk) + " bytes of junk, which were skipped"},
      {"a scan cut short before the end of image", cutThenEnd, "its scans hold too little data for 64 x 64 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded out;
    Load(c.data, out);
    EXPECT_FALSE(out.aborting);
    EXPECT_EQ(out.bmp.IsEmpty() ? 0 : out.bmp.GetWidth(), 64);
    EXPECT_EQ(out.reason.Kind(), iearDamaged);
    EXPECT_EQ(out.reason.Text(), c.text);
  }
}

// The segments kept for the parameters have a bound: past 65,536 they are
// skipped, with a warning, and the picture loads.
TEST(JpegBounds, SegmentsPastTheirBoundAreSkippedWithAWarning) {
  const Bytes picture = SampleFile();
  ASSERT_EQ(picture[3], 0xE0);  // the JFIF segment first: kept, but not listed
  const size_t afterJfif = 4 + GetBe16(picture.data() + 4);
  Bytes file(picture.begin(), picture.begin() + std::ptrdiff_t(afterJfif));
  for (int i = 0; i < 70000; ++i) file.insert(file.end(), {0xFF, 0xFE, 0x00, 0x03, uint8_t(i)});
  file.insert(file.end(), picture.begin() + std::ptrdiff_t(afterJfif), picture.end());
  Loaded out;
  Load(file, out);
  EXPECT_FALSE(out.aborting);
  EXPECT_EQ(out.bmp.IsEmpty() ? 0 : out.bmp.GetWidth(), 64);
  EXPECT_EQ(out.reason.Kind(), iearUnsupported);
  EXPECT_EQ(out.reason.Text(), "holds more than 65536 segments");
  ASSERT_EQ(out.params.JPEG_MarkerList.GetCount(), 65535);
  for (int32_t i : {0, 1000, 65534}) EXPECT_EQ(out.params.JPEG_MarkerList.GetMarkerData(i)[0], uint8_t(i)) << i;
}

// A JPEG whose samples no colour space names (libjpeg's JCS_UNKNOWN):
// `components` a pixel, all 128.
Bytes UnknownColourSpaceJpeg(int components, JDIMENSION w, JDIMENSION h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  // A scan holds at most four components: more go one a scan.
  std::vector<jpeg_scan_info> scans(static_cast<size_t>(components));
  if (components > MAX_COMPS_IN_SCAN) {
    for (int i = 0; i < components; ++i) scans[size_t(i)] = {1, {i}, 0, 63, 0, 0};
    c.scan_info = scans.data();
    c.num_scans = components;
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(size_t(w) * size_t(components), 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes b(out, out + size);
  std::free(out);
  return b;
}

// `file` decoded by the library alone into an ie24RGB picture.
std::unique_ptr<TIEBitmap> LibraryDecode(const Bytes& file) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  auto bmp = std::make_unique<TIEBitmap>();
  EXPECT_TRUE(bmp->Allocate(int32_t(d.output_width), int32_t(d.output_height), ie24RGB));
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = static_cast<JSAMPROW>(bmp->GetScanline(int32_t(d.output_scanline)));
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return bmp;
}

// Two components, or five and more, say nothing of what they hold: such a
// file is refused (it loaded as a success without a row decoded, showing
// the picture before or uninitialised memory), and the bitmap is left as
// it was. Its parameters still read.
// A frame of `components` components (more than the library holds) and a
// scan of the first.
Bytes ManyComponentsJpeg(int components) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  b.insert(b.end(), 64, 1);
  const int sof = 8 + 3 * components;
  b.insert(b.end(), {0xFF, 0xC0, uint8_t(sof >> 8), uint8_t(sof), 8, 0, 8, 0, 8, uint8_t(components)});
  for (int c = 0; c < components; ++c) b.insert(b.end(), {uint8_t(c + 1), 0x11, 0});
  b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0, 0, 0xFF, 0xD9});
  return b;
}

TEST(JpegCodec, RefusesComponentsThatNoColourSpaceNames) {
  {
    // Beyond what the library holds, the count is named just the same.
    Loaded out;
    Load(ManyComponentsJpeg(255), out);
    EXPECT_TRUE(out.aborting);
    EXPECT_EQ(DescribeAbortReason(out.reason, false),
              "it is a JPEG of 255 colour components, which Lumaforge does not read");
  }
  for (int components : {2, 5}) {
    SCOPED_TRACE(components);
    const Bytes file = UnknownColourSpaceJpeg(components, 16, 8);
    for (bool native : {false, true}) {
      Loaded out;
      PaintSample(out.bmp, 5, 3);
      Load(file, out, {.keepNative = native});
      EXPECT_TRUE(out.aborting);
      EXPECT_EQ(DescribeAbortReason(out.reason, false),
                "it is a JPEG of " + std::to_string(components) + " colour components, which Lumaforge does not read");
      EXPECT_EQ(out.bmp.GetWidth(), 5);
      EXPECT_EQ(out.rows, 0);
    }
    Loaded preview;
    Load(file, preview, {.preview = true});
    EXPECT_FALSE(preview.aborting);
    EXPECT_EQ(preview.params.Width, 16);
    EXPECT_EQ(preview.params.Height, 8);
    // The editor's open fails with the reason.
    BuildFileFormatRegistry();
    TViruzIvIO io;
    io.LoadFromBuffer(file.data(), int64_t(file.size()), ioJPEG);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(iearUnsupported));
  }
}

// 100 KB of scan data under 10000 x 10000 pixels stop within the first
// rows: refused before the 300 MB picture is made, as damaged (the file
// ends with its end of image). A large picture cut short still loads once
// a fair part of it came through; cut shorter, it is incomplete.
TEST(JpegBounds, DataThatStopsInTheFirstRowsOfALargePicture) {
  {
    SCOPED_TRACE("bounds/jpeg-10000sq-100KB.jpg");
    const Bytes file = ReadFileBytes(lftest::FixturePath("bounds/jpeg-10000sq-100KB.jpg"));
    ASSERT_FALSE(file.empty());
    Loaded out;
    iotest::ExpectHeapPeakBelow(24 << 20, [&] { Load(file, out); });
    EXPECT_TRUE(out.aborting);
    EXPECT_EQ(out.reason.Kind(), iearDamaged);
    EXPECT_TRUE(out.bmp.IsEmpty());
  }
  TIEBitmap src;
  PaintSample(src, 1200, 1000);
  for (int32_t y = 0; y < 1000; ++y) {
    auto* row = static_cast<uint8_t*>(src.GetScanline(y));
    for (int32_t x = 0; x < 3 * 1200; ++x) row[x] = uint8_t(row[x] + ((x * 37 + y * 11) & 31));  // texture to code
  }
  TIOParamsVals params;
  const Bytes whole = Save(src, params);
  const size_t scan = FindMarker(whole, 0xDA);
  for (size_t parts : {2, 400}) {
    SCOPED_TRACE("the first 1/" + std::to_string(parts) + " of the scan");
    const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(scan + (whole.size() - scan) / parts));
    Loaded out;
    Load(cut, out);
    EXPECT_EQ(out.reason.Kind(), iearTruncated);
    EXPECT_EQ(bool(out.aborting), parts == 400);
    EXPECT_EQ(out.bmp.IsEmpty() ? 0 : out.bmp.GetWidth(), parts == 400 ? 0 : 1200);
  }
  // The rows held back until the picture was made are the library's rows.
  Loaded full;
  Load(whole, full);
  EXPECT_FALSE(full.aborting);
  EXPECT_EQ(full.reason.Kind(), iearNone);
  EXPECT_EQ(MaxDiff(full.bmp, *LibraryDecode(whole)), 0);
}

// Progressive files whose scans cannot fill the library's whole-image
// buffer of 128 bytes a block: a DC scan of 16 bytes under 10000 x 10000
// pixels made 600 MB to 1.1 GB of it and decoded a blank picture for
// seconds. Every subsampling, gray and CMYK, other sizes, and the reduced
// decode of a thumbnail are refused before the buffer is made: as damaged
// while the file ends with its end of image, as incomplete without it.
TEST(JpegBounds, ProgressiveScansThatCannotFillTheirBlocks) {
  struct Case {
    const char* name;
    iotest::ProgressiveJpegSpec spec;
  };
  const Case cases[] = {
      {"10000 x 10000 4:4:4, 100 KB", {10000, 10000, 3, 1, 1, 16, 0, 1, 100 << 10}},
      {"10000 x 10000 4:2:0", {10000, 10000, 3, 2, 2, 16, 0, 1, 100 << 10}},
      {"10000 x 10000 4:2:2", {10000, 10000, 3, 2, 1, 16, 0, 1, 100 << 10}},
      {"10000 x 10000 gray", {10000, 10000, 1, 1, 1, 16, 0, 1, 100 << 10}},
      {"8000 x 8000 CMYK", {8000, 8000, 4, 1, 1, 16, 0, 1, 100 << 10}},
      {"30000 x 30000, 900 KB", {30000, 30000, 3, 1, 1, 16, 0, 1, 900 << 10}},
      {"a DC scan of half its blocks", {10000, 10000, 3, 1, 1, 10000 * 10000 * 3 / 64 / 16, 0, 1, 0}},
      {"many AC scans of no data", {10000, 10000, 1, 1, 1, 16, 50, 1, 100 << 10}},
  };
  for (const Case& c : cases) {
    const Bytes whole = iotest::ProgressiveJpeg(c.spec);
    for (int32_t scale : {0, 4}) {  // whole, and the thumbnail's eighth
      for (bool cut : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (scale ? ", reduced" : "") + (cut ? ", without its end" : ""));
        const Bytes file(whole.begin(), whole.end() - (cut ? 2 : 0));
        Loaded out;
        out.params.JPEG_Scale = scale;
        iotest::ExpectHeapPeakBelow(24 << 20, [&] { Load(file, out); });
        EXPECT_TRUE(out.aborting);
        EXPECT_EQ(out.reason.Kind(), cut ? iearTruncated : iearDamaged);
        EXPECT_NE(out.reason.Text().find("its scans hold too little data for"), std::string::npos);
        EXPECT_TRUE(out.bmp.IsEmpty());
      }
    }
  }
}

// Scans that do fill their blocks load, and so does a file whose DC scan
// falls short by less than a buffer of 64 MB (a cut real file): the line
// lies at one block's bit.
TEST(JpegBounds, ProgressiveScansThatFillTheirBlocksLoad) {
  // 6000 x 6000 gray: 562,500 blocks, 72 MB of buffer; 38,212 blocks past
  // the free 64 MB must be paid for, 4777 bytes of the DC scan. (The
  // padding pays for the pixels under the rule for every JPEG.)
  iotest::ProgressiveJpegSpec spec{6000, 6000, 1};
  spec.padding = 40 << 10;
  for (int64_t dcBytes : {int64_t(-1), int64_t(4777), int64_t(4776)}) {
    SCOPED_TRACE(dcBytes);
    spec.dcBytes = dcBytes;
    Loaded out;
    Load(iotest::ProgressiveJpeg(spec), out, {.keepNative = true});
    EXPECT_EQ(bool(out.aborting), dcBytes == 4776);
    EXPECT_EQ(out.bmp.IsEmpty() ? 0 : out.bmp.GetWidth(), dcBytes == 4776 ? 0 : 6000);
    if (!out.bmp.IsEmpty()) {
      EXPECT_EQ(out.bmp.GetPixelFormat(), ie8g);
      EXPECT_EQ(static_cast<uint8_t*>(out.bmp.GetScanline(5999))[5999], 128);  // a flat mid gray
    }
  }
  // 4:2:0 colour with whole scans, and its thumbnail.
  for (int32_t scale : {0, 4}) {
    Loaded out;
    out.params.JPEG_Scale = scale;
    Load(iotest::ProgressiveJpeg({5000, 5000, 3, 2, 2, -1, 1, -1}), out);
    EXPECT_FALSE(out.aborting);
    EXPECT_EQ(out.bmp.GetWidth(), scale ? 625 : 5000);
  }
}

// The library's whole-image buffer is charged to the load: under a limit
// of 40 MB, the 32 MB buffer of a 4000 x 4000 gray progressive file and
// its 16 MB picture do not fit together, and the refusal says so.
TEST(JpegBounds, TheWholeImageBufferCountsAgainstTheLoadsMemory) {
  const Bytes file = iotest::ProgressiveJpeg({4000, 4000, 1});
  for (int64_t limitMB : {40, 80}) {
    SCOPED_TRACE(limitMB);
    Loaded out;
    std::atomic<bool> loadAborting{false};
    TIOProgressRecord load;  // the load's record, where the budget reports
    load.Aborting = &loadAborting;
    load.Reason = &out.reason;
    auto budget = std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, limitMB << 20}, &load);
    {
      TIEResourceScope scope(budget);
      Load(file, out, {.keepNative = true});
    }
    EXPECT_EQ(bool(out.aborting), limitMB == 40);
    EXPECT_EQ(out.reason.Kind(), limitMB == 40 ? iearTooLarge : iearNone);
    if (limitMB == 40) {
      EXPECT_NE(out.reason.Text().find("more than the limit of 40 MB"), std::string::npos);
    }
    EXPECT_GE(budget->Peak(), (int64_t(4000) * 4000 / 64 * 128) + (limitMB == 40 ? 0 : int64_t(4000) * 4000));
  }
}

// Each scan of a progressive file passes over the whole picture: a file of
// thousands of them is refused by their count, with the reason.
TEST(JpegBounds, ScanCountIsLimited) {
  for (int acScans : {999, 1000}) {
    SCOPED_TRACE(acScans);
    Loaded out;
    Load(iotest::ProgressiveJpeg({64, 64, 1, 1, 1, -1, acScans, -1}), out);
    EXPECT_EQ(bool(out.aborting), acScans == 1000);
    if (out.aborting) {
      EXPECT_EQ(DescribeAbortReason(out.reason, false), "it has more than 1000 scans, which Lumaforge does not read");
    }
  }
}

// A request to stop that arrives while the library takes in the scans of a
// progressive file (before any row comes out), or between output rows, ends
// the decode there: no more data is read than the block in hand, no picture
// is made, and no reason of the reader's replaces the owner's.
TEST(JpegBounds, AbortIsSeenInsideTheLibrary) {
  // 4000 x 4000 gray, a DC scan and 60 AC scans of 31 KB each.
  const Bytes file = iotest::ProgressiveJpeg({4000, 4000, 1, 1, 1, -1, 60, -1});
  ASSERT_GT(file.size(), 1800000u);
  std::atomic<bool> flag{false};
  iotest::CountingStream stream(file, 500000, &flag);
  TIEBitmap bmp;
  TIOParamsVals params;
  TIEAbortReason reason;
  TIOProgressRecord progress;
  progress.Aborting = &flag;
  progress.Reason = &reason;
  EXPECT_EQ(ReadJpegStream(stream, bmp, params, progress), 0);
  EXPECT_TRUE(flag);
  EXPECT_LE(stream.read - stream.readAtMark, 65536);
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(reason.Kind(), iearNone);

  // Among 150,000 empty comments before the first scan, read by the
  // reader's own walk (before the frame header) or by the library, which
  // does not call its progress monitor there (after it).
  const Bytes picture = SampleFile();
  const size_t frame = FindMarker(picture, 0xC0);
  for (const size_t at : {size_t(2), frame + 2 + GetBe16(picture.data() + frame + 2)}) {
    SCOPED_TRACE(at == 2 ? "before the frame header" : "after the frame header");
    Bytes segments(picture.begin(), picture.begin() + std::ptrdiff_t(at));
    for (int i = 0; i < 150000; ++i) segments.insert(segments.end(), {0xFF, 0xFE, 0x00, 0x02});
    segments.insert(segments.end(), picture.begin() + std::ptrdiff_t(at), picture.end());
    flag = false;
    TIEAbortReason headerReason;
    progress.Reason = &headerReason;
    iotest::CountingStream header(segments, 300000, &flag);
    TIEBitmap none;
    EXPECT_EQ(ReadJpegStream(header, none, params, progress), 0);
    EXPECT_TRUE(flag);
    EXPECT_LE(header.read - header.readAtMark, 2 * 65536);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(headerReason.Kind(), iearNone);
    progress.Reason = &reason;
  }

  // Between rows: stopped at the row whose report asked for it.
  flag = false;
  const Bytes small = iotest::ProgressiveJpeg({512, 512, 1, 1, 1, -1, 2, -1});
  TIEMemStream whole(small.data(), int64_t(small.size()));
  progress.fOnProgress = [&](void*, int32_t per) {
    if (per >= 10) flag = true;
  };
  const int32_t rows = ReadJpegStream(whole, bmp, params, progress);
  EXPECT_TRUE(flag);
  EXPECT_GE(rows, 51);
  EXPECT_LE(rows, 53);
  EXPECT_EQ(reason.Kind(), iearNone);

  // While the scans are taken in, the owner hears of the work through its
  // progress handler (where the folder browser's cancel comes in) and may
  // stop it there, before the picture is made.
  TIEBitmap scansOnly;
  iotest::CancelOnReport cancel(1);
  TIEMemStream again(small.data(), int64_t(small.size()));
  EXPECT_EQ(ReadJpegStream(again, scansOnly, params, cancel), 0);
  EXPECT_TRUE(cancel.aborting);
  EXPECT_TRUE(scansOnly.IsEmpty());
  EXPECT_EQ(cancel.reason.Kind(), iearNone);
}

// --- markers, ICC profile, resolution ---

// APP2 payload: "ICC_PROFILE", NUL, sequence, count, data.
Bytes IccChunk(const Bytes& profile, size_t from, size_t to, uint8_t sequence, uint8_t count) {
  Bytes c = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, sequence, count};
  c.insert(c.end(), profile.begin() + std::ptrdiff_t(from), profile.begin() + std::ptrdiff_t(to));
  return c;
}

TEST(JpegCodec, AssemblesTheIccProfileOnlyFromACompleteSetOfChunks) {
  const Bytes profile = lftest::SaveProfile(cmsCreate_sRGBProfile());
  const size_t a = profile.size() / 3, b = 2 * profile.size() / 3, e = profile.size();
  const struct {
    const char* name;
    std::vector<Bytes> chunks;  // in file order
    bool loaded;
  } cases[] = {
      {"three chunks out of order",
       {IccChunk(profile, a, b, 2, 3), IccChunk(profile, 0, a, 1, 3), IccChunk(profile, b, e, 3, 3)},
       true},
      {"one chunk missing", {IccChunk(profile, 0, a, 1, 3), IccChunk(profile, b, e, 3, 3)}, false},
      {"one chunk twice",
       {IccChunk(profile, 0, a, 1, 3), IccChunk(profile, 0, a, 1, 3), IccChunk(profile, b, e, 3, 3)},
       false},
      {"numbered beyond the count", {IccChunk(profile, 0, a, 1, 2), IccChunk(profile, a, e, 3, 2)}, false},
      {"numbered 0", {IccChunk(profile, 0, a, 0, 2), IccChunk(profile, a, e, 1, 2)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written as they stand: the writer's arrangement would sort the chunks.
    Bytes file = SampleFile();
    Bytes segments;
    for (const Bytes& chunk : c.chunks) {
      const size_t len = chunk.size() + 2;
      segments.insert(segments.end(), {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len)});
      segments.insert(segments.end(), chunk.begin(), chunk.end());
    }
    file.insert(file.begin() + 2, segments.begin(), segments.end());
    Loaded out;
    Load(file, out);
    EXPECT_FALSE(out.aborting);
    const bool loaded = out.params.InputICCProfile && out.params.InputICCProfile->IsValid();
    EXPECT_EQ(loaded, c.loaded);
    if (c.loaded && loaded) {
      EXPECT_EQ(out.params.InputICCProfile->ProfileData, profile);
    }
  }
}

Bytes WithIccChunks(Bytes file, const Bytes& profile, size_t chunks) {
  Bytes segments;
  for (size_t i = 0; i < chunks; ++i) {
    const Bytes chunk = IccChunk(profile, profile.size() * i / chunks, profile.size() * (i + 1) / chunks,
                                 uint8_t(i + 1), uint8_t(chunks));
    const size_t len = chunk.size() + 2;
    segments.insert(segments.end(), {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len)});
    segments.insert(segments.end(), chunk.begin(), chunk.end());
  }
  file.insert(file.begin() + 2, segments.begin(), segments.end());
  return file;
}

TEST(JpegCodec, ColourManagementAppliesTheEmbeddedProfileAndDropsIt) {
  const Bytes file = WithIccChunks(SampleFile(), lftest::WideRGBProfile(), 2);
  Loaded plain;
  Load(file, plain);
  EXPECT_EQ(plain.params.JPEG_MarkerList.GetCount(), 2);

  ColorManagementEnabled = true;
  Loaded managed;
  Load(file, managed);
  ColorManagementEnabled = false;
  EXPECT_FALSE(managed.aborting);
  EXPECT_GT(MaxDiff(managed.bmp, plain.bmp), 0);
  // The transform was applied and released; its profile is not written again.
  EXPECT_TRUE(managed.params.InputICCProfile->Applied);
  EXPECT_FALSE(managed.params.InputICCProfile->HasTransform());
  EXPECT_EQ(managed.params.JPEG_MarkerList.IndexOf(kMarkerAPP2), -1);
}

TEST(JpegTools, ReadsTheProfileImageMagickEmbeds) {
  IOTEST_REQUIRE_TOOL("convert");
  lftest::ScratchDir dir;
  const Bytes profile = lftest::WideRGBProfile();
  WriteFileBytes(dir / "p.icc", profile);
  ASSERT_TRUE(
      RunTool("convert -size 8x8 xc:gray -profile " + (dir / "p.icc").string() + " " + (dir / "p.jpg").string()));
  Loaded out;
  Load(ReadFileBytes(dir / "p.jpg"), out);
  ASSERT_TRUE(out.params.InputICCProfile);
  EXPECT_EQ(out.params.InputICCProfile->ProfileData, profile);
}

TEST(JpegCodec, MarkersComeBackSortedWithoutTheJfifHeaderAndAdobeMarker) {
  TIEBitmap src;
  PaintSample(src, 16, 16);
  TIOParamsVals params;
  const uint8_t text[] = {'a', 'b', 'c'};
  params.JPEG_MarkerList.AddMarker(kMarkerCOM, text, 3);
  params.JPEG_MarkerList.AddMarker(0xEF, text, 3);
  params.JPEG_MarkerList.AddMarker(0xEE, text, 3);  // APP14 is the library's own
  params.JPEG_MarkerList.AddMarker(kMarkerAPP13, text, 3);
  params.JPEG_MarkerList.AddMarker(kMarkerAPP0, text, 2);  // a second APP0 after JFIF
  const Bytes file = Save(src, params);
  Loaded out;
  Load(file, out);
  const TIEMarkerList& m = out.params.JPEG_MarkerList;
  ASSERT_EQ(m.GetCount(), 4);
  EXPECT_EQ(m.GetMarkerType(0), kMarkerAPP0);
  EXPECT_EQ(m.GetMarkerLength(0), 2);
  EXPECT_EQ(m.GetMarkerType(1), kMarkerAPP13);
  EXPECT_EQ(m.GetMarkerType(2), 0xEF);
  EXPECT_EQ(m.GetMarkerType(3), kMarkerCOM);
}

TEST(JpegCodec, RefusesASegmentLongerThanJpegAllows) {
  TIEBitmap src;
  PaintSample(src, 16, 16);
  for (uint16_t length : {uint16_t(65533), uint16_t(65534), uint16_t(65535)}) {
    SCOPED_TRACE(length);
    TIOParamsVals params;
    const Bytes payload(length, 'x');
    params.JPEG_MarkerList.AddMarker(kMarkerCOM, payload.data(), length);
    bool aborted = false;
    const Bytes file = Save(src, params, &aborted);
    EXPECT_EQ(aborted, length > 65533);
    EXPECT_EQ(file.empty(), length > 65533);
    if (!aborted) {
      Loaded out;
      Load(file, out);
      EXPECT_FALSE(out.aborting);
      EXPECT_EQ(out.params.JPEG_MarkerList.GetMarkerLength(0), 65533);
    }
  }
}

TEST(JpegCodec, ResolutionInTheJfifHeader) {
  TIEBitmap src;
  PaintSample(src, 8, 8);
  const struct {
    int32_t dpi;
    int32_t written;
  } cases[] = {{0, 300}, {72, 72}, {32768, 32768}, {65535, 65535}, {70000, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    TIOParamsVals params;
    params.DpiX = params.DpiY = c.dpi;
    const Bytes file = Save(src, params);
    ASSERT_GT(file.size(), 18u);
    EXPECT_EQ(file[13], 1);  // dots per inch
    EXPECT_EQ(file[14] << 8 | file[15], c.written);
    Loaded out;
    Load(file, out);
    EXPECT_EQ(out.params.DpiX, c.written);
  }
  // Dots per centimetre are turned into dots per inch, truncated.
  TIOParamsVals params;
  Bytes file = Save(src, params);
  file[13] = 2;
  file[14] = 0;
  file[15] = 118;
  Loaded out;
  Load(file, out);
  EXPECT_EQ(out.params.DpiX, 299);
}

// --- EXIF orientation and thumbnail through the EXIF loader hook ---

int32_t gFakeOrientation = 1;
bool FakeExifLoader(const uint8_t*, int32_t, TIOParamsVals& params) {
  params.SetEXIF_Orientation(gFakeOrientation);
  params.EXIF_XResolution = params.EXIF_YResolution = 72;
  params.EXIF_ResolutionUnit = 2;
  return true;
}

// "Exif", two zero bytes, a little-endian TIFF header and IFD 0 holding
// only the orientation tag.
Bytes ExifBlock(uint16_t orientation) {
  return {
      'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation),
      0,   0,   0,   0,   0, 0, 0,   0,   0};
}

Bytes FileWithExif(int32_t width, int32_t height, uint16_t orientation) {
  TIEBitmap src;
  PaintSample(src, width, height);
  TIOParamsVals params;
  const Bytes exif = ExifBlock(orientation);
  params.JPEG_MarkerList.AddMarker(kMarkerAPP1, exif.data(), uint16_t(exif.size()));
  return Save(src, params);
}

class JpegExifHook : public ::testing::Test {
 protected:
  void SetUp() override { JpegExifLoader = FakeExifLoader; }
  void TearDown() override { JpegExifLoader = nullptr; }
};

TEST_F(JpegExifHook, EightOrientationsTurnUprightAndAreWrittenAsOne) {
  // A 32 x 16 picture stored with flat red, green, blue and white
  // quadrants; the stored top-left corner is red.
  const TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0}, white{255, 255, 255};
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(32, 16, ie24RGB));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const TRGB c = y < 8 ? (x < 16 ? red : green) : (x < 16 ? blue : white);
      std::memcpy(static_cast<uint8_t*>(src.GetScanline(y)) + 3 * x, &c, 3);
    }
  // The stored corners (top-left, top-right, bottom-left, bottom-right)
  // and where each ends up once upright, by the EXIF definition.
  const struct {
    int orientation;
    TRGB tl, tr, bl, br;
  } cases[] = {
      {1, red, green, blue, white}, {2, green, red, white, blue}, {3, white, blue, green, red},
      {4, blue, white, red, green}, {5, red, blue, green, white}, {6, blue, red, white, green},
      {7, white, green, blue, red}, {8, green, white, red, blue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    TIOParamsVals params;
    params.JPEG_Quality = 100;
    const Bytes exif = ExifBlock(uint16_t(c.orientation));
    params.JPEG_MarkerList.AddMarker(kMarkerAPP1, exif.data(), uint16_t(exif.size()));
    const Bytes file = Save(src, params);

    gFakeOrientation = c.orientation;
    Loaded out;
    out.params.JPEG_EnableAdjustOrientation = true;
    Load(file, out);
    const bool quarter = c.orientation >= 5;
    ASSERT_EQ(out.bmp.GetWidth(), quarter ? 16 : 32);
    ASSERT_EQ(out.bmp.GetHeight(), quarter ? 32 : 16);
    auto near = [&](int x, int y, TRGB want) {
      const uint8_t* p = static_cast<uint8_t*>(out.bmp.GetScanline(y)) + 3 * x;
      return std::abs(p[0] - want.b) < 8 && std::abs(p[1] - want.g) < 8 && std::abs(p[2] - want.r) < 8;
    };
    const int w = out.bmp.GetWidth() - 2, h = out.bmp.GetHeight() - 2;
    EXPECT_TRUE(near(1, 1, c.tl));
    EXPECT_TRUE(near(w, 1, c.tr));
    EXPECT_TRUE(near(1, h, c.bl));
    EXPECT_TRUE(near(w, h, c.br));
    // Upright now: the fields and the EXIF block kept for saving say 1.
    EXPECT_EQ(out.params.EXIF_Orientation, 1);
    const TIEMarkerList& m = out.params.JPEG_MarkerList;
    ASSERT_EQ(m.GetCount(), 1);
    EXPECT_EQ(m.GetMarkerData(0)[24], 1);
    EXPECT_EQ(out.params.DpiX, 300);  // the JFIF density wins over EXIF
  }
}

TEST_F(JpegExifHook, WithoutAdjustmentTheOrientationStays) {
  const Bytes file = FileWithExif(32, 16, 6);
  gFakeOrientation = 6;
  Loaded out;
  Load(file, out);
  EXPECT_EQ(out.bmp.GetWidth(), 32);
  EXPECT_EQ(out.params.EXIF_Orientation, 6);
  EXPECT_EQ(out.params.JPEG_MarkerList.GetMarkerData(0)[24], 6);
}

bool FakeThumbnailLoader(const uint8_t*, int32_t, TIOParamsVals& params) {
  params.EXIF_Bitmap = std::make_unique<TIEBitmap>(5, 4, ie24RGB);
  return true;
}

TEST(JpegCodec, ExifThumbnailReplacesTheImageWhenAskedFor) {
  const Bytes file = FileWithExif(40, 30, 1);

  JpegExifLoader = FakeThumbnailLoader;
  Loaded thumb;
  thumb.params.SetLoadEXIFThumbnail(true);
  Load(file, thumb);
  EXPECT_EQ(thumb.bmp.GetWidth(), 5);
  EXPECT_TRUE(thumb.params.JPEG_LoadEXIFThumbnail);

  JpegExifLoader = nullptr;  // no thumbnail found: the image itself
  Loaded image;
  image.params.SetLoadEXIFThumbnail(true);
  Load(file, image);
  EXPECT_EQ(image.bmp.GetWidth(), 40);
  EXPECT_FALSE(image.aborting);
}

TEST(JpegCodec, MessageTexts) {
  EXPECT_STREQ(JpegMessageText(1), "Sorry, there are legal restrictions on arithmetic coding");
  EXPECT_STREQ(JpegMessageText(67), "Application transferred too few scanlines");
  EXPECT_STREQ(JpegMessageText(73), "");
  EXPECT_STREQ(JpegMessageText(123), "Application transferred too many scanlines");
  EXPECT_STREQ(JpegMessageText(124), "Corrupted");
  EXPECT_STREQ(JpegMessageText(-1), "Corrupted");
}

TEST(JpegCodec, StreamLengthEndsAfterTheEndOfImage) {
  Bytes file = SampleFile();
  const size_t size = file.size();
  file.insert(file.end(), {1, 2, 3, 0xFF, 0xD9});
  TIEMemStream ms(file.data(), int64_t(file.size()));
  EXPECT_EQ(JpegStreamLength(ms), size);
  EXPECT_EQ(ms.Position(), 0);
}

}  // namespace

namespace {

// An "Exif" APP1 payload with one IFD-0 entry (tag, type, count, value).
Bytes ExifWithEntry(bool little, uint16_t tag, uint16_t type, uint32_t count, uint32_t ifdOffset = 8) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  Bytes t(8 + 2 + 12 + 4, 0);
  auto p16 = [&](size_t at, uint16_t v) { little ? PutLe16(t.data() + at, v) : PutBe16(t.data() + at, v); };
  auto p32 = [&](size_t at, uint32_t v) { little ? PutLe32(t.data() + at, v) : PutBe32(t.data() + at, v); };
  t[0] = t[1] = little ? 'I' : 'M';
  p16(2, 42);
  p32(4, ifdOffset);
  p16(8, 1);
  p16(10, tag);
  p16(12, type);
  p32(14, count);
  p16(18, 1);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

TEST(ExifOrientationEdit, WritesTheTagInPlaceAndRefusesMalformedBlocks) {
  for (bool little : {true, false}) {
    Bytes b = ExifWithEntry(little, 274, 3, 1);
    ASSERT_TRUE(SetExifOrientationTag(b.data(), b.size(), 6));
    EXPECT_EQ(little ? GetLe16(b.data() + 6 + 18) : GetBe16(b.data() + 6 + 18), 6);
  }
  const struct {
    const char* name;
    Bytes block;
  } refused[] = {
      {"other_tag", ExifWithEntry(true, 275, 3, 1)},
      {"long_type", ExifWithEntry(true, 274, 4, 1)},
      {"two_values", ExifWithEntry(true, 274, 3, 2)},
      {"directory_beyond_the_block", ExifWithEntry(true, 274, 3, 1, 0xFFFFFFF0u)},
      {"entry_cut",
       [] {
         Bytes b = ExifWithEntry(true, 274, 3, 1);
         b.resize(6 + 8 + 2 + 9);
         return b;
       }()},
      {"no_byte_order",
       [] {
         Bytes b = ExifWithEntry(true, 274, 3, 1);
         b[6] = 'X';
         return b;
       }()},
      {"not_exif",
       [] {
         Bytes b = ExifWithEntry(true, 274, 3, 1);
         b[0] = 'e';
         return b;
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Bytes b = c.block;
    EXPECT_FALSE(SetExifOrientationTag(b.data(), b.size(), 6));
    EXPECT_EQ(b, c.block);  // nothing written
  }
}

// A datastream of tables only (TIFF's JPEGTables) is parsed once and
// written back as the tables the library holds at its end, each once: an
// image decoded with the short stream is the image decoded with the long
// one, also where the last table of a slot has samples past 8 bits. What
// is not tables only, or what the library refuses, gives nothing.
TEST(JpegTables, CompactTablesDecodeAsTheLongStreamDoes) {
  TIEBitmap pic;
  PaintSample(pic, 40, 24);
  TIOParamsVals params;
  const Bytes jpeg = Save(pic, params);
  // The image without its tables, and the tables apart.
  Bytes image = {0xFF, 0xD8}, tables = {0xFF, 0xD8};
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const size_t end = i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    Bytes& to = jpeg[i + 1] == 0xDB || jpeg[i + 1] == 0xC4 ? tables : image;
    to.insert(to.end(), jpeg.begin() + long(i), jpeg.begin() + long(end));
    i = end;
  }
  image.insert(image.end(), jpeg.begin() + long(i), jpeg.end());
  // Long tables: table 0 of each kind defined again and again first, and
  // last a 16-bit table 1 of twice the chroma steps (some past 255).
  Bytes long16 = {0xFF, 0xD8};
  for (int n = 0; n < 4000; ++n) {
    long16.insert(long16.end(), {0xFF, 0xDB, 0, 67, 0});
    long16.insert(long16.end(), 64, uint8_t(1 + n % 200));
    long16.insert(long16.end(), {0xFF, 0xC4, 0, 20, 0x10, 1});
    long16.insert(long16.end(), 15, 0);
    long16.push_back(uint8_t(n));
  }
  long16.insert(long16.end(), tables.begin() + 2, tables.end());
  long16.insert(long16.end(), {0xFF, 0xDB, 0, 131, 0x11});
  for (int k = 0; k < 64; ++k) long16.insert(long16.end(), {uint8_t((k * 9 + 40) >> 8), uint8_t(k * 9 + 40)});
  long16.insert(long16.end(), {0xFF, 0xD9});

  const Bytes compact = CompactJpegTables(long16.data(), int64_t(long16.size()));
  ASSERT_FALSE(compact.empty());
  EXPECT_LT(compact.size(), 1024u);
  auto decode = [&](const Bytes& t, TIEBitmap& out) {
    TIEMemStream s(image.data(), int64_t(image.size())), ts(t.data(), int64_t(t.size()));
    TIOParamsVals p;
    iotest::TestProgress progress;
    ReadJpegStream(s, out, p, progress, {.tablesStream = &ts, .readMetadata = false});
    EXPECT_FALSE(progress.aborting);
  };
  TIEBitmap fromLong, fromCompact;
  decode(long16, fromLong);
  decode(compact, fromCompact);
  ASSERT_EQ(fromCompact.GetWidth(), 40);
  for (int32_t y = 0; y < 24; ++y)
    ASSERT_EQ(std::memcmp(fromLong.GetScanline(y), fromCompact.GetScanline(y), 40 * 3), 0) << "row " << y;

  EXPECT_TRUE(CompactJpegTables(jpeg.data(), int64_t(jpeg.size())).empty());  // an image
  const Bytes noise = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0x07};
  EXPECT_TRUE(CompactJpegTables(noise.data(), int64_t(noise.size())).empty());
}

}  // namespace
