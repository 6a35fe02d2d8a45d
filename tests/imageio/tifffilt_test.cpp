// TIFF: round trips of every pixel format and compression through our
// reader, files made by libtiff's tiffcp read with identical pixels, our
// files read back by libtiff with identical pixels and the tags we meant,
// and a table of damaged directories.

#include "imageio/codecs/tiff/tifffilt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tiff/tiffcompression.h"
#include "imageio/codecs/tiff/tiffdir.h"
#include "imageio/ioparams.h"
#include "imageio/lzwhooks.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "progressivejpeg_util.h"
#include "tiffstrip_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

// The IO start-up points the LZW hooks at the coder; these tests call the
// codec directly.
const bool kLzwHooks = [] {
  TiffLzwDecoder = &TiffLzwDecode;
  TiffLzwEncoder = &TiffLzwEncode;
  return true;
}();

struct ReadResult {
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> alpha;
  int32_t count = 0;
  bool aborted = false;
  TIEAbortReason reason;
};

void ReadFrom(TStream& s, ReadResult& r, bool native = true, int32_t page = 0) {
  iotest::TestProgress p(&r.reason);
  r.params.IsNativePixelFormat = native;
  r.params.TIFF_ImageIndex = page;
  ReadTiffPage(&r.bitmap, s, r.count, &r.params, p, r.alpha, {});
  if (r.alpha && !r.bitmap.IsEmpty()) r.bitmap.GetAlphaChannel()->CopyFromMask(r.alpha.get());
  r.aborted = p.aborting;
}

void Read(const Bytes& data, ReadResult& r, bool native = true, int32_t page = 0) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  ReadFrom(s, r, native, page);
}

Bytes Write(TIEBitmap& b, TIOParamsVals& params) {
  TMemoryStream s;
  iotest::TestProgress p;
  EXPECT_EQ(WriteTiffPage(s, false, &b, params, p), 1);
  EXPECT_FALSE(p.aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// Bytes of every row (padding excluded): the exact pixel comparison.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight() || a.GetPixelFormat() != b.GetPixelFormat())
    return false;
  const int64_t bytes = (int64_t(a.GetWidth()) * a.GetBitCount() + 7) / 8;
  for (int32_t y = 0; y < a.GetHeight(); ++y)
    if (std::memcmp(a.GetScanline(y), b.GetScanline(y), size_t(bytes)) != 0) return false;
  return true;
}

struct FormatCase {
  TIEPixelFormat format;
  bool alpha;
};

const FormatCase kFormats[] = {{ie24RGB, false}, {ie24RGB, true}, {ie8g, false}, {ieGray16, false},
                               {ieRGB48, false}, {ieCMYK, false}, {ie1g, false}, {ie8p, false}};
// TIFF_Compression values: none, PackBits, Deflate, LZW.
const uint8_t kCompressions[] = {0, 8, 9, 5};

TEST(TiffRoundTrip, EveryFormatAndCompression) {
  for (const FormatCase& f : kFormats) {
    for (uint8_t comp : kCompressions) {
      SCOPED_TRACE(testing::Message() << "format " << int(f.format) << " alpha " << f.alpha << " comp " << int(comp));
      auto pic = iotest::TestPicture(37, 23, f.format, f.format == ie8p ? 16 : 256, f.alpha);
      ASSERT_TRUE(pic);
      TIOParamsVals params;
      params.TIFF_Compression = comp;
      if (f.format == ie1g) params.BitsPerSample = 1, params.SamplesPerPixel = 1;
      const Bytes file = Write(*pic, params);
      ReadResult r;
      Read(file, r);
      ASSERT_FALSE(r.aborted);
      EXPECT_TRUE(SamePixels(*pic, r.bitmap));
      if (f.alpha) {
        ASSERT_TRUE(r.bitmap.HasAlphaChannel());
        EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap)), 0);
      }
    }
  }
}

TEST(TiffRoundTrip, BilevelFaxCodings) {
  auto pic = iotest::TestPicture(61, 29, ie1g, 256, false);
  for (uint8_t comp : {1, 2, 3, 4}) {
    for (int32_t fill : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "comp " << int(comp) << " fill order " << fill);
      TIOParamsVals params;
      params.TIFF_Compression = comp;
      params.TIFF_FillOrder = fill;
      const Bytes file = Write(*pic, params);
      ReadResult r;
      Read(file, r);
      ASSERT_FALSE(r.aborted);
      EXPECT_EQ(r.params.TIFF_Compression, comp);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap)), 0);
    }
  }
}

// A fax strip whose codes are followed by zero bits and a page that states
// more rows than they code: each row after the codes finds none and decodes
// as the one before it did (the decoder looked over all the zeros for each
// such row: 260,000 rows over 256 KB of zeros took 18 s).
TEST(TiffDamaged, FaxRowsAfterTheCodesAreTheRowOfNoCodes) {
  auto pic = iotest::TestPicture(61, 29, ie1g, 256, false);
  for (uint8_t comp : {2, 3, 4}) {
    for (int32_t fill : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "comp " << int(comp) << " fill order " << fill);
      TIOParamsVals params;
      params.TIFF_Compression = comp;
      params.TIFF_FillOrder = fill;
      iotest::TiffStrip s = iotest::ReadTiffStrip(Write(*pic, params));
      ASSERT_FALSE(s.strip.empty());
      s.height += 300;
      s.strip.resize(s.strip.size() + 4096, 0);
      ReadResult r;
      Read(iotest::MakeTiff(s), r);
      ASSERT_EQ(r.bitmap.Height, 29 + 300);
      // The 61 pixels of a row: seven bytes and the top five bits of the eighth.
      const auto same = [](const void* a, const void* b) {
        const auto* x = static_cast<const uint8_t*>(a);
        const auto* y = static_cast<const uint8_t*>(b);
        return std::memcmp(x, y, 7) == 0 && (x[7] & 0xF8) == (y[7] & 0xF8);
      };
      for (int32_t y = 0; y < 29; ++y) EXPECT_TRUE(same(r.bitmap.GetScanline(y), pic->GetScanline(y))) << y;
      for (int32_t y = 30; y < r.bitmap.Height; ++y)
        ASSERT_TRUE(same(r.bitmap.GetScanline(y), r.bitmap.GetScanline(29))) << y;
    }
  }
}

TEST(TiffRoundTrip, TrueColourPictureAsPaletteOrGray) {
  auto pic = iotest::Gradient(40, 10, 4);
  TIOParamsVals params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  const Bytes file = Write(*pic, params);
  ReadResult r;
  Read(file, r, false);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.TIFF_PhotometInterpret, 3);
  EXPECT_EQ(r.params.ColorMapCount, 256);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap)), 0);
}

TEST(TiffRoundTrip, StripsOfHalfAMegabyte) {
  auto pic = iotest::Gradient(1000, 1001);
  TIOParamsVals params;
  const Bytes file = Write(*pic, params);
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIFDContext ctx;
  ctx.Stream = &s;
  int32_t count = 0;
  ASSERT_TRUE(TiffWalkIFDs(0, GetLe32(file.data() + 4), ctx, count));
  EXPECT_EQ(TiffGetValue(ctx, 278, 0), 200);
  EXPECT_EQ(TiffGetLongArray(ctx, 273).size(), 6u);
}

TEST(TiffRoundTrip, InsertModePutsPagesInOrder) {
  TMemoryStream s;
  iotest::TestProgress p;
  auto a = iotest::Gradient(5, 5);
  auto b = iotest::TestPicture(7, 3, ie8g, 256, false);
  TIOParamsVals params;
  ASSERT_EQ(WriteTiffPage(s, false, a.get(), params, p), 1);
  s.SetPosition(0);
  params.TIFF_ImageIndex = 0;  // in front of the first page
  ASSERT_EQ(WriteTiffPage(s, true, b.get(), params, p), 2);
  s.SetPosition(0);
  params.TIFF_ImageIndex = 9;  // past the end: appended
  ASSERT_EQ(WriteTiffPage(s, true, a.get(), params, p), 3);
  const Bytes file(s.Memory(), s.Memory() + s.GetSize());
  TIEMemStream m(file.data(), int64_t(file.size()));
  EXPECT_EQ(TiffImageCount(m), 3);
  ReadResult r0, r2;
  Read(file, r0, true, 0);
  Read(file, r2, true, 2);
  EXPECT_EQ(r0.bitmap.GetWidth(), 7);
  EXPECT_EQ(r2.bitmap.GetWidth(), 5);
  // A page past the chain reads nothing and is no failure.
  ReadResult r5;
  Read(file, r5, true, 5);
  EXPECT_FALSE(r5.aborted);
  EXPECT_EQ(r5.count, 3);
  EXPECT_TRUE(r5.bitmap.IsEmpty());
}

// A freehand line and a text note, as a scanner's annotation tool leaves them.
void AddMarks(TIEImagingAnnot& annot) {
  TIEImagingObject line;
  PutLe32(line.Attributes.data(), uint32_t(ieaoFreehandLine));
  PutLe32(line.Attributes.data() + 4, 3);
  line.Points = {{0, 0}, {12, 5}, {20, 30}};
  annot.Objects.push_back(line);
  TIEImagingObject note;
  PutLe32(note.Attributes.data(), uint32_t(ieaoAttachANote));
  note.Text = "Checked";
  annot.Objects.push_back(note);
}

TEST(TiffRoundTrip, AnnotationsTravelWithThePage) {
  auto pic = iotest::Gradient(8, 8);
  TIOParamsVals params;
  const Bytes plain = Write(*pic, params);
  AddMarks(*params.GetImagingAnnot());
  const Bytes annotated = Write(*pic, params);
  ReadResult r;
  Read(annotated, r);
  ASSERT_FALSE(r.aborted);
  ASSERT_NE(r.params.ImagingAnnot, nullptr);
  ASSERT_EQ(r.params.ImagingAnnot->GetObjectsCount(), 2);
  EXPECT_EQ(r.params.ImagingAnnot->Objects[0].Points, params.ImagingAnnot->Objects[0].Points);
  EXPECT_EQ(r.params.ImagingAnnot->Objects[1].Text, "Checked");
  EXPECT_TRUE(SamePixels(*pic, r.bitmap));
  // An empty list writes no tag: the file is the one without marks.
  params.ImagingAnnot->Clear();
  EXPECT_EQ(Write(*pic, params), plain);
}

TEST(TiffStructure, ValueReadersAndRationals) {
  int64_t den = 0;
  EXPECT_EQ(FloatToRational(72.0, den), 72000000);
  EXPECT_EQ(den, 1000000);
  EXPECT_EQ(FloatToRational(3000.0, den), 300000000);
  EXPECT_EQ(den, 100000);
  EXPECT_EQ(FloatToRational(std::nan(""), den), 0);
  EXPECT_EQ(den, 1);
  EXPECT_EQ(FloatToRational(1e300, den), 2147483647);
  EXPECT_EQ(BytesToDotted(std::string("\x02\x02\x00\x00", 4)), "2.2.0.0");
  EXPECT_EQ(DottedToBytes("2.2.0.0"), std::string("\x02\x02\x00\x00", 4));

  // An inline SHORT pair reads the same in both byte orders.
  for (bool little : {true, false}) {
    TIFDContext ctx;
    ctx.LittleEndian = little;
    TIFDEntry e{297, ttShort, 2, {}};
    if (little)
      PutLe16(e.Value, 3), PutLe16(e.Value + 2, 10);
    else
      PutBe16(e.Value, 3), PutBe16(e.Value + 2, 10);
    ctx.Entries.push_back(e);
    EXPECT_EQ(TiffGetIndexedValue(ctx, 297, 0), 3u);
    EXPECT_EQ(TiffGetIndexedValue(ctx, 297, 1), 10u);
    EXPECT_EQ(TiffGetIndexedValue(ctx, 297, 2), 0u);  // past the count
  }
}

