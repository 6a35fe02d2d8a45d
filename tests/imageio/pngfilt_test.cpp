// PNG glue: round trips of every pixel format and option, files made by
// ImageMagick and pngcrush, our files checked by them, and a table of
// damaged files.

#include "imageio/codecs/png/pngfilt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/ioerrors.h"
#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/iccprofiles.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

struct ReadResult {
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborted = false;
  TIEAbortReason reason;
};

void Read(const Bytes& data, ReadResult& r, bool native = false, bool preview = false) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  iotest::TestProgress p(&r.reason);
  r.params.IsNativePixelFormat = native;
  ReadPngStream(s, r.bitmap, r.params, p, preview);
  r.aborted = p.aborting;
}

Bytes Write(TIEBitmap& b, TIOParamsVals& params) {
  TMemoryStream s;
  iotest::TestProgress p;
  std::unique_ptr<TIEMask> mask;
  if (b.HasAlphaChannel()) {
    mask = std::make_unique<TIEMask>();
    b.GetAlphaChannel()->CopyToMask(*mask);
    mask->SyncFull();
  }
  WritePngStream(s, b, params, p, mask.get());
  EXPECT_FALSE(p.aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// Colour type and bit depth from the IHDR chunk.
int ColorType(const Bytes& f) { return f.size() > 25 ? f[25] : -1; }
int BitDepth(const Bytes& f) { return f.size() > 24 ? f[24] : -1; }
int CountChunks(const Bytes& f, const char* name) {
  int n = 0;
  for (auto it = f.begin(); (it = std::search(it, f.end(), name, name + 4)) != f.end(); ++it) ++n;
  return n;
}

// --- round trips ---

struct RoundTrip {
  const char* name;
  TIEPixelFormat source;
  int levels;
  int32_t bitsPerSample, samplesPerPixel;
  bool interlaced, alpha, native;
  int colorType;  // written
  TIEPixelFormat expected;
};

class PngRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

void RoundTripAt(const RoundTrip& c, int32_t w, int32_t h);

// At a small size and above a million pixels, where the first rows wait
// for the picture to be made.
TEST_P(PngRoundTrip, ReadsBackWhatWasWritten) {
  for (const auto& [w, h] : {std::pair{45, 19}, std::pair{1100, 960}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    RoundTripAt(GetParam(), w, h);
  }
}

void RoundTripAt(const RoundTrip& c, int32_t w, int32_t h) {
  auto src = iotest::TestPicture(w, h, c.source, c.levels, c.alpha);
  ASSERT_TRUE(src);
  TIOParamsVals params;
  params.BitsPerSample = c.bitsPerSample;
  params.SamplesPerPixel = c.samplesPerPixel;
  params.PNG_Interlaced = c.interlaced;
  params.PNG_Filter = 5;
  params.SetDpiX(72);
  params.SetDpiY(300);
  const Bytes file = Write(*src, params);
  EXPECT_EQ(ColorType(file), c.colorType);

  ReadResult r;
  Read(file, r, c.native);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap.PixelFormat, c.expected);
  EXPECT_EQ(r.params.DpiX, 72);
  EXPECT_EQ(r.params.DpiY, 300);
  EXPECT_EQ(r.params.PNG_Interlaced, c.interlaced);
  EXPECT_EQ(r.bitmap.HasAlphaChannel(), c.alpha);
  if (c.source == ieGray16) {
    // All 16 bits survive.
    for (int32_t y : {3, h - 1})
      for (int32_t x = 0; x < src->Width; x += 7) EXPECT_EQ(r.bitmap.GetPixelGray16(x, y), src->GetPixelGray16(x, y));
    return;
  }
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), iotest::FromBitmap(*src)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, PngRoundTrip,
    ::testing::Values(RoundTrip{"rgb", ie24RGB, 256, 8, 3, false, false, false, 2, ie24RGB},
                      RoundTrip{"rgb_adam7", ie24RGB, 256, 8, 3, true, false, false, 2, ie24RGB},
                      RoundTrip{"rgba", ie24RGB, 256, 8, 3, false, true, false, 6, ie24RGB},
                      RoundTrip{"rgba_adam7", ie24RGB, 256, 8, 3, true, true, false, 6, ie24RGB},
                      RoundTrip{"bw", ie1g, 256, 1, 1, false, false, false, 0, ie1g},
                      RoundTrip{"bw_adam7", ie1g, 256, 1, 1, true, false, false, 0, ie1g},
                      RoundTrip{"gray8_native", ie8g, 256, 8, 1, false, false, true, 0, ie8g},
                      RoundTrip{"gray8", ie8g, 256, 8, 1, false, false, false, 0, ie24RGB},
                      RoundTrip{"gray16_native", ieGray16, 256, 16, 1, false, false, true, 0, ieGray16},
                      RoundTrip{"gray16_native_adam7", ieGray16, 256, 16, 1, true, false, true, 0, ieGray16},
                      RoundTrip{"palette_native", ie24RGB, 4, 8, 1, false, false, true, 3, ie8p},
                      RoundTrip{"palette_native_adam7", ie24RGB, 4, 8, 1, true, false, true, 3, ie8p},
                      RoundTrip{"palette", ie24RGB, 4, 8, 1, true, false, false, 3, ie24RGB},
                      RoundTrip{"from_ie8p", ie8p, 4, 8, 1, false, false, true, 3, ie8p},
                      // More (colour, opacity) pairs than a palette holds.
                      RoundTrip{"palette_alpha", ie24RGB, 4, 8, 1, false, true, false, 6, ie24RGB},
                      RoundTrip{"other_format", ieRGB48, 256, 8, 3, false, false, false, 2, ie24RGB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngWrite, TextChunksSkipInvalidKeys) {
  TIEBitmap b(3, 3, ie24RGB);
  TIOParamsVals params;
  params.PNG_TextKeys = {"Title", "bad  key", "Author", "Orphan"};
  params.PNG_TextValues = {"A picture", "x", "Somebody"};
  const Bytes file = Write(b, params);
  EXPECT_EQ(CountChunks(file, "tEXt"), 2);
  ReadResult r;
  Read(file, r);
  EXPECT_EQ(r.params.PNG_TextKeys, (std::vector<std::string>{"Title", "Author"}));
  EXPECT_EQ(r.params.PNG_TextValues, (std::vector<std::string>{"A picture", "Somebody"}));
  EXPECT_FALSE(IsValidPngTextKey(""));
  EXPECT_FALSE(IsValidPngTextKey(" lead"));
  EXPECT_FALSE(IsValidPngTextKey(std::string(80, 'k')));
  EXPECT_TRUE(IsValidPngTextKey(std::string(79, 'k')));
}

TEST(PngWrite, ResolutionAndBackground) {
  TIEBitmap b(2, 2, ie24RGB);
  TIOParamsVals params;
  params.SetDpiX(72);
  params.SetDpiY(72);
  params.PNG_Background = TRGB{30, 20, 10};
  const Bytes file = Write(b, params);
  const auto phys = std::search(file.begin(), file.end(), "pHYs", "pHYs" + 4);
  ASSERT_NE(phys, file.end());
  EXPECT_EQ(GetBe32(&*phys + 4), 2835u);
  ReadResult r;
  Read(file, r);
  EXPECT_EQ(r.params.PNG_Background, (TRGB{30, 20, 10}));
}

TEST(PngWrite, ShortStreamSetsAborting) {
  auto src = iotest::Gradient(200, 200);
  TIOParamsVals params;
  // A stream that takes only the first bytes.
  struct Short : TMemoryStream {
    int64_t Write(const void* b, int64_t n) override {
      const int64_t room = std::max<int64_t>(0, 100 - GetSize());
      return TMemoryStream::Write(b, std::min(n, room));
    }
  } shortStream;
  iotest::TestProgress p;
  WritePngStream(shortStream, *src, params, p, nullptr);
  EXPECT_TRUE(p.aborting);
}

// --- damaged and hostile files ---

// Big enough that libpng reads its data in several pieces (8 KiB each),
// so a cut leaves whole rows before it.
Bytes ValidPng() {
  auto src = iotest::Gradient(200, 100);
  TIOParamsVals params;
  params.PNG_Compression = 0;  // large IDAT, so a cut lands in the pixels
  return Write(*src, params);
}

// Rewrites a chunk's CRC after its data was changed.
Bytes FixIhdr(Bytes b, uint32_t width, uint32_t height) {
  PutBe32(b.data() + 16, width);
  PutBe32(b.data() + 20, height);
  return b;  // CRC left wrong: libpng must refuse before trusting the size
}

// The reason is said in the reader's words, never libpng's (a text of
// null is not checked: zlib's verdict on noise may vary).
struct Damage {
  const char* name;
  Bytes (*make)();
  bool keepsRows;
  TIEAbortKind kind;
  const char* text;
};

const Damage kDamage[] = {
    {"empty", [] { return Bytes{}; }, false, iearTruncated, ""},
    {"bad_signature",
     [] {
       Bytes b = ValidPng();
       b[1] = 'X';
       return b;
     },
     false, iearDamaged, "has no PNG signature"},
    {"cut_in_header",
     [] {
       Bytes b = ValidPng();
       b.resize(20);
       return b;
     },
     false, iearTruncated, ""},
    {"bad_ihdr_crc", [] { return FixIhdr(ValidPng(), 40, 31); }, false, iearDamaged,
     "a wrong checksum in its IHDR chunk"},
    {"huge_size",
     [] {
       Bytes b = ValidPng();
       PutBe32(b.data() + 16, 0x7FFFFFFF);
       PutBe32(b.data() + 20, 0x7FFFFFFF);
       // A valid CRC, so that only the size limits can refuse it.
       uint32_t crc = 0xFFFFFFFFu;
       for (size_t i = 12; i < 29; ++i) {
         crc ^= b[i];
         for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
       }
       PutBe32(b.data() + 29, ~crc);
       return b;
     },
     false, iearTooLarge, nullptr},
    {"cut_in_pixels",
     [] {
       Bytes b = ValidPng();
       b.resize(b.size() / 2);
       return b;
     },
     true, iearTruncated, ""},
    {"cut_before_end",
     [] {
       const Bytes b = ValidPng();
       return Bytes(b.begin(), b.end() - 6);
     },
     true, iearTruncated, ""},
    {"garbage_pixels",
     [] {
       Bytes b = ValidPng();
       const auto idat = std::search(b.begin(), b.end(), "IDAT", "IDAT" + 4);
       for (auto it = idat + 8; it < idat + 200 && it < b.end(); ++it) *it ^= 0x5A;
       return b;
     },
     true, iearDamaged, nullptr},
    // A stray byte before the end chunk: its length and name are read one
    // byte early, and the name's first byte is a NUL.
    {"stray_byte_before_end",
     [] {
       Bytes b = ValidPng();
       b.insert(b.end() - 12, 0);
       return b;
     },
     true, iearDamaged, "has a chunk of an invalid type"},
};

class PngDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(PngDamage, SetsAbortingAndKeepsDecodedRows) {
  const Damage& d = GetParam();
  ReadResult r;
  Read(d.make(), r);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(!r.bitmap.IsEmpty(), d.keepsRows);
  EXPECT_EQ(r.reason.Kind(), d.kind);
  if (d.text) {
    EXPECT_EQ(r.reason.Text(), d.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PngDamage, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// The zlib checksum at the end of the pixel data is not checked: the chunk
// CRCs guard the same bytes. A wrong one under valid CRCs still gives the
// whole picture.
TEST(PngRead, WrongZlibChecksumUnderValidCrcsDecodesThePicture) {
  auto src = iotest::Gradient(200, 100);
  TIOParamsVals params;
  Bytes b = Write(*src, params);
  const auto iend = std::search(b.begin(), b.end(), "IEND", "IEND" + 4);
  ASSERT_NE(iend, b.end());
  // The last IDAT ends right before IEND's length field.
  const size_t crcAt = size_t(iend - b.begin()) - 8;
  b[crcAt - 1] ^= 0xFF;  // a byte of the adler32
  size_t idat = crcAt;
  while (std::memcmp(&b[idat], "IDAT", 4) != 0) --idat;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = idat; i < crcAt; ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  PutBe32(b.data() + crcAt, ~crc);
  ReadResult r;
  Read(b, r);
  EXPECT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap.Height, 100);
  for (int32_t y : {0, 50, 99}) EXPECT_EQ(r.bitmap.GetPixelRGB(199, y), src->GetPixelRGB(199, y)) << y;
}

TEST(PngRead, TruncatedFileKeepsTheRowsBeforeTheCut) {
  auto src = iotest::Gradient(200, 100);
  TIOParamsVals params;
  params.PNG_Compression = 0;
  Bytes file = Write(*src, params);
  file.resize(file.size() / 2);
  ReadResult r;
  Read(file, r);
  ASSERT_TRUE(r.aborted);
  ASSERT_EQ(r.bitmap.Height, 100);
  for (int32_t y : {0, 20}) EXPECT_EQ(r.bitmap.GetPixelRGB(5, y), src->GetPixelRGB(5, y)) << y;
  EXPECT_EQ(r.bitmap.GetPixelRGB(5, 99), (TRGB{}));
}

// The bytes of the rows of a PNG as the header asks for them, each with
// its filter byte, pass by pass when interlaced.
int64_t RawSize(uint32_t width, uint32_t height, int depth, int colorType, bool interlaced) {
  static constexpr int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  const int bits = depth * kSamples[colorType];
  if (!interlaced) return ((int64_t(width) * bits + 7) / 8 + 1) * height;
  static constexpr int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kDx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr int kY0[7] = {0, 0, 4, 0, 2, 0, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  int64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const int64_t cols = width > uint32_t(kX0[p]) ? (width - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
    const int64_t rows = height > uint32_t(kY0[p]) ? (height - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
    if (cols > 0) total += ((cols * bits + 7) / 8 + 1) * rows;
  }
  return total;
}

// Appends a chunk: its length, type, data and CRC.
void AppendChunk(Bytes& b, const char* type, const Bytes& data) {
  Bytes c(4);
  PutBe32(c.data(), uint32_t(data.size()));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  const uint32_t crc = uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4)));
  c.resize(c.size() + 4);
  PutBe32(c.data() + c.size() - 4, crc);
  b.insert(b.end(), c.begin(), c.end());
}

// A PNG of width x height whose IDAT holds `rawBytes` of the zero rows the
// header asks for (all of them: a complete file), followed by a private
// chunk that makes the file long enough for the header's raw size.
Bytes ZeroRowsPng(uint32_t width, uint32_t height, int depth, int colorType, bool interlaced, int64_t rawBytes,
                  bool complete) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) { AppendChunk(b, type, data); };
  Bytes ihdr(13);
  PutBe32(ihdr.data(), width);
  PutBe32(ihdr.data() + 4, height);
  ihdr[8] = uint8_t(depth);
  ihdr[9] = uint8_t(colorType);
  ihdr[12] = interlaced ? 1 : 0;
  chunk("IHDR", ihdr);
  if (colorType == 3) chunk("PLTE", {0, 0, 0, 255, 255, 255});
  // Deflated a megabyte of zeros at a time.
  const Bytes zeros(size_t(1) << 20, 0);
  Bytes idat(size_t(rawBytes / 500) + 4096);
  z_stream z{};
  deflateInit(&z, 9);
  z.next_out = idat.data();
  z.avail_out = uInt(idat.size());
  for (int64_t left = rawBytes; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      z.next_in = const_cast<Bytef*>(zeros.data());
      z.avail_in = uInt(std::min<int64_t>(left, int64_t(zeros.size())));
      left -= z.avail_in;
    }
    deflate(&z, Z_NO_FLUSH);
  }
  deflate(&z, complete ? Z_FINISH : Z_SYNC_FLUSH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("prVt", Bytes(size_t(RawSize(width, height, depth, colorType, interlaced) / 1000), 0));
  chunk("IEND", {});
  return b;
}

// A header of hundreds of millions of pixels over a few bytes of rows:
// the picture (24 bits a pixel for a palette file of one bit) was made
// before any row came, and an interlaced one with alpha had a whole-image
// row buffer too. It is now made once the rows that came justify it.
TEST(PngBounds, ThePictureWaitsForItsRows) {
  struct Case {
    const char* name;
    uint32_t w, h;
    int depth, colorType;
    bool interlaced;
  } cases[] = {
      {"palette, 1 bit, interlaced", 16000, 16000, 1, 3, true},
      {"palette, 1 bit", 16000, 16000, 1, 3, false},
      {"gray, 1 bit, interlaced", 16000, 16000, 1, 0, true},
      {"gray, 4 bits, interlaced", 12000, 12000, 4, 0, true},
      {"rgb, interlaced", 9000, 9000, 8, 2, true},
      {"rgba 16 bits, interlaced", 6000, 6000, 16, 6, true},
      {"gray with alpha", 12000, 9000, 8, 4, false},
  };
  for (const Case& c : cases) {
    for (int64_t rows : {int64_t(0), int64_t(64) << 10}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(rows) + " bytes of rows");
      const Bytes file = ZeroRowsPng(c.w, c.h, c.depth, c.colorType, c.interlaced, rows, false);
      for (bool native : {false, true}) {
        ReadResult r;
        iotest::ExpectHeapPeakBelow(32 << 20, [&] { Read(file, r, native); });
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(r.bitmap.IsEmpty());
      }
    }
  }
  // The first two passes bring a 32nd of the pixels, spread over every
  // part of the picture: most of it would still be rows never reached.
  SCOPED_TRACE("the first two passes of 12000 x 12000");
  const Bytes file = ZeroRowsPng(12000, 12000, 8, 2, true, 2 * int64_t(1500) * (1500 * 3 + 1), false);
  ReadResult r;
  iotest::ExpectHeapPeakBelow(32 << 20, [&] { Read(file, r); });
  EXPECT_TRUE(r.aborted);
  EXPECT_TRUE(r.bitmap.IsEmpty());
}

TEST(PngBounds, RowsThatJustifyThePictureMakeIt) {
  struct Case {
    const char* name;
    int depth, colorType;
    bool interlaced, complete;
  } cases[] = {
      {"palette, 1 bit, interlaced", 1, 3, true, true},
      {"gray, 1 bit, interlaced", 1, 0, true, true},
      {"rgba, interlaced", 8, 6, true, true},
      // The first pass, a 64th of the pixels, is enough for a cut file.
      {"palette, 1 bit, interlaced, cut after the first passes", 1, 3, true, false},
      {"rgba, cut after a tenth", 8, 6, false, false},
  };
  const uint32_t w = 2000, h = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t raw = RawSize(w, h, c.depth, c.colorType, c.interlaced);
    const Bytes file = ZeroRowsPng(w, h, c.depth, c.colorType, c.interlaced, c.complete ? raw : raw / 10, c.complete);
    ReadResult r;
    Read(file, r);
    EXPECT_EQ(r.aborted, !c.complete);
    ASSERT_EQ(r.bitmap.Width, int32_t(w));
    EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), (TRGB{}));
    if (c.colorType == 6) {
      // Transparent where the rows said so, and where they never came.
      EXPECT_EQ(r.bitmap.GetAlphaPixel(0, 0), 0);
      EXPECT_EQ(r.bitmap.GetAlphaPixel(int32_t(w) - 1, int32_t(h) - 1), 0);
    }
  }
}

