// Drawing a picture on a print canvas in bands, and the IO component's
// print, preview and print-dialog entry points.

#include "imageio/printrender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "imageio/viruzivio.h"
#include "imagemodel/iedebuglog.h"
#include "imagemodel/ieresample_filtered.h"
#include "iotest_util.h"
#include "shadowpicture_util.h"
#include "support/testsupport.h"

namespace {

// A page in memory that checks every band against its edges and the band
// limit, and keeps the pixels unless told not to.
class PageCanvas : public TIEPrintPreviewSurface {
 public:
  PageCanvas(int32_t width, int32_t height, double dpi, bool keep = true) : keep_(keep) {
    Reset(width, height, int32_t(dpi), int32_t(dpi));
  }
  double GetDpiX() const override { return dpi_; }
  double GetDpiY() const override { return dpi_; }
  int32_t GetPixelWidth() const override { return width_; }
  int32_t GetPixelHeight() const override { return height_; }
  bool DrawBand(int32_t x, int32_t y, int32_t width, int32_t rows, const uint8_t* pixels, int64_t stride) override {
    EXPECT_TRUE(x >= 0 && y >= 0 && width > 0 && rows > 0 && x + width <= width_ && y + rows <= height_)
        << x << "," << y << " " << width << "x" << rows;
    EXPECT_EQ(stride, int64_t(width) * 3);
    ++bands;
    rowsDrawn += rows;
    largestBand = std::max(largestBand, int64_t(rows) * stride);
    if (keep_)
      for (int32_t r = 0; r < rows; ++r)
        std::copy_n(pixels + r * stride, size_t(width) * 3, &px_[(size_t(y + r) * size_t(width_) + size_t(x)) * 3]);
    return true;
  }
  bool Reset(int32_t width, int32_t height, int32_t dpiX, int32_t) override {
    width_ = width;
    height_ = height;
    dpi_ = dpiX;
    if (keep_) px_.assign(size_t(width) * size_t(height) * 3, 255);
    return true;
  }
  void DrawMarginFrame(int32_t left, int32_t top, int32_t right, int32_t bottom) override {
    frame = {left, top, right, bottom};
  }
  TRGB At(int32_t x, int32_t y) const {
    const uint8_t* p = &px_[(size_t(y) * size_t(width_) + size_t(x)) * 3];
    return TRGB{p[0], p[1], p[2]};
  }
  // The w x h pixels from (x, y) as they are, row by row.
  std::vector<TRGB> Window(int32_t x, int32_t y, int32_t w, int32_t h) const {
    std::vector<TRGB> out;
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w; ++c) out.push_back(At(x + c, y + r));
    return out;
  }

  int bands = 0;
  int64_t rowsDrawn = 0, largestBand = 0;
  std::vector<int32_t> frame;

 private:
  bool keep_;
  int32_t width_ = 0, height_ = 0;
  double dpi_ = 0;
  std::vector<uint8_t> px_;
};

TRGB Gray(uint8_t v) { return TRGB{v, v, v}; }

TEST(PrintRender, BandsJoinWithoutSeamsAndMatchTheResampler) {
  auto picture = iotest::Gradient(97, 61);
  for (const TResampleFilter filter : {rfNone, rfLanczos3, rfFastLinear, rfMitchell}) {
    SCOPED_TRACE(int(filter));
    PageCanvas whole(50, 30, 72), rowByRow(50, 30, 72);
    ASSERT_TRUE(RenderPrintBands(*picture, whole, 3, 2, 40, 25, filter, 1.0));
    ASSERT_TRUE(RenderPrintBands(*picture, rowByRow, 3, 2, 40, 25, filter, 1.0, 1));
    EXPECT_EQ(whole.bands, 1);
    EXPECT_EQ(rowByRow.bands, 25);
    EXPECT_EQ(whole.Window(0, 0, 50, 30), rowByRow.Window(0, 0, 50, 30));
    EXPECT_EQ(whole.At(2, 2), Gray(255));  // the page around the picture stays as it was
    EXPECT_EQ(whole.At(43, 27), Gray(255));
    if (filter == rfLanczos3) {
      TIEBitmap reference(40, 25, ie24RGB);
      ASSERT_TRUE(FilteredResample(*picture, reference, rfLanczos3, nullptr, nullptr));
      for (int32_t y = 0; y < 25; ++y)
        for (int32_t x = 0; x < 40; ++x)
          ASSERT_EQ(whole.At(3 + x, 2 + y), reference.GetPixelRGB(x, y)) << x << "," << y;
    }
  }
}

