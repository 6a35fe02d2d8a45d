// Printing and scanning from the File menu: the print-preview form shows
// the page the layout engine draws and keeps its settings; Print writes the
// page to a PDF that poppler rasterises back to the picture's pixels; the
// scanner chooser lists SANE's test devices; Acquire scans into the
// document as one undo entry and marks it modified, and Escape stops it.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/dialogs/printdialogs.h"
#include "app/dialogs/scandialogs.h"
#include "apptest.h"
#include "imageio/acquireparams.h"
#include "imageio/pagerender_util.h"
#include "platform/sanedevice.h"
#include "qtadapters/qtprint.h"

namespace {

using apptest::EditorTest;

// Letter paper at 72 dpi, one device pixel per point, the painter's origin
// at the paper's corner.
void SetUpLetter(QPrinter& printer) {
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setPageSize(QPageSize(QSizeF(8.5, 11), QPageSize::Inch));
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Inch);
  printer.setFullPage(true);
  printer.setResolution(72);
}

class PrintTest : public EditorTest {
 protected:
  PrintTest() { SetUpLetter(ApplicationPrinter()); }
  ~PrintTest() override {
    TPrintPreviewForm::ExecHook = nullptr;
    TPrintPreviewForm::PrinterChoiceHook = nullptr;
  }
  void Layout(TPrintPreviewForm& f, int position, int size, double specWidth = 0, double specHeight = 0) {
    for (int i = 0; i < 4; ++i) f.MarginBox(i)->setValue(1.0);
    f.PositionBox()->setCurrentIndex(position);
    f.SizeBox()->setCurrentIndex(size);
    if (size == 3) {
      f.SpecWidthBox()->setValue(specWidth);
      f.SpecHeightBox()->setValue(specHeight);
    }
  }
};

TEST_F(PrintTest, PreviewFormShowsTheEnginesPageAndKeepsItsSettings) {
  apptest::WritePicture(dir / "p.png", 120, 80);
  Open(dir / "p.png");
  TViruzIvIO& io = Form().ActiveView()->IO();
  QString name;
  QImage shown, engine;
  TPrintPreviewForm::ExecHook = [&](TPrintPreviewForm& f) {
    name = f.objectName();
    Layout(f, 8, 0);  // bottom right, the picture's own size
    f.GammaBox()->setValue(1.8);
    shown = f.PreviewImage();
    QtPreviewPrintImage(io, engine, f.PreviewRoom().width(), f.PreviewRoom().height(), nullptr, f.Request());
    // Margins wider than the page leave nothing to print.
    f.MarginBox(0)->setValue(5);
    f.MarginBox(2)->setValue(4);
    EXPECT_FALSE(f.PrintButton()->isEnabled());
    EXPECT_EQ(f.findChild<QLabel*>(QStringLiteral("PreviewNote"))->text(),
              QStringLiteral("The margins are larger than the page"));
    f.MarginBox(0)->setValue(1);
    f.MarginBox(2)->setValue(1);
    EXPECT_TRUE(f.PrintButton()->isEnabled());
    return int(QDialog::Rejected);
  };
  Form().PrintScan().PrintPreview1Click();
  EXPECT_EQ(name, QStringLiteral("PrintPreviewForm"));
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown, engine);
  // Letter at 72 dpi in 480 x 600: the page scaled by 5.95 / 7.92.
  EXPECT_EQ(shown.size(), QSize(459, 595));
  // Closed without printing: the settings stay, the document is untouched.
  EXPECT_EQ(io.PrintPreviewParams.PositionIndex, 8);
  EXPECT_EQ(io.PrintPreviewParams.SizeMode, 0);
  EXPECT_DOUBLE_EQ(io.PrintPreviewParams.Gamma, 1.8);
  EXPECT_TRUE(UndoCaptions().empty());
  EXPECT_FALSE(Form().ActiveChild()->Modified);

  // The next run starts from them; Print opens the compact form, on the
  // selected area alone when there is a selection.
  int position = -1;
  TViruzIvIO* printed = nullptr;
  int32_t width = 0, height = 0;
  TPrintPreviewForm::ExecHook = [&](TPrintPreviewForm& f) {
    name = f.objectName();
    position = f.PositionBox()->currentIndex();
    printed = &f.IO();
    width = f.IO().GetIEBitmap()->Width;
    height = f.IO().GetIEBitmap()->Height;
    Layout(f, 4, 0);
    return int(QDialog::Rejected);
  };
  Form().ActiveView()->SelectBox(10, 10, 40, 30);
  Form().PrintScan().PrintClick();
  EXPECT_EQ(name, QStringLiteral("PrintForm"));
  EXPECT_EQ(position, 8);
  EXPECT_NE(printed, &io);
  EXPECT_EQ(width, 31);  // the box's corners included
  EXPECT_EQ(height, 21);
  EXPECT_EQ(io.PrintPreviewParams.PositionIndex, 4);
}

