// Camera RAW: a small DNG made here (its colours known) through the
// decoder and our output stage; the output stage's parts on their own; and
// a real Canon CR2 from Debian's rawtran-doc against the decoder's own
// command-line tool with the same options.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/raw/rawbounds.h"
#include "imageio/codecs/raw/rawdatastream.h"
#include "imageio/codecs/raw/rawfilt.h"
#include "imageio/codecs/raw/rawoutput.h"
#include "imageio/formatregistry.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "rawtest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

struct Decoded {
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborting = false;
};

void Decode(TStream& s, Decoded& d, bool paramsOnly = false) {
  iotest::TestProgress progress;
  ReadRawStream(s, d.bitmap, d.params, paramsOnly, progress);
  d.aborting = progress.aborting;
}

void Decode(const Bytes& b, Decoded& d, bool paramsOnly = false) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  Decode(s, d, paramsOnly);
}

// Mean of each channel over a block of the picture.
struct Mean {
  double r = 0, g = 0, b = 0;
};
Mean MeanOf(TIEBitmap& bm, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Mean m;
  int n = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x, ++n) {
      const TRGB c = bm.GetPixelAsRGB(x, y);
      m.r += c.r, m.g += c.g, m.b += c.b;
    }
  m.r /= n, m.g /= n, m.b /= n;
  return m;
}

TEST(RawDng, DecodesTheSceneTrimmedWithItsColours) {
  Decoded d;
  Decode(rawtest::Dng(), d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.bitmap.PixelFormat, ie24RGB);
  EXPECT_EQ(d.bitmap.Width, 46);
  EXPECT_EQ(d.bitmap.Height, 34);
  EXPECT_EQ(d.params.Width, 46);
  EXPECT_EQ(d.params.Height, 34);
  EXPECT_EQ(d.params.BitsPerSample, 8);
  EXPECT_EQ(d.params.SamplesPerPixel, 3);
  EXPECT_NE(d.params.RAW_Camera.find("Test Camera"), std::string::npos) << d.params.RAW_Camera;
  // Thirds: red, green, blue, each brighter at the bottom.
  const int32_t w = d.bitmap.Width, h = d.bitmap.Height;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const int32_t x0 = k * 16 + 2, x1 = k * 16 + 12;
    const Mean top = MeanOf(d.bitmap, x0, 0, x1, h / 3), bottom = MeanOf(d.bitmap, x0, 2 * h / 3, x1, h);
    const double lit[3] = {bottom.r, bottom.g, bottom.b};
    const double dark[3] = {top.r, top.g, top.b};
    for (int c = 0; c < 3; ++c)
      if (c != k) {
        EXPECT_GT(lit[k], 2 * lit[c]);
      }
    EXPECT_GT(lit[k], dark[k] + 40);
  }
  EXPECT_EQ(w, 46);
}

TEST(RawDng, KeepsTheResolutionOfItsExifBlockThroughTheIOComponent) {
  // 100 and 50 pixels a centimetre: 254 and 127 dots an inch, in the
  // picture and in the EXIF fields, not the default resolution.
  const Bytes dng = rawtest::Dng();
  TViruzIvIO io;
  TIEMemStream s(dng.data(), int64_t(dng.size()));
  io.LoadFromStreamFormat(s, ioRAW);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioRAW);
  EXPECT_EQ(io.WorkBitmap->Width, 46);
  EXPECT_EQ(io.Params->DpiX, 254);
  EXPECT_EQ(io.Params->DpiY, 127);
  EXPECT_EQ(io.Params->EXIF_XResolution, 254);
  EXPECT_EQ(io.Params->EXIF_YResolution, 127);
  EXPECT_EQ(io.Params->EXIF_ResolutionUnit, 3);
  EXPECT_EQ(io.Params->EXIF_Make, "Lumaforge");
}