// The largest pictures the limits promise open: the rows that wait for the
// picture are charged for what they hold. A 9000 x 9000 RGBA picture takes
// 309 MiB (colour and alpha); its rows wait until at most 256 MB of it
// would be left unreached, 1544 rows of 36000 bytes (53 MiB). Under 372
// MiB (the default 3072 MB, scaled to this picture) it opens; the rows
// were charged for what their growing buffer had reserved (70 MiB), and
// the picture was refused.
TEST(PngBounds, RowsWaitingForThePictureCostWhatTheyHold) {
  const Bytes file = ZeroRowsPng(9000, 9000, 8, 6, false, RawSize(9000, 9000, 8, 6, false), true);
  ReadResult r;
  iotest::TestProgress p;
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, int64_t(372) << 20}, &p));
  TIEMemStream s(file.data(), int64_t(file.size()));
  ReadPngStream(s, r.bitmap, r.params, p, false);
  EXPECT_FALSE(p.aborting) << p.reason.Text();
  ASSERT_EQ(r.bitmap.Width, 9000);
  ASSERT_TRUE(r.bitmap.HasAlphaChannel());
  EXPECT_EQ(r.bitmap.GetAlphaPixel(8999, 8999), 0);
  EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), (TRGB{}));
}

// --- text chunks ---