// The drop-downs of the layout boxes show every choice whole ("Stretch to
// page"), however narrow the form lays the boxes out.
TEST_F(PrintTest, TheLayoutChoicesShowWholeInTheirLists) {
  apptest::WritePicture(dir / "p.png", 120, 80);
  Open(dir / "p.png");
  int boxes = 0;
  TPrintPreviewForm::ExecHook = [&](TPrintPreviewForm& f) {
    for (QComboBox* box : {f.PositionBox(), f.SizeBox()}) {
      const QAbstractItemView* list = box->view();
      for (int i = 0; i < box->count(); ++i)
        EXPECT_GE(list->minimumWidth(),
                  list->fontMetrics().horizontalAdvance(box->itemText(i)) + 2 * list->frameWidth())
            << box->itemText(i).toStdString();
      ++boxes;
    }
    return int(QDialog::Rejected);
  };
  Form().PrintScan().PrintPreview1Click();
  EXPECT_EQ(boxes, 2);
}

TEST_F(PrintTest, NothingToShowForAOnePixelPicture) {
  apptest::WritePicture(dir / "dot.png", 1, 1);
  Open(dir / "dot.png");
  bool opened = false;
  TPrintPreviewForm::ExecHook = [&](TPrintPreviewForm&) {
    opened = true;
    return int(QDialog::Rejected);
  };
  Form().PrintScan().PrintPreview1Click();
  Form().PrintScan().PrintClick();
  EXPECT_FALSE(opened);
}

// One page pixel per point: the picture of 144 x 108 pixels printed at
// 2 x 1.5 inches at the top left inside 1-inch margins covers the points
// (72..216, 72..180) one pixel each.
class PrintTools : public PrintTest {};