TEST(RawDng, HalfSizeNativeAndParamsOnly) {
  const Bytes dng = rawtest::Dng();
  Decoded full;
  Decode(dng, full);
  {
    SCOPED_TRACE("half size: no interpolation, no trim; the parameters keep the sensor's size");
    Decoded d;
    d.params.RAW_HalfSize = true;
    Decode(dng, d);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.bitmap.Width, 24);
    EXPECT_EQ(d.bitmap.Height, 18);
    EXPECT_EQ(d.params.Width, 46);
    EXPECT_EQ(d.params.Height, 34);
  }
  {
    SCOPED_TRACE("native: the same picture in 16 bits");
    Decoded d;
    d.params.IsNativePixelFormat = true;
    Decode(dng, d);
    ASSERT_FALSE(d.aborting);
    ASSERT_EQ(d.bitmap.PixelFormat, ieRGB48);
    EXPECT_EQ(d.params.BitsPerSample, 16);
    ASSERT_EQ(d.bitmap.Width, full.bitmap.Width);
    int worst = 0;
    for (int32_t y = 0; y < d.bitmap.Height; ++y) {
      const uint16_t* p = static_cast<const uint16_t*>(d.bitmap.GetScanline(y));
      const uint8_t* q = static_cast<const uint8_t*>(full.bitmap.GetScanline(y));
      for (int32_t x = 0; x < d.bitmap.Width; ++x)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[3 * x + c] / 257 - q[3 * x + 2 - c]));
    }
    EXPECT_LE(worst, 1);
  }
  {
    SCOPED_TRACE("parameters only: the bitmap is left as it was, with either option");
    for (bool thumbnail : {false, true}) {
      Decoded d;
      d.bitmap.Allocate(3, 2, ie8g);
      d.params.RAW_AutoAdjustColors = true;
      d.params.RAW_LoadEXIFThumbnail = thumbnail;
      Decode(dng, d, true);
      EXPECT_FALSE(d.aborting);
      EXPECT_EQ(d.bitmap.Width, 3);
      EXPECT_EQ(d.bitmap.PixelFormat, ie8g);
      EXPECT_EQ(d.params.Width, 46);
      EXPECT_TRUE(d.params.RAW_LoadEXIFThumbnail == thumbnail);
    }
  }
}

TEST(RawDng, ThumbnailInsteadOfDecodingWhenThereIsOne) {
  Decoded d;
  d.params.RAW_LoadEXIFThumbnail = true;
  Decode(rawtest::Dng(), d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.bitmap.Width, 12);
  EXPECT_EQ(d.bitmap.Height, 9);
  EXPECT_TRUE(d.params.RAW_LoadEXIFThumbnail);
  // Without one the picture is decoded.
  rawtest::DngOptions o;
  o.thumbWidth = 0;
  Decoded plain;
  plain.params.RAW_LoadEXIFThumbnail = true;
  Decode(rawtest::Dng(o), plain);
  ASSERT_FALSE(plain.aborting);
  EXPECT_EQ(plain.bitmap.Width, 46);
}

TEST(RawDng, AutoAdjustMatchesTheThumbnailsColours) {
  Decoded plain, matched;
  Decode(rawtest::Dng(), plain);
  matched.params.RAW_AutoAdjustColors = true;
  Decode(rawtest::Dng(), matched);
  ASSERT_FALSE(plain.aborting || matched.aborting);
  ASSERT_TRUE(matched.params.EXIF_Bitmap);
  TIEBitmap& thumb = *matched.params.EXIF_Bitmap;
  const Mean want = MeanOf(thumb, 0, 0, thumb.Width, thumb.Height);
  const Mean before = MeanOf(plain.bitmap, 0, 0, plain.bitmap.Width, plain.bitmap.Height);
  const Mean after = MeanOf(matched.bitmap, 0, 0, matched.bitmap.Width, matched.bitmap.Height);
  std::printf("thumbnail %.1f %.1f %.1f, decoded %.1f %.1f %.1f, matched %.1f %.1f %.1f\n", want.r, want.g, want.b,
              before.r, before.g, before.b, after.r, after.g, after.b);
  EXPECT_GT(std::abs(before.g - want.g), 20);
  EXPECT_NEAR(after.r, want.r, 8);
  EXPECT_NEAR(after.g, want.g, 8);
  EXPECT_NEAR(after.b, want.b, 8);
}

TEST(RawDng, CallersAbortStopsTheDecoding) {
  const Bytes dng = rawtest::Dng();
  TIEMemStream s(dng.data(), int64_t(dng.size()));
  TIEBitmap b;
  TIOParamsVals p;
  iotest::TestProgress progress;
  int calls = 0;
  progress.fOnProgress = [&](void*, int32_t) {
    ++calls;
    progress.aborting = true;
  };
  ReadRawStream(s, b, p, false, progress);
  EXPECT_TRUE(progress.aborting);
  EXPECT_EQ(calls, 1);
}

