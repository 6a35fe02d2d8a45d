// The picture dialogs' filter lists and the format-options pages.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTimer>

#include "app/dialogs/formatoptions.h"
#include "app/dialogs/picturedialogs.h"
#include "apptest.h"
#include "imageio/formatregistry.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"

namespace {

TEST(PictureDialogs, FilterListsMatchUpperCaseNamesToo) {
  apptest::App();
  const QStringList open = TPictureDialog::OpenFilters();
  ASSERT_EQ(open.size(), 23);
  EXPECT_TRUE(open[0].startsWith(QStringLiteral("All graphics (")));
  // Every format the editor reads, besides the usual ones.
  for (const char* pattern : {" *.jpg *.JPG ", " *.psd *.PSD ", " *.dcm *.DCM ", " *.dcx *.DCX ", " *.nef *.NEF ",
                              " *.cr2 *.CR2 ", " *.dicom *.DICOM ", " *.pnm *.PNM "})
    EXPECT_TRUE(open[0].contains(QString::fromLatin1(pattern))) << pattern;
  EXPECT_EQ(open.back(), QStringLiteral("All files (*)"));
  EXPECT_TRUE(open[17].startsWith(QStringLiteral("Photoshop (PSD) (*.psd *.PSD)")));
  EXPECT_TRUE(open[3].startsWith(QStringLiteral("JPEG Bitmap (JPG;JPEG;JPE) (*.jpg *.JPG *.jpeg *.JPEG *.jpe *.JPE)")));
  const QStringList save = TPictureDialog::SaveFilters();
  ASSERT_EQ(save.size(), 14);
  EXPECT_EQ(TPictureDialog::FilterExtension(save[0]), QStringLiteral("jpg"));
  EXPECT_EQ(TPictureDialog::FilterExtension(save[4]), QStringLiteral("png"));
  EXPECT_EQ(TPictureDialog::FilterExtension(save[13]), QStringLiteral("j2k"));
}

TEST(PictureDialogs, PreviewShowsThePictureAndItsSize) {
  apptest::App();
  lftest::ScratchDir dir;
  apptest::WritePicture(dir / "pic.bmp", 30, 20);
  TPictureDialog d(nullptr, false);
  d.ShowPreview(QString::fromStdString((dir / "pic.bmp").string()));
  EXPECT_FALSE(d.Preview()->pixmap().isNull());
  d.ShowPreview(QString::fromStdString((dir / "missing.bmp").string()));
  EXPECT_TRUE(d.Preview()->pixmap().isNull());
}

// The open dialog gives the chosen name (nothing when cancelled) and is
// taken down once the event loop is back, not before the caller goes on.
TEST(PictureDialogs, NameComesBackAndTheDialogGoesAfterwards) {
  apptest::App();
  lftest::ScratchDir dir;
  apptest::WritePicture(dir / "pic.bmp", 30, 20);
  const QString opened = QString::fromStdString((dir / "pic.bmp").string());
  // A new name, so that saving asks no question about replacing a file.
  const QString saved = QString::fromStdString((dir / "new.bmp").string());
  TViruzIvIO io;
  for (const bool save : {false, true})
    for (const bool accept : {true, false}) {
      SCOPED_TRACE(testing::Message() << "save " << save << " accept " << accept);
      const QString path = save ? saved : opened;
      QWidget parent;
      QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<TPictureDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        if (d->OptionsBox()) d->OptionsBox()->setChecked(false);
        d->selectFile(path);
        QMetaObject::invokeMethod(d, accept ? "accept" : "reject");
      });
      const QString name =
          save ? TPictureDialog::GetSaveName(&parent, io, opened) : TPictureDialog::GetOpenName(&parent);
      EXPECT_EQ(name, accept ? QFileInfo(path).absoluteFilePath() : QString());
      QPointer<TPictureDialog> left = parent.findChild<TPictureDialog*>();
      EXPECT_FALSE(left.isNull());
      for (int i = 0; i < 50 && left; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      }
      EXPECT_TRUE(left.isNull());
    }
}

