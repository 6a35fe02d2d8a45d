#include <gtest/gtest.h>
#include <zlib.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QPainter>
#include <QtEndian>

#include "imageio/ioinit.h"
#include "imagemodel/iedib.h"
#include "qtadapters/qtclipboard.h"
#include "qtadapters/qtimage.h"
#include "processing/iememview.h"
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

  // The sample as a PNG whose header claims 30000 x 30000 (its checksum
  // kept right): a file of a few hundred bytes.
  static QByteArray HugePng() {
    QByteArray png = Encoded(Sample(), "PNG");
    // IHDR: type at 12, width and height at 16 and 20, CRC at 29.
    qToBigEndian<quint32>(30000, png.data() + 16);
    qToBigEndian<quint32>(30000, png.data() + 20);
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(png.constData() + 12), 17)), png.data() + 29);
    return png;
  }

  // The sample as a baseline JPEG whose frame header claims 30000 x 30000.
  static QByteArray HugeJpeg() {
    QByteArray jpeg = Encoded(Sample(), "JPEG");
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    qToBigEndian<quint16>(30000, jpeg.data() + frame + 5);
    qToBigEndian<quint16>(30000, jpeg.data() + frame + 7);
    return jpeg;
  }

  // A 9 x 9 document of one colour with a 3 x 2 selection at (1, 1).
  static std::unique_ptr<TIEMemView> Document() {
    auto pic = std::make_unique<TIEBitmap>(9, 9, ie24RGB);
    pic->Fill(0x010203);
    auto view = std::make_unique<TIEMemView>(std::move(pic));
    view->SelectRect(1, 1, 3, 2, 8, 255);
    return view;
  }

  // A picture another program offers, and whether it is pasted stretched
  // into the selection.
  struct Offered {
    const char* mime;
    QByteArray bytes;
    bool stretched;
    std::string Name() const { return std::string(mime) + (stretched ? " stretched" : ""); }
  };

  // Offers the picture and pastes it into the view; the paste's result.
  static bool Paste(const Offered& c, TIEMemView& view, TViruzIvProc& proc) {
    Offer(c.mime, c.bytes);
    proc.SetAttachedViruzIv(&view);
    return c.stretched ? proc.SelPasteFromClipStretch(true) : proc.PasteFromClipboard();
  }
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

// A picture another program placed in a format of its own is read by the
// image IO's readers, not decoded by Qt; the stretched paste, which takes
// no PNG of its own, reads a PNG so too.
TEST_F(QtClipboard, APictureInAnotherFormatIsPastedThroughTheReaders) {
  QByteArray ppm("P6\n3 2\n255\n");
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) ppm.append(char(40 * x)).append(char(100 + y)).append(char(7));
  const Offered cases[] = {{"image/x-portable-pixmap", ppm, false},
                           {"image/x-portable-pixmap", ppm, true},
                           {"image/png", Encoded(Sample(), "PNG"), true}};
  for (const Offered& c : cases) {
    SCOPED_TRACE(c.Name());
    auto view = Document();
    TViruzIvProc proc;
    ASSERT_TRUE(Paste(c, *view, proc));
    EXPECT_TRUE(IEClipboardHasPicture());
    TIEBitmap& doc = *view->GetIEBitmap();
    // Pasted whole: the picture's pixel (2, 1); stretched into the
    // selection at (1, 1): the same pixel at (3, 2).
    const int32_t at = c.stretched ? 1 : 0;
    EXPECT_EQ(doc.Width, c.stretched ? 9 : 3);
    EXPECT_EQ(doc.GetPixelRGB(2 + at, 1 + at), (TRGB{7, 101, 80}));
    EXPECT_EQ(doc.GetPixelRGB(0 + at, 0 + at), (TRGB{7, 100, 0}));
  }
}

// A picture is bounded as a load is: its size is read from its header and
// a claim past the pixel limit is refused as too large before a pixel is
// decoded (the readers' own checks of the data would say "incomplete" or
// "damaged" only later), with the picture and the undo list unchanged.
TEST_F(QtClipboard, APictureClaimingMoreThanTheLimitIsRefusedAsTooLarge) {
  const Offered cases[] = {
      {"image/png", HugePng(), false}, {"image/png", HugePng(), true}, {"image/jpeg", HugeJpeg(), false}};
  for (const Offered& c : cases) {
    SCOPED_TRACE(c.Name());
    ASSERT_LT(c.bytes.size(), 4096);
    auto view = Document();
    TViruzIvProc proc;
    EXPECT_FALSE(Paste(c, *view, proc));
    EXPECT_EQ(proc.PasteRefusal().Kind(), iearTooLarge);
    EXPECT_NE(proc.PasteRefusal().Text().find("30000"), std::string::npos) << proc.PasteRefusal().Text();
    EXPECT_EQ(view->GetIEBitmap()->Width, 9);
    EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(2, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(proc.UndoCount(), 0);
  }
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