Bytes Deflated(const Bytes& data) {
  Bytes out(compressBound(uLong(data.size())));
  uLongf size = uLongf(out.size());
  compress2(out.data(), &size, data.data(), uLong(data.size()), 9);
  out.resize(size);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A text chunk's data: tEXt, zTXt, or iTXt plain or compressed.
struct TextChunk {
  const char* type;
  Bytes data;
};
TextChunk MakeText(const char* type, const std::string& key, const Bytes& value, bool compressed = false) {
  const Bytes k = Cat({Text(key), {0}});
  if (std::strcmp(type, "tEXt") == 0) return {type, Cat({k, value})};
  if (std::strcmp(type, "zTXt") == 0) return {type, Cat({k, {0}, Deflated(value)})};
  // iTXt: flag, method, language tag, translated keyword.
  return {
      type,
      Cat({k, {uint8_t(compressed), 0}, Text("en"), {0}, Text("Titel"), {0}, compressed ? Deflated(value) : value})};
}

// A 16 x 16 gray picture with the chunks before its pixels (and `after`
// behind them).
Bytes PngWithTexts(const std::vector<TextChunk>& before, const std::vector<TextChunk>& after = {}) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr(13);
  PutBe32(ihdr.data(), 16);
  PutBe32(ihdr.data() + 4, 16);
  ihdr[8] = 8;
  AppendChunk(b, "IHDR", ihdr);
  for (const TextChunk& t : before) AppendChunk(b, t.type, t.data);
  Bytes rows;
  for (int y = 0; y < 16; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 16; ++x) rows.push_back(uint8_t(16 * y + x));
  }
  AppendChunk(b, "IDAT", Deflated(rows));
  for (const TextChunk& t : after) AppendChunk(b, t.type, t.data);
  AppendChunk(b, "IEND", {});
  return b;
}

