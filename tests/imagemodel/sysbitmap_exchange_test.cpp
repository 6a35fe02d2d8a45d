// The exchange between a buffer and the system bitmap: wrapped bitmaps
// read back by their format and follow a reshape behind the buffer's back
// at the sync (never at a const read), the drawing surface, and both copy
// directions for every format.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "pixeltest_util.h"
#include "platform/sysbitmap.h"

using pixeltest::Make;
using pixeltest::Row;

namespace {

// A 4 x 3 system bitmap of `format` whose row 0 starts with `bytes`;
// pf1bit, pf4bit and pf8bit carry the palette entry 5 = (10, 20, 30) and
// entry 1 = (200, 100, 50), or the gray ramp.
void MakeSystemBitmap(TBitmap& vcl, TVclPixelFormat format, const std::vector<uint8_t>& bytes, bool grayTable = false) {
  ASSERT_TRUE(vcl.SetPixelFormat(format));
  ASSERT_TRUE(vcl.SetSize(4, 3));
  if (grayTable) {
    vcl.SetGrayColorTable();
  } else {
    const TPaletteEntry one{200, 100, 50, 0}, five{10, 20, 30, 0};
    vcl.SetPaletteEntries(1, 1, &one);
    vcl.SetPaletteEntries(5, 1, &five);
  }
  ASSERT_LE(int32_t(bytes.size()), vcl.RowLen());
  std::memcpy(vcl.ScanLine(0), bytes.data(), bytes.size());
}

TEST(SystemBitmapExchange, WrappedBitmapsReadBackByTheirFormat) {
  struct Case {
    const char* name;
    TVclPixelFormat format;
    bool grayTable;
    TIEPixelFormat want;
  } cases[] = {
      {"32 bits", pf32bit, false, ieRGBA32},
      {"24 bits", pf24bit, false, ie24RGB},
      {"1 bit", pf1bit, false, ie1g},
      {"8 bits, gray ramp", pf8bit, true, ie8g},
      {"8 bits, other colours", pf8bit, false, ie8p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap vcl;
    MakeSystemBitmap(vcl, c.format, {5, 5, 5, 5});
    if (c.grayTable) vcl.SetGrayColorTable();
    TIEBitmap b;
    b.WrapBitmap(&vcl, false);
    // The view, read before any getter, already knows the 8-bit formats.
    EXPECT_EQ(b.PixelFormat, c.want);
    EXPECT_EQ(b.GetPixelFormat(), c.want);
    EXPECT_EQ(b.Location, ieTBitmap);
    // No copy: the rows are the bitmap's.
    EXPECT_EQ(b.GetScanline(2), vcl.ScanLine(2));
    if (c.want == ie8p) {
      EXPECT_EQ(b.GetPixelAsRGB(0, 0), (TRGB{30, 20, 10}));
    } else if (c.want == ie8g) {
      EXPECT_EQ(b.GetPixel8(0, 0), 5);
    }
  }
}

TEST(SystemBitmapExchange, AWrappedBitmapReshapedBehindTheBufferIsSeenAfterTheSync) {
  TBitmap vcl;
  ASSERT_TRUE(vcl.SetPixelFormat(pf24bit));
  ASSERT_TRUE(vcl.SetSize(10, 10));
  TIEBitmap b;
  b.WrapBitmap(&vcl, false);
  TIEBitmap* alpha = b.GetAlphaChannel();
  ASSERT_NE(alpha, nullptr);
  alpha->SetPixel8(3, 3, 0);
  ASSERT_TRUE(vcl.SetSize(20, 5));
  // Until the sync, the views and the getters give the geometry the buffer
  // last saw, and reading them leaves the alpha channel alone.
  const TIEBitmap& before = b;
  const int32_t width = before.Width, height = before.Height, rowLen = before.RowLen;
  EXPECT_EQ(before.GetWidth(), width);
  EXPECT_EQ(before.GetHeight(), height);
  EXPECT_EQ(before.GetRowLen(), rowLen);
  EXPECT_EQ(width, 10);
  EXPECT_EQ(b.AlphaChannel.get(), alpha);
  EXPECT_EQ(alpha->Width, 10);
  EXPECT_EQ(alpha->GetPixel8(3, 3), 0);

  b.SyncFromVclBitmap();
  const int32_t syncedWidth = b.Width;
  EXPECT_EQ(syncedWidth, 20);
  EXPECT_EQ(b.GetWidth(), 20);
  EXPECT_EQ(b.Height, 5);
  EXPECT_EQ(b.GetHeight(), 5);
  EXPECT_EQ(b.RowLen, b.GetRowLen());
  EXPECT_EQ(b.RowLen, 60);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel->Width, 20);
  EXPECT_EQ(b.AlphaChannel->Height, 5);
  // The old values belonged to another geometry: the new channel is opaque.
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(b.AlphaChannel->GetPixel8(x, y), 255) << x << "," << y;
  EXPECT_EQ(b.GetScanline(4), vcl.ScanLine(4));
  // The bitmap stays the caller's.
  b.FreeImage(true);
  EXPECT_EQ(vcl.Width(), 20);
}

TEST(SystemBitmapExchange, WrappingKeepsNoAlphaChannelOfAnotherSize) {
  TBitmap first, second;
  ASSERT_TRUE(first.SetPixelFormat(pf24bit));
  ASSERT_TRUE(first.SetSize(3, 3));
  ASSERT_TRUE(second.SetPixelFormat(pf24bit));
  ASSERT_TRUE(second.SetSize(5, 2));
  TIEBitmap b;
  b.WrapBitmap(&first, false);
  b.SetAlphaPixel(0, 0, 0);
  b.WrapBitmap(&second, false);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel->Width, 5);
  EXPECT_EQ(b.AlphaChannel->Height, 2);
  EXPECT_EQ(b.GetAlphaPixel(4, 1), 255);
  EXPECT_EQ(b.GetAlphaPixel(0, 0), 255);
}