TEST(PrintRender, OnlyThePartOnThePageIsComputedAndDrawn) {
  auto picture = iotest::Gradient(80, 60);
  for (const TResampleFilter filter : {rfNone, rfLanczos3}) {
    SCOPED_TRACE(int(filter));
    // The same print on a page large enough for all of it, and on a page
    // it overhangs on every side.
    PageCanvas large(80, 70, 72), small(20, 20, 72);
    ASSERT_TRUE(RenderPrintBands(*picture, large, 30, 25, 40, 30, filter, 1.0));
    ASSERT_TRUE(RenderPrintBands(*picture, small, -10, -5, 40, 30, filter, 1.0));
    EXPECT_EQ(small.Window(0, 0, 20, 20), large.Window(40, 30, 20, 20));
    EXPECT_EQ(small.rowsDrawn, 20);
    // Entirely off the page: nothing to draw, nothing refused.
    PageCanvas beside(20, 20, 72);
    EXPECT_TRUE(RenderPrintBands(*picture, beside, 25, 0, 40, 30, filter, 1.0));
    EXPECT_EQ(beside.bands, 0);
  }
  // Thousands of pages tall: only the rows on the page are read, and the
  // filter does not weigh the millions of rows off it.
  PageCanvas page(20, 20, 72);
  ASSERT_TRUE(RenderPrintBands(*picture, page, 0, 0, 20000, 20000000, rfLanczos3, 1.0));
  EXPECT_EQ(page.At(19, 19), picture->GetPixelRGB(0, 0));
  EXPECT_EQ(page.rowsDrawn, 20);
}

TEST(PrintRender, EveryPixelFormatPrintsItsColours) {
  for (const TIEPixelFormat format : {ie1g, ie8g, ie8p, ie24RGB, ieRGB48, ieCMYK, ieRGBA32, ieGray16}) {
    SCOPED_TRACE(int(format));
    auto picture = iotest::TestPicture(12, 9, format, 16, false);
    ASSERT_TRUE(picture);
    // Twice the picture's size, unfiltered: each pixel becomes a 2 x 2 block.
    PageCanvas page(24, 18, 72);
    ASSERT_TRUE(RenderPrintBands(*picture, page, 0, 0, 24, 18, rfNone, 1.0));
    for (int32_t y = 0; y < 18; ++y)
      for (int32_t x = 0; x < 24; ++x) ASSERT_EQ(page.At(x, y), picture->GetPixelAsRGB(x / 2, y / 2)) << x << "," << y;
  }
  // The filtered path reads 1-bit and gray rows as levels of gray.
  for (const TIEPixelFormat format : {ie1g, ie8g}) {
    auto picture = iotest::TestPicture(12, 9, format, 16, false);
    PageCanvas page(6, 5, 72);
    ASSERT_TRUE(RenderPrintBands(*picture, page, 0, 0, 6, 5, rfTriangle, 1.0));
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(page.At(x, 2).r, page.At(x, 2).b);
  }
}

// A soft shadow (black at a low alpha in a transparent border) prints as
// the view shows it, over the white paper: light gray, not a black band.
// The picture itself is left as it was.
TEST(PrintRender, SeeThroughPixelsPrintOverTheWhitePaper) {
  for (const TIEPixelFormat format : {ie24RGB, ie8g, ieRGB48}) {
    for (const TResampleFilter filter : {rfNone, rfLanczos3}) {
      SCOPED_TRACE(testing::Message() << "format " << int(format) << " filter " << int(filter));
      auto picture = iotest::ShadowPicture(24, 20, format);
      ASSERT_TRUE(picture);
      const TRGB inside = picture->GetPixelAsRGB(12, 10);
      PageCanvas page(60, 50, 72);
      ASSERT_TRUE(RenderPrintBands(*picture, page, 5, 5, 48, 40, filter, 1.0));
      for (const auto& [x, y] : {std::pair{5, 5}, std::pair{52, 44}, std::pair{30, 6}, std::pair{6, 25}}) {
        const TRGB p = page.At(x, y);
        EXPECT_NEAR(p.r, iotest::kShadowOverWhite, 1) << x << "," << y;
        EXPECT_NEAR(p.g, iotest::kShadowOverWhite, 1) << x << "," << y;
        EXPECT_NEAR(p.b, iotest::kShadowOverWhite, 1) << x << "," << y;
      }
      EXPECT_EQ(page.At(29, 25), inside);
      EXPECT_EQ(page.At(2, 2), Gray(255));
      EXPECT_EQ(picture->GetAlphaPixel(0, 0), iotest::kShadowAlpha);
      EXPECT_EQ(picture->GetPixelAsRGB(0, 0), TRGB{});
    }
  }
}