// Every kind of text chunk gives its key and text; chunks that do not
// parse or inflate are left out, the picture loads.
TEST(PngText, EveryKindGivesItsText) {
  const Bytes umlaut = {'G', 0xC3, 0xBC, 'n', 't', 'e', 'r'};
  Bytes cut = MakeText("zTXt", "Cut", Text("lost")).data;
  cut.resize(cut.size() - 3);
  const Bytes file = PngWithTexts(
      {MakeText("tEXt", "Title", Text("plain")), MakeText("zTXt", "Comment", Text(std::string(5000, 'z'))),
       MakeText("iTXt", "Author", umlaut, false), MakeText("iTXt", "XML:com.adobe.xmp", Text("<x:xmpmeta/>"), true),
       TextChunk{"zTXt", cut}, MakeText("tEXt", "Stops", Cat({Text("at"), {0}, Text("the NUL")}))},
      {MakeText("tEXt", "After", Text("the pixels"))});
  ReadResult r;
  iotest::TestProgress p;
  TIEMemStream s(file.data(), int64_t(file.size()));
  ReadPngStream(s, r.bitmap, r.params, p, false);
  EXPECT_FALSE(p.aborting);
  EXPECT_EQ(p.reason.Kind(), iearNone);
  EXPECT_EQ(r.bitmap.GetPixelRGB(3, 2), (TRGB{35, 35, 35}));
  const std::vector<std::string> keys = {"Title", "Comment", "Author", "XML:com.adobe.xmp", "Stops"};
  const std::vector<std::string> values = {"plain", std::string(5000, 'z'), "G\xC3\xBCnter", "<x:xmpmeta/>", "at"};
  EXPECT_EQ(r.params.PNG_TextKeys, keys);
  EXPECT_EQ(r.params.PNG_TextValues, values);
}

// All texts together have a limit of 32 MB: the texts past it are left
// out with a warning, the picture and the texts before them load, and
// nothing past it is inflated or kept. A text ends at its first NUL, and
// nothing after that is inflated either.
TEST(PngText, TextsPastTheLimitAreLeftOutWithAWarning) {
  struct Case {
    const char* name;
    const char* type;
    Bytes value;
    size_t keys;
    bool warned;
  } cases[] = {
      {"compressed letters", "zTXt", Bytes(12 << 20, 'a'), 2, true},
      {"compressed international letters", "iTXt", Bytes(12 << 20, 'a'), 2, true},
      {"plain letters", "tEXt", Bytes(12 << 20, 'a'), 2, true},
      {"compressed zeros", "zTXt", Bytes(12 << 20, 0), 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = PngWithTexts(std::vector<TextChunk>(5, MakeText(c.type, "Big", c.value, true)));
    ReadResult r;
    iotest::TestProgress p;
    TIEMemStream s(file.data(), int64_t(file.size()));
    iotest::ExpectHeapPeakBelow(int64_t(64) << 20, [&] { ReadPngStream(s, r.bitmap, r.params, p, false); });
    EXPECT_FALSE(p.aborting);
    EXPECT_EQ(r.bitmap.Width, 16);
    EXPECT_EQ(p.reason.Kind(), c.warned ? iearUnsupported : iearNone);
    EXPECT_EQ(p.reason.Text(), c.warned ? "holds more than 32 MB of text" : "");
    ASSERT_EQ(r.params.PNG_TextKeys.size(), c.keys);
    EXPECT_EQ(r.params.PNG_TextValues[0].size(), c.value[0] ? c.value.size() : 0u);
  }
}

// The texts are charged to the load's budget while it runs.
TEST(PngText, TextsAreChargedToTheLoad) {
  const Bytes file =
      PngWithTexts({MakeText("zTXt", "A", Bytes(3 << 20, 'a')), MakeText("zTXt", "B", Bytes(3 << 20, 'b'))});
  ReadResult r;
  iotest::TestProgress p;
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, 5 << 20}, &p));
  TIEMemStream s(file.data(), int64_t(file.size()));
  ReadPngStream(s, r.bitmap, r.params, p, false);
  EXPECT_TRUE(p.aborting);
  EXPECT_EQ(p.reason.Kind(), iearTooLarge);
  EXPECT_NE(p.reason.Text().find("MaxMemoryMB"), std::string::npos) << p.reason.Text();
}

// A raised abort flag stops the text chunks: the read ends within a block
// of where it was raised, and no text is inflated after it.
TEST(PngText, CancelStopsTheTextChunks) {
  const TextChunk big = MakeText("zTXt", "Big", Bytes(8 << 20, 'a'));
  const Bytes file = PngWithTexts(std::vector<TextChunk>(40, big));
  ASSERT_GT(file.size(), 40u * 8000);
  for (int64_t mark : {int64_t(1), int64_t(100) << 10}) {
    SCOPED_TRACE(mark);
    ReadResult r;
    iotest::TestProgress p;
    iotest::CountingStream s(file, mark, &p.aborting);
    ReadPngStream(s, r.bitmap, r.params, p, false);
    EXPECT_TRUE(p.aborting);
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_LT(s.read, s.readAtMark + (128 << 10));
    EXPECT_LE(r.params.PNG_TextKeys.size(), size_t(mark / 8000));
  }
}

// --- transparency of one-sample pictures ---

// A small file built here: pixel (x, y) gives its bytes (one or two
// samples of 8 or 16 bits), with a palette and transparency as given.
Bytes SmallPng(int32_t width, int32_t height, int depth, int colorType, const Bytes& plte, const Bytes& trns,
               const std::function<Bytes(int32_t, int32_t)>& pixel) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr(13);
  PutBe32(ihdr.data(), uint32_t(width));
  PutBe32(ihdr.data() + 4, uint32_t(height));
  ihdr[8] = uint8_t(depth);
  ihdr[9] = uint8_t(colorType);
  AppendChunk(b, "IHDR", ihdr);
  if (!plte.empty()) AppendChunk(b, "PLTE", plte);
  if (!trns.empty()) AppendChunk(b, "tRNS", trns);
  Bytes rows;
  for (int32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    for (int32_t x = 0; x < width; ++x) {
      const Bytes p = pixel(x, y);
      rows.insert(rows.end(), p.begin(), p.end());
    }
  }
  AppendChunk(b, "IDAT", Deflated(rows));
  AppendChunk(b, "IEND", {});
  return b;
}

// A palette file of four colours whose tRNS gives them the opacities 0,
// 85, 170 and 255, as PngSuite's palette files with transparency do.
Bytes TrnsLevelsPng() {
  const Bytes plte{200, 30, 40, 20, 180, 60, 10, 40, 220, 250, 250, 250};
  return SmallPng(23, 11, 8, 3, plte, {0, 85, 170, 255},
                  [](int32_t x, int32_t y) { return Bytes{uint8_t((x / 2 + y) % 4)}; });
}

// 255 opaque colours and a transparent one, as a GIF of a full palette
// with its transparent index holds them: exactly 256 palette entries.
std::unique_ptr<TIEBitmap> FullPalettePicture() {
  auto b = std::make_unique<TIEBitmap>(48, 32, ie24RGB);
  for (int32_t y = 0; y < b->Height; ++y)
    for (int32_t x = 0; x < b->Width; ++x) {
      const int k = (x + 16 * (y % 16)) % 256;
      b->SetPixelRGB(x, y, TRGB{uint8_t(k * 37), uint8_t(255 - k), uint8_t(k)});
      b->SetAlphaPixel(x, y, k == 0 ? 0 : 255);
    }
  return b;
}

// The IDAT pixels of a file written here, as libpng gives them (the test
// of what the file holds beyond what our reader takes, 16-bit samples).
Bytes InflatedPixels(const Bytes& file) {
  Bytes packed;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = GetBe32(file.data() + at);
    if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0)
      packed.insert(packed.end(), file.begin() + int64_t(at) + 8, file.begin() + int64_t(at) + 8 + length);
    at += 12 + length;
  }
  Bytes raw(1 << 20);
  uLongf size = uLongf(raw.size());
  EXPECT_EQ(uncompress(raw.data(), &size, packed.data(), uLong(packed.size())), Z_OK);
  raw.resize(size);
  return raw;
}