// A little-endian file with the given entries, built by hand. Each entry:
// tag, type, count, value.
Bytes HandMade(const std::vector<std::array<uint32_t, 4>>& entries, const Bytes& tail = {}, uint32_t next = 0) {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  b.resize(10 + 12 * entries.size() + 4);
  PutLe16(b.data() + 8, uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* p = b.data() + 10 + 12 * i;
    PutLe16(p, uint16_t(entries[i][0]));
    PutLe16(p + 2, uint16_t(entries[i][1]));
    PutLe32(p + 4, entries[i][2]);
    if (entries[i][1] == ttShort && entries[i][2] == 1)
      PutLe16(p + 8, uint16_t(entries[i][3]));
    else
      PutLe32(p + 8, entries[i][3]);
  }
  PutLe32(b.data() + b.size() - 4, next);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// One LZW block of the bytes.
Bytes LzwCoded(const Bytes& b) {
  TMemoryStream coded;
  void* ctx = nullptr;
  TiffLzwEncode(b.data(), int32_t(b.size()), &coded, &ctx);
  TiffLzwEncode(nullptr, 0, &coded, &ctx);
  return Bytes(coded.Memory(), coded.Memory() + coded.GetSize());
}

// How a picture of packed samples is stored: chunky or in separate
// planes, in strips or tiles (tileWidth above 0), stored or LZW-coded.
struct PackedLayout {
  bool planar = false;
  int32_t rowsPerStrip = 0;
  int32_t tileWidth = 0, tileLength = 0;
  bool lzw = false;
};

// An RGB (spp 3) or RGBA (spp 4) page of `bits`-bit samples, spp values a
// pixel in `samples`; every row of a block is padded to a byte, and tile
// samples past the picture's edges are zero.
Bytes PackedSamplesPage(const std::vector<uint8_t>& samples, int32_t w, int32_t h, int32_t spp, int32_t bits,
                        const PackedLayout& l) {
  const bool tiled = l.tileWidth > 0;
  const int32_t bw = tiled ? l.tileWidth : w, bh = tiled ? l.tileLength : l.rowsPerStrip;
  const int32_t across = (w + bw - 1) / bw, down = (h + bh - 1) / bh;
  std::vector<Bytes> blocks;
  for (int32_t plane = l.planar ? 0 : -1; plane < (l.planar ? spp : 0); ++plane)
    for (int32_t i = 0; i < across * down; ++i) {
      const int32_t x0 = (i % across) * bw, y0 = (i / across) * bh;
      const int32_t rows = tiled ? bh : std::min(bh, h - y0), per = plane < 0 ? spp : 1;
      Bytes block;
      for (int32_t y = y0; y < y0 + rows; ++y) {
        Bytes row(size_t((int64_t(bw) * per * bits + 7) / 8), 0);
        int64_t bit = 0;
        for (int32_t x = x0; x < x0 + bw; ++x)
          for (int32_t c = 0; c < per; ++c, bit += bits) {
            const size_t at = (size_t(y) * size_t(w) + size_t(x)) * size_t(spp) + size_t(plane < 0 ? c : plane);
            const uint32_t s = x < w && y < h ? samples[at] : 0;
            for (int32_t k = 0; k < bits; ++k)
              if ((s >> (bits - 1 - k)) & 1) row[size_t((bit + k) >> 3)] |= uint8_t(0x80 >> ((bit + k) & 7));
          }
        block.insert(block.end(), row.begin(), row.end());
      }
      if (l.lzw) block = LzwCoded(block);
      blocks.push_back(block);
    }
  const uint32_t n = uint32_t(blocks.size());
  std::vector<std::array<uint32_t, 4>> e = {
      {256, ttLong, 1, uint32_t(w)},        {257, ttLong, 1, uint32_t(h)}, {258, ttShort, uint32_t(spp), 0},
      {259, ttShort, 1, l.lzw ? 5u : 1u},   {262, ttShort, 1, 2},          {277, ttShort, 1, uint32_t(spp)},
      {284, ttShort, 1, l.planar ? 2u : 1u}};
  const uint32_t offsetsTag = tiled ? 324 : 273, countsTag = tiled ? 325 : 279;
  e.push_back({offsetsTag, ttLong, n, 0});
  e.push_back({countsTag, ttLong, n, 0});
  if (tiled) {
    e.push_back({322, ttLong, 1, uint32_t(l.tileWidth)});
    e.push_back({323, ttLong, 1, uint32_t(l.tileLength)});
  } else {
    e.push_back({278, ttLong, 1, uint32_t(l.rowsPerStrip)});
  }
  if (spp == 4) e.push_back({338, ttShort, 1, 2});
  std::sort(e.begin(), e.end());
  // The tail: BitsPerSample, the offsets, the counts, the blocks.
  const uint32_t tailAt = uint32_t(8 + 2 + 12 * e.size() + 4);
  const uint32_t offsetsAt = tailAt + 8, countsAt = offsetsAt + 4 * n;
  Bytes tail(8 + 8 * size_t(n), 0);
  for (int32_t c = 0; c < spp; ++c) PutLe16(tail.data() + 2 * c, uint16_t(bits));
  for (uint32_t i = 0; i < n; ++i) {
    PutLe32(tail.data() + (offsetsAt - tailAt) + 4 * i, tailAt + uint32_t(tail.size()));
    PutLe32(tail.data() + (countsAt - tailAt) + 4 * i, uint32_t(blocks[i].size()));
    tail.insert(tail.end(), blocks[i].begin(), blocks[i].end());
  }
  for (auto& x : e) {
    if (x[0] == 258) x[3] = tailAt;
    // One value stands in the entry itself.
    if (x[0] == offsetsTag) x[3] = n == 1 ? GetLe32(tail.data() + (offsetsAt - tailAt)) : offsetsAt;
    if (x[0] == countsTag) x[3] = n == 1 ? GetLe32(tail.data() + (countsAt - tailAt)) : countsAt;
  }
  return HandMade(e, tail);
}

TEST(TiffRoundTrip, OneStoredStripOfSeveralMegabytes) {
  // 900 x 700 RGB in one uncompressed strip (1.9 MB), whole and cut inside
  // its last rows: the rows the file holds read back, the rest stay zero.
  const uint32_t w = 900, h = 700;
  Bytes pixels(size_t(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / 2700);
  const Bytes file = HandMade({{256, ttLong, 1, w},
                               {257, ttLong, 1, h},
                               {258, ttShort, 1, 8},
                               {262, ttShort, 1, 2},
                               {273, ttLong, 1, 8 + 2 + 12 * 8 + 4},
                               {277, ttShort, 1, 3},
                               {278, ttLong, 1, h},
                               {279, ttLong, 1, uint32_t(pixels.size())}},
                              pixels);
  const size_t keptRows = 650;
  const Bytes cut(file.begin(), file.end() - int64_t((h - keptRows) * w * 3) - 5);
  for (const Bytes* f : {&file, &cut}) {
    ReadResult r;
    Read(*f, r);
    EXPECT_EQ(r.aborted, f == &cut);
    ASSERT_EQ(r.bitmap.GetHeight(), int32_t(h));
    // The cut leaves row 649 without its last pixels.
    const size_t whole = f == &cut ? keptRows - 1 : h, begun = f == &cut ? keptRows : h;
    for (uint32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(r.bitmap.GetScanline(int32_t(y)));
      const uint8_t* src = pixels.data() + size_t(y) * w * 3;
      // The bitmap holds B, G, R.
      ASSERT_EQ(row[0], y < begun ? src[2] : 0) << y;
      ASSERT_EQ(row[3 * (w - 1) + 1], y < whole ? src[3 * (w - 1) + 1] : 0) << y;
    }
  }
}

TEST(TiffDamaged, Table) {
  // Offsets of the data that follows the directory of n entries.
  auto dataAt = [](size_t n) { return uint32_t(8 + 2 + 12 * n + 4); };
  const Bytes pixels(16 * 16 * 3, 0x80);
  // Three planes of 16 x 16 bytes in one strip each: offsets, counts, data.
  Bytes planes(24 + pixels.size(), 0x80);
  for (uint32_t p = 0; p < 3; ++p) {
    PutLe32(planes.data() + 4 * p, dataAt(8) + 24 + 256 * p);
    PutLe32(planes.data() + 12 + 4 * p, 256);
  }
  // 4-bit RGB planes in strips of 8 rows; the file ends inside the last.
  Bytes cutPlanes =
      PackedSamplesPage(std::vector<uint8_t>(16 * 16 * 3, 9), 16, 16, 3, 4, {.planar = true, .rowsPerStrip = 8});
  cutPlanes.resize(cutPlanes.size() - 10);
  struct Case {
    const char* name;
    Bytes file;
    bool aborts;
  };
  const Case cases[] = {
      {"bad byte order", Bytes{'X', 'X', 42, 0, 8, 0, 0, 0}, true},
      {"no directory", Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}, true},
      {"directory past the end", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"zero width",
       HandMade({{256, ttLong, 1, 0}, {257, ttLong, 1, 16}, {273, ttLong, 1, dataAt(4)}, {277, ttShort, 1, 3}}, pixels),
       true},
      {"huge size, little data",
       HandMade({{256, ttLong, 1, 1000000},
                 {257, ttLong, 1, 1000000},
                 {258, ttShort, 1, 8},
                 {262, ttShort, 1, 2},
                 {273, ttLong, 1, dataAt(6)},
                 {277, ttShort, 1, 3}},
                pixels),
       true},
      {"strip offset count beyond the stream",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 8},
                 {262, ttShort, 1, 2},
                 {273, ttLong, 0x40000000, 0x7FFFFFF0},
                 {277, ttShort, 1, 3}},
                pixels),
       true},
      {"BitsPerSample values differ",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 2, 0x00100008},
                 {273, ttLong, 1, 0},
                 {277, ttShort, 1, 2}}),
       true},
      {"bits per sample 0",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 0},
                 {273, ttLong, 1, dataAt(5)},
                 {277, ttShort, 1, 3}},
                pixels),
       true},
      {"tile larger than the data can fill",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 8},
                 {262, ttShort, 1, 2},
                 {277, ttShort, 1, 3},
                 {322, ttLong, 1, 0x100000},
                 {323, ttLong, 1, 0x100000},
                 {324, ttLong, 1, dataAt(8)}},
                pixels),
       true},
      {"unknown compression",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 8},
                 {259, ttShort, 1, 34000},
                 {262, ttShort, 1, 2},
                 {273, ttLong, 1, dataAt(7)},
                 {277, ttShort, 1, 3}},
                pixels),
       true},
      {"separate-plane tiles without the tiles of every plane",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 8},
                 {262, ttShort, 1, 2},
                 {277, ttShort, 1, 3},
                 {284, ttShort, 1, 2},
                 {322, ttLong, 1, 16},
                 {323, ttLong, 1, 16},
                 {324, ttLong, 2, dataAt(10)},
                 {325, ttLong, 2, dataAt(10)}},
                pixels),
       true},
      {"separate planes of packed samples, the last one cut short", cutPlanes, true},
      {"separate YCbCr planes with the default 2x2 subsampling",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 8},
                 {262, ttShort, 1, 6},
                 {273, ttLong, 3, dataAt(8)},
                 {277, ttShort, 1, 3},
                 {279, ttLong, 3, dataAt(8) + 12},
                 {284, ttShort, 1, 2}},
                planes),
       true},
      {"old-style JPEG strips of noise",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {259, ttShort, 1, 6},
                 {273, ttLong, 2, dataAt(9)},
                 {277, ttShort, 1, 3},
                 {278, ttLong, 1, 8},
                 {279, ttLong, 2, dataAt(9) + 8},
                 {513, ttLong, 1, dataAt(9)},
                 {514, ttLong, 1, 64}},
                pixels),
       true},
      {"YCbCr 4x4 subsampling refused",
       HandMade({{256, ttLong, 1, 16},
                 {257, ttLong, 1, 16},
                 {258, ttShort, 1, 8},
                 {262, ttShort, 1, 6},
                 {273, ttLong, 1, dataAt(7)},
                 {277, ttShort, 1, 3},
                 {530, ttShort, 2, 0x00040004}},
                pixels),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    Read(c.file, r);
    EXPECT_EQ(r.aborted, c.aborts);
    // Damage says what is wrong.
    if (r.reason.Kind() == iearDamaged) {
      EXPECT_FALSE(r.reason.Text().empty());
    }
  }
}