// An alpha channel that is opaque everywhere prints exactly as a picture
// without one: the same bands, pixel for pixel.
TEST(PrintRender, AnOpaqueAlphaChannelLeavesTheBandsAsTheyWere) {
  for (const TIEPixelFormat format : {ie24RGB, ie8g, ieCMYK}) {
    for (const TResampleFilter filter : {rfNone, rfLanczos3}) {
      SCOPED_TRACE(testing::Message() << "format " << int(format) << " filter " << int(filter));
      auto plain = iotest::TestPicture(31, 23, format, 256, false);
      ASSERT_TRUE(plain);
      TIEBitmap withAlpha;
      ASSERT_TRUE(withAlpha.Assign(*plain));
      withAlpha.GetAlphaChannel()->Fill(255);
      PageCanvas a(70, 50, 72), b(70, 50, 72);
      ASSERT_TRUE(RenderPrintBands(*plain, a, 3, 2, 62, 46, filter, 1.0));
      ASSERT_TRUE(RenderPrintBands(withAlpha, b, 3, 2, 62, 46, filter, 1.0));
      EXPECT_EQ(a.Window(0, 0, 70, 50), b.Window(0, 0, 70, 50));
    }
  }
}

TEST(PrintRender, GammaCorrectsTheLevelsAndGammaBelowZeroIsClamped) {
  TIEBitmap picture(4, 4, ie24RGB);
  picture.Fill(0x808080);  // level 128
  TViruzIvIO io;
  io.WorkBitmap->Assign(picture);
  struct Case {
    double gamma;
    uint8_t level;
  } const cases[] = {{1.0, 128}, {2.2, 186}, {0.5, 64}, {0.0, 0}, {-3.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gamma);
    PageCanvas page(10, 10, 10);
    const TIEPrintLayout l = io.PrintImagePosEx(&page, 10, 10, 0.2, 0.3, 0.4, 0.4, c.gamma);
    ASSERT_TRUE(l.Ok) << l.Message;
    EXPECT_EQ(page.At(3, 4), Gray(c.level));
    EXPECT_EQ(page.At(5, 6), Gray(c.level));
    EXPECT_EQ(page.At(6, 6), Gray(255));
  }
}

TEST(PrintRender, AFullPageAt600DpiIsDrawnInBoundedBands) {
  // Letter at 600 dpi: 5100 x 6600 device pixels, 100 MB at 24 bits.
  struct Case {
    int32_t width, height;
    uint8_t size;
  } const cases[] = {{600, 400, 2}, {4000, 300, 1}};  // enlarged unfiltered; reduced with the filter
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    TViruzIvIO io;
    io.WorkBitmap->Assign(*iotest::Gradient(c.width, c.height));
    PageCanvas page(5100, 6600, 600, false);
    const TIEPrintLayout l = io.PrintImage(&page, 1, 1, 1, 1, 1, 1, c.size, -1, -1, 1.0);
    ASSERT_TRUE(l.Ok) << l.Message;
    EXPECT_EQ(l.Filter, c.size == 1 ? rfFastLinear : rfNone);
    EXPECT_EQ(page.rowsDrawn, l.DeviceHeight);
    EXPECT_GT(page.bands, c.size == 2 ? 1 : 0);
    EXPECT_LE(page.largestBand, kPrintBandBytes);
  }
}

TEST(PrintImage, RefusesWithAMessageAndDrawsNothing) {
  TViruzIvIO io;
  io.WorkBitmap->Assign(*iotest::Gradient(30, 20));
  PageCanvas page(850, 1100, 100);
  // Margins wider than the page.
  TIEPrintLayout l = io.PrintImage(&page, 5, 1, 4, 1, 1, 1, 1, -1, -1, 1);
  EXPECT_FALSE(l.Ok);
  EXPECT_EQ(l.Message, "The margins are larger than the page");
  // Size mode 3 without a size.
  l = io.PrintImage(&page, 1, 1, 1, 1, 1, 1, 3, -1, -1, 1);
  EXPECT_EQ(l.Message, "The printed size of the picture is not positive");
  // No canvas and no print job open on the printer.
  l = io.PrintImage(nullptr, 1, 1, 1, 1, 1, 1, 1, -1, -1, 1);
  EXPECT_EQ(l.Message, "There is no printer to print on");
  EXPECT_EQ(page.bands, 0);
  // No picture.
  TViruzIvIO empty;
  l = empty.PrintImage(&page, 1, 1, 1, 1, 1, 1, 1, -1, -1, 1);
  EXPECT_EQ(l.Message, "There is no picture to print");
  EXPECT_EQ(page.bands, 0);
}