// Saved through the component, which hands the picture to the writer as
// it is since the writer keeps transparency with every option.
Bytes SavedThroughTheComponent(TIEBitmap& picture, const TIOParamsVals& params) {
  TViruzIvIO io;
  io.WorkBitmap->Assign(picture);
  io.Params->Assign(params);
  TMemoryStream out;
  io.SaveToStream(out, ioPNG);
  EXPECT_FALSE(io.Aborting) << io.AbortReason.Text();
  return out.Bytes();
}

// A picture of one sample with transparency comes back as it was, every
// pixel's colour and opacity: in a palette of its (colour, opacity) pairs
// when they fit one, as gray and alpha when it is gray, else as colour
// and alpha.
TEST(PngWrite, OneSamplePicturesWithTransparencyKeepEveryPixel) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TIEBitmap>(TIOParamsVals&)> make;
    int colorType, bitDepth;
    int paletteEntries;  // 0: no palette, -1: not counted
  };
  const Case cases[] = {
      {"palette file with levels of transparency",
       [](TIOParamsVals& p) {
         ReadResult r;
         Read(TrnsLevelsPng(), r);
         EXPECT_FALSE(r.aborted);
         p.Assign(r.params);
         auto b = std::make_unique<TIEBitmap>();
         b->Assign(r.bitmap);
         return b;
       },
       3, 8, 5},  // the four, and black for the background
      {"255 colours and a transparent one",
       [](TIOParamsVals& p) {
         p.SamplesPerPixel = 1;
         p.BitsPerSample = 8;
         return FullPalettePicture();
       },
       3, 8, 256},
      {"two colours, opacities that do not follow them",
       [](TIOParamsVals& p) {
         p.SamplesPerPixel = 1;
         p.BitsPerSample = 1;
         auto b = iotest::TestPicture(21, 9, ie1g, 256, false);
         for (int32_t y = 0; y < b->Height; ++y)
           for (int32_t x = 0; x < b->Width; ++x) b->SetAlphaPixel(x, y, uint8_t(x * 12));
         return b;
       },
       3, 8, -1},
      {"many colours, levels of opacity",
       [](TIOParamsVals& p) {
         p.SamplesPerPixel = 1;
         p.BitsPerSample = 8;
         return iotest::TestPicture(45, 19, ie24RGB, 256, true);
       },
       6, 8, 0},
      {"gray levels",
       [](TIOParamsVals& p) {
         p.SamplesPerPixel = 1;
         p.BitsPerSample = 8;
         return iotest::TestPicture(45, 19, ie8g, 256, true);
       },
       4, 8, 0},
      {"16-bit gray levels",
       [](TIOParamsVals& p) {
         p.SamplesPerPixel = 1;
         p.BitsPerSample = 16;
         return iotest::TestPicture(45, 19, ieGray16, 256, true);
       },
       4, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals params;
    auto src = c.make(params);
    ASSERT_TRUE(src && src->HasAlphaChannel());
    const Bytes file = SavedThroughTheComponent(*src, params);
    EXPECT_EQ(ColorType(file), c.colorType);
    EXPECT_EQ(BitDepth(file), c.bitDepth);
    const auto plte = std::search(file.begin(), file.end(), "PLTE", "PLTE" + 4);
    if (c.paletteEntries >= 0) {
      EXPECT_EQ(plte == file.end() ? 0 : int(GetBe32(&*plte - 4) / 3), c.paletteEntries);
    }
    ReadResult r;
    Read(file, r);
    ASSERT_FALSE(r.aborted);
    ASSERT_TRUE(r.bitmap.HasAlphaChannel());
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), iotest::FromBitmap(*src)), 0);
    if (src->PixelFormat == ieGray16) {
      // Every bit of the levels, and the opacity spread over 16 bits.
      const Bytes raw = InflatedPixels(file);
      const size_t rowBytes = 1 + 4 * size_t(src->Width);
      for (int32_t y = 0; y < src->Height; y += 6)
        for (int32_t x = 0; x < src->Width; x += 5) {
          const uint8_t* p = raw.data() + size_t(y) * rowBytes + 1 + 4 * size_t(x);
          EXPECT_EQ(GetBe16(p), src->GetPixelGray16(x, y));
          EXPECT_EQ(GetBe16(p + 2), src->GetAlphaPixel(x, y) * 257);
        }
    }
  }
}

// One bit asked of a picture of many colours whose opacity does not follow
// the two colours it is given: the file holds those two colours, as it
// would without transparency, and every pixel's opacity.
TEST(PngWrite, OneBitAskedKeepsItsTwoColoursAndEveryOpacity) {
  auto opaque = iotest::TestPicture(33, 14, ie24RGB, 256, false);
  TIEBitmap seeThrough;
  seeThrough.Assign(*opaque);
  for (int32_t y = 0; y < seeThrough.Height; ++y)
    for (int32_t x = 0; x < seeThrough.Width; ++x) seeThrough.SetAlphaPixel(x, y, uint8_t(x * 7 + y));
  auto written = [](TIEBitmap& b) {
    TIOParamsVals params;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 1;
    ReadResult r;
    Read(Write(b, params), r);
    EXPECT_FALSE(r.aborted);
    return iotest::FromBitmap(r.bitmap);
  };
  const iotest::Rgba twoColours = written(*opaque), withAlpha = written(seeThrough);
  EXPECT_EQ(iotest::CountDifferent(withAlpha, twoColours, 0, false), 0);
  for (int32_t y = 0; y < seeThrough.Height; ++y)
    for (int32_t x = 0; x < seeThrough.Width; ++x) ASSERT_EQ(withAlpha.At(x, y)[3], seeThrough.GetAlphaPixel(x, y));
}

// Pixels that are opaque or fully transparent, of more colours than a
// palette holds, are quantised: the background colour on entry 0 takes the
// transparent pixels, which stay transparent, and the others stay opaque.
TEST(PngWrite, OpaqueAndTransparentPixelsOfManyColoursAreQuantised) {
  auto src = iotest::TestPicture(40, 20, ie24RGB, 256, false);
  for (int32_t y = 0; y < src->Height; ++y)
    for (int32_t x = 0; x < src->Width; ++x) src->SetAlphaPixel(x, y, (x + y) % 3 ? 255 : 0);
  TIOParamsVals params;
  params.SamplesPerPixel = 1;
  params.BitsPerSample = 4;  // written as 8 bits, and the field says so
  params.PNG_Background = TRGB{1, 2, 3};
  const Bytes file = Write(*src, params);
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(ColorType(file), 3);
  EXPECT_EQ(BitDepth(file), 8);
  ReadResult r;
  Read(file, r);
  ASSERT_EQ(r.params.ColorMapCount, 256);
  EXPECT_EQ(r.params.ColorMap[0], (TRGB{1, 2, 3}));
  for (int32_t y = 0; y < src->Height; ++y)
    for (int32_t x = 0; x < src->Width; ++x) ASSERT_EQ(r.bitmap.GetAlphaPixel(x, y), src->GetAlphaPixel(x, y));
}

// The component as the editor uses it: the file read, then saved as PNG
// with the parameters it was read with.
struct Loaded {
  TViruzIvIO io;
  explicit Loaded(const std::filesystem::path& file, bool native = false) {
    io.Params->IsNativePixelFormat = native;
    io.LoadFromFile(file.string());
    EXPECT_FALSE(io.Aborting) << io.AbortReason.Text();
  }
};

