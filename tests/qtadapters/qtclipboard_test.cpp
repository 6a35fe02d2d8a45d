#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QPainter>

#include "imageio/ioinit.h"
#include "imagemodel/iedib.h"
#include "qtadapters/qtclipboard.h"
#include "qtadapters/qtimage.h"
#include "processing/ieproc.h"
#include "qtapp.h"

namespace {

QApplication& App() { return TestQtApp(); }

// A 3 x 2 picture with distinct colours, its middle column half transparent.
QImage SamplePicture() {
  QImage image(3, 2, QImage::Format_ARGB32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.setPixel(x, y, qRgba(40 * x, 100 + y, 7, x == 1 ? 128 : 255));
  return image;
}

class QtClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ViruzIvIOInitialization();  // the PNG reader for pasted PNGs
    InstallQtClipboard();
    QGuiApplication::clipboard()->clear();
  }
  void TearDown() override {
    RemoveQtClipboard();
    ViruzIvIOFinalization();
  }

  // Places what another program would: one MIME type.
  static void Offer(const char* mime, const QByteArray& bytes) {
    auto* data = new QMimeData;
    data->setData(mime, bytes);
    QGuiApplication::clipboard()->setMimeData(data);
  }

  static QByteArray Encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
  }

  static QImage Sample() { return SamplePicture(); }
};

TEST_F(QtClipboard, ThePrivateFormatKeepsPaletteAndAlphaBetweenDocuments) {
  TIEBitmap pal(4, 3, ie8p);
  pal.Palette[9] = TRGB{9, 19, 29};
  pal.SetPixel8(3, 2, 9);
  pal.GetAlphaChannel()->SetPixel8(3, 2, 60);
  pal.AlphaChannel->SetFull(false);
  TViruzIvProc from;
  from.SetAttachedIEBitmap(&pal);
  ASSERT_TRUE(from.CopyWholeImageToClipboard(true));
  const QMimeData* m = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->hasFormat(TQtClipboardAccess::RawMimeType()));
  EXPECT_TRUE(m->hasFormat("image/bmp"));
  EXPECT_TRUE(m->hasImage());  // other programs get it in any image format

  TIEBitmap doc(2, 2, ie24RGB);
  TViruzIvProc to;
  to.SetAttachedIEBitmap(&doc);
  EXPECT_TRUE(IEClipboardHasPicture());
  ASSERT_TRUE(to.PasteFromClipboard());
  EXPECT_EQ(doc.PixelFormat, ie8p);
  EXPECT_EQ(doc.Palette[9], (TRGB{9, 19, 29}));
  EXPECT_EQ(doc.GetPixel8(3, 2), 9);
  ASSERT_TRUE(doc.HasAlphaChannel());
  EXPECT_EQ(doc.GetAlphaPixel(3, 2), 60);
}

TEST_F(QtClipboard, ThePlacedDibReadsBackInQtWithTheSamePixels) {
  TIEBitmap pic(5, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) pic.SetPixelRGB(x, y, TRGB{uint8_t(10 * x), uint8_t(50 * y), 200});
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&pic);
  ASSERT_TRUE(proc.CopyWholeImageToClipboard(false));
  QImage qt;
  ASSERT_TRUE(qt.loadFromData(QGuiApplication::clipboard()->mimeData()->data("image/bmp"), "BMP"));
  ASSERT_EQ(qt.size(), QSize(5, 3));
  EXPECT_EQ(qt.pixel(4, 2), qRgb(200, 100, 40));
  EXPECT_EQ(qt.pixel(0, 0), qRgb(200, 0, 0));
}

TEST_F(QtClipboard, APngFromAnotherProgramKeepsItsAlpha) {
  Offer("image/png", Encoded(Sample(), "PNG"));
  TIEBitmap doc(2, 2, ie24RGB);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&doc);
  ASSERT_TRUE(proc.PasteFromClipboard());
  ASSERT_EQ(doc.Width, 3);
  EXPECT_EQ(doc.GetPixelRGB(2, 1), (TRGB{7, 101, 80}));
  ASSERT_TRUE(doc.HasAlphaChannel());
  EXPECT_EQ(doc.GetAlphaPixel(1, 0), 128);
  EXPECT_EQ(doc.GetAlphaPixel(0, 0), 255);
}

TEST_F(QtClipboard, ABmpFromAnotherProgramIsPastedAsADib) {
  QImage image = Sample().convertToFormat(QImage::Format_RGB32);
  Offer("image/bmp", Encoded(image, "BMP"));
  TIEBitmap doc(2, 2, ie8g);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&doc);
  ASSERT_TRUE(proc.PasteFromClipboard());
  EXPECT_EQ(doc.PixelFormat, ie24RGB);
  EXPECT_EQ(doc.GetPixelRGB(2, 1), (TRGB{7, 101, 80}));
}