TEST(PrintImage, LaysOutByThePicturesDpiAndTracesEachStep) {
  lftest::ScratchDir scratch;
  DebugLogFileName = (scratch / "print.log").string();
  TViruzIvIO io;
  io.WorkBitmap->Assign(*iotest::Gradient(300, 200));
  io.Params->SetDpiX(100);
  io.Params->SetDpiY(100);
  PageCanvas page(850, 1100, 100, false);  // letter at 100 dpi
  const TIEPrintLayout l = io.PrintImage(&page, 1, 1, 1, 1, 1, 1, 0, -1, -1, 1);
  DebugLogFileName.clear();
  ASSERT_TRUE(l.Ok) << l.Message;
  EXPECT_EQ(l.DeviceX, 275);
  EXPECT_EQ(l.DeviceY, 450);
  EXPECT_EQ(l.DeviceWidth, 300);
  EXPECT_EQ(l.DeviceHeight, 200);
  std::ifstream in(scratch / "print.log");
  std::stringstream log;
  log << in.rdbuf();
  size_t at = 0;
  for (const char* line :
       {"TViruzIvIO.PrintImage: begin", "TViruzIvIO.PrintImageEx: begin", "TViruzIvIO.PrintImageEx: setting page sizes",
        "TViruzIvIO.PrintImagePosEx: begin",
        "TViruzIvIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter",
        "TViruzIvIO.PrintImagePosEx: end", "TViruzIvIO.PrintImageEx: end", "TViruzIvIO.PrintImage: end"}) {
    at = log.str().find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }
}

TEST(PreviewPrintImage, DrawsThePageScaledWithTheMarginFrame) {
  TViruzIvIO io;
  TIEBitmap red(30, 20, ie24RGB);
  red.Fill(0x0000FF);
  io.WorkBitmap->Assign(red);
  const TIEPrinterMetrics printer{5100, 6600, 600, 600};
  PageCanvas preview(1, 1, 1);
  // Zoom min(395 / 51, 495 / 66) = 7.5: 382 x 495 pixels at 45 dpi.
  TIEPrintLayout l = io.PreviewPrintImage(preview, 400, 500, &printer, 1, 1, 1, 1, 1, 1, 2, -1, -1, 1);
  ASSERT_TRUE(l.Ok) << l.Message;
  EXPECT_EQ(preview.GetPixelWidth(), 382);
  EXPECT_EQ(preview.GetPixelHeight(), 495);
  EXPECT_EQ(l.DeviceX, 45);
  EXPECT_EQ(l.DeviceWidth, 292);
  EXPECT_EQ(preview.At(200, 200), (TRGB{0, 0, 255}));
  EXPECT_EQ(preview.At(20, 20), Gray(255));
  EXPECT_EQ(preview.frame, (std::vector<int32_t>{45, 45, 382 - 45, 495 - 45}));
  // Margins beyond the page: the page and the frame, no picture, and why.
  PageCanvas refused(1, 1, 1);
  l = io.PreviewPrintImage(refused, 400, 500, &printer, 5, 1, 4, 1, 1, 1, 2, -1, -1, 1);
  EXPECT_EQ(l.Message, "The margins are larger than the page");
  EXPECT_EQ(refused.GetPixelWidth(), 382);
  EXPECT_EQ(refused.bands, 0);
  EXPECT_EQ(refused.frame.size(), 4u);
  // No printer given and none installed.
  l = io.PreviewPrintImage(refused, 400, 500, nullptr, 1, 1, 1, 1, 1, 1, 2, -1, -1, 1);
  EXPECT_EQ(l.Message, "There is no printer to print on");
}

TEST(DoPrintPreviewDialog, OpensOnlyForAPictureOfTwoPixelsOnOneSide) {
  int opened = 0, resets = 0;
  PrintPreviewDialogHook = [&](TViruzIvIO&, uint8_t kind, const std::string&, bool, const std::string&) {
    ++opened;
    return kind == 1;
  };
  ResetPrinterHook = [&] { ++resets; };
  TViruzIvIO io;
  io.WorkBitmap->Allocate(1, 1, ie24RGB);
  EXPECT_FALSE(io.DoPrintPreviewDialog(1, "", false, ""));
  EXPECT_EQ(opened, 0);
  io.WorkBitmap->Allocate(1, 5, ie24RGB);
  EXPECT_TRUE(io.DoPrintPreviewDialog(1, "", false, ""));
  EXPECT_FALSE(io.DoPrintPreviewDialog(0, "", false, ""));
  EXPECT_EQ(opened, 2);
  EXPECT_FALSE(io.DoPrintPreviewDialog(2, "", false, ""));  // no such dialog
  EXPECT_EQ(opened, 2);
  io.ResetPrinterOnDialog = false;
  io.DoPrintPreviewDialog(1, "", false, "");
  EXPECT_EQ(resets, 4);
  PrintPreviewDialogHook = nullptr;
  ResetPrinterHook = nullptr;
  EXPECT_FALSE(io.DoPrintPreviewDialog(1, "", false, ""));  // the app has no dialogs
}

}  // namespace
