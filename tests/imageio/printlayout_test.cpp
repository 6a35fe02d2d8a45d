// The page layout of a print: size modes, alignments, margins, gamma and
// the filter choice, and the preview's geometry.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "imageio/printlayout.h"
#include "printrequest_util.h"

namespace {

using iotest::Request;
using iotest::WithMargins;
using iotest::WithSpec;

// Every ordered comparison with NaN is false, so a plain "below zero" check lets it through. The
// tests pass it as a margin, a resolution and a gamma.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LayoutCase {
  const char* name;
  TIEPrintPicture picture;
  TIEPrintRequest request;
  bool ok;
  double x, y, width, height;  // inches, when ok
  std::string message;         // when refused
};

// A table of requests run against one page. Either the placement in inches and device pixels must
// match, or the exact refusal text.
TEST(PrintLayout, SizeModesAlignmentsAndMargins) {
  const TIEPrintPage letter600{600, 600, 8.5, 11};
  // 3 x 2 inches at its own 100 DPI.
  const TIEPrintPicture pic{300, 200, 100, 100};
  // With 1 inch margins, 6.5 x 9 inches remain. Centring 3 x 2 there gives x = 1 + (6.5 - 3) / 2 =
  // 2.75 and y = 1 + (9 - 2) / 2 = 4.5. Fitting is limited by the width: 6.5 * 200 / 300 = 13 / 3
  // high. An unknown alignment lands on the page corner, not on the margin.
  const LayoutCase cases[] = {
      {"own size, centred", pic, Request(0, 1, 1), true, 2.75, 4.5, 3, 2, ""},
      {"fit keeping aspect", pic, Request(1, 1, 1), true, 1, 1 + (9 - 13.0 / 3) / 2, 6.5, 13.0 / 3, ""},
      {"no DPI prints at the printer's", {300, 200, 0, 0}, Request(0, 0, 0), true, 1, 1, 0.5, 200.0 / 600, ""},
      {"DPI 1 prints at the printer's", {300, 200, 1, 1}, Request(0, 0, 0), true, 1, 1, 0.5, 200.0 / 600, ""},
      {"stretched", pic, Request(2, 1, 1), true, 1, 1, 6.5, 9, ""},
      {"given size, near edges", pic, WithSpec(Request(3, 0, 0), 2, 1), true, 1, 1, 2, 1, ""},
      {"given size, far edges", pic, WithSpec(Request(3, 2, 2), 2, 1), true, 5.5, 9, 2, 1, ""},
      {"unknown alignment is 0", pic, Request(0, 7, 5), true, 0, 0, 3, 2, ""},
      {"negative margins count as 0", pic, WithMargins(Request(2, 0, 0), -1, -2, -1, kNaN), true, 0, 0, 8.5, 11, ""},
      {"margins wider than the page", pic, WithMargins(Request(1, 1, 1), 5, 1, 4, 1), false, 0, 0, 0, 0,
       "The margins are larger than the page"},
      {"margins as tall as the page", pic, WithMargins(Request(2, 1, 1), 1, 5.5, 1, 5.5), false, 0, 0, 0, 0,
       "The margins are larger than the page"},
      {"given size left unset", pic, Request(3, 1, 1), false, 0, 0, 0, 0,
       "The printed size of the picture is not positive"},
      {"unknown size mode", pic, Request(9, 1, 1), false, 0, 0, 0, 0,
       "The printed size of the picture is not positive"},
      {"beyond the device's range", pic, WithSpec(Request(3, 0, 0), 1e12, 1), false, 0, 0, 0, 0,
       "The printed picture is too large for the printer"},
      {"empty picture", {0, 200, 100, 100}, Request(1, 1, 1), false, 0, 0, 0, 0, "There is no picture to print"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIEPrintLayout l = ComputePrintLayout(c.picture, letter600, c.request, rfFastLinear);
    // ASSERT leaves the whole test, so the first wrong verdict also skips the remaining rows.
    ASSERT_EQ(l.Ok, c.ok) << l.Message;
    if (!c.ok) {
      EXPECT_EQ(l.Message, c.message);
      EXPECT_EQ(l.DeviceWidth, 0);
      continue;
    }
    EXPECT_NEAR(l.X, c.x, 1e-9);
    EXPECT_NEAR(l.Y, c.y, 1e-9);
    EXPECT_NEAR(l.Width, c.width, 1e-9);
    EXPECT_NEAR(l.Height, c.height, 1e-9);
    // Device pixels are truncated, not rounded: 2.75 inches * 600 = 1650.
    EXPECT_EQ(l.DeviceX, int32_t(std::trunc(600 * c.x)));
    EXPECT_EQ(l.DeviceWidth, int32_t(std::trunc(600 * c.width)));
  }
}

// Each page spoils a single value: a zero resolution, a zero width, a NaN resolution.
TEST(PrintLayout, PageWithoutSizeOrResolutionIsRefused) {
  const TIEPrintPicture pic{300, 200, 100, 100};
  for (const TIEPrintPage page :
       {TIEPrintPage{0, 600, 8.5, 11}, TIEPrintPage{600, 600, 0, 11}, TIEPrintPage{600, kNaN, 8.5, 11}}) {
    const TIEPrintLayout l = ComputePrintLayout(pic, page, Request(1, 1, 1), rfFastLinear);
    EXPECT_FALSE(l.Ok);
    EXPECT_EQ(l.Message, "The printer reports no page size or resolution");
  }
}

TEST(PrintLayout, NoDpiPrintsOnePicturePixelPerPrinterPixel) {
  const TIEPrintLayout l = ComputePrintLayout({300, 200, 0, 0}, {600, 600, 8.5, 11}, Request(0, 1, 1), rfFastLinear);
  ASSERT_TRUE(l.Ok);
  EXPECT_EQ(l.DeviceWidth, 300);
  // The height passes through 200 / 600 inch, which binary floating point cannot hold exactly, yet
  // it must come back as 200 and not 199.
  EXPECT_EQ(l.DeviceHeight, 200);
  EXPECT_EQ(l.Filter, rfNone);  // at its pixel size: no filter
}

TEST(PrintLayout, FilterOnlyWhenPrintedSmallerThanItsPixels) {
  const TIEPrintPage page{600, 600, 8.5, 11};
  const TIEPrintPicture large{6000, 4000, 300, 300};  // fits as 3900 device pixels wide
  EXPECT_EQ(ComputePrintLayout(large, page, Request(1, 1, 1), rfFastLinear).Filter, rfFastLinear);
  // A caller who asks for no filter gets none, even when the picture shrinks.
  EXPECT_EQ(ComputePrintLayout(large, page, Request(1, 1, 1), rfNone).Filter, rfNone);
  // 300 pixels spread over 3900 is an enlargement, so the requested filter is dropped.
  EXPECT_EQ(ComputePrintLayout({300, 200, 100, 100}, page, Request(1, 1, 1), rfFastLinear).Filter, rfNone);
  // Exactly its pixel size counts as not smaller.
  EXPECT_EQ(PlacePrintImage(600, 600, 600, 0, 0, 1, 1, 1, rfLanczos3).Filter, rfNone);
  // One inch at 600 dpi is 600 device pixels; a single picture pixel more is enough to keep the
  // filter.
  EXPECT_EQ(PlacePrintImage(601, 600, 600, 0, 0, 1, 1, 1, rfLanczos3).Filter, rfLanczos3);
}

// Zero and negative values go to the lower limit and huge ones to the upper, but NaN becomes the
// neutral 1.0.
TEST(PrintLayout, GammaIsKeptPositive) {
  const struct {
    double in, out;
  } cases[] = {{1.0, 1.0},  {2.2, 2.2},           {0.0, kMinPrintGamma}, {-2.0, kMinPrintGamma},
               {kNaN, 1.0}, {1e9, kMaxPrintGamma}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClampPrintGamma(c.in), c.out) << c.in;
    TIEPrintRequest r = Request(1, 1, 1);
    r.Gamma = c.in;
    // The layout must carry the clamped gamma, not the requested one.
    EXPECT_EQ(ComputePrintLayout({300, 200, 100, 100}, {600, 600, 8.5, 11}, r, rfNone).Gamma, c.out) << c.in;
  }
}

