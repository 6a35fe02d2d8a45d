// The picture dialogs' filter lists and the format-options pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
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
      const QString name = save ? TPictureDialog::GetSaveName(&parent, io, opened) : TPictureDialog::GetOpenName(&parent);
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

}  // namespace