TEST(TiffYCbCr, SubsampledUnitsDecode) {
  // 4 x 2 pixels; with Cb = Cr = 128 every pixel is the gray of its Y.
  struct Case {
    uint32_t h, v;
    Bytes units;
  };
  const Case cases[] = {
      {1, 1, {10, 128, 128, 20, 128, 128, 30, 128, 128, 40, 128, 128,
              50, 128, 128, 60, 128, 128, 70, 128, 128, 80, 128, 128}},
      {2, 1, {10, 20, 128, 128, 30, 40, 128, 128, 50, 60, 128, 128, 70, 80, 128, 128}},
      {2, 2, {10, 20, 50, 60, 128, 128, 30, 40, 70, 80, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.v);
    const Bytes file = HandMade({{256, ttLong, 1, 4},
                                 {257, ttLong, 1, 2},
                                 {258, ttShort, 1, 8},
                                 {262, ttShort, 1, 6},
                                 {273, ttLong, 1, 8 + 2 + 12 * 7 + 4},
                                 {277, ttShort, 1, 3},
                                 {530, ttShort, 2, c.h | (c.v << 16)}},
                                c.units);
    ReadResult r;
    Read(file, r);
    ASSERT_FALSE(r.aborted);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        const TRGB p = r.bitmap.GetPixelRGB(x, y);
        const int want = 10 + 10 * (y * 4 + x);
        EXPECT_NEAR(p.g, want, 1) << x << "," << y;
        EXPECT_NEAR(p.r, want, 1);
      }
  }
}

TEST(TiffRgb555, OneSampleOfSixteenBitsHoldsFiveBitsAColour) {
  // 5-5-5 words, blue lowest; the top bit of the last one is no colour.
  const uint16_t words[] = {0x7C00, 0x03E0, 0x001F, 0x0421, 0x7FFF, 0x8000 | (10 << 10) | (20 << 5) | 30};
  Bytes strip;
  for (uint16_t w : words) strip.push_back(uint8_t(w)), strip.push_back(uint8_t(w >> 8));
  const Bytes file = HandMade({{256, ttLong, 1, 3},
                               {257, ttLong, 1, 2},
                               {258, ttShort, 1, 16},
                               {262, ttShort, 1, 2},
                               {273, ttLong, 1, 8 + 2 + 12 * 6 + 4},
                               {277, ttShort, 1, 1}},
                              strip);
  ReadResult r;
  Read(file, r);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap.GetPixelFormat(), ie24RGB);
  const TRGB want[] = {{0, 0, 248}, {0, 248, 0}, {248, 0, 0}, {8, 8, 8}, {248, 248, 248}, {240, 160, 80}};
  for (int32_t i = 0; i < 6; ++i) {
    const TRGB p = r.bitmap.GetPixelRGB(i % 3, i / 3);
    EXPECT_EQ(p.r, want[i].r) << i;
    EXPECT_EQ(p.g, want[i].g) << i;
    EXPECT_EQ(p.b, want[i].b) << i;
  }
}

TEST(TiffPlanar, PackedSamplesInSeparatePlanesReadAsChunky) {
  // 45 x 37 (rows end inside a byte; tiles of 16 x 16 stand past the
  // right and bottom edges) of 1 to 4 bits a sample, with and without
  // alpha: every separate-plane layout gives the chunky file's pixels, and
  // those are the samples stretched to 0..255.
  const int32_t w = 45, h = 37;
  for (int32_t bits : {1, 2, 3, 4}) {
    for (int32_t spp : {3, 4}) {
      std::vector<uint8_t> samples(size_t(w) * h * spp);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t((i * 7 + i / 45) % (1u << bits));
      iotest::Rgba want;
      want.width = w, want.height = h, want.hasAlpha = spp == 4;
      const uint32_t top = (1u << bits) - 1;
      for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int32_t c = 0; c < 4; ++c) want.px.push_back(c < spp ? uint8_t(samples[i * spp + c] * 255 / top) : 255);
      ReadResult chunky;
      Read(PackedSamplesPage(samples, w, h, spp, bits, {.rowsPerStrip = h}), chunky);
      ASSERT_FALSE(chunky.aborted) << bits << " bits, " << spp << " samples";
      EXPECT_EQ(iotest::CountDifferent(want, iotest::FromBitmap(chunky.bitmap)), 0);
      const PackedLayout layouts[] = {
          {.planar = true, .rowsPerStrip = 5},
          {.planar = true, .rowsPerStrip = 5, .lzw = true},
          {.planar = true, .tileWidth = 16, .tileLength = 16},
          {.planar = true, .tileWidth = 16, .tileLength = 16, .lzw = true},
      };
      for (const PackedLayout& l : layouts) {
        SCOPED_TRACE(testing::Message() << bits << " bits, " << spp << " samples, tiled " << (l.tileWidth > 0)
                                        << " lzw " << l.lzw);
        ReadResult r;
        Read(PackedSamplesPage(samples, w, h, spp, bits, l), r);
        ASSERT_FALSE(r.aborted);
        EXPECT_EQ(r.params.TIFF_PlanarConf, 2);
        EXPECT_TRUE(SamePixels(chunky.bitmap, r.bitmap));
        EXPECT_EQ(iotest::CountDifferent(want, iotest::FromBitmap(r.bitmap)), 0);
      }
    }
  }
}

TEST(TiffDamaged, FaxCodingOfAColourPictureIsRefusedBeforeAnyPixels) {
  // A blank fax row costs a bit whatever its width: 1-bit colour samples
  // under G4 would let a few hundred bytes claim gigabytes of pixels.
  const uint32_t dataAt = uint32_t(8 + 2 + 12 * 7 + 4);
  ReadResult r;
  Read(HandMade({{256, ttLong, 1, 300000},
                 {257, ttLong, 1, 1000},
                 {258, ttShort, 1, 1},
                 {259, ttShort, 1, 4},
                 {262, ttShort, 1, 2},
                 {273, ttLong, 1, dataAt},
                 {277, ttShort, 1, 3}},
                Bytes(64, 0)),
       r);
  EXPECT_TRUE(r.aborted);
  EXPECT_TRUE(r.bitmap.IsEmpty());
}

// A strip of 16 bytes in a file that justifies its page (padded to 512 KB):
// whatever the compression, the strip decodes only the rows its own bytes
// can stand for, not a block of the page's size.
TEST(TiffDamaged, StripBufferIsBoundedByItsOwnData) {
  struct Case {
    const char* name;
    uint32_t compression, width, height, bits;
  };
  // Each page is 64 MB: the bitmap is allowed, a second block of its size is not.
  for (const Case c : {Case{"LZW", 5, 8192, 8192, 8}, Case{"Deflate", 8, 8192, 8192, 8},
                       Case{"PackBits", 32773, 8192, 8192, 8}, Case{"G4, rows at the widest", 4, 16384, 32768, 1}}) {
    SCOPED_TRACE(c.name);
    const uint32_t dataAt = uint32_t(8 + 2 + 12 * 8 + 4);
    Bytes tail(16, 0);
    tail.resize(512 << 10, 0x55);  // after the strip, not part of it
    ReadResult r;
    const Bytes file = HandMade({{256, ttLong, 1, c.width},
                                 {257, ttLong, 1, c.height},
                                 {258, ttShort, 1, c.bits},
                                 {259, ttShort, 1, c.compression},
                                 {262, ttShort, 1, 1},
                                 {273, ttLong, 1, dataAt},
                                 {278, ttLong, 1, c.height},
                                 {279, ttLong, 1, 16}},
                                tail);
    const int64_t bitmapBytes = int64_t(c.width) * c.height * c.bits / 8;
    iotest::ExpectHeapPeakBelow(bitmapBytes + (8 << 20), [&] { Read(file, r); });
    EXPECT_TRUE(r.aborted);
  }
}

// A gray page of JPEG blocks: tiles of tileW x tileH when tileW > 0, else
// strips of tileH rows; block i holds jpegs[index[i]], each JPEG stored once.
// With `tables`, a JPEGTables tag holds them; block i's byte count is its
// JPEG's size plus extra[i] when given.
Bytes JpegBlockPage(uint32_t width, uint32_t height, uint32_t tileW, uint32_t tileH, const std::vector<Bytes>& jpegs,
                    const std::vector<size_t>& index, const Bytes& tables = {},
                    const std::vector<uint32_t>& extra = {}) {
  const uint32_t blocks = uint32_t(index.size());
  const bool tiled = tileW > 0;
  const uint32_t entries = (tiled ? 10 : 9) + (tables.empty() ? 0 : 1);
  const uint32_t arraysAt = 8 + 2 + 12 * entries + 4;
  const uint32_t dataAt = arraysAt + 8 * blocks;
  std::vector<uint32_t> at;
  Bytes tail(8 * size_t(blocks), 0);
  uint32_t pos = dataAt;
  for (const Bytes& j : jpegs) {
    at.push_back(pos);
    tail.insert(tail.end(), j.begin(), j.end());
    pos += uint32_t(j.size());
  }
  const uint32_t tablesAt = pos;
  tail.insert(tail.end(), tables.begin(), tables.end());
  for (uint32_t i = 0; i < blocks; ++i) {
    PutLe32(tail.data() + 4 * i, at[index[i]]);
    PutLe32(tail.data() + 4 * (blocks + i), uint32_t(jpegs[index[i]].size()) + (i < extra.size() ? extra[i] : 0));
  }
  std::vector<std::array<uint32_t, 4>> e = {{256, ttLong, 1, width}, {257, ttLong, 1, height}, {258, ttShort, 1, 8},
                                            {259, ttShort, 1, 7},    {262, ttShort, 1, 1},     {277, ttShort, 1, 1}};
  if (tiled) {
    e.insert(e.end(), {{322, ttLong, 1, tileW},
                       {323, ttLong, 1, tileH},
                       {324, ttLong, blocks, arraysAt},
                       {325, ttLong, blocks, arraysAt + 4 * blocks}});
  } else {
    e.insert(e.begin() + 5, {273, ttLong, blocks, arraysAt});
    e.insert(e.end(), {{278, ttLong, 1, tileH}, {279, ttLong, blocks, arraysAt + 4 * blocks}});
  }
  if (blocks == 1) {  // a single value sits in the entry
    for (auto& x : e)
      if (x[0] == 324 || x[0] == 273)
        x[3] = at[index[0]];
      else if (x[0] == 325 || x[0] == 279)
        x[3] = uint32_t(jpegs[index[0]].size());
  }
  if (!tables.empty()) e.push_back({347, ttUndefined, uint32_t(tables.size()), tablesAt});
  return HandMade(e, tail);
}

// A flat mid-gray JPEG of w x h; `padding` bytes of application blocks.
Bytes FlatJpeg(uint32_t w, uint32_t h, int64_t padding = 0) {
  return iotest::ProgressiveJpeg({.width = w, .height = h, .components = 1, .padding = padding});
}

