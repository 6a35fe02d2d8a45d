// Printing through Qt Print Support: pages printed to PDF and rasterised by
// poppler, compared by pixels with the layout worked out by hand; the page
// preview drawn into a QImage.

#include "qtadapters/qtprint.h"

#include <gtest/gtest.h>

#include <QPrinter>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "imageio/pagerender_util.h"
#include "imageio/printrequest_util.h"
#include "imageio/shadowpicture_util.h"
#include "qtapp.h"
#include "support/testsupport.h"

namespace {

// A 300 x 200 picture at 100 dpi in four quadrants: red, green / blue, gray.
constexpr uint8_t kQuadrants[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};

void LoadQuadrants(TViruzIvIO& io) {
  io.WorkBitmap->Allocate(300, 200, ie24RGB);
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 300; ++x) {
      const uint8_t* c = kQuadrants[(y < 100 ? 0 : 2) + (x < 150 ? 0 : 1)];
      io.WorkBitmap->SetPixelRGB(x, y, TRGB{c[2], c[1], c[0]});
    }
  io.Params->SetDpiX(100);
  io.Params->SetDpiY(100);
}

// Letter paper, the painter's origin at the paper's corner.
void SetUpLetter(QPrinter& printer, int dpi) {
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setPageSize(QPageSize(QSizeF(8.5, 11), QPageSize::Inch));
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Inch);
  printer.setFullPage(true);
  printer.setResolution(dpi);
}

struct PageCase {
  const char* name;
  TIEPrintRequest request;
  bool printed;
  double x, y, width, height;  // inches, worked out by hand
};

TIEPrintRequest Request(uint8_t size, uint8_t pos, double gamma = 1.0) {
  TIEPrintRequest r = iotest::Request(size, pos, pos);
  r.Gamma = gamma;
  return r;
}

// Pixels of the page that differ from the expected one (tolerance 3),
// leaving out the two pixels either side of every edge, where resampling
// and rasterising blend neighbours. One page pixel per point.
int64_t Mismatches(const iotest::Rgba& page, const PageCase& c) {
  const double x0 = 72 * c.x, y0 = 72 * c.y, x1 = x0 + 72 * c.width, y1 = y0 + 72 * c.height;
  const double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
  const auto nearEdge = [](double v, double a, double b, double m) {
    return std::abs(v - a) < 2.5 || std::abs(v - b) < 2.5 || std::abs(v - m) < 2.5;
  };
  const double gamma = c.request.Gamma;
  int64_t bad = 0;
  for (int32_t py = 0; py < page.height; ++py)
    for (int32_t px = 0; px < page.width; ++px) {
      const double cx = px + 0.5, cy = py + 0.5;
      uint8_t want[3] = {255, 255, 255};
      const bool inside = c.printed && cx > x0 && cx < x1 && cy > y0 && cy < y1;
      if (inside) {
        if (nearEdge(cx, x0, x1, mx) || nearEdge(cy, y0, y1, my)) continue;
        const uint8_t* q = kQuadrants[(cy < my ? 0 : 2) + (cx < mx ? 0 : 1)];
        for (int i = 0; i < 3; ++i) want[i] = uint8_t(std::lround(255 * std::pow(q[i] / 255.0, 1 / gamma)));
      } else if (c.printed && cx > x0 - 2.5 && cx < x1 + 2.5 && cy > y0 - 2.5 && cy < y1 + 2.5) {
        continue;
      }
      const uint8_t* got = page.At(px, py);
      for (int i = 0; i < 3; ++i)
        if (std::abs(int(got[i]) - int(want[i])) > 3) {
          ++bad;
          break;
        }
    }
  return bad;
}