// Save As with the format options: the page comes up just after the save
// dialog was accepted and handed to its taking down when idle, which runs
// inside the page's own event loop. The window system may not have moved
// the focus yet, so the save dialog can still be the active window then:
// the page must neither belong to it nor lose it under its feet.
TEST(PictureDialogs, TheOptionsPageOutlivesTheSaveDialogStillActive) {
  apptest::App();
  lftest::ScratchDir dir;
  apptest::WritePicture(dir / "pic.bmp", 30, 20);
  const QString opened = QString::fromStdString((dir / "pic.bmp").string());
  const QString saved = QString::fromStdString((dir / "new.jpg").string());
  TViruzIvIO io;
  io.LoadFromFile(opened.toStdString());
  QMainWindow frame;
  frame.show();
  QPointer<TPictureDialog> saveDialog;
  QPointer<QWidget> pageOwner;
  bool saveDialogLivedThroughThePage = false;
  const TIEPreviewsDialogHook kept = PreviewsDialogHook;
  PreviewsDialogHook = [&](TViruzIvIO& component, uint16_t pages) {
    QApplication::setActiveWindow(saveDialog);
    // A few rounds of the page's loop (the idle work runs there), then OK.
    std::function<void(int)> round = [&](int left) {
      if (left > 0) {
        QTimer::singleShot(0, [&round, left] { round(left - 1); });
        return;
      }
      auto* page = qobject_cast<TFormatOptionsDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(page, nullptr);
      pageOwner = page->parentWidget();
      saveDialogLivedThroughThePage = !saveDialog.isNull();
      page->accept();
    };
    round(5);
    return TFormatOptionsDialog::Show(component, pages);
  };
  QTimer::singleShot(0, [&] {
    saveDialog = qobject_cast<TPictureDialog*>(QApplication::activeModalWidget());
    ASSERT_FALSE(saveDialog.isNull());
    saveDialog->OptionsBox()->setChecked(true);
    saveDialog->selectFile(saved);
    QMetaObject::invokeMethod(saveDialog, "accept");
  });
  const QString name = TPictureDialog::GetSaveName(&frame, io, opened);
  PreviewsDialogHook = kept;
  EXPECT_EQ(name, QFileInfo(saved).absoluteFilePath());
  EXPECT_EQ(pageOwner.data(), &frame);
  EXPECT_TRUE(saveDialogLivedThroughThePage);
  // Taken down once the page has closed.
  for (int i = 0; i < 50 && saveDialog; ++i) apptest::Settle();
  EXPECT_TRUE(saveDialog.isNull());
}

TEST(FormatOptions, PagesOfTheAskedFormatsWriteTheParameters) {
  apptest::App();
  TIOParamsVals params;
  TFormatOptionsDialog d(nullptr, params, iepJPEG | iepPNG);
  ASSERT_EQ(d.Pages()->count(), 2);
  EXPECT_EQ(d.JpegQuality()->value(), params.JPEG_Quality);
  EXPECT_EQ(d.BmpCompression(), nullptr);
  d.JpegQuality()->setValue(55);
  d.PngCompression()->setValue(9);
  EXPECT_EQ(params.JPEG_Quality, 80);  // nothing changes before OK
  d.Store();
  EXPECT_EQ(params.JPEG_Quality, 55);
  EXPECT_EQ(params.PNG_Compression, 9);
  TFormatOptionsDialog bmp(nullptr, params, iepBMP);
  bmp.BmpCompression()->setCurrentIndex(1);
  bmp.Store();
  EXPECT_EQ(params.BMP_Compression, 1);
}