// A JPEG block decodes to the block's size: a 16 x 16 tile whose JPEG
// claimed 10000 x 10000 (with 16 bytes of scan) took 12 s and 900 MB.
// Larger JPEGs are refused with the reason before they are decoded;
// smaller ones, and a last strip's JPEG of the rows left or of a whole
// strip (what writers do), load.
TEST(TiffJpegBlocks, AJpegLargerThanItsBlockIsRefused) {
  const Bytes huge = iotest::ProgressiveJpeg({10000, 10000, 1, 1, 1, 16, 0, 1, 100 << 10});
  struct Case {
    const char* name;
    Bytes file;
    std::string refusal;  // empty: loads
  };
  const Case cases[] = {
      {"tile", JpegBlockPage(16, 16, 16, 16, {huge}, {0}), "holds a JPEG of 10000 x 10000 pixels in a part of 16 x 16"},
      {"strip", JpegBlockPage(16, 48, 0, 16, {FlatJpeg(16, 16), FlatJpeg(16, 10000)}, {0, 1, 0}),
       "holds a JPEG of 16 x 10000 pixels in a part of 16 x 16"},
      {"wider strip", JpegBlockPage(16, 16, 0, 16, {FlatJpeg(17, 16)}, {0}),
       "holds a JPEG of 17 x 16 pixels in a part of 16 x 16"},
      {"tiles of their size", JpegBlockPage(32, 32, 16, 16, {FlatJpeg(16, 16)}, {0, 0, 0, 0}), ""},
      {"last strip of the rows left", JpegBlockPage(16, 40, 0, 16, {FlatJpeg(16, 16), FlatJpeg(16, 8)}, {0, 0, 1}), ""},
      {"last strip of a whole strip", JpegBlockPage(16, 40, 0, 16, {FlatJpeg(16, 16)}, {0, 0, 0}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    iotest::ExpectHeapPeakBelow(16 << 20, [&] { Read(c.file, r); });
    EXPECT_EQ(r.aborted, !c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.reason.Kind(), iearDamaged);
      EXPECT_EQ(r.reason.Text(), c.refusal);
    } else {
      EXPECT_EQ(r.reason.Kind(), iearNone);
      ASSERT_FALSE(r.bitmap.IsEmpty());
      const int32_t h = r.bitmap.GetHeight();
      EXPECT_EQ(static_cast<uint8_t*>(r.bitmap.GetScanline(h - 1))[r.bitmap.GetWidth() - 1], 128);
    }
  }
}

// The owner hears of a large JPEG block's rows while it decodes (the
// folder browser's cancel comes through the progress handler), not only
// once the block is in the picture: a cancel at the first report stops the
// decode, and the block is not put in.
TEST(TiffJpegBlocks, ALargeBlockTellsTheOwnerWhileItDecodes) {
  const Bytes file = JpegBlockPage(64, 512, 0, 512, {FlatJpeg(64, 512)}, {0});
  ReadResult whole;
  Read(file, whole);
  ASSERT_FALSE(whole.aborted);
  ASSERT_EQ(static_cast<uint8_t*>(whole.bitmap.GetScanline(511))[10], 128);
  TIEMemStream s(file.data(), int64_t(file.size()));
  ReadResult r;
  iotest::CancelOnReport cancel(1);
  ReadTiffPage(&r.bitmap, s, r.count, &r.params, cancel, r.alpha, {});
  EXPECT_TRUE(cancel.aborting);
  EXPECT_LE(cancel.reportsAfter, 1);
  EXPECT_TRUE(r.bitmap.IsEmpty() || static_cast<uint8_t*>(r.bitmap.GetScanline(511))[10] == 0);
}

// Tiles that share one JPEG (the same offset and count) decode it once:
// 64 tiles of one JPEG read it once, not 64 times, and each shows it.
TEST(TiffJpegBlocks, ASharedJpegIsDecodedOnce) {
  const Bytes jpeg = FlatJpeg(16, 16, 16 << 10);
  const Bytes file = JpegBlockPage(128, 128, 16, 16, {jpeg}, std::vector<size_t>(64, 0));
  iotest::CountingStream stream(file);
  ReadResult r;
  ReadFrom(stream, r);
  EXPECT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap.GetWidth(), 128);
  EXPECT_LT(stream.read, int64_t(file.size()) + (16 << 10));
  for (int32_t y : {0, 60, 127})
    for (int32_t x : {0, 77, 127}) EXPECT_EQ(static_cast<uint8_t*>(r.bitmap.GetScanline(y))[x], 128);
}

// A page of strips without byte counts: each strip's data end where the
// next strip's begin and never run past what its rows can need. A page of
// 250,000 one-row strips read the rest of the file for each (16 s). Counts
// that each reach to the end of the file are read no further either
// (16,384 such strips of 128 KB took 6 s).
TEST(TiffDamaged, StripsReadOnlyTheirOwnDataWhateverTheirCounts) {
  constexpr uint32_t kRows = 20000;
  enum class Layout { Own, Shared, CountsToTheEnd };
  for (Layout layout : {Layout::Own, Layout::Shared, Layout::CountsToTheEnd}) {
    const bool shared = layout == Layout::Shared, counted = layout == Layout::CountsToTheEnd;
    SCOPED_TRACE(shared ? "every strip at one offset" : counted ? "counts to the end" : "a strip each");
    const uint32_t entries = counted ? 9 : 8;
    const uint32_t arrayAt = 8 + 2 + 12 * entries + 4, countsAt = arrayAt + 4 * kRows;
    const uint32_t dataAt = countsAt + (counted ? 4 * kRows : 0);
    Bytes tail(size_t(dataAt - arrayAt), 0);
    for (uint32_t i = 0; i < kRows; ++i) {
      PutLe32(tail.data() + 4 * i, shared ? dataAt : dataAt + 2 * i);
      if (counted) PutLe32(tail.data() + 4 * (kRows + i), 2 * (kRows - i));
    }
    for (uint32_t i = 0; i < kRows; ++i) tail.insert(tail.end(), {0, uint8_t(i & 0xFF)});  // a literal of one byte
    std::vector<std::array<uint32_t, 4>> tags = {
        {256, ttLong, 1, 1},  {257, ttLong, 1, kRows},       {258, ttShort, 1, 8}, {259, ttShort, 1, 32773},
        {262, ttShort, 1, 1}, {273, ttLong, kRows, arrayAt}, {277, ttShort, 1, 1}, {278, ttLong, 1, 1}};
    if (counted) tags.push_back({279, ttLong, kRows, countsAt});
    const Bytes file = HandMade(tags, tail);
    iotest::CountingStream stream(file);
    ReadResult r;
    ReadFrom(stream, r);
    EXPECT_FALSE(r.aborted);
    ASSERT_EQ(r.bitmap.GetHeight(), int32_t(kRows));
    EXPECT_LT(stream.read, 4 * int64_t(file.size()));
    for (uint32_t y : {0u, 1u, 255u, 256u, kRows - 1})
      EXPECT_EQ(static_cast<uint8_t*>(r.bitmap.GetScanline(int32_t(y)))[0], shared ? 0 : uint8_t(y & 0xFF));
  }
}

// Blank G4 rows cost a bit each whatever their width: 2.8 KB of them
// under a 65449-pixel-wide page claimed 134 MB (and as much again for the
// strip). Rows wider than any scanner's page must bring more data.
TEST(TiffDamaged, FaxRowsWiderThanAnyPageAreNotPaidForByABit) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/tiff-g4-blank-rows-134MB.tif"));
  ASSERT_EQ(file.size(), 2839u);
  ReadResult r;
  iotest::ExpectHeapPeakBelow(16 << 20, [&] { Read(file, r, false); });
  EXPECT_TRUE(r.aborted);
}

// Claims the data cannot fill, found by the fuzzers' second round: G4
// pages of 200,000 and of 800,000 blank rows (a bit each, far past any
// paper's length: 820 MB and 3.2 GB once), and an LZW strip of zeros under
// a 20000 x 20000 page whose codes end a third of the way down (420 MB).
// Each is refused before its picture is allocated, as damaged: the files
// are whole, their strips inside them.
TEST(TiffDamaged, PagesTheirDataCannotFillAreRefusedUnallocated) {
  for (const char* name : {"bounds/tiff-g4-16384x200000-25KB.tif", "bounds/tiff-g4-16384x800000-100KB.tif",
                           "bounds/tiff-lzw-20000sq-100KB.tif"}) {
    SCOPED_TRACE(name);
    const Bytes file = iotest::ReadFileBytes(lftest::FixturePath(name));
    ASSERT_FALSE(file.empty());
    ReadResult r;
    iotest::ExpectHeapPeakBelow(16 << 20, [&] { Read(file, r, false); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.reason.Kind(), iearDamaged);
  }
}

// A gray LZW page of 9000 x 8000 (72 MB) whose strip codes its first
// `rows` rows as the byte 0x80 and then ends, in a file of 64 KB (which
// the allocation rule lets stand for the whole page).
Bytes SparseLzwPage(int32_t rows) {
  constexpr uint32_t kWidth = 9000, kHeight = 8000;
  const Bytes row(kWidth, 0x80);
  TMemoryStream coded;
  void* ctx = nullptr;
  for (int32_t y = 0; y < rows; ++y) TiffLzwEncode(row.data(), int32_t(row.size()), &coded, &ctx);
  TiffLzwEncode(nullptr, 0, &coded, &ctx);
  Bytes tail(coded.Memory(), coded.Memory() + coded.GetSize());
  const uint32_t count = uint32_t(tail.size());
  tail.resize(64 << 10, 0x55);  // after the strip, not part of it
  return HandMade({{256, ttLong, 1, kWidth},
                   {257, ttLong, 1, kHeight},
                   {258, ttShort, 1, 8},
                   {259, ttShort, 1, 5},
                   {262, ttShort, 1, 1},
                   {273, ttLong, 1, 8 + 2 + 12 * 8 + 4},
                   {278, ttLong, 1, kHeight},
                   {279, ttLong, 1, count}},
                  tail);
}

// A picture above the free size whose data are sparse for it is allocated
// only once its blocks were found to fill at least half of it: a strip
// that ends a quarter of the way down is refused without the picture (the
// LZW decoder's own window of strings is what remains), one that ends
// three quarters down is read as far as it goes, the rows past its end
// zero. The strips are whole: their pages are damaged.
TEST(TiffDamaged, LargeSparsePagesAreAllocatedOnlyWhenTheirDataFillThem) {
  {
    SCOPED_TRACE("a quarter");
    const Bytes file = SparseLzwPage(2000);
    ReadResult r;
    iotest::ExpectHeapPeakBelow(32 << 20, [&] { Read(file, r); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.reason.Kind(), iearDamaged);
    EXPECT_TRUE(r.bitmap.IsEmpty());
  }
  {
    SCOPED_TRACE("three quarters");
    ReadResult r;
    Read(SparseLzwPage(6000), r);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.reason.Kind(), iearDamaged);
    ASSERT_EQ(r.bitmap.GetPixelFormat(), ie8g);
    EXPECT_EQ(static_cast<const uint8_t*>(r.bitmap.GetScanline(5999))[8999], 0x80);
    EXPECT_EQ(static_cast<const uint8_t*>(r.bitmap.GetScanline(6000))[0], 0);
  }
}

// A strip is decoded into the picture's rows as it goes: reading a page of
// one Deflate strip takes little more than the picture and the file.
TEST(TiffDamaged, StripsDecodeIntoThePicturesRows) {
  auto pic = iotest::TestPicture(4000, 4000, ie8g, 256, false);
  TIOParamsVals params;
  params.TIFF_Compression = 9;  // Deflate: one strip of the whole picture
  const Bytes file = Write(*pic, params);
  ReadResult r;
  iotest::ExpectHeapPeakBelow(16000000 + int64_t(file.size()) + (2 << 20), [&] { Read(file, r); });
  ASSERT_FALSE(r.aborted);
  EXPECT_TRUE(SamePixels(*pic, r.bitmap));
}

TEST(TiffDamaged, DirectoryLoopsEnd) {
  // Two directories pointing at each other, then one pointing at itself.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto dir = [&](uint32_t next) {
    const size_t at = b.size();
    b.resize(at + 2 + 12 + 4);
    PutLe16(b.data() + at, 1);
    PutLe16(b.data() + at + 2, 256);
    PutLe16(b.data() + at + 4, ttLong);
    PutLe32(b.data() + at + 6, 1);
    PutLe32(b.data() + at + 10, 1);
    PutLe32(b.data() + at + 14, next);
  };
  dir(26);  // at 8, next at 26
  dir(8);   // at 26, back to the first
  TIEMemStream s(b.data(), int64_t(b.size()));
  EXPECT_EQ(TiffImageCount(s), 2);
  PutLe32(b.data() + 26 + 14, 26);  // the second points at itself
  TIEMemStream s2(b.data(), int64_t(b.size()));
  EXPECT_EQ(TiffImageCount(s2), 2);
}

TEST(TiffDamaged, ColourMapTooShortIsNotIndexed) {
  // A palette page whose map holds 3 x 4 entries for 8 bits per sample.
  Bytes tail(16 * 16, 7);
  const uint32_t mapAt = uint32_t(8 + 2 + 12 * 7 + 4 + tail.size());
  tail.resize(tail.size() + 24, 0xFF);
  const Bytes file = HandMade({{256, ttLong, 1, 16},
                               {257, ttLong, 1, 16},
                               {258, ttShort, 1, 8},
                               {262, ttShort, 1, 3},
                               {273, ttLong, 1, 8 + 2 + 12 * 7 + 4},
                               {277, ttShort, 1, 1},
                               {320, ttShort, 12, mapAt}},
                              tail);
  ReadResult r;
  Read(file, r, false);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.params.ColorMapCount, 0);
}