TEST(RawDng, RedAndBlueMultipliersActAfterTheBalance) {
  Decoded plain, scaled;
  Decode(rawtest::Dng(), plain);
  scaled.params.RAW_RedScale = 1.5;
  scaled.params.RAW_BlueScale = 0.5;
  Decode(rawtest::Dng(), scaled);
  ASSERT_FALSE(plain.aborting || scaled.aborting);
  // In the green third, where red and blue are equal in the scene.
  const Mean a = MeanOf(plain.bitmap, 18, 20, 28, 34), b = MeanOf(scaled.bitmap, 18, 20, 28, 34);
  EXPECT_NEAR(a.r, a.b, 3);
  EXPECT_GT(b.r, b.b + 5);
}

TEST(RawDng, DamagedOrForeignDataAborts) {
  const Bytes dng = rawtest::Dng();
  for (const Bytes& bad : {Bytes{}, Bytes(dng.begin(), dng.begin() + dng.size() / 2),
                           Bytes(dng.begin(), dng.end() - 100), Bytes(4096, 0x5A)}) {
    Decoded d;
    Decode(bad, d);
    EXPECT_TRUE(d.aborting) << bad.size();
  }
  EXPECT_TRUE(IsRawSource(TIEMemoryProbeSource(dng)));
  TMemoryStream behind;
  behind.Write("xyz", 3);
  behind.Write(dng.data(), int64_t(dng.size()));
  behind.SetPosition(3);
  EXPECT_TRUE(IsRawStream(behind));
  EXPECT_EQ(behind.Position(), 3);
  // The reader takes the file from the stream's position too.
  Decoded d;
  Decode(behind, d);
  EXPECT_FALSE(d.aborting);
  EXPECT_EQ(d.bitmap.Width, 46);
  EXPECT_FALSE(IsRawSource(TIEMemoryProbeSource(Bytes(4096, 0x5A))));
}

// The load's limits reach the decoder: a sensor of more pixels than the
// pixel limit, or a decoding that needs more memory than the memory
// limit, is refused as too large in the budget's words before the
// decoder unpacks anything.
TEST(RawDng, RefusedBeyondTheLoadsLimits) {
  const Bytes dng = rawtest::Dng();
  struct Case {
    int64_t maxPixels, maxMemory;
    const char* setting;
  };
  for (const Case& c : {Case{1000, 0, kMaxMegapixelsKey}, Case{0, 8192, kMaxMemoryMBKey}}) {
    SCOPED_TRACE(c.setting);
    Decoded d;
    iotest::TestProgress progress;
    {
      TIEResourceScope scope(
          std::make_shared<TIEResourceBudget>(TIEResourceLimits{c.maxPixels, c.maxMemory}, &progress));
      TIEMemStream s(dng.data(), int64_t(dng.size()));
      ReadRawStream(s, d.bitmap, d.params, false, progress);
    }
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(progress.reason.Kind(), iearTooLarge);
    EXPECT_NE(progress.reason.Text().find(c.setting), std::string::npos) << progress.reason.Text();
    EXPECT_TRUE(d.bitmap.IsEmpty());
  }
  // Within them, the same file decodes.
  Decoded d;
  iotest::TestProgress progress;
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{1728, 1 << 20}, &progress));
  TIEMemStream s(dng.data(), int64_t(dng.size()));
  ReadRawStream(s, d.bitmap, d.params, false, progress);
  EXPECT_FALSE(progress.aborting) << progress.reason.Text();
}

// A camera file cut short is incomplete, as any other format's, whether
// the cut falls before its first directory, in its directories or in its
// sensor data.
TEST(RawDng, CutFileIsIncomplete) {
  const Bytes dng = rawtest::Dng();
  for (const size_t keep : {size_t(40), size_t(300), dng.size() / 2, dng.size() - 100, dng.size() - 1}) {
    SCOPED_TRACE(keep);
    iotest::TestProgress progress;
    TIEBitmap bitmap;
    TIOParamsVals params;
    TIEMemStream s(dng.data(), int64_t(keep));
    ReadRawStream(s, bitmap, params, false, progress);
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(progress.reason.Kind(), iearTruncated) << progress.reason.Text();
  }
}