TEST(QtPrintTools, PagesShowTheLayoutOfEachSizeModeAlignmentMarginAndGamma) {
  IOTEST_REQUIRE_TOOL("pdftoppm");
  TestQtApp();
  InstallQtPrinting();
  const PageCase cases[] = {
      {"own size, centred", Request(0, 1), true, 2.75, 4.5, 3, 2},
      {"as large as fits, centred", Request(1, 1), true, 1, 1 + (9 - 13.0 / 3) / 2, 6.5, 13.0 / 3},
      {"stretched within uneven margins", iotest::WithMargins(Request(2, 1), 0.5, 1, 1.5, 2), true, 0.5, 1, 6.5, 8},
      {"given size at the far edges", iotest::WithSpec(Request(3, 2), 2, 1), true, 5.5, 9, 2, 1},
      {"near edges with gamma 2.2", Request(0, 0, 2.2), true, 1, 1, 3, 2},
      {"margins wider than the page", iotest::WithMargins(Request(1, 1), 5, 1, 4, 1), false, 0, 0, 0, 0},
  };
  lftest::ScratchDir scratch;
  const auto pdf = scratch / "pages.pdf";
  TViruzIvIO io;
  LoadQuadrants(io);
  {
    QPrinter printer(QPrinter::HighResolution);
    SetUpLetter(printer, 72);
    printer.setOutputFileName(QString::fromStdString(pdf.string()));
    TQtPrintJob job(printer);
    ASSERT_TRUE(job.IsOpen());
    bool first = true;
    for (const PageCase& c : cases) {
      if (!first) {
        ASSERT_TRUE(job.NewPage());
      }
      first = false;
      const TIEPrintRequest& r = c.request;
      // No canvas: the page of the print job in progress.
      const TIEPrintLayout l =
          io.PrintImage(nullptr, r.MarginLeft, r.MarginTop, r.MarginRight, r.MarginBottom, r.VerticalPos,
                        r.HorizontalPos, r.Size, r.SpecWidth, r.SpecHeight, r.Gamma);
      EXPECT_EQ(l.Ok, c.printed) << c.name << ": " << l.Message;
      if (!c.printed) {
        EXPECT_EQ(l.Message, "The margins are larger than the page");
      }
    }
  }
  EXPECT_EQ(io.PrintImage(nullptr, 1, 1, 1, 1, 1, 1, 1, -1, -1, 1).Message, "There is no printer to print on");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const iotest::Rgba page = iotest::RenderWithPoppler(pdf, int(i + 1));
    ASSERT_EQ(page.width, 612);
    ASSERT_EQ(page.height, 792);
    EXPECT_EQ(Mismatches(page, cases[i]), 0);
  }
}

// A picture with a soft shadow in a transparent border, on the printed
// PDF page and in the preview: the shadow is light gray over the white
// paper, as the view shows it, not the black under its alpha.
TEST(QtPrintTools, ASoftShadowPrintsAndPreviewsOverTheWhitePaper) {
  IOTEST_REQUIRE_TOOL("pdftoppm");
  TestQtApp();
  InstallQtPrinting();
  TViruzIvIO io;
  // 3 x 2 inches at 100 dpi, the shadow 0.4 inch wide.
  io.WorkBitmap->Assign(*iotest::ShadowPicture(300, 200, ie24RGB, 40));
  io.Params->SetDpiX(100);
  io.Params->SetDpiY(100);
  const auto expectShadow = [](int r, int g, int b, const char* where) {
    for (const int v : {r, g, b}) EXPECT_NEAR(v, iotest::kShadowOverWhite, 3) << where;
  };
  lftest::ScratchDir scratch;
  const auto pdf = scratch / "shadow.pdf";
  {
    QPrinter printer(QPrinter::HighResolution);
    SetUpLetter(printer, 72);
    printer.setOutputFileName(QString::fromStdString(pdf.string()));
    TQtPrintJob job(printer);
    ASSERT_TRUE(job.IsOpen());
    const TIEPrintRequest r = Request(0, 1);  // own size, centred: from (2.75, 4.5) inches
    ASSERT_TRUE(io.PrintImage(nullptr, r.MarginLeft, r.MarginTop, r.MarginRight, r.MarginBottom, r.VerticalPos,
                              r.HorizontalPos, r.Size, r.SpecWidth, r.SpecHeight, r.Gamma)
                    .Ok);
  }
  const iotest::Rgba page = iotest::RenderWithPoppler(pdf);
  ASSERT_EQ(page.width, 612);
  // The middle of the left, top and right shadow, and the picture inside.
  for (const auto& [x, y] : {std::pair{2.95, 5.5}, std::pair{4.25, 4.7}, std::pair{5.55, 5.5}}) {
    const uint8_t* p = page.At(int32_t(72 * x), int32_t(72 * y));
    expectShadow(p[0], p[1], p[2], "page");
  }
  const uint8_t* inside = page.At(int32_t(72 * 4.25), int32_t(72 * 5.5));
  EXPECT_NEAR(inside[0], iotest::kShadowedColour.r, 3);
  EXPECT_NEAR(inside[2], iotest::kShadowedColour.b, 3);

  // The preview: as large as fits within 1-inch margins, 292 x 195 pixels
  // from (45, 150), the shadow 39 pixels wide.
  QPrinter printer(QPrinter::HighResolution);
  SetUpLetter(printer, 600);
  QImage image;
  ASSERT_TRUE(QtPreviewPrintImage(io, image, 400, 500, &printer, Request(1, 1)).Ok);
  for (const auto& [x, y] : {std::pair{64, 247}, std::pair{190, 168}, std::pair{318, 247}}) {
    const QRgb p = image.pixel(x, y);
    expectShadow(qRed(p), qGreen(p), qBlue(p), "preview");
  }
  EXPECT_EQ(image.pixel(190, 247) & 0xffffffu, 0x2878c8u);
}