// EXIF and GPS directories are found from the TIFF header's own position,
// wherever the structure stands in the stream.
TEST(TiffExif, DirectoriesCountFromTheHeader) {
  auto pic = iotest::TestPicture(9, 7, ie24RGB, 256, false);
  TIOParamsVals params;
  params.EXIF_HasEXIFData = true;
  params.EXIF_Make = "Maker";
  params.EXIF_ExposureTime = 0.125;
  params.EXIF_DateTimeOriginal = "2024:01:02 03:04:05";
  params.GPS_VersionID = "2.2.0.0";
  params.GPS_LatitudeRef = "N";
  params.GPS_LatitudeDegrees = 47;
  const Bytes tiff = Write(*pic, params);
  for (size_t at : {size_t(0), size_t(7), size_t(1001)}) {
    SCOPED_TRACE(at);
    Bytes data(at, 0x5A);
    data.insert(data.end(), tiff.begin(), tiff.end());
    TIEMemStream s(data.data(), int64_t(data.size()));
    s.SetPosition(int64_t(at));
    ReadResult r;
    iotest::TestProgress p;
    ReadTiffPage(&r.bitmap, s, r.count, &r.params, p, r.alpha, {});
    ASSERT_FALSE(p.aborting);
    EXPECT_TRUE(r.params.EXIF_HasEXIFData);
    EXPECT_EQ(r.params.EXIF_Make, "Maker");
    EXPECT_DOUBLE_EQ(r.params.EXIF_ExposureTime, 0.125);
    EXPECT_EQ(r.params.EXIF_DateTimeOriginal, "2024:01:02 03:04:05");
    EXPECT_EQ(r.params.GPS_LatitudeRef, "N");
    EXPECT_DOUBLE_EQ(r.params.GPS_LatitudeDegrees, 47);
    EXPECT_TRUE(SamePixels(*pic, r.bitmap));
  }
}

// A maker note of 200 entries that each point at all of one 64 KB block:
// copied once for every entry, the note took 200 times the file (256 such
// entries over 1 MB: 553 MB). Together its entries copy at most the file.
TEST(TiffExif, MakerNoteEntriesTogetherCopyAtMostTheFile) {
  constexpr uint32_t kEntries = 200, kBlock = 65536;
  constexpr uint32_t pixelAt = 8 + 2 + 12 * 10 + 4, exifAt = pixelAt + 2, noteAt = exifAt + 2 + 12 + 4;
  constexpr uint32_t noteSize = 2 + 12 * kEntries + 4, blockAt = noteAt + noteSize;
  Bytes tail(blockAt - pixelAt, 0);
  tail[0] = 0x80;
  uint8_t* exif = tail.data() + (exifAt - pixelAt);
  PutLe16(exif, 1);
  PutLe16(exif + 2, 37500);
  PutLe16(exif + 4, ttUndefined);
  PutLe32(exif + 6, noteSize);
  PutLe32(exif + 10, noteAt);
  uint8_t* note = tail.data() + (noteAt - pixelAt);
  PutLe16(note, kEntries);
  for (uint32_t i = 0; i < kEntries; ++i) {
    uint8_t* e = note + 2 + 12 * i;
    PutLe16(e, uint16_t(i + 1));
    PutLe16(e + 2, ttUndefined);
    PutLe32(e + 4, kBlock);
    PutLe32(e + 8, blockAt);
  }
  tail.resize(tail.size() + kBlock, 0x55);
  const Bytes file = HandMade({{256, ttLong, 1, 1},
                               {257, ttLong, 1, 1},
                               {258, ttShort, 1, 8},
                               {259, ttShort, 1, 1},
                               {262, ttShort, 1, 1},
                               {273, ttLong, 1, pixelAt},
                               {277, ttShort, 1, 1},
                               {278, ttLong, 1, 1},
                               {279, ttLong, 1, 1},
                               {34665, ttLong, 1, exifAt}},
                              tail);
  ReadResult r;
  Read(file, r);
  EXPECT_FALSE(r.aborted);
  EXPECT_GE(r.params.EXIF_MakerNote.EntryCount(), 1);
  EXPECT_LT(r.params.EXIF_MakerNote.Data.size(), 2 * file.size());
}

// A one-sample page of 8 pixels a row, two rows, stored as `data` with
// the compression, fill order and photometric tags given (0: no tag).
Bytes SmallPage(int32_t bits, uint32_t compression, uint32_t fillOrder, uint32_t photometric, const Bytes& data) {
  std::vector<std::array<uint32_t, 4>> e = {{256, ttLong, 1, 8},
                                            {257, ttLong, 1, 2},
                                            {258, ttShort, 1, uint32_t(bits)},
                                            {259, ttShort, 1, compression},
                                            {273, ttLong, 1, 0},
                                            {277, ttShort, 1, 1},
                                            {278, ttLong, 1, 2},
                                            {279, ttLong, 1, uint32_t(data.size())}};
  if (fillOrder) e.push_back({266, ttShort, 1, fillOrder});
  if (photometric) e.push_back({262, ttShort, 1, photometric - 1});
  std::sort(e.begin(), e.end());
  for (auto& x : e)
    if (x[0] == 273) x[3] = uint32_t(8 + 2 + 12 * e.size() + 4);
  return HandMade(e, data);
}

Bytes Reversed(Bytes b) {
  for (uint8_t& x : b) ReverseBitsByte(x);
  return b;
}

Bytes DeflateCoded(const Bytes& b) {
  TMemoryStream m;
  {
    TZCompressionStream z(m);
    z.Write(b.data(), int64_t(b.size()));
    z.Finish();
  }
  return Bytes(m.Memory(), m.Memory() + m.GetSize());
}

// Bilevel pages without a photometric tag are WhiteIsZero; fill order 2
// reverses the bits of every byte of the stored data, whatever the coding.
TEST(TiffSamples, PhotometricDefaultAndFillOrder) {
  const Bytes bilevel = {0x0F, 0x80};  // row 0: four white-is-zero pixels, then four set
  const Bytes gray = {0, 1, 2, 0x80, 0xF0, 0x0F, 9, 200, 7, 6, 5, 4, 3, 2, 1, 0};
  const Bytes grayPackBits = {15, 0, 1, 2, 0x80, 0xF0, 0x0F, 9, 200, 7, 6, 5, 4, 3, 2, 1, 0};
  struct Case {
    const char* name;
    int32_t bits;
    uint32_t compression, fillOrder, photometric;  // photometric: tag value + 1, 0 none
    Bytes data;
    Bytes expect;  // the file's samples as they read under fill order 1
  };
  const Case cases[] = {
      {"stored 1-bit, no photometric", 1, 1, 0, 0, bilevel, bilevel},
      {"stored 1-bit, fill order 2", 1, 1, 2, 0, Reversed(bilevel), bilevel},
      {"PackBits 1-bit, fill order 2", 1, 32773, 2, 1, Reversed({1, 0x0F, 0x80}), bilevel},
      {"stored 8-bit, fill order 2", 8, 1, 2, 2, Reversed(gray), gray},
      {"LZW 8-bit, fill order 2", 8, 5, 2, 2, Reversed(LzwCoded(gray)), gray},
      {"Deflate 8-bit, fill order 2", 8, 8, 2, 2, Reversed(DeflateCoded(gray)), gray},
      {"PackBits 8-bit, fill order 2", 8, 32773, 2, 2, Reversed(grayPackBits), gray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    Read(SmallPage(c.bits, c.compression, c.fillOrder, c.photometric, c.data), r);
    ASSERT_FALSE(r.aborted);
    if (c.bits == 1) {
      // WhiteIsZero: a clear bit in the file is white, a set bit in ie1g.
      ASSERT_EQ(r.bitmap.GetPixelFormat(), ie1g);
      for (int32_t y = 0; y < 2; ++y)
        EXPECT_EQ(static_cast<const uint8_t*>(r.bitmap.GetScanline(y))[0], uint8_t(~c.expect[size_t(y)])) << y;
      EXPECT_EQ(r.params.TIFF_PhotometInterpret, 0);
    } else {
      ASSERT_EQ(r.bitmap.GetPixelFormat(), ie8g);
      for (int32_t y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(r.bitmap.GetScanline(y), c.expect.data() + 8 * y, 8), 0) << y;
    }
  }
}

// Integer samples become the gray they mean:
// - 32-bit samples that use a small part of their range (counts, depths,
//   elevations) are stretched from their smallest to their largest value,
//   signed or not: not one flat gray;
// - signed 8- and 16-bit samples are offset by half their range, so the
//   lowest value is black and zero the middle gray, not the wrap-around of
//   reading them as unsigned (-1 as white).
TEST(TiffSamples, IntegerSamplesReadAsTheGrayTheyMean) {
  struct Case {
    const char* name;
    uint32_t bits, sampleFormat;
    std::array<int32_t, 4> values;
    std::array<uint16_t, 4> expect;
  };
  const Case cases[] = {
      {"32-bit unsigned", 32, 1, {1000, 1250, 1500, 2000}, {0, 16383, 32767, 65535}},
      {"32-bit unsigned, 0..65535", 32, 1, {0, 65535, 32768, 0}, {0, 65535, 32768, 0}},
      {"32-bit signed, around 0", 32, 2, {-500, 0, 500, 9000}, {0, 3449, 6898, 65535}},
      {"8-bit signed", 8, 2, {-128, -1, 0, 127}, {0, 127, 128, 255}},
      {"16-bit signed", 16, 2, {-32768, -1, 0, 32767}, {0, 32767, 32768, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t bytes = c.bits / 8;
    Bytes data(4 * bytes);
    for (size_t i = 0; i < 4; ++i) {
      const auto v = uint32_t(c.values[i]);
      if (bytes == 1)
        data[i] = uint8_t(v);
      else if (bytes == 2)
        PutLe16(data.data() + 2 * i, uint16_t(v));
      else
        PutLe32(data.data() + 4 * i, v);
    }
    const Bytes file = HandMade({{256, ttLong, 1, 4},
                                 {257, ttLong, 1, 1},
                                 {258, ttShort, 1, c.bits},
                                 {262, ttShort, 1, 1},
                                 {273, ttLong, 1, 8 + 2 + 12 * 8 + 4},
                                 {277, ttShort, 1, 1},
                                 {279, ttLong, 1, 4 * bytes},
                                 {339, ttShort, 1, c.sampleFormat}},
                                data);
    ReadResult r;
    Read(file, r);
    ASSERT_FALSE(r.aborted);
    ASSERT_EQ(r.bitmap.GetPixelFormat(), bytes == 1 ? ie8g : ieGray16);
    for (size_t i = 0; i < 4; ++i) {
      const void* row = r.bitmap.GetScanline(0);
      const uint16_t got = bytes == 1 ? static_cast<const uint8_t*>(row)[i] : static_cast<const uint16_t*>(row)[i];
      EXPECT_EQ(got, c.expect[i]) << i;
    }
  }
}

// A save asked for a compression the picture cannot be coded with stores
// it uncompressed; the save succeeds, and its reason warns of the change.
TEST(TiffWriteBack, CompressionThePictureCannotTakeWarns) {
  struct Case {
    TIEPixelFormat format;
    uint8_t compression;
    const char* text;  // in the warning; null: none
  };
  const Case cases[] = {{ie8p, 7, "JPEG compression of palette indices"},
                        {ieGray16, 7, "JPEG compression of 16-bit gray samples"},
                        {ieRGB48, 6, "JPEG compression of 48-bit colour samples"},
                        {ie8g, 4, "fax compression of 8-bit gray samples"},
                        {ie24RGB, 7, nullptr},
                        {ie1g, 4, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " compression " << int(c.compression));
    auto pic = iotest::TestPicture(16, 8, c.format, 16, false);
    TIOParamsVals params;
    params.TIFF_Compression = c.compression;
    if (c.format == ie1g) params.BitsPerSample = 1, params.SamplesPerPixel = 1;
    TMemoryStream s;
    iotest::TestProgress p;
    EXPECT_EQ(WriteTiffPage(s, false, pic.get(), params, p), 1);
    EXPECT_FALSE(p.aborting);
    if (!c.text) {
      EXPECT_EQ(p.reason.Kind(), iearNone) << p.reason.Text();
      continue;
    }
    EXPECT_EQ(params.TIFF_Compression, 0);
    EXPECT_EQ(p.reason.Kind(), iearUnsupported);
    EXPECT_NE(p.reason.Text().find(c.text), std::string::npos) << p.reason.Text();
  }
}

// The rule the writer and the format options dialog share: JPEG codes
// true colour, 8-bit gray and CMYK (and what is stored as true colour),
// fax bilevel pictures only; the other compressions take every picture.
TEST(TiffWriteBack, CompressionRefusalRule) {
  struct Case {
    TIEPixelFormat format;
    const char* samples;  // as the refusal names them
    bool jpeg, fax;       // whether the writer codes them
  };
  const Case cases[] = {
      {ie1g, "bilevel samples", false, true},    {ie8p, "palette indices", false, false},
      {ie8g, "8-bit gray samples", true, false}, {ieGray16, "16-bit gray samples", false, false},
      {ie24RGB, "colour samples", true, false},  {ieRGB48, "48-bit colour samples", false, false},
      {ieCMYK, "CMYK samples", true, false},     {ie32f, "colour samples", true, false},
      {ieCIELab, "colour samples", true, false}, {ieRGBA32, "colour samples", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    for (uint8_t compression = 0; compression <= 11; ++compression) {
      SCOPED_TRACE(int(compression));
      const bool jpeg = compression == 6 || compression == 7;
      const bool fax = compression >= 1 && compression <= 4;
      std::string want;
      if (jpeg && !c.jpeg) want = std::string("JPEG compression of ") + c.samples;
      if (fax && !c.fax) want = std::string("fax compression of ") + c.samples;
      EXPECT_EQ(TiffCompressionRefusal(compression, c.format), want);
    }
  }
}

// After a save the parameters, and the tags, describe what was written,
// also where the writer had to fall back from what was asked.
TEST(TiffWriteBack, ParametersDescribeWhatWasWritten) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    bool gray;   // a gray true-colour picture
    int levels;  // of the test picture: few give few colours
    uint8_t compression;
    int32_t bits, samples;  // asked for (0: as the parameters have them)
    uint8_t jpegColorSpace;
    bool noLzw;
    // written
    uint8_t wCompression, wPhotometric;
    int32_t wBits, wSamples;
    int tolerance;
  };
  const Case cases[] = {
      {"LZW without a coder", ie24RGB, false, 256, 5, 0, 0, 2, true, 0, 2, 8, 3, 0},
      {"fax on colour", ie24RGB, false, 256, 4, 0, 0, 2, false, 0, 2, 8, 3, 0},
      {"fax on a palette", ie8p, false, 16, 3, 0, 0, 2, false, 0, 3, 8, 1, 0},
      {"G3 2D on bilevel", ie1g, false, 256, 3, 1, 1, 2, false, 3, 0, 1, 1, 0},
      {"JPEG gray colour space", ie24RGB, false, 4, 7, 0, 0, 1, false, 7, 1, 8, 1, 255},
      {"JPEG CMYK colour space", ie24RGB, false, 4, 7, 0, 0, 3, false, 7, 5, 8, 4, 40},
      {"JPEG YCbCrK colour space", ie24RGB, false, 4, 7, 0, 0, 4, false, 7, 2, 8, 3, 40},
      {"JPEG of a gray picture", ie8g, false, 4, 7, 0, 0, 2, false, 7, 1, 8, 1, 24},
      {"palette at 4 bits", ie8p, false, 2, 0, 4, 1, 2, false, 0, 3, 4, 1, 0},
      {"gray at 4 bits", ie8g, false, 256, 8, 4, 1, 2, false, 8, 1, 4, 1, 16},
      {"gray at 16 bits", ie8g, false, 256, 9, 16, 1, 2, false, 9, 1, 16, 1, 0},
      {"gray true colour at 16 bits", ie24RGB, true, 256, 0, 16, 1, 2, false, 0, 1, 16, 1, 0},
      {"colour at one sample of 16 bits", ie24RGB, false, 4, 10, 16, 1, 2, false, 9, 3, 8, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = iotest::TestPicture(37, 23, c.gray ? ie8g : c.format, c.levels, false);
    if (c.gray) pic->ConvertPixelFormat(ie24RGB);
    const TTiffLzwEncoder saved = TiffLzwEncoder;
    if (c.noLzw) TiffLzwEncoder = nullptr;
    TIOParamsVals params;
    params.TIFF_Compression = c.compression;
    params.TIFF_JPEGColorSpace = c.jpegColorSpace;
    if (c.bits) params.BitsPerSample = c.bits, params.SamplesPerPixel = c.samples;
    const Bytes file = Write(*pic, params);
    TiffLzwEncoder = saved;
    EXPECT_EQ(params.TIFF_Compression, c.wCompression);
    EXPECT_EQ(params.TIFF_PhotometInterpret, c.wPhotometric);
    EXPECT_EQ(params.BitsPerSample, c.wBits);
    EXPECT_EQ(params.SamplesPerPixel, c.wSamples);
    ReadResult r;
    Read(file, r, false);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.TIFF_Compression, c.wCompression);
    EXPECT_EQ(r.params.TIFF_PhotometInterpret, c.wPhotometric);
    EXPECT_EQ(r.params.BitsPerSample, c.wBits);
    EXPECT_EQ(r.params.SamplesPerPixel, c.wSamples);
    // A gray JPEG of a colour picture keeps only the luminance.
    if (c.tolerance < 255) {
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap), c.tolerance), 0);
    }
  }
}

