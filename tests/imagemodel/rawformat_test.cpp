/*
 * Checks that a TIEBitmap written as a raw record loads back unchanged and that damaged records
 * are refused. Records are saved to a buffer or a stream and loaded into a second bitmap, while
 * expected sizes and fixed byte offsets pin the layout itself. The damage test starts from one
 * good record, alters or cuts copies of it, and checks that a failed load leaves the target with
 * its earlier size, format and pixel.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "platform/stream.h"

namespace {

std::vector<uint8_t> Record(TIEBitmap& b) {
  // The size has to be asked for first: the save gets a bare pointer and no length, so the vector
  // must already be long enough.
  std::vector<uint8_t> r(static_cast<size_t>(b.GetRawFormatSize()));
  b.SaveRawToBuffer(r.data(), nullptr);
  return r;
}

// Writes the lowest byte first whatever the byte order of the host, to match the integers in the
// record.
void SetLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST(RawFormat, LayoutOfASmallRecord) {
  TIEBitmap b(2, 2, ie24RGB);
  b.SetPixelRGB(0, 0, TRGB{11, 12, 13});
  std::vector<uint8_t> r = Record(b);
  // A row of 2 x 3 = 6 bytes is padded to 8, so the pixels take bytes 75 to 90 and the alpha flag
  // is byte 91. With alpha, each 2-byte row is padded to 4 and one last byte holds Full.
  ASSERT_EQ(r.size(), 92u);  // 75 + 8 x 2 + 1
  EXPECT_EQ(std::memcmp(r.data(), "TZIRERARAZED", 12), 0);
  EXPECT_EQ(r[75], 11);  // the top row comes first
  EXPECT_EQ(r[81], 0);   // padding, zero
  EXPECT_EQ(r[91], 0);   // no alpha
  b.GetAlphaChannel();   // all 255, Full
  b.AlphaChannel->SetFull(true);
  r = Record(b);
  ASSERT_EQ(r.size(), 101u);  // + 4 x 2 + 1
  EXPECT_EQ(r[91], 1);
  EXPECT_EQ(r.back(), 1);
}

TEST(RawFormat, SaveAndLoadReproduceEverything) {
  TIEBitmap b(5, 3, ie8p);
  for (int i = 0; i < 256; ++i) b.Palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(255 - i), 7};
  b.SetPixel8(4, 2, 99);
  TIEBitmap* a = b.GetAlphaChannel();
  a->SetPixel8(4, 2, 3);
  a->SetFull(false);
  b.QuantizerColors = 77;
  // Both limits are exact in binary, so the equality checks after loading need no tolerance.
  b.DisplayRangeMin = 1.5;
  b.DisplayRangeMax = 250.25;
  b.ChannelOffsets[0] = -5;
  b.ChannelOffsets[2] = 9;
  b.DisplayAdjust = true;
  b.Contrast = -40;
  const std::vector<uint8_t> r = Record(b);
  EXPECT_EQ(r[16], 0);  // palette length 256, little-endian
  EXPECT_EQ(r[17], 1);

  TIEBitmap back;
  ASSERT_TRUE(back.LoadRawFromBuffer(r.data(), int64_t(r.size()), nullptr));
  EXPECT_EQ(back.PixelFormat, ie8p);
  EXPECT_EQ(back.Width, 5);
  EXPECT_EQ(back.Palette[200], (TRGB{200, 55, 7}));
  EXPECT_EQ(back.GetPixel8(4, 2), 99);
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_EQ(back.GetAlphaPixel(4, 2), 3);
  EXPECT_FALSE(back.AlphaChannel->Full);
  EXPECT_EQ(back.QuantizerColors, 77);
  EXPECT_EQ(back.DisplayRangeMin, 1.5);
  EXPECT_EQ(back.DisplayRangeMax, 250.25);
  EXPECT_EQ(back.ChannelOffsets[0], -5);
  EXPECT_EQ(back.ChannelOffsets[2], 9);
  EXPECT_TRUE(back.DisplayAdjust);
  EXPECT_EQ(back.Contrast, -40);

  // Through a stream, and every other pixel format.
  for (TIEPixelFormat pf : {ie1g, ie8g, ieGray16, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32}) {
    TIEBitmap p(9, 2, pf);
    // For ie1g the count is 9 / 8 = 1 whole byte, so the ninth pixel is neither filled here nor
    // compared below.
    std::memset(p.GetScanline(1), 0x5A, size_t((9 * PixelFormatBits(pf)) / 8));
    TMemoryStream s;
    p.SaveRawToBuffer(nullptr, &s);
    EXPECT_EQ(s.Size(), p.GetRawFormatSize());
    // Saving leaves the stream position at the end, and the load must start at the first byte.
    s.SetPosition(0);
    TIEBitmap q;
    ASSERT_TRUE(q.LoadRawFromBuffer(nullptr, 0, &s)) << int(pf);
    EXPECT_EQ(q.PixelFormat, pf);
    EXPECT_EQ(std::memcmp(q.GetScanline(1), p.GetScanline(1), size_t((9 * PixelFormatBits(pf)) / 8)), 0) << int(pf);
  }
}

TEST(RawFormat, DamagedRecordsAreRefusedWithTheBufferKept) {
  TIEBitmap src(6, 4, ie24RGB);
  src.GetAlphaChannel();
  const std::vector<uint8_t> good = Record(src);
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  auto with = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> r = good;
    SetLe32(r, at, v);
    return r;
  };
  auto withByte = [&](size_t at, uint8_t v) {
    // The pixel format is one byte; SetLe32 at offset 28 would also overwrite the three bytes
    // after it.
    std::vector<uint8_t> r = good;
    r[at] = v;
    return r;
  };
  // Each entry changes one field and keeps the rest valid, so a refusal points to that field. The
  // truncations added below go byte by byte up to length 80, past the 75-byte header, and then in
  // steps of 7.
  std::vector<Case> cases = {
      {"magic in lower case",
       [&] {
         std::vector<uint8_t> r = good;
         std::memcpy(r.data(), "tzirerarazed", 12);
         return r;
       }()},
      {"version -1", with(12, uint32_t(-1))},
      {"negative palette length", with(16, uint32_t(-3))},
      {"palette past the data", with(16, 100000)},
      {"width 0", with(20, 0)},
      {"huge width", with(20, 0x7FFFFFFF)},
      {"width beyond the rows", with(20, 600)},
      {"negative height", with(24, uint32_t(-4))},
      {"pixel format 0", withByte(28, 0)},
      {"pixel format 11", withByte(28, 11)},
      {"row alignment 0", with(71, 0)},
      {"row alignment 12", with(71, 12)},
      {"row alignment -32", with(71, uint32_t(-32))},
  };
  // Every truncation of the record.
  for (size_t n = 0; n < good.size(); n += (n < 80 ? 1 : 7))
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(n))});
  for (const Case& c : cases) {
    TIEBitmap target(3, 3, ie8g);
    target.SetPixel8(2, 2, 42);
    EXPECT_FALSE(target.LoadRawFromBuffer(c.record.data(), int64_t(c.record.size()), nullptr))
        << c.name << " " << c.record.size();
    EXPECT_EQ(target.Width, 3) << c.name;
    EXPECT_EQ(target.PixelFormat, ie8g) << c.name;
    EXPECT_EQ(target.GetPixel8(2, 2), 42) << c.name;
  }
  // A stream that ends early answers false too.
  TMemoryStream s;
  // The header and the pixels are complete here; the cut falls in the last alpha row and the Full
  // byte, so the load fails only at the very end and must still leave the target as it was.
  s.Write(good.data(), int64_t(good.size()) - 5);
  s.SetPosition(0);
  TIEBitmap target(3, 3, ie8g);
  EXPECT_FALSE(target.LoadRawFromBuffer(nullptr, 0, &s));
  EXPECT_EQ(target.Width, 3);
}

}  // namespace