// Through the component with IsNativePixelFormat a gray file with a
// transparent level reads as gray levels with alpha; saved as PNG it keeps
// them as gray and alpha samples of its own depth.
TEST(PngWrite, NativeGrayWithTransparencyKeepsItsLevelsAndAlpha) {
  lftest::ScratchDir dir;
  struct Case {
    const char* name;
    int depth;
    Bytes trns;
  };
  const Case cases[] = {{"8 bits", 8, {0, 77}}, {"16 bits", 16, {0x12, 0x34}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = dir / "gray.png", saved = dir / "saved.png";
    // Column 4 holds the transparent level; no other pixel does.
    iotest::WriteFileBytes(original, SmallPng(19, 7, c.depth, 0, {}, c.trns, [&](int32_t x, int32_t y) {
                             if (c.depth == 8) return Bytes{uint8_t(x == 4 ? 77 : x * 13 + y)};
                             const auto v = uint16_t(x == 4 ? 0x1234 : x * 3000 + y * 11);
                             return Bytes{uint8_t(v >> 8), uint8_t(v)};
                           }));
    Loaded first(original, true);
    TIEBitmap& picture = *first.io.WorkBitmap;
    ASSERT_EQ(picture.PixelFormat, c.depth == 16 ? ieGray16 : ie8g);
    ASSERT_TRUE(picture.HasAlphaChannel());
    first.io.SaveToFile(saved.string());
    ASSERT_FALSE(first.io.Aborting) << first.io.AbortReason.Text();
    const Bytes file = iotest::ReadFileBytes(saved);
    EXPECT_EQ(ColorType(file), 4);
    EXPECT_EQ(BitDepth(file), c.depth);
    Loaded again(saved);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*again.io.WorkBitmap), iotest::FromBitmap(picture)), 0);
    if (c.depth == 16) {
      const Bytes raw = InflatedPixels(file);
      for (int32_t y = 0; y < picture.Height; ++y)
        for (int32_t x = 0; x < picture.Width; ++x) {
          const uint8_t* p = raw.data() + size_t(y) * (1 + 4 * size_t(picture.Width)) + 1 + 4 * size_t(x);
          ASSERT_EQ(GetBe16(p), picture.GetPixelGray16(x, y));
          ASSERT_EQ(GetBe16(p + 2), x == 4 ? 0 : 0xFFFF);
        }
    }
  }
}

// --- colour profiles ---

// An iCCP chunk's data: the name, the method (0 deflate) and the profile.
Bytes IccpChunk(const Bytes& profile, uint8_t method = 0, const std::string& name = "ICC profile") {
  return Cat({Text(name), {0, method}, Deflated(profile)});
}

// `file` with a chunk put before its first chunk of type `before`.
Bytes WithChunkBefore(const Bytes& file, const char* before, const char* type, const Bytes& data) {
  Bytes chunk;
  AppendChunk(chunk, type, data);
  Bytes out = file;
  const auto at = std::search(out.begin() + 8, out.end(), before, before + 4) - 4;
  out.insert(at, chunk.begin(), chunk.end());
  return out;
}

// A colour picture (colour type 2) or a palette one (3) of 19 x 7.
Bytes ColourPng(int colorType = 2) {
  if (colorType == 3)
    return SmallPng(19, 7, 8, 3, {200, 30, 40, 20, 180, 60, 10, 40, 220}, {},
                    [](int32_t x, int32_t y) { return Bytes{uint8_t((x + y) % 3)}; });
  return SmallPng(19, 7, 8, 2, {}, {}, [](int32_t x, int32_t y) {
    return Bytes{uint8_t(13 * x), uint8_t(36 * y), uint8_t(x * y)};
  });
}

// The first iCCP chunk before the palette and the pixels is the picture's
// profile, byte for byte; later ones, and one that does not parse or
// inflate, are left out as libpng leaves them, and the picture loads
// without a word.
TEST(PngProfile, TheFirstProfileBeforeThePaletteAndPixelsIsRead) {
  const Bytes wide = lftest::WideRGBProfile();
  Bytes other = wide;
  other[100] ^= 1;
  Bytes cut = IccpChunk(wide);
  cut.resize(cut.size() - 20);
  struct Case {
    const char* name;
    Bytes file;
    bool read;
  } cases[] = {
      {"before the pixels", WithChunkBefore(ColourPng(), "IDAT", "iCCP", IccpChunk(wide)), true},
      {"before the palette", WithChunkBefore(ColourPng(3), "PLTE", "iCCP", IccpChunk(wide)), true},
      {"the first of two",
       WithChunkBefore(WithChunkBefore(ColourPng(), "IDAT", "iCCP", IccpChunk(wide)), "IDAT", "iCCP", IccpChunk(other)),
       true},
      {"after the palette", WithChunkBefore(ColourPng(3), "IDAT", "iCCP", IccpChunk(wide)), false},
      {"after the pixels", WithChunkBefore(ColourPng(), "IEND", "iCCP", IccpChunk(wide)), false},
      {"another method", WithChunkBefore(ColourPng(), "IDAT", "iCCP", IccpChunk(wide, 1)), false},
      {"no name", WithChunkBefore(ColourPng(), "IDAT", "iCCP", IccpChunk(wide, 0, "")), false},
      {"cut", WithChunkBefore(ColourPng(), "IDAT", "iCCP", cut), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    Read(c.file, r);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.reason.Kind(), iearNone) << r.reason.Text();
    EXPECT_EQ(r.bitmap.Width, 19);
    ASSERT_EQ(r.params.InputICCProfile != nullptr, c.read);
    if (c.read) {
      EXPECT_EQ(r.params.InputICCProfile->ProfileData, wide);
      EXPECT_TRUE(r.params.InputICCProfile->IsValid());
    }
  }
}

// A profile whose header gives a size past the bound (the 64 MB a profile
// keeps) is left out with a warning, and the picture loads; nothing is
// inflated past what the header gives, and that is charged to the load.
TEST(PngProfile, AProfilePastTheBoundIsLeftOutWithAWarning) {
  // A profile of `size` bytes whose header says `declared`.
  const auto profile = [](size_t size, size_t declared) {
    Bytes p = lftest::WideRGBProfile();
    p.resize(size);
    PutBe32(p.data(), uint32_t(declared));
    return WithChunkBefore(ColourPng(), "IDAT", "iCCP", IccpChunk(p));
  };
  const size_t bound = size_t(kMaxICCProfileSize);
  struct Case {
    const char* name;
    Bytes file;
    bool warned;
  } cases[] = {
      {"past the bound", profile(bound + 1, bound + 1), true},
      {"saying it is past the bound", profile(4096, bound + 1), true},
      {"longer than it says", profile(bound + 1, 4096), false},
      {"shorter than it says", profile(4096, 8192), false},
      {"shorter than its header", profile(100, 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    iotest::ExpectHeapPeakBelow(int64_t(8) << 20, [&] { Read(c.file, r); });
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap.Width, 19);
    EXPECT_EQ(r.params.InputICCProfile, nullptr);
    EXPECT_EQ(r.reason.Kind(), c.warned ? iearUnsupported : iearNone);
    EXPECT_EQ(r.reason.Text(), c.warned ? "has a colour profile too large to keep" : "");
  }

  ReadResult charged;
  iotest::TestProgress p(&charged.reason);
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, 5 << 20}, &p));
  const Bytes large = profile(8 << 20, 8 << 20);
  TIEMemStream s(large.data(), int64_t(large.size()));
  ReadPngStream(s, charged.bitmap, charged.params, p, false);
  EXPECT_TRUE(p.aborting);
  EXPECT_EQ(charged.reason.Kind(), iearTooLarge);
  EXPECT_NE(charged.reason.Text().find("MaxMemoryMB"), std::string::npos) << charged.reason.Text();
}