// A Phase One directory that keeps the decoder reading past the end of a
// 357-byte file (it did for minutes, through format detection too): the
// input gives out and the read aborts, within a few megabytes.
TEST(RawInput, ReadsPastTheEndWithoutEndAreCutOff) {
  const Bytes hang = iotest::ReadFileBytes(lftest::FixturePath("bounds/raw-phaseone-hang.bin"));
  ASSERT_EQ(hang.size(), 357u);
  Decoded d;
  iotest::ExpectHeapPeakBelow(32 << 20, [&] {
    Decode(hang, d);
    BuildFileFormatRegistry();
    FindStreamFormat(TIEMemoryProbeSource(hang));
  });
  EXPECT_TRUE(d.aborting);

  // The stream's own budget: past the end, over and over, fails; under
  // the decoder's lock (its worker threads) nothing is thrown.
  const Bytes small(100, 7);
  const TIEMemoryProbeSource source(small);
  TRawDataStream data(source);
  uint8_t buf[4];
  EXPECT_EQ(data.read(buf, 1, 4), 4);
  data.seek(0, SEEK_END);
  data.lock();
  for (int64_t i = 0; i <= kRawPastEndAllowance + 100; ++i) EXPECT_EQ(data.get_char(), -1);
  EXPECT_TRUE(data.Exhausted());
  data.unlock();
  EXPECT_THROW(data.get_char(), LibRaw_exceptions);
  EXPECT_THROW(data.seek(0, SEEK_SET), LibRaw_exceptions);

  // The owner's abort flag fails the input too.
  std::atomic<bool> aborting{false};
  TRawDataStream stopped(source, 16, &aborting);
  EXPECT_EQ(stopped.read(buf, 1, 4), 4);
  aborting = true;
  EXPECT_THROW(stopped.read(buf, 1, 4), LibRaw_exceptions);
  EXPECT_TRUE(stopped.Exhausted());

  // Files without any signature the decoder knows are not offered to it.
  const std::string text = "just a short note, forty-three bytes long.\n";
  EXPECT_FALSE(IsRawSource(TIEMemoryProbeSource({reinterpret_cast<const uint8_t*>(text.data()), text.size()})));
  // Nor those that begin like a TIFF or JPEG file and hold nothing it
  // follows: a first directory outside the file or of more than 512
  // entries; JPEG segments without a TIFF header or heap 6 bytes in.
  // The same TIFF header inside an EXIF segment is offered to it.
  auto tiff = [](uint32_t dir, uint16_t entries) {
    Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};
    PutLe32(b.data() + 4, dir);
    b.resize(64, 0);
    PutLe16(b.data() + 8, entries);
    return b;
  };
  const std::vector<std::pair<Bytes, bool>> heads = {
      {tiff(8, 3), true}, {tiff(8, 513), false}, {tiff(64, 3), false}, {tiff(0, 3), false}};
  Bytes jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xDA};
  jfif.resize(64, 0);
  Bytes exif = {0xFF, 0xD8, 0xFF, 0xE1, 0, 60, 'E', 'x', 'i', 'f', 0, 0};
  const Bytes header = tiff(8, 3);
  exif.insert(exif.end(), header.begin(), header.end());
  for (const auto& [bytes, offered] : heads) EXPECT_EQ(MayBeRawSource(TIEMemoryProbeSource(bytes)), offered);
  EXPECT_FALSE(MayBeRawSource(TIEMemoryProbeSource(jfif)));
  EXPECT_TRUE(MayBeRawSource(TIEMemoryProbeSource(exif)));
}

// The decoder library lengthens a Hasselblad's model name in its own
// 64-byte fields without a room check, and ends the process when it runs
// out. Files that name Hasselblad with a model text longer than it has
// room for are refused by format detection, the reader and the IO
// component alike: the fuzz finding (a 63-character model text read past
// its tag's count, the maker found inside it) and a hand-made 110-byte
// file (maker "Hasselblad", a 60-character model). Files whose names fit
// still decode.
TEST(RawInput, HasselbladModelTooLongForTheDecoderIsRefused) {
  BuildFileFormatRegistry();
  for (const char* name : {"bounds/raw-hasselblad-strcat-fuzz.bin", "bounds/raw-hasselblad-model-60.bin"}) {
    const Bytes file = iotest::ReadFileBytes(lftest::FixturePath(name));
    ASSERT_FALSE(file.empty()) << name;
    EXPECT_FALSE(IsRawSource(TIEMemoryProbeSource(file))) << name;
    EXPECT_NE(FindStreamFormat(TIEMemoryProbeSource(file)), ioRAW) << name;
    Decoded d;
    Decode(file, d);
    EXPECT_TRUE(d.aborting) << name;
    TViruzIvIO io;
    TIEMemStream s(file.data(), int64_t(file.size()));
    io.LoadFromStream(s);
    EXPECT_TRUE(io.Aborting) << name;
  }
  struct Case {
    std::string make, model;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"Hasselblad", "H6D-100c", true},
      {"Hasselblad", std::string(52, 'H'), true},  // the longest the library can lengthen
      {"Hasselblad", std::string(53, 'H'), false},
      {"Victor HASSELBLAD AB", std::string(63, 'H'), false},
      {"Lumaforge", "Hasselblad " + std::string(52, 'H'), false},
      {"Lumaforge", std::string(63, 'H'), true},
  };
  for (const Case& c : cases) {
    rawtest::DngOptions o;
    o.make = c.make;
    o.model = c.model;
    const Bytes dng = rawtest::Dng(o);
    EXPECT_EQ(IsRawSource(TIEMemoryProbeSource(dng)), c.decodes) << c.make << " / " << c.model;
    Decoded d;
    Decode(dng, d);
    EXPECT_EQ(d.aborting, !c.decodes) << c.make << " / " << c.model;
    if (c.decodes) {
      EXPECT_EQ(d.bitmap.Width, 46);
    }
  }
}