TEST(SystemBitmapExchange, ConstReadsOfAReshapedWrappedBitmapChangeNothing) {
  // Every const geometry read, on a buffer whose bitmap was reshaped (and
  // given a colour table) behind its back: neither the palette nor the
  // alpha channel nor the row table may be made anew by a read.
  struct Read {
    const char* name;
    int32_t (*read)(const TIEBitmap&);
  } reads[] = {
      {"GetWidth", [](const TIEBitmap& b) { return b.GetWidth(); }},
      {"GetHeight", [](const TIEBitmap& b) { return b.GetHeight(); }},
      {"GetBitCount", [](const TIEBitmap& b) { return b.GetBitCount(); }},
      {"GetPixelFormat", [](const TIEBitmap& b) { return int32_t(b.GetPixelFormat()); }},
      {"GetRowLen", [](const TIEBitmap& b) { return b.GetRowLen(); }},
      {"GetChannelCount", [](const TIEBitmap& b) { return b.GetChannelCount(); }},
      {"GetPaletteLength", [](const TIEBitmap& b) { return b.GetPaletteLength(); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    for (const bool empty : {false, true}) {
      SCOPED_TRACE(empty ? "empty bitmap" : "4 x 3 bitmap");
      TBitmap vcl;
      ASSERT_TRUE(vcl.SetPixelFormat(pf24bit));
      ASSERT_TRUE(vcl.SetSize(empty ? 0 : 4, empty ? 0 : 3));
      TIEBitmap b;
      b.WrapBitmap(&vcl, false);
      TIEBitmap* alpha = empty ? nullptr : b.GetAlphaChannel();
      const void* alphaRow = alpha ? alpha->GetScanline(0) : nullptr;
      const void* row = empty ? nullptr : b.GetScanline(0);
      ASSERT_EQ(b.Palette.get(), nullptr);
      ASSERT_TRUE(vcl.SetPixelFormat(pf8bit));  // a colour table, no gray ramp
      ASSERT_TRUE(vcl.SetSize(6, 2));
      const TIEBitmap& c = b;
      r.read(c);
      EXPECT_EQ(b.Palette.get(), nullptr);
      EXPECT_EQ(b.PaletteLength, 0);
      EXPECT_EQ(b.AlphaChannel.get(), alpha);
      if (alpha) {
        EXPECT_EQ(alpha->Width, 4);
        EXPECT_EQ(alpha->GetScanline(0), alphaRow);
        EXPECT_EQ(b.GetScanline(0), row);
      }
      EXPECT_EQ(c.Width, c.GetWidth());
      EXPECT_EQ(c.PixelFormat, c.GetPixelFormat());
      // The sync is where the buffer takes the bitmap's shape.
      b.SyncFromVclBitmap();
      EXPECT_EQ(b.GetPixelFormat(), ie8p);
      EXPECT_EQ(b.Width, 6);
      EXPECT_NE(b.Palette.get(), nullptr);
      EXPECT_EQ(b.GetScanline(1), vcl.ScanLine(1));
    }
  }
}

TEST(SystemBitmapExchange, AFormatTheSystemBitmapCannotTakeIsRefused) {
  // A conversion the system bitmap cannot make answers false and leaves
  // the buffer describing the rows it has, never a label of another row
  // length.
  struct Case {
    const char* name;
    TVclPixelFormat format;
    bool grayTable;
    TIEPixelFormat to;
    bool converted;
    TIEPixelFormat after;
  } cases[] = {
      {"24 bits to RGBA", pf24bit, false, ieRGBA32, false, ie24RGB},
      {"24 bits to CMYK", pf24bit, false, ieCMYK, false, ie24RGB},
      {"32 bits to 24 bits", pf32bit, false, ie24RGB, false, ieRGBA32},
      {"8-bit gray to palette", pf8bit, true, ie8p, false, ie8g},
      {"24 bits to gray", pf24bit, false, ie8g, true, ie8g},
      {"1 bit to 24 bits", pf1bit, false, ie24RGB, true, ie24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap vcl;
    MakeSystemBitmap(vcl, c.format, {0}, c.grayTable);
    TIEBitmap b;
    b.WrapBitmap(&vcl, false);
    EXPECT_EQ(b.SetPixelFormat(c.to), c.converted);
    EXPECT_EQ(b.PixelFormat, c.after);
    EXPECT_EQ(b.GetPixelFormat(), c.after);
    EXPECT_EQ(b.RowLen, b.GetRowLen());
    EXPECT_EQ(b.RowLen, vcl.RowLen());
  }
}

TEST(SystemBitmapExchange, GetCanvasMovesTheBufferToItsSystemBitmap) {
  for (TIELocation location : {ieInMemory, ieInTempFile}) {
    SCOPED_TRACE(int(location));
    auto b = Make(6, 4, ie24RGB, location);
    b->Fill(0x102030);
    TBitmap* canvas = b->GetCanvas();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(b->Location, ieTBitmap);
    EXPECT_EQ(canvas->Width(), 6);
    EXPECT_EQ(canvas->PixelFormat(), pf24bit);
    // The pixels came along, and what is drawn on the surface is the picture.
    EXPECT_EQ(b->GetPixelRGB(5, 3), (TRGB{0x10, 0x20, 0x30}));
    canvas->ScanLine(2)[3 * 4 + 1] = 99;
    EXPECT_EQ(b->GetPixelRGB(4, 2), (TRGB{0x10, 99, 0x30}));
    // Asked again: the same surface.
    EXPECT_EQ(b->GetCanvas(), canvas);
  }
  // A format the system bitmap cannot hold has no surface and stays put.
  auto cmyk = Make(3, 3, ieCMYK);
  EXPECT_EQ(cmyk->GetCanvas(), nullptr);
  EXPECT_EQ(cmyk->Location, ieInMemory);
  EXPECT_EQ(cmyk->GetPixelFormat(), ieCMYK);
}

TEST(SystemBitmapExchange, ImportTakesEveryFormat) {
  struct Case {
    const char* name;
    TVclPixelFormat format;
    bool monochrome;
    std::vector<uint8_t> row0;
    TIEPixelFormat want;
    TRGB first, second;  // pixels (0, 0) and (1, 0) as colours
  } cases[] = {
      {"16 bits white", pf16bit, false, {0xFF, 0xFF, 0x00, 0xF8}, ie24RGB, {248, 252, 248}, {0, 0, 248}},
      {"16 bits green", pf16bit, false, {0xE0, 0x07, 0x1F, 0x00}, ie24RGB, {0, 252, 0}, {248, 0, 0}},
      {"15 bits white", pf15bit, false, {0xFF, 0x7F, 0x00, 0x7C}, ie24RGB, {248, 248, 248}, {0, 0, 248}},
      {"15 bits green", pf15bit, false, {0xE0, 0x03, 0x1F, 0x00}, ie24RGB, {0, 248, 0}, {248, 0, 0}},
      {"24 bits", pf24bit, false, {1, 2, 3, 4, 5, 6}, ie24RGB, {1, 2, 3}, {4, 5, 6}},
      {"8 bits", pf8bit, false, {5, 1}, ie8p, {30, 20, 10}, {50, 100, 200}},
      {"4 bits: high nibble first", pf4bit, false, {0x51}, ie8p, {30, 20, 10}, {50, 100, 200}},
      {"1 bit monochrome", pf1bit, true, {0x40}, ie1g, {0, 0, 0}, {255, 255, 255}},
      {"1 bit with colours", pf1bit, false, {0x80}, ie8p, {50, 100, 200}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap vcl;
    MakeSystemBitmap(vcl, c.format, c.row0);
    vcl.Monochrome = c.monochrome;
    auto b = Make(2, 2, ie8g);
    b->SetFull(true);
    b->ImportFromTBitmap(vcl);
    ASSERT_EQ(b->GetPixelFormat(), c.want);
    EXPECT_EQ(b->GetWidth(), 4);
    EXPECT_EQ(b->GetHeight(), 3);
    EXPECT_FALSE(b->Full);
    EXPECT_EQ(b->GetPixelAsRGB(0, 0), c.first);
    EXPECT_EQ(b->GetPixelAsRGB(1, 0), c.second);
  }
  // 32 bits keep the fourth byte.
  TBitmap vcl;
  MakeSystemBitmap(vcl, pf32bit, {1, 2, 3, 77});
  auto b = Make(2, 2, ie8g);
  b->ImportFromTBitmap(vcl);
  ASSERT_EQ(b->GetPixelFormat(), ieRGBA32);
  EXPECT_EQ(Row(*b, 0)[3], 77);
  // A device-dependent bitmap leaves the buffer as it was but for Full.
  TBitmap device;
  ASSERT_TRUE(device.SetSize(4, 3));
  ASSERT_EQ(device.PixelFormat(), pfDevice);
  auto kept = Make(2, 2, ie8g);
  kept->Fill(9);
  kept->ImportFromTBitmap(device);
  EXPECT_EQ(kept->GetPixelFormat(), ie8g);
  EXPECT_EQ(kept->GetWidth(), 2);
  EXPECT_EQ(kept->GetPixel8(1, 1), 9);
  EXPECT_FALSE(kept->Full);
}

TEST(SystemBitmapExchange, ExportGivesTheFormatsASystemBitmapHolds) {
  struct Case {
    const char* name;
    TIEPixelFormat from;
    std::vector<uint8_t> row0;  // the buffer's row 0
    TVclPixelFormat want;
    std::vector<uint8_t> out0;  // the bitmap's row 0, as far as given
    bool grayTable;
  } cases[] = {
      {"16-bit gray: the high bytes", ieGray16, {0x34, 0x12, 0xFF, 0xAB}, pf8bit, {0x12, 0xAB}, true},
      {"8-bit gray", ie8g, {7, 200}, pf8bit, {7, 200}, true},
      {"24 bits", ie24RGB, {1, 2, 3, 4, 5, 6}, pf24bit, {1, 2, 3, 4, 5, 6}, false},
      {"32 bits", ieRGBA32, {1, 2, 3, 4}, pf32bit, {1, 2, 3, 4}, false},
      {"1 bit", ie1g, {0x80}, pf1bit, {0x80}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make(2, 2, c.from);
    std::memcpy(Row(*b, 0), c.row0.data(), c.row0.size());
    TBitmap vcl;
    b->ExportToTBitmap(vcl);
    ASSERT_EQ(vcl.PixelFormat(), c.want);
    EXPECT_EQ(vcl.Width(), 2);
    EXPECT_EQ(vcl.Height(), 2);
    EXPECT_EQ(std::vector<uint8_t>(vcl.ScanLine(0), vcl.ScanLine(0) + c.out0.size()), c.out0);
    EXPECT_EQ(vcl.IsGrayColorTable(), c.grayTable);
  }
  // 32-bit float: the low byte of Trunc(f x 255).
  auto f = Make(2, 1, ie32f);
  const float values[2] = {0.5f, 2.0f};
  std::memcpy(Row(*f, 0), values, sizeof values);
  TBitmap gray;
  f->ExportToTBitmap(gray);
  ASSERT_EQ(gray.PixelFormat(), pf8bit);
  EXPECT_EQ(gray.ScanLine(0)[0], 127);
  EXPECT_EQ(gray.ScanLine(0)[1], 510 & 0xFF);

  // The formats a system bitmap cannot show: the caller hears why, and the
  // bitmap is left at 1 x 1.
  for (auto [pf, message] :
       {std::pair{ieCMYK, "CMYK to TBitmap not supported"}, std::pair{ieRGB48, "RGB48 to TBitmap not supported"},
        std::pair{ieCIELab, "CIELab to TBitmap not supported"}}) {
    auto b = Make(3, 3, pf);
    TBitmap vcl;
    try {
      b->ExportToTBitmap(vcl);
      ADD_FAILURE() << message << ": nothing raised";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(vcl.Width(), 1);
    EXPECT_EQ(vcl.Height(), 1);
  }
}

}  // namespace