// With colour management on, colours go through the profile's transform
// and the profile counts as applied (a save leaves it out); gray levels,
// which no transform takes, stay as they are with their profile.
TEST(PngProfile, ColourManagementAppliesTheProfileToColours) {
  const Bytes colour = WithChunkBefore(ColourPng(), "IDAT", "iCCP", IccpChunk(lftest::WideRGBProfile()));
  const Bytes gray =
      WithChunkBefore(SmallPng(19, 7, 8, 0, {}, {}, [](int32_t x, int32_t) { return Bytes{uint8_t(13 * x)}; }), "IDAT",
                      "iCCP", IccpChunk(lftest::GrayProfile()));
  for (const Bytes* file : {&colour, &gray}) {
    const bool isColour = file == &colour;
    SCOPED_TRACE(isColour ? "colour" : "gray");
    ReadResult plain, managed;
    Read(*file, plain);
    ColorManagementEnabled = true;
    Read(*file, managed);
    ColorManagementEnabled = false;
    ASSERT_FALSE(managed.aborted);
    ASSERT_TRUE(managed.params.InputICCProfile);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(managed.bitmap), iotest::FromBitmap(plain.bitmap)) > 0,
              isColour);
    EXPECT_EQ(managed.params.InputICCProfile->Applied, isColour);
    EXPECT_FALSE(managed.params.InputICCProfile->HasTransform());
    EXPECT_EQ(CountChunks(Write(managed.bitmap, managed.params), "iCCP"), isColour ? 0 : 1);
  }
}

// The writer embeds the picture's profile where it describes the samples
// written: a gray one in a gray file, an RGB one in a colour or palette
// file, never a CMYK one; a profile libpng refuses is left out, and the
// save says so.
TEST(PngProfile, TheWriterEmbedsAProfileThatDescribesItsSamples) {
  const Bytes wide = lftest::WideRGBProfile(), gray = lftest::GrayProfile();
  Bytes cmyk = wide, broken = wide;
  std::memcpy(cmyk.data() + 16, "CMYK", 4);
  std::memcpy(broken.data() + 36, "xxxx", 4);  // no ICC signature
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int32_t samples, bits;
    const Bytes& profile;
    int colorType;  // written
    bool embedded;
  } cases[] = {
      {"gray in gray", ie8g, 1, 8, gray, 0, true},       {"gray in 16-bit gray", ieGray16, 1, 16, gray, 0, true},
      {"RGB in colour", ie24RGB, 3, 8, wide, 2, true},   {"RGB in a palette", ie24RGB, 1, 8, wide, 3, true},
      {"RGB in gray", ie8g, 1, 8, wide, 0, false},       {"gray in colour", ie8g, 3, 8, gray, 2, false},
      {"CMYK in colour", ie24RGB, 3, 8, cmyk, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::TestPicture(19, 7, c.format, 64, false);
    TIOParamsVals params;
    params.SamplesPerPixel = c.samples;
    params.BitsPerSample = c.bits;
    params.GetInputICCProfile()->LoadFromBuffer(c.profile.data(), int64_t(c.profile.size()));
    const Bytes file = Write(*picture, params);
    EXPECT_EQ(ColorType(file), c.colorType);
    EXPECT_EQ(CountChunks(file, "iCCP"), c.embedded ? 1 : 0);
    ReadResult back;
    Read(file, back);
    ASSERT_FALSE(back.aborted);
    ASSERT_EQ(back.params.InputICCProfile != nullptr, c.embedded);
    if (c.embedded) {
      EXPECT_EQ(back.params.InputICCProfile->ProfileData, c.profile);
    }
  }

  auto picture = iotest::Gradient(19, 7);
  TIOParamsVals params;
  params.GetInputICCProfile()->LoadFromBuffer(broken.data(), int64_t(broken.size()));
  TMemoryStream s;
  iotest::TestProgress p;
  WritePngStream(s, *picture, params, p, nullptr);
  EXPECT_FALSE(p.aborting);
  EXPECT_EQ(p.reason.Kind(), iearUnsupported);
  EXPECT_NE(p.reason.Text().find("has a colour profile that a PNG file cannot hold"), std::string::npos)
      << p.reason.Text();
  ReadResult back;
  Read(Bytes(s.Memory(), s.Memory() + s.GetSize()), back);
  EXPECT_FALSE(back.aborted);
  EXPECT_EQ(back.params.InputICCProfile, nullptr);
}

// --- independent tools ---

class PngTools : public ::testing::Test {
 protected:
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("convert");
    src = dir / "src.ppm";
    ASSERT_TRUE(
        iotest::Run("convert -size 31x17 xc: -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '(i*j)%7/7' "
                    "+channel -depth 8 '" +
                    src.string() + "'"));
  }
  lftest::ScratchDir dir;
  std::filesystem::path src;
};

TEST_F(PngTools, ReadsImageMagickVariants) {
  struct Variant {
    const char* file;
    const char* options;
    int tolerance;
  };
  const Variant variants[] = {
      {"p8.png", "-colors 200 -define png:color-type=3 -define png:bit-depth=8", 0},
      {"p4.png", "-colors 12 PNG8:", 0},
      {"p4_trns.png", "-colors 12 -fill white -draw 'point 0,0' -transparent white PNG8:", 0},
      {"p1.png", "-colors 2 -define png:bit-depth=1 -define png:color-type=3", 0},
      {"p2_adam7.png", "-colors 4 -interlace PNG -define png:bit-depth=2 -define png:color-type=3", 0},
      {"rgb16.png", "-depth 16 -define png:color-type=2 -define png:bit-depth=16", 1},
      {"rgb_adam7.png", "-interlace PNG -define png:color-type=2", 0},
      {"rgba_adam7.png", "-alpha set -channel A -fx 'i/w' +channel -interlace PNG -define png:color-type=6", 0},
      {"rgb_trns.png", "-fill white -draw 'point 0,0' -transparent white -define png:color-type=2", 0},
      {"gray_alpha.png", "-colorspace gray -alpha set -channel A -fx 'i/w' +channel -define png:color-type=4", 0},
      {"gray16.png", "-colorspace gray -depth 16 -define png:color-type=0", 1},
      {"gray4.png", "-colorspace gray -define png:bit-depth=4 -define png:color-type=0", 0},
      {"gray1.png", "-type bilevel -define png:bit-depth=1 -define png:color-type=0", 0},
      {"gray_trns.png", "-colorspace gray -fill white -draw 'point 0,0' -transparent white -define png:color-type=0",
       0},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    const auto file = dir / v.file;
    const std::string opts(v.options);
    const bool prefixed = opts.back() == ':';
    ASSERT_TRUE(
        iotest::Run("convert '" + src.string() + "' " + opts + (prefixed ? "" : " ") + "'" + file.string() + "'"));
    const iotest::Rgba want = iotest::DecodeWithImageMagick(file, dir.path());
    ASSERT_GT(want.width, 0);
    ReadResult r;
    Read(iotest::ReadFileBytes(file), r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap.HasAlphaChannel(), want.hasAlpha);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, v.tolerance, want.hasAlpha), 0);
  }
}

TEST_F(PngTools, ReadsPngcrushOutput) {
  IOTEST_REQUIRE_TOOL("pngcrush");
  const auto plain = dir / "plain.png", crushed = dir / "crushed.png";
  ASSERT_TRUE(iotest::Run("convert '" + src.string() + "' -define png:color-type=2 '" + plain.string() + "'"));
  // Recoded as RGBA, in many small IDAT chunks, by the best of its methods.
  ASSERT_TRUE(iotest::Run("pngcrush -q -brute -c 6 -max 64 '" + plain.string() + "' '" + crushed.string() + "'"));
  const Bytes bytes = iotest::ReadFileBytes(crushed);
  EXPECT_EQ(ColorType(bytes), 6);
  EXPECT_GT(CountChunks(bytes, "IDAT"), 1);
  ReadResult r;
  Read(bytes, r);
  ASSERT_FALSE(r.aborted);
  EXPECT_TRUE(r.bitmap.HasAlphaChannel());
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), iotest::DecodeWithImageMagick(plain, dir.path())), 0);
}