// The decoder library reads a 6 x 6 (X-Trans) colour filter pattern through
// a loop without an end, writing over its own fields until it frees them
// as pointers: a 1.4 KB fuzz finding ended the process. Such an entry
// (CFAPattern or Kodak's tag 64777, 36 values) is refused before the loop,
// in either byte order, with the reason; the rest of the file is as
// before, and the DNG with its 2 x 2 pattern still decodes.
TEST(RawInput, SixBySixColourPatternIsRefusedBeforeTheDecoderLoops) {
  BuildFileFormatRegistry();
  // The 2 x 2 pattern entry of the test DNG, made a 6 x 6 one: its values
  // then lie past the end of the file, or inside it.
  const Bytes dng = rawtest::Dng();
  const Bytes entry = {0x8E, 0x82, 1, 0, 4, 0, 0, 0};
  const auto at = std::search(dng.begin(), dng.end(), entry.begin(), entry.end());
  ASSERT_NE(at, dng.end());
  const size_t pos = size_t(at - dng.begin());
  const auto sixBySix = [&](uint16_t tag, uint32_t valuesAt) {
    Bytes b = dng;
    PutLe16(&b[pos], tag);
    PutLe32(&b[pos + 4], 36);
    PutLe32(&b[pos + 8], valuesAt);
    return b;
  };
  // A big-endian file of one entry, its 36 values inside it.
  Bytes bigEndian = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x82, 0x8E, 0, 1, 0, 0, 0, 36, 0, 0, 0, 26, 0, 0, 0, 0};
  for (int i = 0; i < 36; ++i) bigEndian.push_back(uint8_t(i % 3));
  bigEndian.resize(1024);  // the decoder takes no file shorter than its header reads
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"fuzz finding", iotest::ReadFileBytes(lftest::FixturePath("bounds/raw-xtrans-pattern-loop-fuzz.bin"))},
      {"values past the end", sixBySix(33422, 0x02010100)},
      {"values inside", sixBySix(33422, 8)},
      {"Kodak's tag", sixBySix(64777, 8)},
      {"big-endian", bigEndian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    EXPECT_FALSE(IsRawSource(TIEMemoryProbeSource(c.file)));
    iotest::TestProgress progress;
    TIEBitmap bitmap;
    TIOParamsVals params;
    TIEMemStream s(c.file.data(), int64_t(c.file.size()));
    ReadRawStream(s, bitmap, params, false, progress);
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(progress.reason.Kind(), iearUnsupported) << int(progress.reason.Kind());
    EXPECT_NE(progress.reason.Text().find("X-Trans"), std::string::npos) << progress.reason.Text();
    TViruzIvIO io;
    TIEMemStream whole(c.file.data(), int64_t(c.file.size()));
    io.LoadFromStream(whole);
    EXPECT_TRUE(io.Aborting);
  }
  Decoded d;
  Decode(dng, d);
  EXPECT_FALSE(d.aborting);
}