TEST(PrintPreviewGeometry, ScalesThePrinterPageIntoTheBitmap) {
  const TIEPrintRequest margins = Request(1, 1, 1);  // 1 inch each
  const TIEPrintPreviewGeometry g = ComputePrintPreviewGeometry(400, 500, 5100, 6600, 600, 600, margins);
  ASSERT_TRUE(g.Ok);
  // Zoom = min(395 / 51, 495 / 66) = 7.5: a scale of 0.075.
  EXPECT_EQ(g.Width, 382);
  // Sizes are truncated: 5100 * 0.075 = 382.5 gives the 382 above, while 6600 * 0.075 is 495.
  EXPECT_EQ(g.Height, 495);
  EXPECT_EQ(g.DpiX, 45);
  EXPECT_EQ(g.DpiY, 45);
  // One inch of margin is 45 preview pixels, so the far edges are 382 - 45 = 337 and 495 - 45 =
  // 450.
  EXPECT_EQ(g.FrameLeft, 45);
  EXPECT_EQ(g.FrameTop, 45);
  EXPECT_EQ(g.FrameRight, 337);
  EXPECT_EQ(g.FrameBottom, 450);

  // Margins beyond the page keep the frame inside the bitmap.
  const TIEPrintPreviewGeometry wide =
      ComputePrintPreviewGeometry(400, 500, 5100, 6600, 600, 600, WithMargins(margins, 1e30, 20, 20, 0));
  ASSERT_TRUE(wide.Ok);
  // Each edge is limited on its own, so left may end up beyond right: 1e30 inches stops at the
  // width, and 20 inches from the right (900 pixels) stops at 0.
  EXPECT_EQ(wide.FrameLeft, wide.Width);
  EXPECT_EQ(wide.FrameRight, 0);
  EXPECT_EQ(wide.FrameBottom, wide.Height);
}

TEST(PrintPreviewGeometry, RefusesWhatCannotBeShown) {
  const TIEPrintRequest r = Request(1, 1, 1);
  EXPECT_FALSE(ComputePrintPreviewGeometry(5, 500, 5100, 6600, 600, 600, r).Ok);  // no room
  EXPECT_FALSE(ComputePrintPreviewGeometry(400, 500, 0, 6600, 600, 600, r).Ok);   // no page
  EXPECT_FALSE(ComputePrintPreviewGeometry(400, 500, 5100, 6600, 0, 600, r).Ok);  // no resolution
  // 5 usable pixels for 6600 give a scale of about 0.00076, or 0.45 dpi.
  EXPECT_FALSE(ComputePrintPreviewGeometry(10, 10, 5100, 6600, 600, 600, r).Ok);  // below 1 dpi
}

}  // namespace