// ---- libtiff's tools ----

class TiffTools : public ::testing::Test {
 protected:
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("tiffcp");
    IOTEST_REQUIRE_TOOL("tiffinfo");
    IOTEST_REQUIRE_TOOL("tiffdump");
  }
  std::filesystem::path Save(TIEBitmap& b, TIOParamsVals& params, const std::string& name) {
    const auto p = dir / name;
    iotest::WriteFileBytes(p, Write(b, params));
    return p;
  }
  static std::string Output(const std::string& cmd) { return iotest::Output(cmd); }
  lftest::ScratchDir dir;
};

TEST_F(TiffTools, ReadsWhatTiffcpWrites) {
  struct Variant {
    TIEPixelFormat format;
    const char* options;
    int tolerance;
    bool needsLzw;
  };
  const Variant variants[] = {
      {ie24RGB, "-c none", 0, false},
      {ie24RGB, "-c packbits", 0, false},
      {ie24RGB, "-c zip", 0, false},
      {ie24RGB, "-c zip:2", 0, false},
      {ie24RGB, "-c lzw:2", 0, true},
      {ie24RGB, "-c none -B", 0, false},
      {ie24RGB, "-c zip -t -w 16 -l 16", 0, false},
      {ie24RGB, "-c none -p separate", 0, false},
      {ie24RGB, "-c none -r 3", 0, false},
      {ie24RGB, "-c jpeg", 2, false},
      {ie24RGB, "-c jpeg -r 16", 2, false},
      {ie24RGB, "-c jpeg:r -r 16", 2, false},
      {ieGray16, "-c zip:2 -B", 0, false},
      {ieGray16, "-c none -B", 0, false},
      {ieRGB48, "-c zip:2 -B", 0, false},
      {ieRGB48, "-c zip:2", 0, false},
      {ie8g, "-c packbits -t -w 16 -l 32", 0, false},
      {ie1g, "-c none -t -w 16 -l 16", 0, false},
      {ie8p, "-c zip", 0, false},
      {ieCMYK, "-c zip:2", 0, false},
      {ie1g, "-c g3", 0, false},
      {ie1g, "-c g3:2d", 0, false},
      {ie1g, "-c g4", 0, false},
      {ie1g, "-c packbits -f lsb2msb", 0, false},
      {ie1g, "-c g4 -f lsb2msb", 0, false},
      {ie1g, "-c g3:1d:fill -r 7", 0, false},
      {ie8g, "-c lzw:2 -B", 0, false},
      {ieRGB48, "-c lzw:2 -B", 0, false},
      {ie24RGB, "-c jpeg:r -p separate", 2, false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.options);
    auto pic = iotest::TestPicture(45, 37, v.format, v.format == ie8p ? 16 : 256, false);
    TIOParamsVals params;
    if (v.format == ie1g) params.BitsPerSample = 1, params.SamplesPerPixel = 1;
    const auto src = Save(*pic, params, "src.tif");
    const auto out = dir / "out.tif";
    ASSERT_TRUE(iotest::Run("tiffcp " + std::string(v.options) + " '" + src.string() + "' '" + out.string() + "'"));
    ReadResult r;
    Read(iotest::ReadFileBytes(out), r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.reason.Kind(), iearNone) << r.reason.Text();  // no code word taken for damage
    if (v.tolerance == 0) {
      EXPECT_TRUE(SamePixels(*pic, r.bitmap));
    } else {
      // Lossy: against libtiff's own decoding of the same file.
      const auto plain = dir / "plain.tif";
      ASSERT_TRUE(iotest::Run("tiffcp -c none '" + out.string() + "' '" + plain.string() + "'"));
      ReadResult ref;
      Read(iotest::ReadFileBytes(plain), ref);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(ref.bitmap), iotest::FromBitmap(r.bitmap), v.tolerance), 0);
    }
  }
}

// Fill order 2, as tiffcp -f lsb2msb writes it, reverses the bits of every
// byte of the data whatever the samples' size and the coding: each copy
// decodes to the pixels of its fill order 1 original.
TEST_F(TiffTools, FillOrderTwoReadsAsFillOrderOne) {
  struct Variant {
    TIEPixelFormat format;
    int32_t bits;
  };
  const Variant variants[] = {{ie1g, 1}, {ie8g, 2}, {ie8g, 4}, {ie8g, 8}, {ieGray16, 16}};
  for (const Variant& v : variants)
    for (const uint8_t compression : {0, 8, 5}) {
      SCOPED_TRACE(testing::Message() << v.bits << " bits, compression " << int(compression));
      auto pic = iotest::TestPicture(45, 37, v.format, 256, false);
      TIOParamsVals params;
      params.BitsPerSample = v.bits;
      params.SamplesPerPixel = 1;
      params.TIFF_Compression = compression;
      const auto src = Save(*pic, params, "msb.tif");
      const auto lsb = dir / "lsb.tif";
      ASSERT_TRUE(iotest::Run("tiffcp -f lsb2msb '" + src.string() + "' '" + lsb.string() + "'"));
      EXPECT_NE(Output("tiffdump '" + lsb.string() + "'").find("FillOrder (266) SHORT (3) 1<2>"), std::string::npos);
      ReadResult first, second;
      Read(iotest::ReadFileBytes(src), first);
      Read(iotest::ReadFileBytes(lsb), second);
      ASSERT_FALSE(first.aborted);
      ASSERT_FALSE(second.aborted);
      EXPECT_TRUE(SamePixels(first.bitmap, second.bitmap));
    }
}