TEST(RawCrw, HeapMetadataSmallestJpegAndMakerNote) {
  auto jpeg = [](int32_t w, int32_t h) {
    auto picture = iotest::Gradient(w, h);
    TIOParamsVals p;
    TMemoryStream s;
    iotest::TestProgress progress;
    WriteJpegStream(s, *picture, p, progress);
    return Bytes(s.Memory(), s.Memory() + s.GetSize());
  };
  const Bytes large = jpeg(32, 24), small = jpeg(16, 8);
  Bytes data = {'C', 'a', 'n', 'o', 'n', 0, 'E', 'O', 'S', 0, 'x', 'y', 'z', 0};
  Bytes maker(20);
  for (size_t i = 0; i < maker.size(); ++i) maker[i] = uint8_t(i + 1);
  const uint32_t makerAt = uint32_t(data.size());
  data.insert(data.end(), maker.begin(), maker.end());
  const uint32_t largeAt = uint32_t(data.size());
  data.insert(data.end(), large.begin(), large.end());
  const uint32_t smallAt = uint32_t(data.size());
  data.insert(data.end(), small.begin(), small.end());
  Bytes root = rawtest::Heap(data, {{0x080A, 10, 0},
                                    {0x0805, 4, 10},
                                    {0x102A, 20, makerAt},
                                    {0x2007, uint32_t(large.size()), largeAt},
                                    {0x2008, uint32_t(small.size()), smallAt},
                                    {0x1810 | 0x4000, 0, 0}});
  uint8_t* size = root.data() + data.size() + 2 + 5 * 10 + 2;  // the in-entry image size
  PutLe32(size, 640);
  PutLe32(size + 4, 480);
  const Bytes crw = rawtest::File(root);
  TIEMemStream s(crw.data(), int64_t(crw.size()));
  TIOParamsVals p;
  ReadCiffMetadata(s, p);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(p.EXIF_Make, "Canon");
  EXPECT_EQ(p.EXIF_Model, "EOS");
  EXPECT_EQ(p.EXIF_ImageDescription, "xyz");
  EXPECT_EQ(p.EXIF_ExifImageWidth, 640);
  EXPECT_EQ(p.EXIF_ExifImageHeight, 480);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width, 16);
  EXPECT_EQ(p.EXIF_Bitmap->Height, 8);
  // One entry of 10 16-bit values, its data right after the entries.
  const std::vector<uint8_t>& note = p.EXIF_MakerNote.Data;
  ASSERT_EQ(note.size(), 2u + 12 + 20);
  EXPECT_EQ(GetLe16(note.data()), 1);
  EXPECT_EQ(GetLe16(note.data() + 2), 4);
  EXPECT_EQ(GetLe16(note.data() + 4), 3);
  EXPECT_EQ(GetLe32(note.data() + 6), 10u);
  EXPECT_EQ(GetLe32(note.data() + 10), 14u);
  EXPECT_TRUE(std::equal(maker.begin(), maker.end(), note.begin() + 14));
  EXPECT_EQ(p.EXIF_MakerNote.EntryCount(), 1);
}

// --- the output stage on its own ---

TEST(RawOutput, WhitePointFromTheBrightestPixels) {
  TRawHistogram h{};
  h[100] = 980;
  h[500] = 15;
  h[900] = 5;
  // 1 percent of 1000 pixels: 10; the sum passes 10 at counter 500.
  EXPECT_EQ(RawWhitePoint(h, 1000, 0.01), 500 * 16);
  // Half a percent: 5; counter 900 alone holds 5, which does not exceed it.
  EXPECT_EQ(RawWhitePoint(h, 1000, 0.005), 500 * 16);
  EXPECT_EQ(RawWhitePoint(h, 1000, 0.004), 900 * 16);
  TRawHistogram dark{};
  dark[0] = 1000;  // counter 0 is never looked at
  EXPECT_EQ(RawWhitePoint(dark, 1000, 0.01), 1.0);
}

TEST(RawOutput, GammaTable) {
  const std::vector<double> t = RawGammaTable(0.6f, 1.0f, 8000, false);
  ASSERT_EQ(t.size(), 65536u);
  EXPECT_EQ(t[0], 0);
  EXPECT_NEAR(t[4000], std::pow(1.0, -0.4) * 442 / 8000, 1e-9);
  EXPECT_NEAR(t[1000], std::pow(0.25, double(0.6f) - 1) * 442 / 8000, 1e-9);
  const std::vector<double> t16 = RawGammaTable(0.6f, 1.0f, 8000, true);
  EXPECT_NEAR(t16[1000], t[1000] * 65535 / 255, 1e-9);
  for (double v : RawGammaTable(std::nanf(""), 1.0f, 8000, false)) ASSERT_EQ(v, 0);
  // Only the levels of the picture's histogram counters are worked out.
  TRawHistogram histogram{};
  histogram[3] = 5;    // levels 24..31
  histogram[500] = 1;  // levels 4000..4007
  const std::vector<double> part = RawGammaTable(0.6f, 1.0f, 8000, false, &histogram);
  ASSERT_EQ(part.size(), 4008u);  // up to the last counter's levels
  for (size_t i : {24u, 31u, 4000u, 4007u}) EXPECT_EQ(part[i], t[i]) << i;
  for (size_t i : {1u, 23u, 32u, 3999u}) EXPECT_EQ(part[i], 0) << i;
}

