// ICO and CUR: round trips of every bit count and size, hand-made cursors,
// PNG-compressed entries, damaged directories, and icotool and ImageMagick
// as the independent writers and readers.

#include "imageio/codecs/ico/icofilt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/png/pngfilt.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

struct Result {
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> alpha;
  bool aborted = false;
  iotest::Rgba Pixels() {
    if (alpha) bitmap.GetAlphaChannel()->CopyFromMask(alpha.get());
    return iotest::FromBitmap(bitmap);
  }
};

void Read(const Bytes& b, Result& r, bool cursor = false) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  iotest::TestProgress progress;
  (cursor ? ReadCur : ReadIco)(s, r.bitmap, r.params, progress, false, r.alpha, false);
  r.aborted = progress.aborting;
}

Bytes Write(TIEBitmap& b, std::vector<TIEIcoSize> sizes, std::vector<int32_t> bits, bool* aborted = nullptr,
            TIOParamsVals* paramsOut = nullptr) {
  TMemoryStream s;
  iotest::TestProgress progress;
  TIOParamsVals params;
  WriteIco(s, b, paramsOut ? *paramsOut : params, progress, sizes, bits);
  if (aborted) *aborted = progress.aborting;
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

TEST(IcoWrite, EveryBitCountReadsBack) {
  struct Kind {
    int32_t bits;
    TIEPixelFormat format;
    int levels;
    bool alpha;
  };
  const Kind kinds[] = {{1, ie1g, 256, false},
                        {4, ie24RGB, 2, true},
                        {8, ie24RGB, 4, true},
                        {24, ie24RGB, 256, false},
                        {32, ie24RGB, 256, true}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.bits);
    // Odd widths: a 4-bit row ends in half a byte.
    auto src = iotest::TestPicture(21, 13, k.format, k.levels, false);
    if (k.alpha) {
      for (int32_t y = 0; y < 13; ++y)
        for (int32_t x = 0; x < 21; ++x)
          src->SetAlphaPixel(x, y, k.bits == 32 ? uint8_t(x * 12) : (x + y) % 3 ? 255 : 0);
    }
    bool aborted = true;
    const Bytes file = Write(*src, {{21, 13}}, {k.bits}, &aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(GetLe16(file.data() + 6 + 6), k.bits);
    Result r;
    Read(file, r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.ICO_Sizes[0], (TIEIcoSize{21, 13}));
    auto want = iotest::FromBitmap(*src);
    // Transparent pixels of 4- and 8-bit images show the background (white).
    if (k.alpha && k.bits < 32) {
      for (size_t i = 0; i < want.px.size(); i += 4)
        if (want.px[i + 3] == 0) want.px[i] = want.px[i + 1] = want.px[i + 2] = 255;
    }
    EXPECT_EQ(iotest::CountDifferent(r.Pixels(), want, 0, k.alpha), 0);
  }
}

TEST(IcoWrite, SeveralSizesAndTheDirectory) {
  auto src = iotest::TestPicture(64, 64, ie24RGB, 4, false);
  const Bytes file = Write(*src, {{64, 64}, {32, 32}, {256, 256}}, {8, 32, 24});
  ASSERT_EQ(GetLe16(file.data() + 4), 3);
  TIEMemStream counted(file.data(), int64_t(file.size()));
  counted.SetPosition(0);
  EXPECT_EQ(IcoImageCount(counted), 3);
  EXPECT_EQ(counted.Position(), 0);
  const uint8_t* e = file.data() + 6;
  EXPECT_EQ(e[0], 64);
  EXPECT_EQ(e[16 + 0], 32);
  EXPECT_EQ(e[32 + 0], 0);  // 256 is written as 0
  EXPECT_EQ(GetLe16(e + 16 + 6), 32);
  Result second;
  second.params.ICO_ImageIndex = 1;
  Read(file, second);
  ASSERT_FALSE(second.aborted);
  EXPECT_EQ(second.bitmap.Width, 32);
  // Entries of size 0 take no place in the size list.
  EXPECT_EQ(second.params.ICO_Sizes[2], (TIEIcoSize{}));
  Result beyond;
  beyond.params.ICO_ImageIndex = 3;
  Read(file, beyond);
  EXPECT_FALSE(beyond.aborted);
  EXPECT_TRUE(beyond.bitmap.IsEmpty());

  // Entries of 8 bits and below describe their image as the true-colour
  // ones do: colour count (0 for 256), one plane, the bit count.
  auto indexed = iotest::TestPicture(16, 16, ie24RGB, 4, false);
  const Bytes small = Write(*indexed, {{16, 16}, {16, 16}, {16, 16}}, {1, 4, 8});
  for (const auto& [slot, colours, bitCount] : {std::tuple{0, 2, 1}, {1, 16, 4}, {2, 0, 8}}) {
    const uint8_t* d = small.data() + 6 + 16 * slot;
    EXPECT_EQ(d[2], colours) << bitCount;
    EXPECT_EQ(GetLe16(d + 4), 1) << bitCount;
    EXPECT_EQ(GetLe16(d + 6), bitCount);
  }

  // Sizes a directory byte cannot hold are refused, not wrapped.
  bool aborted = false;
  Write(*src, {{300, 300}}, {24}, &aborted);
  EXPECT_TRUE(aborted);
  // Saving after other data: offsets count from the icon's start.
  TMemoryStream s;
  s.Write("junk", 4);
  iotest::TestProgress progress;
  TIOParamsVals params;
  const std::vector<TIEIcoSize> sizes{{16, 16}};
  const std::vector<int32_t> bits{24};
  WriteIco(s, *src, params, progress, sizes, bits);
  Result after;
  Read(Bytes(s.Memory() + 4, s.Memory() + s.GetSize()), after);
  EXPECT_FALSE(after.aborted);
  EXPECT_EQ(after.bitmap.Width, 16);
}

// A picture larger than every image asked for is scaled down: the file
// is written (the flag stays clear) and the reason says so, naming what it
// holds. A picture that one image holds whole gives no reason.
TEST(IcoWrite, APictureScaledDownIsToldWithTheSizesWritten) {
  struct Case {
    int32_t w, h;
    std::vector<TIEIcoSize> sizes;
    std::vector<int32_t> bits;
    const char* told;  // nullptr: no reason
  } const cases[] = {
      {280, 184, {{64, 64}}, {8}, "written as an icon of 64 x 64 pixels at 8 bits a pixel"},
      {80,
       40,
       {{64, 64}, {32, 32}},
       {8, 4},
       "written as icons of 64 x 64 pixels at 8 bits a pixel and 32 x 32 pixels at 4 bits a pixel"},
      {64, 64, {{64, 64}, {32, 32}}, {8, 24}, nullptr},
      {40, 20, {{64, 64}}, {24}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    auto src = iotest::TestPicture(c.w, c.h, ie24RGB, 4, false);
    TMemoryStream s;
    iotest::TestProgress progress;
    TIOParamsVals params;
    WriteIco(s, *src, params, progress, c.sizes, c.bits);
    EXPECT_FALSE(progress.aborting);
    EXPECT_EQ(progress.reason.Kind(), c.told ? iearTooLarge : iearNone);
    EXPECT_EQ(progress.reason.Text(), c.told ? c.told : "");
    Result r;
    Read(Bytes(s.Memory(), s.Memory() + s.GetSize()), r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap.Width, c.sizes[0].Width);
    EXPECT_EQ(r.bitmap.Height, c.sizes[0].Height);
  }
}

// A cursor built by hand: 4 x 2, 1 bit, hot spot (7, 9), size bytes 0.
Bytes HandCursor(uint16_t hotX, uint16_t hotY) {
  Bytes b(6 + 16, 0);
  PutLe16(b.data() + 2, 2);
  PutLe16(b.data() + 4, 1);
  PutLe16(b.data() + 6 + 4, hotX);
  PutLe16(b.data() + 6 + 6, hotY);
  Bytes image(40, 0);
  PutLe32(image.data(), 40);
  PutLe32(image.data() + 4, 4);
  PutLe32(image.data() + 8, 4);
  PutLe16(image.data() + 12, 1);
  PutLe16(image.data() + 14, 1);
  image.insert(image.end(), {0, 0, 0, 0, 255, 255, 255, 0});  // black, white
  image.insert(image.end(), {0xA0, 0, 0, 0, 0x50, 0, 0, 0});  // colour rows, bottom first
  image.insert(image.end(), {0x10, 0, 0, 0, 0x00, 0, 0, 0});  // mask rows
  PutLe32(b.data() + 6 + 8, uint32_t(image.size()));
  PutLe32(b.data() + 6 + 12, uint32_t(b.size()));
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

TEST(CurRead, HotSpotSizeFromTheHeaderAndMask) {
  Result r;
  Read(HandCursor(7, 9), r, true);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.CUR_XHotSpot, 7);
  EXPECT_EQ(r.params.CUR_YHotSpot, 9);
  ASSERT_EQ(r.bitmap.Width, 4);
  ASSERT_EQ(r.bitmap.Height, 2);
  const auto px = r.Pixels();
  EXPECT_EQ(px.At(1, 0)[0], 255);  // top row 0x50: pixel 1 white
  EXPECT_EQ(px.At(0, 1)[0], 255);  // bottom row 0xA0: pixel 0 white
  ASSERT_NE(r.alpha, nullptr);
  EXPECT_EQ(px.At(3, 1)[3], 0);  // mask bit set
  EXPECT_EQ(px.At(2, 1)[3], 255);
}

TEST(IcoRead, PngEntriesGoThroughThePngCodec) {
  auto src = iotest::TestPicture(300, 280, ie24RGB, 256, true);
  TMemoryStream png;
  iotest::TestProgress progress;
  TIOParamsVals params;
  TIEMask mask;
  src->GetAlphaChannel()->CopyToMask(mask);
  WritePngStream(png, *src, params, progress, &mask);
  ASSERT_FALSE(progress.aborting);
  Bytes file(22, 0);
  PutLe16(file.data() + 2, 1);
  PutLe16(file.data() + 4, 1);
  file[6] = 44;  // sizes above 256 do not fit their byte; the PNG knows
  file[7] = 24;
  PutLe32(file.data() + 6 + 8, uint32_t(png.GetSize()));
  PutLe32(file.data() + 6 + 12, 22);
  file.insert(file.end(), png.Memory(), png.Memory() + png.GetSize());
  Result r;
  Read(file, r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(iotest::CountDifferent(r.Pixels(), iotest::FromBitmap(*src)), 0);
}

TEST(IcoRead, DamagedFiles) {
  auto src = iotest::TestPicture(8, 8, ie24RGB, 4, false);
  const Bytes good = Write(*src, {{8, 8}}, {8});
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes hugeWidth = good, badBits = good, badOffset = good, compressed = good;
  const size_t image = GetLe32(good.data() + 6 + 12);
  PutLe32(hugeWidth.data() + image + 4, 60000);
  PutLe32(hugeWidth.data() + image + 8, 120000);
  PutLe16(badBits.data() + image + 14, 7);
  PutLe32(badOffset.data() + 6 + 12, 1u << 30);
  PutLe32(compressed.data() + image + 16, 1);
  // Sides whose 32-bit rows times their count pass 64 bits (a fuzz finding).
  Bytes largest = Write(*src, {{8, 8}}, {32});
  const size_t largestImage = GetLe32(largest.data() + 6 + 12);
  PutLe32(largest.data() + largestImage + 4, 0x7FFFFFFF);
  PutLe32(largest.data() + largestImage + 8, 0x7FFFFFFE);
  const Case cases[] = {
      {"huge width", hugeWidth},
      {"largest sides of 32-bit pixels", largest},
      {"bit count 7", badBits},
      {"offset beyond the data", badOffset},
      {"compressed header", compressed},
      {"cut image", Bytes(good.begin(), good.end() - 200)},
      {"directory count beyond the data",
       [] {
         Bytes b(22, 0);
         PutLe16(b.data() + 2, 1);
         PutLe16(b.data() + 4, 60000);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Read(c.file, r);
    EXPECT_TRUE(r.aborted);
  }
}

// A directory of every entry a file may list, all pointing at the one
// image of `good`: its entries are read in pieces, the owner asked between
// them.
Bytes LongDirectory(const Bytes& good) {
  constexpr size_t kCount = 65535;
  const size_t imageAt = GetLe32(good.data() + 6 + 12), imageBytes = GetLe32(good.data() + 6 + 8);
  Bytes b(6 + 16 * kCount, 0);
  PutLe16(b.data() + 2, 1);
  PutLe16(b.data() + 4, uint16_t(kCount));
  for (size_t i = 0; i < kCount; ++i) {
    std::memcpy(b.data() + 6 + 16 * i, good.data() + 6, 16);
    PutLe32(b.data() + 6 + 16 * i + 12, uint32_t(b.size()));
  }
  b.insert(b.end(), good.begin() + ptrdiff_t(imageAt), good.begin() + ptrdiff_t(imageAt + imageBytes));
  return b;
}

TEST(IcoRead, ALongDirectoryIsReadInPiecesThatAskTheOwner) {
  auto src = iotest::TestPicture(8, 8, ie24RGB, 4, false);
  const Bytes file = LongDirectory(Write(*src, {{8, 8}}, {24}));
  {
    SCOPED_TRACE("an entry far into the directory");
    Result r;
    r.params.ICO_ImageIndex = 60000;
    TIEMemStream s(file.data(), int64_t(file.size()));
    iotest::CancelOnReport progress(1000);
    ReadIco(s, r.bitmap, r.params, progress, false, r.alpha, false);
    ASSERT_FALSE(progress.aborting);
    EXPECT_GE(progress.reports, 65535 / 4096);
    EXPECT_EQ(iotest::CountDifferent(r.Pixels(), iotest::FromBitmap(*src)), 0);
  }
  for (int at : {1, 8}) {
    SCOPED_TRACE(at);
    Result r;
    TIEMemStream s(file.data(), int64_t(file.size()));
    iotest::CancelOnReport progress(at);
    ReadIco(s, r.bitmap, r.params, progress, false, r.alpha, false);
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(progress.reportsAfter, 0);  // nothing more of the walk after the stop
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_EQ(progress.reason.Kind(), iearCancelled);
  }
}

// --- icotool and ImageMagick as the independent writers and readers ---

// Pixels that differ, fully transparent ones counting by alpha only (the
// tools store them in any colour).
int64_t VisiblyDifferent(iotest::Rgba a, const iotest::Rgba& b) {
  if (a.px.size() == b.px.size()) {
    for (size_t i = 0; i < a.px.size(); i += 4)
      if (a.px[i + 3] == 0 && b.px[i + 3] == 0) std::memcpy(a.px.data() + i, b.px.data() + i, 3);
  }
  return iotest::CountDifferent(a, b);
}

class IcoTools : public ::testing::Test {
 protected:
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("convert");
    IOTEST_REQUIRE_TOOL("icotool");
  }
  lftest::ScratchDir dir;
};

TEST_F(IcoTools, OurIconsExtractLikeWeReadThem) {
  auto src = iotest::TestPicture(32, 32, ie24RGB, 4, true);
  const auto ico = dir / "ours.ico";
  iotest::WriteFileBytes(ico, Write(*src, {{32, 32}, {16, 16}, {48, 48}}, {32, 8, 24}));
  ASSERT_TRUE(iotest::Run("icotool -x -o '" + dir.path().string() + "' '" + ico.string() + "'"));
  const std::pair<int, const char*> images[] = {
      {0, "ours_1_32x32x32.png"}, {1, "ours_2_16x16x8.png"}, {2, "ours_3_48x48x24.png"}};
  for (const auto& [index, png] : images) {
    SCOPED_TRACE(png);
    Result r;
    r.params.ICO_ImageIndex = index;
    Read(iotest::ReadFileBytes(ico), r);
    ASSERT_FALSE(r.aborted);
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(dir / png, dir.path());
    ASSERT_GT(theirs.width, 0);
    EXPECT_EQ(VisiblyDifferent(r.Pixels(), theirs), 0);
  }
}

TEST_F(IcoTools, TheirIconsDecodeLikeTheyDo) {
  const auto png = dir / "src.png";
  ASSERT_TRUE(iotest::Run("convert -size 32x32 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel -depth 8 '" +
                          png.string() + "'"));
  const auto big = dir / "big.png";
  ASSERT_TRUE(iotest::Run("convert -size 256x256 gradient:green-yellow -depth 8 '" + big.string() + "'"));
  const auto ico = dir / "theirs.ico";
  ASSERT_TRUE(iotest::Run("icotool -c -o '" + ico.string() + "' '" + png.string() + "' -r '" + big.string() + "'"));
  const iotest::Rgba want32 = iotest::DecodeWithImageMagick(png, dir.path());
  Result r;
  Read(iotest::ReadFileBytes(ico), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(VisiblyDifferent(r.Pixels(), want32), 0);
  // The 256 x 256 PNG entry (size bytes 0) is the directory's last entry.
  Result bigRead;
  bigRead.params.ICO_ImageIndex = 1;
  Read(iotest::ReadFileBytes(ico), bigRead);
  ASSERT_FALSE(bigRead.aborted);
  EXPECT_EQ(iotest::CountDifferent(bigRead.Pixels(), iotest::DecodeWithImageMagick(big, dir.path())), 0);

  const auto magick = dir / "magick.ico";
  ASSERT_TRUE(iotest::Run("convert '" + png.string() + "' -define icon:auto-resize=48,16 '" + magick.string() + "'"));
  Result m;
  Read(iotest::ReadFileBytes(magick), m);
  ASSERT_FALSE(m.aborted);
  EXPECT_EQ(m.bitmap.Width, 48);
}

}  // namespace