TEST_F(TiffTools, LibtiffReadsWhatWeWrite) {
  struct Variant {
    TIEPixelFormat format;
    bool alpha;
    uint8_t compression;
    const char* tag;  // a line tiffdump must show
  };
  const Variant variants[] = {
      {ie24RGB, false, 0, "Compression (259) SHORT (3) 1<1>"},
      {ie24RGB, true, 9, "ExtraSamples (338) SHORT (3) 1<2>"},
      {ie24RGB, false, 8, "Compression (259) SHORT (3) 1<32773>"},
      {ie24RGB, false, 7, "Compression (259) SHORT (3) 1<7>"},
      {ie8p, false, 9, "Colormap (320) SHORT (3) 768<"},
      {ieGray16, false, 0, "BitsPerSample (258) SHORT (3) 1<16>"},
      {ieRGB48, false, 8, "BitsPerSample (258) SHORT (3) 3<16 16 16>"},
      {ieCMYK, false, 0, "Photometric (262) SHORT (3) 1<5>"},
      {ie1g, false, 8, "Photometric (262) SHORT (3) 1<1>"},
      {ie1g, false, 4, "Compression (259) SHORT (3) 1<4>"},
      {ie1g, false, 3, "Group3Options (292) LONG (4) 1<1>"},
      {ie1g, false, 2, "Compression (259) SHORT (3) 1<3>"},
      {ie1g, false, 1, "Compression (259) SHORT (3) 1<2>"},
      {ie24RGB, false, 5, "Predictor (317) SHORT (3) 1<2>"},
      {ie24RGB, true, 5, "ExtraSamples (338) SHORT (3) 1<2>"},
      {ie8g, false, 5, "Compression (259) SHORT (3) 1<5>"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << int(v.format) << " " << int(v.compression));
    auto pic = iotest::TestPicture(45, 37, v.format, v.format == ie8p ? 16 : 256, v.alpha);
    TIOParamsVals params;
    params.TIFF_Compression = v.compression;
    if (v.format == ie1g) params.BitsPerSample = 1, params.SamplesPerPixel = 1;
    const auto ours = Save(*pic, params, "ours.tif");
    const std::string info = Output("tiffinfo -D '" + ours.string() + "'");
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_NE(Output("tiffdump '" + ours.string() + "'").find(v.tag), std::string::npos);
    // libtiff decodes and stores plainly; our reader of that copy gives
    // the picture we wrote.
    const auto plain = dir / "plain.tif";
    ASSERT_TRUE(iotest::Run("tiffcp -c none '" + ours.string() + "' '" + plain.string() + "'"));
    ReadResult r;
    Read(iotest::ReadFileBytes(plain), r);
    ASSERT_FALSE(r.aborted);
    if (v.compression == 7) {
      ReadResult direct;
      Read(iotest::ReadFileBytes(ours), direct);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(direct.bitmap), iotest::FromBitmap(r.bitmap), 2), 0);
    } else if (v.format == ie1g) {
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap)), 0);
    } else {
      EXPECT_TRUE(SamePixels(*pic, r.bitmap));
    }
    if (v.alpha) {
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap)), 0);
    }
  }
}

TEST_F(TiffTools, ReadsTiledSeparatePlanes) {
  IOTEST_REQUIRE_TOOL("convert");
  // 45 x 37 in tiles of 16 x 16: the last column and row of tiles stand
  // past the picture's edges. tiffcp changes the planar layout of 8-bit
  // samples only; ImageMagick (through libtiff) writes the 16-bit pages.
  const std::string tiffcp = "tiffcp -p separate -t -w 16 -l 16 -c ";
  const std::string magick = "convert -interlace plane -define tiff:tile-geometry=16x16 ";
  struct Variant {
    TIEPixelFormat format;
    bool alpha;
    std::string command;
  };
  const Variant variants[] = {
      {ie24RGB, false, tiffcp + "none"},
      {ie24RGB, false, tiffcp + "packbits"},
      {ie24RGB, false, tiffcp + "zip"},
      {ie24RGB, false, tiffcp + "lzw:2"},
      {ie24RGB, true, tiffcp + "zip:2"},
      {ie24RGB, true, tiffcp + "lzw"},
      {ieCMYK, false, tiffcp + "none"},
      {ieCMYK, false, tiffcp + "lzw:2"},
      {ie24RGB, false, tiffcp + "jpeg:r"},
      {ieRGB48, false, magick + "-compress None"},
      {ieRGB48, false, magick + "-compress RLE"},
      {ieRGB48, false, magick + "-compress Zip"},
      {ieRGB48, false, magick + "-compress LZW -define tiff:predictor=2"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << int(v.format) << " alpha " << v.alpha << " " << v.command);
    auto pic = iotest::TestPicture(45, 37, v.format, 256, v.alpha);
    TIOParamsVals params;
    const auto src = Save(*pic, params, "src.tif");
    const auto out = dir / "out.tif";
    ASSERT_TRUE(iotest::Run(v.command + " '" + src.string() + "' '" + out.string() + "'"));
    const std::string info = Output("tiffinfo '" + out.string() + "'");
    ASSERT_NE(info.find("separate image planes"), std::string::npos) << info;
    ASSERT_NE(info.find("Tile Width: 16"), std::string::npos) << info;
    ReadResult r;
    Read(iotest::ReadFileBytes(out), r);
    ASSERT_FALSE(r.aborted);
    if (v.command.find("jpeg") != std::string::npos) {
      // Lossy: against libtiff's own decoding of the same file.
      const auto plain = dir / "plain.tif";
      ASSERT_TRUE(iotest::Run("tiffcp -c none -p contig '" + out.string() + "' '" + plain.string() + "'"));
      ReadResult ref;
      Read(iotest::ReadFileBytes(plain), ref);
      ASSERT_FALSE(ref.aborted);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(ref.bitmap), iotest::FromBitmap(r.bitmap)), 0);
      continue;
    }
    EXPECT_TRUE(SamePixels(*pic, r.bitmap));
    if (v.alpha) {
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*pic), iotest::FromBitmap(r.bitmap)), 0);
    }
  }
}

TEST_F(TiffTools, ReadsImageMagicksSeparatePlanesOfPackedSamples) {
  IOTEST_REQUIRE_TOOL("convert");
  // ImageMagick writes RGB and RGBA planes of 1, 2 and 4 bits; our reading
  // matches its own.
  auto pic = iotest::TestPicture(45, 37, ie24RGB, 256, true);
  const auto pam = dir / "pic.pam";
  iotest::WritePam(pam, iotest::FromBitmap(*pic));
  for (int32_t bits : {1, 2, 4}) {
    for (bool alpha : {false, true}) {
      for (const char* layout :
           {"-define tiff:rows-per-strip=5 -compress None", "-compress LZW",
            "-define tiff:tile-geometry=16x16 -compress None", "-define tiff:tile-geometry=16x16 -compress LZW"}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, alpha " << alpha << ", " << layout);
        const auto out = dir / "planes.tif";
        ASSERT_TRUE(iotest::Run("convert '" + pam.string() + "' -alpha " + (alpha ? "on" : "off") + " -depth " +
                                std::to_string(bits) + " -interlace plane " + layout + " '" + out.string() + "'"));
        const std::string info = Output("tiffinfo '" + out.string() + "'");
        ASSERT_NE(info.find("separate image planes"), std::string::npos) << info;
        ASSERT_NE(info.find("Bits/Sample: " + std::to_string(bits)), std::string::npos) << info;
        ASSERT_NE(info.find(alpha ? "Samples/Pixel: 4" : "Samples/Pixel: 3"), std::string::npos) << info;
        ReadResult r;
        Read(iotest::ReadFileBytes(out), r);
        ASSERT_FALSE(r.aborted);
        const iotest::Rgba ref = iotest::DecodeWithImageMagick(out, dir.path());
        ASSERT_EQ(ref.width, 45);
        EXPECT_EQ(iotest::CountDifferent(ref, iotest::FromBitmap(r.bitmap)), 0);
      }
    }
  }
}

TEST_F(TiffTools, Rgb555AfterLibtiffsCopyInEitherByteOrder) {
  // A 16-bit single-sample RGB page of 5-5-5 words; tiffcp copies the
  // words, swapped for big-endian and with the predictor for LZW.
  const int32_t w = 23, h = 9;
  Bytes strip;
  for (int32_t i = 0; i < w * h; ++i) {
    const uint16_t word = uint16_t((i * 7919) & 0x7FFF);
    strip.push_back(uint8_t(word)), strip.push_back(uint8_t(word >> 8));
  }
  const Bytes file = HandMade({{256, ttLong, 1, uint32_t(w)},
                               {257, ttLong, 1, uint32_t(h)},
                               {258, ttShort, 1, 16},
                               {262, ttShort, 1, 2},
                               {273, ttLong, 1, 8 + 2 + 12 * 8 + 4},
                               {277, ttShort, 1, 1},
                               {278, ttLong, 1, uint32_t(h)},
                               {279, ttLong, 1, uint32_t(strip.size())}},
                              strip);
  ReadResult plain;
  Read(file, plain);
  ASSERT_FALSE(plain.aborted);
  const auto src = dir / "555.tif";
  iotest::WriteFileBytes(src, file);
  for (const char* options : {"-c none -B", "-c lzw:2 -B", "-c zip:2 -L -r 2"}) {
    SCOPED_TRACE(options);
    const auto out = dir / "out.tif";
    ASSERT_TRUE(iotest::Run("tiffcp " + std::string(options) + " '" + src.string() + "' '" + out.string() + "'"));
    ReadResult r;
    Read(iotest::ReadFileBytes(out), r);
    ASSERT_FALSE(r.aborted);
    EXPECT_TRUE(SamePixels(plain.bitmap, r.bitmap));
  }
  for (int32_t i : {0, 1, 100}) {
    const uint16_t word = uint16_t((i * 7919) & 0x7FFF);
    const TRGB p = plain.bitmap.GetPixelRGB(i % w, i / w);
    EXPECT_EQ(p.r, ((word >> 10) & 31) << 3);
    EXPECT_EQ(p.g, ((word >> 5) & 31) << 3);
    EXPECT_EQ(p.b, (word & 31) << 3);
  }
}

// A P6 file of the picture, for cjpeg.
void WritePpm(const std::filesystem::path& p, TIEBitmap& b) {
  const iotest::Rgba px = iotest::FromBitmap(b);
  const std::string head = "P6\n" + std::to_string(px.width) + " " + std::to_string(px.height) + "\n255\n";
  Bytes out(head.begin(), head.end());
  for (size_t i = 0; i < px.px.size(); i += 4) out.insert(out.end(), px.px.begin() + i, px.px.begin() + i + 3);
  iotest::WriteFileBytes(p, out);
}

// An old-style JPEG page built from one JPEG stream whose restart
// intervals are one strip each: JPEGInterchangeFormat holds the stream up
// to its scan, strip 0 the scan header and the first interval, every later
// strip the data after the next restart marker. With wholeStream the
// interchange format spans the whole stream and the strips point into it.
Bytes OldJpegPage(const Bytes& jpeg, int32_t width, int32_t height, int32_t rowsPerStrip, bool wholeStream) {
  size_t sos = 0;
  while (sos + 1 < jpeg.size() && !(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) ++sos;
  std::vector<size_t> starts = {sos}, ends;
  for (size_t i = sos + 2 + GetBe16(jpeg.data() + sos + 2); i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) {
      ends.push_back(i);
      starts.push_back(i + 2);
    }
  ends.push_back(jpeg.size());
  const uint32_t n = uint32_t(starts.size());
  EXPECT_EQ(n, uint32_t((height + rowsPerStrip - 1) / rowsPerStrip));
  const uint32_t entries = 12;
  const uint32_t tailAt = 8 + 2 + 12 * entries + 4;
  const uint32_t bpsAt = tailAt, offsetsAt = bpsAt + 6, countsAt = offsetsAt + 4 * n, jpegAt = countsAt + 4 * n;
  Bytes tail(jpegAt - tailAt, 0);
  for (int i = 0; i < 3; ++i) PutLe16(tail.data() + 2 * i, 8);
  for (uint32_t i = 0; i < n; ++i) {
    PutLe32(tail.data() + (offsetsAt - tailAt) + 4 * i, jpegAt + uint32_t(starts[i]));
    PutLe32(tail.data() + (countsAt - tailAt) + 4 * i, uint32_t(ends[i] - starts[i]));
  }
  tail.insert(tail.end(), jpeg.begin(), jpeg.end());
  auto array = [&](uint32_t at) { return n == 1 ? GetLe32(tail.data() + (at - tailAt)) : at; };
  return HandMade({{256, ttLong, 1, uint32_t(width)},
                   {257, ttLong, 1, uint32_t(height)},
                   {258, ttShort, 3, bpsAt},
                   {259, ttShort, 1, 6},
                   {262, ttShort, 1, 6},
                   {273, ttLong, n, array(offsetsAt)},
                   {277, ttShort, 1, 3},
                   {278, ttLong, 1, uint32_t(rowsPerStrip)},
                   {279, ttLong, n, array(countsAt)},
                   {512, ttShort, 1, 1},
                   {513, ttLong, 1, jpegAt},
                   {514, ttLong, 1, uint32_t(wholeStream ? jpeg.size() : sos)}},
                  tail);
}

// The tables of a JPEG: its DQT and DHT segments between a start and an end
// of image.
Bytes JpegTablesOf(const Bytes& jpeg) {
  Bytes tables = {0xFF, 0xD8};
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
    const size_t length = GetBe16(jpeg.data() + i + 2);
    if (jpeg[i + 1] == 0xDB || jpeg[i + 1] == 0xC4)
      tables.insert(tables.end(), jpeg.begin() + long(i), jpeg.begin() + long(i + 2 + length));
    i += 2 + length;
  }
  tables.insert(tables.end(), {0xFF, 0xD9});
  return tables;
}