TEST(QtPrintPreview, DrawsThePageIntoAQImage) {
  TestQtApp();
  TViruzIvIO io;
  LoadQuadrants(io);
  QPrinter printer(QPrinter::HighResolution);
  SetUpLetter(printer, 600);
  QImage image;
  // Letter at 600 dpi in 400 x 500: 382 x 495 pixels at 45 dpi; the
  // picture as large as fits within 1-inch margins.
  const TIEPrintLayout l = QtPreviewPrintImage(io, image, 400, 500, &printer, Request(1, 1));
  ASSERT_TRUE(l.Ok) << l.Message;
  ASSERT_EQ(image.size(), QSize(382, 495));
  EXPECT_EQ(l.DeviceWidth, 292);
  // The picture and the page away from the frame.
  for (const auto& [x, y, rgb] :
       {std::tuple{100, 200, 0xff0000u}, std::tuple{300, 200, 0x00ff00u}, std::tuple{100, 300, 0x0000ffu},
        std::tuple{300, 300, 0x808080u}, std::tuple{20, 20, 0xffffffu}, std::tuple{200, 100, 0xffffffu}})
    EXPECT_EQ(image.pixel(x, y) & 0xffffffu, rgb) << x << "," << y;
  // The dashed frame inverts the white page along the margins: black
  // dashes with white gaps on its top edge (y 45) and its right edge
  // (x 336).
  const auto blackShare = [&](bool horizontal, int at, int from, int to) {
    int black = 0, white = 0;
    for (int i = from; i < to; ++i) {
      const QRgb p = (horizontal ? image.pixel(i, at) : image.pixel(at, i)) & 0xffffffu;
      black += p == 0;
      white += p == 0xffffffu;
    }
    EXPECT_EQ(black + white, to - from);
    return double(black) / (to - from);
  };
  for (const double share : {blackShare(true, 45, 50, 330), blackShare(false, 336, 50, 140)}) {
    EXPECT_GT(share, 0.4);
    EXPECT_LT(share, 0.95);
  }
  EXPECT_EQ(image.pixel(200, 44) & 0xffffffu, 0xffffffu);
  // The application's printer when none is given.
  QImage fallback;
  EXPECT_TRUE(QtPreviewPrintImage(io, fallback, 300, 300, nullptr, Request(1, 1)).Ok);
  EXPECT_FALSE(fallback.isNull());
  EXPECT_LE(fallback.width(), 300);
}

}  // namespace
