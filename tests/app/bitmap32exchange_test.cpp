// The picture handed to a filter plug-in and its result taken back: every
// pixel format the editor holds goes out as opaque blue, green, red; the
// result comes back as a 24-bit picture; row padding and alpha stay out.

#include "app/bitmap32exchange.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imagemodel/iebitmap.h"

namespace {

// Fills every byte of the storage, padding included, with a pattern that
// differs from row to row; float pictures get values from 0 to 1.
void FillRows(TIEBitmap& b) {
  for (int32_t y = 0; y < b.Height; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int32_t i = 0; i < b.GetRowLen(); ++i) row[i] = uint8_t(i * 29 + y * 71 + 3);
    if (b.GetPixelFormat() == ie32f)
      for (int32_t x = 0; x < b.Width; ++x) {
        const float v = float((x * 3 + y * 5) % 11) / 10.0f;
        std::memcpy(row + 4 * x, &v, 4);
      }
  }
  if (b.GetPixelFormat() == ie8p)
    for (int32_t i = 0; i < 256; ++i) b.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
}

TEST(Bitmap32Exchange, EveryPixelFormatGoesOutAsItsColoursWithOpaqueAlpha) {
  // An odd width: rows of most formats end in padding.
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ieGray16, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap source(7, 5, pf);
    ASSERT_FALSE(source.IsEmpty());
    FillRows(source);
    lf::TBitmap32 out(2, 2);
    ExportToBitmap32(source, out);
    ASSERT_EQ(out.Width(), 7);
    ASSERT_EQ(out.Height(), 5);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x) {
        const TRGB c = source.GetPixelAsRGB(x, y);
        ASSERT_EQ(*out.PixelPtr(x, y), lf::Color32(c.r, c.g, c.b, 0xFF)) << x << "," << y;
      }
  }
}

TEST(Bitmap32Exchange, KnownPixelsOfTheCommonFormats) {
  struct Case {
    TIEPixelFormat format;
    uint8_t bytes[4];  // the first pixel as stored
    lf::TColor32 expected;
  };
  const Case cases[] = {
      {ie24RGB, {0x10, 0x20, 0x30}, lf::Color32(0x30, 0x20, 0x10)},         // stored blue, green, red
      {ieRGBA32, {0x10, 0x20, 0x30, 0x00}, lf::Color32(0x30, 0x20, 0x10)},  // a transparent pixel goes out opaque
      {ie8g, {0x5A}, lf::Color32(0x5A, 0x5A, 0x5A)},
      {ie1g, {0x80}, lf::Color32(0xFF, 0xFF, 0xFF)},  // 1 = white, leftmost bit first
      {ie1g, {0x7F}, lf::Color32(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format));
    TIEBitmap source(3, 2, c.format);
    for (int32_t y = 0; y < 2; ++y) std::memset(source.GetScanline(y), 0xC7, size_t(source.GetRowLen()));
    std::memcpy(source.GetScanline(1), c.bytes, size_t(std::max(1, PixelFormatBits(c.format) / 8)));
    lf::TBitmap32 out;
    ExportToBitmap32(source, out);
    EXPECT_EQ(*out.PixelPtr(0, 1), c.expected);
  }
}

TEST(Bitmap32Exchange, A24BitPictureComesBackUnchanged) {
  // Widths whose rows end with 0 to 3 bytes of padding.
  for (int32_t width : {1, 2, 3, 4, 5, 13}) {
    SCOPED_TRACE(width);
    TIEBitmap source(width, 4, ie24RGB);
    FillRows(source);
    lf::TBitmap32 exchanged;
    ExportToBitmap32(source, exchanged);
    TIEBitmap back(2, 9, ie8g);  // a picture of another shape and format is replaced
    ASSERT_TRUE(ImportFromBitmap32(exchanged, back));
    ASSERT_EQ(back.GetPixelFormat(), ie24RGB);
    ASSERT_EQ(back.Width, width);
    ASSERT_EQ(back.Height, 4);
    for (int32_t y = 0; y < 4; ++y)
      EXPECT_EQ(std::memcmp(back.GetScanline(y), source.GetScanline(y), size_t(width) * 3), 0) << y;
  }
}

TEST(Bitmap32Exchange, TheResultKeepsItsColoursAndDropsItsAlpha) {
  lf::TBitmap32 result(3, 2);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x)
      *result.PixelPtr(x, y) = lf::Color32(uint8_t(x * 80), uint8_t(y * 90 + 7), 0x33, uint8_t(x * y * 60));
  TIEBitmap back;
  ASSERT_TRUE(ImportFromBitmap32(result, back));
  EXPECT_FALSE(back.HasAlphaChannel());
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) {
      const TRGB c = back.GetPixelAsRGB(x, y);
      EXPECT_EQ(lf::Color32(c.r, c.g, c.b, 0), *result.PixelPtr(x, y) & 0x00FFFFFFu) << x << "," << y;
    }
}

TEST(Bitmap32Exchange, SizesThePictureCannotTakeAreRefused) {
  TIEBitmap back(2, 2, ie24RGB);
  EXPECT_FALSE(ImportFromBitmap32(lf::TBitmap32(), back));
  // One pixel wider than any picture may be.
  EXPECT_FALSE(ImportFromBitmap32(lf::TBitmap32(kMaxImageSide + 1, 1), back));
  // An empty picture empties the exchange bitmap.
  TIEBitmap empty;
  lf::TBitmap32 out(4, 4);
  ExportToBitmap32(empty, out);
  EXPECT_TRUE(out.Empty());
}

}  // namespace