TEST(RawOutput, RowsTrimmedRepeatedAndSaturated) {
  // 4 x 3 pixels; brightness stored by RawBrightness.
  std::vector<uint16_t> px(4 * 3 * 4);
  for (int i = 0; i < 12; ++i) {
    px[4 * i] = uint16_t(1000 * i), px[4 * i + 1] = 2000, px[4 * i + 2] = 60000;
  }
  const TRawPicture pic{reinterpret_cast<uint16_t(*)[4]>(px.data()), 4, 3};
  TRawHistogram h;
  RawBrightness(pic, h);
  EXPECT_EQ(px[3], uint16_t(std::sqrt(0.0 + 2000.0 * 2000 + 60000.0 * 60000) / 2));
  const std::vector<double> table(65536, 0.01);
  TIEBitmap b;
  iotest::TestProgress progress;
  ASSERT_TRUE(RawWriteRows(pic, table, {.trim = 1, .xmag = 1, .ymag = 2}, ie24RGB, b, progress));
  ASSERT_EQ(b.Width, 2);
  ASSERT_EQ(b.Height, 2);  // one row left after the trim, written twice
  for (int32_t y = 0; y < 2; ++y) {
    const uint8_t* r = static_cast<const uint8_t*>(b.GetScanline(y));
    // Pixel (1, 1) of the source: red 5000 x 0.01 = 50; blue saturates. Stored B, G, R.
    EXPECT_EQ(r[0], 255);
    EXPECT_EQ(r[1], 20);
    EXPECT_EQ(r[2], 50);
    EXPECT_EQ(r[5], 60);
  }
  EXPECT_FALSE(RawWriteRows(pic, table, {.trim = 2}, ie24RGB, b, progress));
  // Levels past a table's end have the factor 0.
  ASSERT_TRUE(RawWriteRows(pic, std::vector<double>(1, 0.01), {.trim = 1}, ie24RGB, b, progress));
  const uint8_t* r = static_cast<const uint8_t*>(b.GetScanline(0));
  EXPECT_EQ(std::vector<uint8_t>(r, r + 6), std::vector<uint8_t>(6, 0));
}

}  // namespace

// --- a real camera file against the decoder's own tool ---

namespace {

// Canon EOS 30D, 3504 x 2336, from Debian's rawtran-doc.
const char* const kCameraFile = "/usr/share/doc/rawtran/IMG_5952.CR2";

struct Ppm16 {
  int32_t width = 0, height = 0;
  std::vector<uint16_t> px;  // r, g, b
};

// A binary PPM of 16-bit samples (big-endian), as `dcraw_emu -4` writes it.
Ppm16 ReadPpm16(const std::filesystem::path& p) {
  Ppm16 r;
  const Bytes b = iotest::ReadFileBytes(p);
  int maxval = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(b.data()), "P6 %d %d %d%n", &r.width, &r.height, &maxval, &used) != 3 ||
      maxval != 65535)
    return {};
  const size_t n = size_t(r.width) * size_t(r.height) * 3;
  if (b.size() < size_t(used) + 1 + 2 * n) return {};
  r.px.resize(n);
  const uint8_t* s = b.data() + used + 1;
  for (size_t i = 0; i < n; ++i) r.px[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
  return r;
}

// Share of the lit, unsaturated pixels whose colour is not the reference
// pixel's at (x + dx, y + dy): our output scales all three channels of a
// pixel by one factor (its brightness's gamma entry), so each must be the
// reference's linear values times the same factor. A shifted, turned or
// mirrored picture, or other colours, fails in every textured part.
double ColourMismatch(TIEBitmap& ours, const Ppm16& ref, int32_t dx, int32_t dy) {
  int64_t counted = 0, wrong = 0;
  const int32_t w = std::min(ours.Width, ref.width - dx), h = std::min(ours.Height, ref.height - dy);
  for (int32_t y = 0; y < h; ++y) {
    const uint16_t* o = static_cast<const uint16_t*>(ours.GetScanline(y));
    const uint16_t* r = ref.px.data() + (size_t(y + dy) * size_t(ref.width) + size_t(dx)) * 3;
    for (int32_t x = 0; x < w; ++x, o += 3, r += 3) {
      const double rs = double(r[0]) + r[1] + r[2], os = double(o[0]) + o[1] + o[2];
      if (rs < 1500 || std::max({o[0], o[1], o[2]}) == 65535) continue;
      ++counted;
      const double f = os / rs;
      for (int c = 0; c < 3; ++c)
        if (std::abs(o[c] - f * r[c]) > 0.02 * os / 3 + 2 * f + 2) {
          ++wrong;
          break;
        }
    }
  }
  return counted ? double(wrong) / double(counted) : 1.0;
}

}  // namespace