// Tables padded to `bytes` with definitions the last ones replace: table 0
// of each kind defined again and again before the real ones.
Bytes PaddedJpegTables(const Bytes& tables, size_t bytes) {
  Bytes padded = {0xFF, 0xD8};
  Bytes dqt = {0xFF, 0xDB, 0, 67, 0};
  dqt.insert(dqt.end(), 64, 3);
  while (padded.size() + dqt.size() + tables.size() < bytes) padded.insert(padded.end(), dqt.begin(), dqt.end());
  padded.insert(padded.end(), tables.begin() + 2, tables.end());
  return padded;
}

// Tiles at one offset are one JPEG whatever their byte counts say, and the
// page's JPEGTables are parsed once: 65,536 tiles at one offset, each with
// its own count, under a megabyte of tables decoded the JPEG and parsed the
// tables once a tile (over a minute). The shared JPEG is read once here.
TEST(TiffJpegBlocks, TilesAtOneOffsetAreOneJpegWhateverTheirCounts) {
  const Bytes jpeg = FlatJpeg(16, 16, 16 << 10);
  const Bytes tables = PaddedJpegTables(JpegTablesOf(jpeg), 64 << 10);
  std::vector<uint32_t> extra(256);
  for (size_t i = 0; i < extra.size(); ++i) extra[i] = uint32_t(i % 5);
  const Bytes file = JpegBlockPage(256, 256, 16, 16, {jpeg}, std::vector<size_t>(256, 0), tables, extra);
  iotest::CountingStream stream(file);
  ReadResult r;
  ReadFrom(stream, r);
  EXPECT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap.GetWidth(), 256);
  EXPECT_LT(stream.read, int64_t(file.size()) + (16 << 10));
  for (int32_t y : {0, 100, 255})
    for (int32_t x : {0, 77, 255}) EXPECT_EQ(static_cast<uint8_t*>(r.bitmap.GetScanline(y))[x], 128);
}

// Old-style JPEG strips share one frame header: a 16-pixel page whose
// header claimed 65000 columns decoded them all for every strip (17 s to
// over a minute). A strip decodes at most the page's width (rounded up to
// whole blocks of the widest sampling); a wider header is refused undecoded.
TEST(TiffDamaged, OldJpegStripsDecodeAtMostThePageWidth) {
  struct Case {
    uint32_t jpegWidth;
    std::string refusal;  // empty: loads
  };
  const Case cases[] = {
      {65000, "holds a JPEG of 65000 x 16 pixels in a part of 32 x 32"},
      {33, "holds a JPEG of 33 x 16 pixels in a part of 32 x 32"},
      {32, ""},
      {16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jpegWidth);
    const Bytes jpeg = iotest::ProgressiveJpeg({.width = c.jpegWidth, .height = 16, .components = 1});
    ReadResult r;
    iotest::ExpectHeapPeakBelow(8 << 20, [&] { Read(OldJpegPage(jpeg, 16, 16, 16, false), r); });
    EXPECT_EQ(r.aborted, !c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.reason.Kind(), iearDamaged);
      EXPECT_EQ(r.reason.Text(), c.refusal);
    } else {
      ASSERT_EQ(r.bitmap.GetWidth(), 16);
      EXPECT_EQ(static_cast<uint8_t*>(r.bitmap.GetScanline(15))[3 * 15], 128);
    }
  }
}

TEST_F(TiffTools, OldStyleJpegInStrips) {
  IOTEST_REQUIRE_TOOL("cjpeg");
  IOTEST_REQUIRE_TOOL("tiff2rgba");
  auto pic = iotest::TestPicture(45, 37, ie24RGB, 256, false);
  const auto ppm = dir / "pic.ppm";
  WritePpm(ppm, *pic);
  struct Variant {
    const char* sampling;
    int32_t rowsPerStrip;  // one restart interval
    bool wholeStream;
  };
  const Variant variants[] = {{"1x1", 8, false}, {"2x2", 16, false}, {"2x2", 16, true}, {"2x2", 48, false}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << v.sampling << " rows " << v.rowsPerStrip << " whole " << v.wholeStream);
    const auto jpg = dir / "pic.jpg";
    const int32_t mcuRows = v.sampling[0] == '1' ? 8 : 16;
    ASSERT_TRUE(iotest::Run("cjpeg -quality 90 -sample " + std::string(v.sampling) + " -restart " +
                            std::to_string(v.rowsPerStrip / mcuRows) + " -outfile '" + jpg.string() + "' '" +
                            ppm.string() + "'"));
    const Bytes jpeg = iotest::ReadFileBytes(jpg);
    // The reference: the same stream decoded whole.
    TIEBitmap whole;
    {
      TIEMemStream s(jpeg.data(), int64_t(jpeg.size()));
      TIOParamsVals p;
      iotest::TestProgress rec;
      ReadJpegStream(s, whole, p, rec, {.readMetadata = false});
      ASSERT_FALSE(rec.aborting);
    }
    ReadResult r;
    const Bytes page = OldJpegPage(jpeg, 45, 37, v.rowsPerStrip, v.wholeStream);
    Read(page, r);
    ASSERT_FALSE(r.aborted);
    if (mcuRows == 8) {
      // libtiff reads full-resolution chroma the same way (its own colour
      // conversion rounds one step apart at most).
      const auto tif = dir / "old.tif", rgba = dir / "rgba.tif";
      iotest::WriteFileBytes(tif, page);
      ASSERT_TRUE(iotest::Run("tiff2rgba -c none '" + tif.string() + "' '" + rgba.string() + "'"));
      ReadResult ref;
      Read(iotest::ReadFileBytes(rgba), ref);
      ASSERT_FALSE(ref.aborted);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(ref.bitmap), iotest::FromBitmap(r.bitmap), 1, false), 0);
    }
    EXPECT_EQ(r.params.TIFF_Compression, 6);
    ASSERT_EQ(r.bitmap.GetWidth(), 45);
    ASSERT_EQ(r.bitmap.GetHeight(), 37);
    // Decoded strip by strip, subsampled chroma is interpolated without the
    // rows across a strip's edge: only those rows may differ.
    const bool stripwise = !v.wholeStream && mcuRows == 16 && v.rowsPerStrip < 37;
    for (int32_t y = 0; y < 37; ++y) {
      const bool edge = stripwise && (y % v.rowsPerStrip == 0 || y % v.rowsPerStrip == v.rowsPerStrip - 1);
      if (edge) continue;
      EXPECT_EQ(std::memcmp(whole.GetScanline(y), r.bitmap.GetScanline(y), 45 * 3), 0) << "row " << y;
    }
  }
}

// Samples of 9 to 15 bits and 32-bit integers, as ImageMagick writes them,
// read as ImageMagick reads them (scaled to 8 bits a sample), and kept at
// 16 bits in the native formats.
TEST_F(TiffTools, ReadsWideSamples) {
  IOTEST_REQUIRE_TOOL("convert");
  struct Variant {
    const char* options;
    bool gray;
    int32_t bits;
  };
  const Variant variants[] = {
      {"-depth 12 -compress none", true, 12},
      {"-depth 12 -compress none", false, 12},
      {"-depth 10 -compress lzw", false, 10},
      {"-depth 9 -compress zip", true, 9},
      {"-depth 15 -compress none -endian MSB", true, 15},
      {"-depth 14 -compress none -endian MSB", false, 14},
      {"-depth 32 -compress none", false, 32},
      {"-depth 32 -compress none -endian MSB", true, 32},
      {"-depth 32 -compress zip", true, 32},
  };
  auto pic = iotest::TestPicture(45, 37, ie24RGB, 256, false);
  const auto src = dir / "src.pam";
  iotest::WritePam(src, iotest::FromBitmap(*pic));
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << v.options << (v.gray ? " gray" : " colour"));
    const auto out = dir / "wide.tif";
    ASSERT_TRUE(iotest::Run("convert '" + src.string() + "' -alpha off -type " +
                            (v.gray ? "Grayscale " : "TrueColor ") + v.options + " '" + out.string() + "'"));
    const Bytes file = iotest::ReadFileBytes(out);
    const iotest::Rgba expected = iotest::DecodeWithImageMagick(out, dir.path());
    ASSERT_FALSE(expected.px.empty());
    ReadResult r;
    Read(file, r, false);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.BitsPerSample, v.bits);
    EXPECT_EQ(iotest::CountDifferent(expected, iotest::FromBitmap(r.bitmap), 1), 0);
    ReadResult native;
    Read(file, native, true);
    ASSERT_FALSE(native.aborted);
    EXPECT_EQ(native.bitmap.GetPixelFormat(), v.gray ? ieGray16 : ieRGB48);
    EXPECT_EQ(iotest::CountDifferent(expected, iotest::FromBitmap(native.bitmap), 1), 0);
  }
}

// What the writer reports it wrote is what libtiff reads: the tags check
// out and libtiff's decoding equals ours.
TEST_F(TiffTools, LibtiffReadsTheLayoutWeReport) {
  struct Variant {
    TIEPixelFormat format;
    int levels;
    uint8_t compression;
    uint8_t jpegColorSpace;
    int32_t bits;  // one sample of these bits, 0: as the parameters have them
  };
  const Variant variants[] = {
      {ie24RGB, 256, 7, 1, 0}, {ie24RGB, 256, 7, 3, 0}, {ie24RGB, 256, 7, 4, 0}, {ie8g, 256, 7, 2, 0},
      {ie8p, 2, 5, 2, 4},      {ie8g, 256, 8, 2, 4},    {ie8g, 256, 9, 2, 16},   {ie24RGB, 4, 0, 2, 16},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << int(v.format) << " comp " << int(v.compression) << " cs "
                                    << int(v.jpegColorSpace) << " bits " << v.bits);
    auto pic = iotest::TestPicture(45, 37, v.format, v.levels, false);
    TIOParamsVals params;
    params.TIFF_Compression = v.compression;
    params.TIFF_JPEGColorSpace = v.jpegColorSpace;
    if (v.bits) params.BitsPerSample = v.bits, params.SamplesPerPixel = 1;
    const auto ours = Save(*pic, params, "ours.tif");
    const std::string info = Output("tiffinfo -D '" + ours.string() + "'");
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: " + std::to_string(params.BitsPerSample)), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: " + std::to_string(params.SamplesPerPixel)), std::string::npos) << info;
    const auto plain = dir / "plain.tif";
    ASSERT_TRUE(iotest::Run("tiffcp -c none '" + ours.string() + "' '" + plain.string() + "'"));
    ReadResult direct, copy;
    Read(iotest::ReadFileBytes(ours), direct, false);
    Read(iotest::ReadFileBytes(plain), copy, false);
    ASSERT_FALSE(direct.aborted);
    ASSERT_FALSE(copy.aborted);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(direct.bitmap), iotest::FromBitmap(copy.bitmap), 2), 0);
  }
}

TEST_F(TiffTools, AnnotationsAreATagOfBytes) {
  auto pic = iotest::Gradient(8, 8);
  TIOParamsVals params;
  AddMarks(*params.GetImagingAnnot());
  const auto ours = Save(*pic, params, "marked.tif");
  const size_t size = params.ImagingAnnot->SaveToBuffer().size();
  EXPECT_NE(Output("tiffdump '" + ours.string() + "'").find("32932 (0x80a4) BYTE (1) " + std::to_string(size) + "<"),
            std::string::npos);
  const std::string info = Output("tiffinfo -D '" + ours.string() + "'");
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
}

}  // namespace