// The TIFF page offers every compression; those the writer cannot code
// the picture with are there, disabled, and say why.
TEST(FormatOptions, TiffCompressionsThePictureCannotTakeAreDisabled) {
  apptest::App();
  struct Case {
    TIEPixelFormat picture;
    const char* samples;  // as the tooltips name them
    bool jpeg, fax;
  };
  const Case cases[] = {{ie8p, "palette indices", false, false},
                        {ieGray16, "16-bit gray samples", false, false},
                        {ieRGB48, "48-bit colour samples", false, false},
                        {ie24RGB, "colour samples", true, false},
                        {ie1g, "bilevel samples", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    TIOParamsVals params;
    TFormatOptionsDialog d(nullptr, params, iepTIFF, c.picture);
    ASSERT_EQ(d.Pages()->count(), 1);
    EXPECT_EQ(d.Pages()->tabText(0), QStringLiteral("TIFF"));
    QComboBox* box = d.TiffCompression();
    ASSERT_NE(box, nullptr);
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    for (int value = 0; value <= 9; ++value) {
      SCOPED_TRACE(value);
      const int i = box->findData(value);
      ASSERT_GE(i, 0);
      const bool jpeg = value == 6 || value == 7;
      const bool fax = value >= 1 && value <= 4;
      const bool enabled = jpeg ? c.jpeg : fax ? c.fax : true;
      EXPECT_EQ(model->item(i)->isEnabled(), enabled);
      const QString why = model->item(i)->toolTip();
      if (enabled)
        EXPECT_TRUE(why.isEmpty());
      else
        EXPECT_EQ(why, QStringLiteral("Not for this picture: it would need %1 compression of %2, which Lumaforge does "
                                      "not write.")
                           .arg(QLatin1String(jpeg ? "JPEG" : "fax"), QLatin1String(c.samples)));
    }
  }
  // The choice goes into the parameters on OK only; Deflate under its
  // other number stays as it was when left alone.
  TIOParamsVals params;
  params.TIFF_Compression = 10;
  TFormatOptionsDialog d(nullptr, params, iepTIFF | iepJPEG, ie24RGB);
  EXPECT_EQ(d.TiffCompression()->currentData().toInt(), 9);
  d.Store();
  EXPECT_EQ(params.TIFF_Compression, 10);
  d.TiffCompression()->setCurrentIndex(d.TiffCompression()->findData(7));
  EXPECT_EQ(params.TIFF_Compression, 10);
  d.Store();
  EXPECT_EQ(params.TIFF_Compression, 7);
}

// The compression the parameters carry (a fax page's, say) is preselected
// only when the picture can take it; otherwise the page starts on None,
// and OK never keeps a choice the page disabled.
TEST(FormatOptions, TiffPagePreselectsAndKeepsOnlyAvailableCompressions) {
  apptest::App();
  struct Case {
    TIEPixelFormat picture;
    uint8_t current;
    int shown;
  };
  const Case cases[] = {{ie24RGB, 4, 0}, {ie24RGB, 1, 0}, {ie1g, 4, 4}, {ie1g, 7, 0}, {ie24RGB, 7, 7}, {ie24RGB, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "compression " << int(c.current) << " on pixel format " << int(c.picture));
    TIOParamsVals params;
    params.TIFF_Compression = c.current;
    TFormatOptionsDialog d(nullptr, params, iepTIFF, c.picture);
    QComboBox* box = d.TiffCompression();
    EXPECT_EQ(box->currentData().toInt(), c.shown);
    EXPECT_TRUE(qobject_cast<QStandardItemModel*>(box->model())->item(box->currentIndex())->isEnabled());
    d.Store();
    EXPECT_EQ(params.TIFF_Compression, c.shown);
  }
  // A disabled entry made current by other means is not kept either.
  TIOParamsVals params;
  params.TIFF_Compression = 5;
  TFormatOptionsDialog d(nullptr, params, iepTIFF, ie24RGB);
  d.TiffCompression()->setCurrentIndex(d.TiffCompression()->findData(4));
  d.Store();
  EXPECT_EQ(params.TIFF_Compression, 0);
}

}  // namespace