// A 1-bit file built here: rows of a checker pattern, a colour map and
// transparency as given (gray files take a transparent level of 2 bytes).
Bytes OneBitPng(int32_t width, int32_t height, int colorType, const Bytes& plte, const Bytes& trns) {
  Bytes ihdr(13, 0);
  PutBe32(ihdr.data(), uint32_t(width));
  PutBe32(ihdr.data() + 4, uint32_t(height));
  ihdr[8] = 1;
  ihdr[9] = uint8_t(colorType);
  Bytes raw;
  for (int32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    Bytes row(size_t(width + 7) / 8, 0);
    for (int32_t x = 0; x < width; ++x)
      if ((x / 3 + y / 2) % 2) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    raw.insert(raw.end(), row.begin(), row.end());
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  Bytes packed(packedSize);
  EXPECT_EQ(compress(packed.data(), &packedSize, raw.data(), uLong(raw.size())), Z_OK);
  packed.resize(packedSize);
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  AppendChunk(out, "IHDR", ihdr);
  if (!plte.empty()) AppendChunk(out, "PLTE", plte);
  if (!trns.empty()) AppendChunk(out, "tRNS", trns);
  AppendChunk(out, "IDAT", packed);
  AppendChunk(out, "IEND", {});
  return out;
}

// A 1-bit file of two colours, one of them (or a palette entry) more or
// less transparent, is read as colour and alpha; saved again at the depth
// it was read with, it keeps one bit, its colours and its transparency, as
// our reader and ImageMagick see it.
TEST_F(PngTools, OneBitFilesKeepTheirColoursAndTransparency) {
  struct Variant {
    const char* name;
    int colorType;
    Bytes plte, trns;
  };
  const Bytes tones{40, 40, 40, 220, 200, 10};
  const Variant variants[] = {
      {"gray, black transparent", 0, {}, {0, 0}},
      {"gray, white transparent", 0, {}, {0, 1}},
      {"two colours", 3, tones, {}},
      {"two colours, the first transparent", 3, tones, {0}},
      {"two colours, the second half transparent", 3, tones, {255, 128}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const auto original = dir / "original.png", saved = dir / "saved.png";
    iotest::WriteFileBytes(original, OneBitPng(21, 9, v.colorType, v.plte, v.trns));
    ReadResult first;
    Read(iotest::ReadFileBytes(original), first);
    ASSERT_FALSE(first.aborted);
    ASSERT_EQ(first.params.BitsPerSample, 1);
    EXPECT_EQ(first.bitmap.HasAlphaChannel(), !v.trns.empty());
    const Bytes file = Write(first.bitmap, first.params);
    EXPECT_EQ(BitDepth(file), 1);
    iotest::WriteFileBytes(saved, file);
    ReadResult again;
    Read(file, again);
    ASSERT_FALSE(again.aborted);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(again.bitmap), iotest::FromBitmap(first.bitmap)), 0);
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(original, dir.path());
    ASSERT_GT(theirs.width, 0);
    EXPECT_EQ(iotest::CountDifferent(iotest::DecodeWithImageMagick(saved, dir.path()), theirs), 0);
  }
}

TEST_F(PngTools, OurFilesPassTheirChecksAndDecodeAlike) {
  IOTEST_REQUIRE_TOOL("pngcrush");
  IOTEST_REQUIRE_TOOL("pngfix");
  struct Variant {
    const char* name;
    int32_t bps, spp;
    bool interlaced, alpha;
    int levels;
  };
  const Variant variants[] = {
      {"rgb", 8, 3, false, false, 256},      {"rgb_adam7", 8, 3, true, false, 256}, {"rgba", 8, 3, false, true, 256},
      {"rgba_adam7", 8, 3, true, true, 256}, {"palette", 8, 1, false, false, 4},    {"gray", 8, 1, false, false, 0},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto pic = iotest::TestPicture(33, 21, v.levels ? ie24RGB : ie8g, v.levels ? v.levels : 256, v.alpha);
    ASSERT_TRUE(pic);
    TIOParamsVals params;
    params.BitsPerSample = v.bps;
    params.SamplesPerPixel = v.spp;
    params.PNG_Interlaced = v.interlaced;
    const auto file = dir / (std::string(v.name) + ".png");
    iotest::WriteFileBytes(file, Write(*pic, params));
    EXPECT_TRUE(iotest::Run("pngcrush -n -q '" + file.string() + "'"));
    EXPECT_TRUE(iotest::Run("pngfix '" + file.string() + "'"));
    EXPECT_EQ(
        iotest::CountDifferent(iotest::DecodeWithImageMagick(file, dir.path()), iotest::FromBitmap(*pic), 0, v.alpha),
        0);
  }
}

// Palette pictures with transparency, read and saved again as PNG with the
// parameters they were read with, keep every pixel (colour and opacity) as
// our reader, ImageMagick and netpbm see them, and the files pass
// pngcrush's and pngfix's checks: a palette file with levels of
// transparency, and a GIF of 255 colours and a transparent one.
TEST_F(PngTools, PaletteTransparencySavedAgainKeepsEveryPixel) {
  IOTEST_REQUIRE_TOOL("pngtopam");
  IOTEST_REQUIRE_TOOL("pngcrush");
  IOTEST_REQUIRE_TOOL("pngfix");
  const auto levels = dir / "levels.png", gif = dir / "full.gif";
  iotest::WriteFileBytes(levels, TrnsLevelsPng());
  // 256 colours on a 16 x 16 grid, black made transparent, each pixel
  // three times as large.
  ASSERT_TRUE(
      iotest::Run("convert -size 16x16 xc: -channel R -fx 'i/15' -channel G -fx 'j/15' -channel B -fx 0 "
                  "+channel -transparent black -scale 300% '" +
                  gif.string() + "'"));
  ASSERT_EQ(iotest::Output("identify -format %k '" + gif.string() + "'"), "256");
  for (const auto& original : {levels, gif}) {
    SCOPED_TRACE(original.filename().string());
    const auto saved = dir / (original.stem().string() + ".saved.png");
    Loaded first(original);
    ASSERT_TRUE(first.io.WorkBitmap->HasAlphaChannel());
    first.io.SaveToFile(saved.string());
    ASSERT_FALSE(first.io.Aborting) << first.io.AbortReason.Text();
    EXPECT_EQ(ColorType(iotest::ReadFileBytes(saved)), 3);

    const iotest::Rgba read = iotest::FromBitmap(*first.io.WorkBitmap);
    Loaded again(saved);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*again.io.WorkBitmap), read), 0);
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(original, dir.path());
    ASSERT_GT(theirs.width, 0);
    EXPECT_EQ(iotest::CountDifferent(iotest::DecodeWithImageMagick(saved, dir.path()), theirs), 0);
    const auto pam = dir / "netpbm.pam";
    ASSERT_TRUE(iotest::Run("pngtopam -alphapam '" + saved.string() + "' > '" + pam.string() + "'"));
    EXPECT_EQ(iotest::CountDifferent(iotest::ReadPam(pam), read), 0);
    EXPECT_TRUE(iotest::Run("pngcrush -n -q '" + saved.string() + "'"));
    EXPECT_TRUE(iotest::Run("pngfix '" + saved.string() + "'"));
  }
}

}  // namespace