TEST_F(PrintTools, PrintWritesThePictureToAPdfPage) {
  IOTEST_REQUIRE_TOOL("pdftoppm");
  apptest::WritePicture(dir / "p.png", 144, 108);
  Open(dir / "p.png");
  const auto pdf = dir / "page.pdf";
  TPrintPreviewForm::PrinterChoiceHook = [&](QPrinter& printer) {
    SetUpLetter(printer);
    printer.setOutputFileName(QString::fromStdString(pdf.string()));
    return true;
  };
  TPrintPreviewForm::ExecHook = [&](TPrintPreviewForm& f) {
    Layout(f, 0, 3, 2.0, 1.5);
    f.PrintButton()->click();
    return f.result();
  };
  Form().PrintScan().PrintClick();
  ASSERT_TRUE(std::filesystem::exists(pdf));
  const iotest::Rgba page = iotest::RenderWithPoppler(pdf);
  ASSERT_EQ(page.width, 612);
  ASSERT_EQ(page.height, 792);
  TIEBitmap& picture = Picture();
  int64_t bad = 0;
  for (int32_t y = 0; y < 108; ++y)
    for (int32_t x = 0; x < 144; ++x) {
      const TRGB want = picture.GetPixelAsRGB(x, y);
      const uint8_t* got = page.At(72 + x, 72 + y);
      if (std::abs(got[0] - want.r) > 3 || std::abs(got[1] - want.g) > 3 || std::abs(got[2] - want.b) > 3) ++bad;
    }
  EXPECT_EQ(bad, 0);
  for (const auto& [x, y] : {std::pair{60, 60}, std::pair{220, 100}, std::pair{100, 184}, std::pair{500, 700}}) {
    const uint8_t* white = page.At(x, y);
    EXPECT_EQ(white[0] + white[1] + white[2], 3 * 255) << x << "," << y;
  }
  EXPECT_EQ(Form().ActiveView()->IO().PrintPreviewParams.SizeMode, 3);
  EXPECT_DOUBLE_EQ(Form().ActiveView()->IO().PrintPreviewParams.SpecWidth, 2.0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

// SANE's "test" backend, and the tests' own "lfheld" (see
// tests/platform/sane_held), which finds nothing and holds each listing
// while a file is there, as a backend looking for network scanners does;
// through a configuration folder of the build. The test device keeps its
// options from one opening to the next, so each scan sets the whole state.
class ScanTest : public EditorTest {
 protected:
  ScanTest() {
    UseTheTestBackends();
    lftest::HoldSaneTestBackendLoaded();
    qApp->installEventFilter(&watch);
  }
  ~ScanTest() override {
    qApp->removeEventFilter(&watch);
    HoldListings(false);
    TSelectScannerForm::ExecHook = nullptr;
    TAcquireForm::ExecHook = nullptr;
  }
  // Set once, before SANE's first call in the process: SANE's thread reads
  // them afterwards.
  static void UseTheTestBackends() {
    static const bool set = [] {
      setenv("SANE_CONFIG_DIR", LF_TEST_SANE_CONFIG_DIR, 1);
      const char* path = std::getenv("LD_LIBRARY_PATH");
      setenv("LD_LIBRARY_PATH", (std::string(LF_TEST_SANE_BACKENDS) + (path ? ":" + std::string(path) : "")).c_str(),
             1);
      setenv("LF_TEST_SANE_GATE", Gate().c_str(), 1);
      return true;
    }();
    (void)set;
  }
  static const std::string& Gate() {
    static const std::string gate =
        (std::filesystem::temp_directory_path() / ("lumaforge-sane-gate-" + std::to_string(getpid()))).string();
    return gate;
  }
  // While held, a listing SANE makes waits (a minute at most).
  static void HoldListings(bool hold) {
    if (hold)
      std::ofstream(Gate()).put('\n');
    else
      std::filesystem::remove(Gate());
  }
  // Hands SANE a listing that stays under way while listings are held.
  static void StartAListing() {
    lf::SaneWaitHook() = [] { return true; };
    std::string error;
    lf::SaneDevices(error, true);
    lf::SaneWaitHook() = nullptr;
    EXPECT_EQ(error, "The search for scanners was stopped");
  }
  // A document whose scanner is the first test device, set to colour
  // scans of 40 x 30 mm at 100 dpi (157 x 118 pixels); answers a copy of
  // its picture.
  std::unique_ptr<TIEBitmap> OpenWithTestScanner() {
    apptest::WritePicture(dir / "p.png");
    Open(dir / "p.png");
    TIETWainParams& params = Form().ActiveView()->IO().TWainParams;
    params.SelectedSource = "test:0";
    params.Options = {{"hand-scanner", "no"}, {"read-return-value", "Default"},
                      {"ppl-loss", "0"},      {"read-limit", "no"},
                      {"read-delay", "no"},   {"mode", "Color"},
                      {"three-pass", "no"},   {"depth", "8"},
                      {"resolution", "100"},  {"br-x", "40"},
                      {"br-y", "30"},         {"test-picture", "Color pattern"}};
    return Snapshot();
  }

  apptest::LoadWatch watch;
};

TEST_F(ScanTest, SelectScannerListsTheDevicesAndKeepsTheChoice) {
  apptest::WritePicture(dir / "p.png");
  Open(dir / "p.png");
  QStringList shown;
  TSelectScannerForm::ExecHook = [&](TSelectScannerForm& f) {
    for (int i = 0; i < f.DeviceList()->count(); ++i) shown << f.DeviceList()->item(i)->text();
    f.DeviceList()->setCurrentRow(1);
    return int(QDialog::Accepted);
  };
  Form().PrintScan().Selectscanner1Click();
  ASSERT_EQ(shown.size(), 2);
  EXPECT_TRUE(shown[0].endsWith(QStringLiteral("(test:0)"))) << shown[0].toStdString();
  EXPECT_EQ(Form().ActiveView()->IO().TWainParams.SelectedSource, "test:1");
  EXPECT_EQ(Form().PrintScan().ScannerSource, "test:1");

  // Cancel keeps the choice.
  TSelectScannerForm::ExecHook = [](TSelectScannerForm& f) {
    f.DeviceList()->setCurrentRow(0);
    return int(QDialog::Rejected);
  };
  Form().PrintScan().Selectscanner1Click();
  EXPECT_EQ(Form().ActiveView()->IO().TWainParams.SelectedSource, "test:1");
}

TEST_F(ScanTest, AcquireOpensTheScanAsANewUntitledDocument) {
  const auto original = OpenWithTestScanner();
  const std::string photo = (dir / "p.png").string();
  const auto photoBytes = apptest::FileBytes(photo);
  TChildForm* photoDocument = Form().ActiveChild();
  QString mode, resolution;
  TAcquireForm::ExecHook = [&](TAcquireForm& f) {
    mode = f.ModeBox() ? f.ModeBox()->currentText() : QString();
    resolution = f.ResolutionBox() ? f.ResolutionBox()->currentData().toString() : QString();
    return int(QDialog::Accepted);
  };
  Form().PrintScan().Acquire1Click();
  apptest::Settle();
  EXPECT_EQ(mode, QStringLiteral("Color"));
  EXPECT_EQ(resolution, QStringLiteral("100"));
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_EQ(Form().Children().size(), 2u);
  TChildForm* scan = Form().ActiveChild();
  ASSERT_NE(scan, photoDocument);
  EXPECT_EQ(scan->Caption(), QStringLiteral("Untitled2.jpg"));
  EXPECT_TRUE(scan->FileName.empty());
  EXPECT_TRUE(scan->Modified);
  EXPECT_EQ(Picture().Width, 157);
  EXPECT_EQ(Picture().Height, 118);
  EXPECT_TRUE(UndoCaptions().empty());
  EXPECT_EQ(Form().StatusModified()->text(), QStringLiteral("Modified"));
  EXPECT_EQ(Form().StatusSize()->text(), QStringLiteral(" Width: 157  Height: 118"));
  // The photo's document and file are untouched.
  EXPECT_TRUE(apptest::SamePixels(*original, *photoDocument->View()->GetIEBitmap()));
  EXPECT_EQ(photoDocument->FileName, photo);
  EXPECT_FALSE(photoDocument->Modified);

  // The resolution chosen in the dialog is the scan's: 40 x 30 mm at 50 dpi.
  // Saving the scan asks for a name; the photo's file stays as it was.
  TAcquireForm::ExecHook = [&](TAcquireForm& f) {
    f.ResolutionBox()->setCurrentIndex(f.ResolutionBox()->findData(QStringLiteral("50")));
    return int(QDialog::Accepted);
  };
  Form().PrintScan().Acquire1Click();
  apptest::Settle();
  EXPECT_EQ(Picture().Width, 78);
  EXPECT_EQ(Picture().Height, 59);
  nextFileName = (dir / "scan.png").string();
  Form().File().SaveImageFile1Click();
  EXPECT_EQ(fileDialogs, std::vector<bool>{true});
  EXPECT_TRUE(std::filesystem::exists(dir / "scan.png"));
  EXPECT_EQ(apptest::FileBytes(photo), photoBytes);
}

TEST_F(ScanTest, TheResolutionListHoldsOnlyWhatTheDeviceAllows) {
  // The test device reports its resolution of 50 dpi as 50/65536: the
  // list starts at an allowed value and one of its entries is chosen.
  OpenWithTestScanner();
  TViruzIvIO& io = Form().ActiveView()->IO();
  io.TWainParams.Options.clear();
  QStringList shown;
  QString chosen;
  TAcquireForm::ExecHook = [&](TAcquireForm& f) {
    for (int i = 0; i < f.ResolutionBox()->count(); ++i) shown << f.ResolutionBox()->itemText(i);
    chosen = f.ResolutionBox()->currentText();
    return int(QDialog::Rejected);
  };
  Form().PrintScan().Acquire1Click();
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_EQ(shown.front(), QStringLiteral("50 dpi"));
  EXPECT_EQ(shown.back(), QStringLiteral("1200 dpi"));
  EXPECT_TRUE(shown.contains(chosen)) << chosen.toStdString();
}

TEST_F(ScanTest, AFailedOrCancelledAcquireLeavesTheDocumentAlone) {
  const auto original = OpenWithTestScanner();
  TViruzIvIO& io = Form().ActiveView()->IO();
  TAcquireForm::ExecHook = [](TAcquireForm&) { return int(QDialog::Rejected); };
  Form().PrintScan().Acquire1Click();
  // The device refuses an option it does not have.
  io.TWainParams.Options.emplace_back("infrared", "yes");
  TAcquireForm::ExecHook = [](TAcquireForm&) { return int(QDialog::Accepted); };
  Form().PrintScan().Acquire1Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Nothing was acquired: ", 0), 0u) << messages[0];
  // Escape or the Cancel of the box during a slow scan (a read of 1 KB
  // every 0.2 s) stops it, without a message.
  io.TWainParams.Options.pop_back();
  const auto options = io.TWainParams.Options;
  io.TWainParams.Options.insert(
      io.TWainParams.Options.end(),
      {{"read-limit", "yes"}, {"read-limit-size", "1024"}, {"read-delay", "yes"}, {"read-delay-duration", "200000"}});
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    watch.cancelBox = true;
    watch.cancelWithEscape = escape;
    watch.boxCancelled = false;
    Form().PrintScan().Acquire1Click();
    EXPECT_TRUE(watch.boxCancelled);
    EXPECT_EQ(watch.boxText, QStringLiteral("Scanning..."));
    EXPECT_EQ(io.TWainParams.LastError, "The scan was stopped");
    ASSERT_EQ(messages.size(), 1u);
  }
  watch.cancelBox = false;
  io.TWainParams.Options = options;
  // A device that is not there.
  io.TWainParams.SelectedSource = "test:9";
  Form().PrintScan().Acquire1Click();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("The scanner could not be opened: ", 0), 0u) << messages[1];
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_TRUE(UndoCaptions().empty());
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  apptest::Settle();
  EXPECT_EQ(Form().Children().size(), 1u);  // no empty scan document stays
}