TEST_F(QtClipboard, APictureInAnotherFormatIsOfferedAsADib) {
  auto* data = new QMimeData;
  data->setImageData(Sample().convertToFormat(QImage::Format_RGB32));
  QGuiApplication::clipboard()->setMimeData(data);
  TIEBitmap doc(2, 2, ie24RGB);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&doc);
  ASSERT_TRUE(proc.PasteFromClipboard());
  EXPECT_EQ(doc.Width, 3);
  EXPECT_EQ(doc.GetPixelRGB(0, 1), (TRGB{7, 101, 0}));
}

TEST_F(QtClipboard, ATruncatedOrHostileBlockIsRefusedWithThePictureUnchanged) {
  TIEBitmap doc(2, 2, ie24RGB);
  doc.SetPixelRGB(1, 1, TRGB{1, 2, 3});
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&doc);
  const QByteArray bmp = Encoded(QImage(64, 64, QImage::Format_RGB32), "BMP");
  Offer("image/bmp", bmp.left(bmp.size() - 10));
  EXPECT_FALSE(proc.PasteFromClipboard());
  Offer(TQtClipboardAccess::RawMimeType(), QByteArray("TZIRERARAZED\0\0\0\0\0\1\0\0", 20));
  EXPECT_FALSE(proc.PasteFromClipboard());
  Offer("image/png", Encoded(Sample(), "PNG").left(40));
  EXPECT_FALSE(proc.PasteFromClipboard());
  EXPECT_EQ(doc.Width, 2);
  EXPECT_EQ(doc.GetPixelRGB(1, 1), (TRGB{1, 2, 3}));
  EXPECT_EQ(proc.UndoCount(), 0);
}

// A line drawn with a painter on a memory picture's canvas is in the
// picture's own pixels.
TEST(QtImage, DrawingOnTheCanvasChangesThePicture) {
  App();
  TIEBitmap pic;
  pic.SetLocation(ieInMemory);
  ASSERT_TRUE(pic.Allocate(8, 5, ie24RGB));
  pic.Fill(0);
  TBitmap* canvas = pic.GetCanvas();
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(pic.Location, ieTBitmap);
  QImage surface = QImageOverTBitmap(*canvas);
  ASSERT_FALSE(surface.isNull());
  {
    QPainter painter(&surface);
    painter.setPen(QColor(200, 100, 50));
    painter.drawLine(0, 2, 7, 2);
  }
  for (int32_t x = 0; x < 8; ++x) {
    EXPECT_EQ(pic.GetPixelRGB(x, 2), (TRGB{50, 100, 200})) << x;
    EXPECT_EQ(pic.GetPixelRGB(x, 1), (TRGB{0, 0, 0})) << x;
  }
}

TEST(QtImage, ABackBufferIsSharedAndPicturesCopyBothWays) {
  App();
  TBitmap back;
  ASSERT_TRUE(back.SetPixelFormat(pf32bit));
  ASSERT_TRUE(back.SetSize(4, 2));
  QImage view = QImageOverTBitmap(back);
  ASSERT_FALSE(view.isNull());
  EXPECT_EQ(view.constBits(), back.ScanLine(0));
  back.ScanLine(1)[4 * 3 + 2] = 0xAB;  // red of pixel (3, 1)
  back.ScanLine(1)[4 * 3 + 3] = 0xFF;
  EXPECT_EQ(qRed(view.pixel(3, 1)), 0xAB);

  TIEBitmap pic;
  ASSERT_TRUE(QImageToIEBitmap(SamplePicture(), pic));
  EXPECT_EQ(pic.PixelFormat, ie24RGB);
  EXPECT_EQ(pic.GetAlphaPixel(1, 1), 128);
  const QImage back2 = IEBitmapToQImage(pic);
  EXPECT_EQ(back2.format(), QImage::Format_ARGB32);
  EXPECT_EQ(back2.pixel(1, 1), SamplePicture().pixel(1, 1));

  QImage gray(3, 1, QImage::Format_Grayscale8);
  gray.fill(77);
  ASSERT_TRUE(QImageToIEBitmap(gray, pic));
  EXPECT_EQ(pic.PixelFormat, ie8g);
  EXPECT_EQ(IEBitmapToQImage(pic).pixel(2, 0), qRgb(77, 77, 77));

  QImage mono(9, 1, QImage::Format_Mono);
  mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  mono.fill(0);
  mono.setPixel(8, 0, 1);  // black
  ASSERT_TRUE(QImageToIEBitmap(mono, pic));
  EXPECT_EQ(pic.PixelFormat, ie1g);
  EXPECT_EQ(IEBitmapToQImage(pic).pixel(8, 0), qRgb(0, 0, 0));
  EXPECT_EQ(IEBitmapToQImage(pic).pixel(0, 0), qRgb(255, 255, 255));

  EXPECT_FALSE(QImageToIEBitmap(QImage(), pic));
  EXPECT_EQ(pic.PixelFormat, ie1g);
}

}  // namespace