TEST(RawTools, CameraFileMatchesTheDecodersToolWithTheSameOptions) {
  if (!std::filesystem::exists(kCameraFile)) {
    if (iotest::InCI()) FAIL() << kCameraFile << " is missing (rawtran-doc)";
    GTEST_SKIP() << kCameraFile << " is missing (rawtran-doc)";
  }
  IOTEST_REQUIRE_TOOL("dcraw_emu");
  const Bytes file = iotest::ReadFileBytes(kCameraFile);
  struct Case {
    const char* name;
    bool half;
    const char* args;  // the tool: linear 16 bits, no Fuji turn or stretch, no flip
    int32_t trim;
  };
  for (const Case& c : {Case{"bilinear", false, "-q 0", 1}, Case{"half size", true, "-h", 0}}) {
    SCOPED_TRACE(c.name);
    Decoded d;
    d.params.IsNativePixelFormat = true;
    d.params.RAW_HalfSize = c.half;
    Decode(file, d);
    ASSERT_FALSE(d.aborting);
    const auto out = std::filesystem::temp_directory_path() / ("lf_raw_" + std::to_string(getpid()) + ".ppm");
    ASSERT_TRUE(iotest::Run(std::string("dcraw_emu -4 -j -t 0 ") + c.args + " -Z " + out.string() + " " + kCameraFile));
    const Ppm16 ref = ReadPpm16(out);
    std::filesystem::remove(out);
    ASSERT_GT(ref.width, 0);
    // Same picture, less the interpolation's one-pixel border.
    EXPECT_EQ(d.bitmap.Width, ref.width - 2 * c.trim);
    EXPECT_EQ(d.bitmap.Height, ref.height - 2 * c.trim);
    EXPECT_EQ(d.params.Width, c.half ? 2 * ref.width - 2 : ref.width - 2);
    ASSERT_EQ(d.bitmap.PixelFormat, ieRGB48);
    const double aligned = ColourMismatch(d.bitmap, ref, c.trim, c.trim);
    const double shifted = ColourMismatch(d.bitmap, ref, c.trim + 1, c.trim);
    EXPECT_LT(aligned, 0.002);
    EXPECT_GT(shifted, 20 * aligned + 0.01);
    // A sensible exposure: the white point puts the picture's middle
    // tones in the middle.
    double sum = 0;
    for (int32_t y = 0; y < d.bitmap.Height; y += 7) {
      const uint16_t* o = static_cast<const uint16_t*>(d.bitmap.GetScanline(y));
      for (int32_t x = 0; x < d.bitmap.Width; x += 7) sum += (o[3 * x] + o[3 * x + 1] + o[3 * x + 2]) / 3.0;
    }
    const double mean = sum / double(((d.bitmap.Height + 6) / 7) * ((d.bitmap.Width + 6) / 7)) / 65535;
    EXPECT_GT(mean, 0.15);
    EXPECT_LT(mean, 0.85);
    std::printf("%s: mismatch %.5f aligned, %.5f shifted; mean level %.3f\n", c.name, aligned, shifted, mean);
  }
}

TEST(RawTools, CameraFileExifAndThumbnail) {
  if (!std::filesystem::exists(kCameraFile)) {
    if (iotest::InCI()) FAIL() << kCameraFile << " is missing (rawtran-doc)";
    GTEST_SKIP() << kCameraFile << " is missing (rawtran-doc)";
  }
  const Bytes file = iotest::ReadFileBytes(kCameraFile);
  Decoded d;
  d.params.RAW_LoadEXIFThumbnail = true;
  Decode(file, d);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(d.params.EXIF_Make, "Canon");
  EXPECT_EQ(d.params.EXIF_Model, "Canon EOS 30D");
  EXPECT_EQ(d.params.DpiX, 72);
  EXPECT_NE(d.params.RAW_Camera.find("EOS 30D"), std::string::npos);
  ASSERT_TRUE(d.params.EXIF_Bitmap && !d.params.EXIF_Bitmap->IsEmpty());
  EXPECT_EQ(d.bitmap.Width, d.params.EXIF_Bitmap->Width);
  EXPECT_LT(d.bitmap.Width, 3504);
  std::printf("thumbnail %d x %d\n", d.bitmap.Width, d.bitmap.Height);
}