// SANE looks for the devices once a session: Select Scanner then shows
// what it found at once, even while SANE looks again. Search Again has it
// look again under a box that paints and stops on Escape or Cancel (the
// list stays as it was), and lists what it finds.
TEST_F(ScanTest, TheScannerListIsKeptAndSearchAgainWaitsUnderABoxThatStops) {
  apptest::WritePicture(dir / "p.png");
  Open(dir / "p.png");
  std::string error;
  ASSERT_EQ(lf::SaneDevices(error).size(), 2u) << error;
  HoldListings(true);
  StartAListing();
  // Then: the list found before, each way of stopping a search again, and
  // a search that is not held.
  std::vector<int> counts;
  bool timerFired = false;
  TSelectScannerForm::ExecHook = [&](TSelectScannerForm& f) {
    counts.push_back(f.DeviceList()->count());
    watch.cancelBox = true;
    f.SearchAgain();
    counts.push_back(f.DeviceList()->count());
    watch.cancelBox = false;
    watch.paints = 0;
    QTimer::singleShot(0, &f, [&] {
      timerFired = true;
      Form().update();
    });
    watch.onPaint = [&] {
      QCoreApplication::postEvent(&f, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    };
    f.SearchAgain();
    watch.onPaint = nullptr;
    counts.push_back(f.DeviceList()->count());
    HoldListings(false);
    f.SearchAgain();
    counts.push_back(f.DeviceList()->count());
    return int(QDialog::Rejected);
  };
  watch.boxes = 0;
  Form().PrintScan().Selectscanner1Click();
  EXPECT_EQ(counts, (std::vector<int>{2, 2, 2, 2}));
  EXPECT_TRUE(watch.boxCancelled);
  EXPECT_EQ(watch.boxText, QStringLiteral("Looking for scanners and cameras..."));
  EXPECT_TRUE(timerFired);
  EXPECT_GE(watch.paints, 1);
  EXPECT_TRUE(messages.empty());
}

// A device is opened after SANE's work handed over before it: Acquire
// behind a listing under way waits under a box that stops on Cancel or
// Escape, leaving no document and no message; once the listing ends it
// scans.
TEST_F(ScanTest, AcquireBehindAListingWaitsUnderABoxThatStops) {
  OpenWithTestScanner();
  HoldListings(true);
  StartAListing();
  int asked = 0;
  TAcquireForm::ExecHook = [&](TAcquireForm&) {
    ++asked;
    return int(QDialog::Accepted);
  };
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    watch.cancelBox = true;
    watch.cancelWithEscape = escape;
    watch.boxCancelled = false;
    Form().PrintScan().Acquire1Click();
    EXPECT_TRUE(watch.boxCancelled);
    EXPECT_EQ(watch.boxText, QStringLiteral("Opening the scanner..."));
    apptest::Settle();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Form().Children().size(), 1u);
  }
  watch.cancelBox = false;
  HoldListings(false);
  Form().PrintScan().Acquire1Click();
  apptest::Settle();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_EQ(Form().Children().size(), 2u);
  EXPECT_EQ(Picture().Width, 157);
}

}  // namespace
