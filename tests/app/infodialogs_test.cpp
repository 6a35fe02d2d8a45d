// The information dialogs: the number text, the EXIF and information
// texts as tables, and the IPTC, EXIF and information dialogs on real
// documents (JPEG files with EXIF and IPTC blocks written by our writer).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QAction>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>

#include "app/dialogs/infodialogs.h"
#include "apptest.h"
#include "camerafields.h"
#include "imageio/iotest_util.h"
#include "imagemodel/iesystem.h"

namespace {

// `precision` counts significant digits and `decimals` the digits after the point. Once the
// integer digits outnumber the precision, the text turns to exponent form: 12345678 has eight
// against 6, so it becomes 1,23457E7, six digits with the user's separator. Fixed form keeps its
// trailing zeros (3 gives 3.0), exponent form drops them (1E2).
TEST(InfoTexts, FloatToFixedText) {
  struct Case {
    double value;
    int decimals, precision;
    QChar point;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2.8, 1, 2, '.', "2.8"},
      {250, 0, 6, '.', "250"},
      {249.9999, 0, 6, '.', "250"},
      {6.25, 1, 4, ',', "6,3"},  // the user's separator
      {-0.7, 1, 4, '.', "-0.7"},
      {-0.04, 1, 4, '.', "0.0"},  // no negative zero
      {0, 0, 8, '.', "0"},
      {3, 1, 4, '.', "3.0"},
      {999999, 0, 6, '.', "999999"},
      {1e7, 0, 6, '.', "1E7"},  // seven integer digits pass the precision
      {12345678, 0, 6, ',', "1,23457E7"},
      {99.96, 1, 2, '.', "1E2"},  // the rounding carry makes three digits
      {std::nan(""), 1, 2, '.', "NAN"},
      {inf, 0, 6, '.', "INF"},
      {-inf, 0, 6, '.', "-INF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FloatToFixedText(c.value, c.decimals, c.precision, c.point), QString::fromLatin1(c.text))
        << c.value << " " << c.decimals << " " << c.precision;
}

// The size has to match the 64 x 48 bitmap that WriteJpeg encodes and the width and height lines
// of kCameraLines.
void FillExif(TIOParamsVals& p) { apptest::FillCameraExif(p, 64, 48); }

// The summary that FillExif's values give with a point as separator. The cases below pick lines by
// index into this list (3 is Time, 12 is Flash), so a line added or moved shifts those numbers and
// the expected count of 15.
const QStringList kCameraLines = {
    "Model: LumaCam 7",
    "Date/Time: 2026:05:01 10:20:30",
    "Aperture: 2.8",
    "Time: 1/250",
    "ISO: 200",
    "Focal lenght: 6.3",
    "Exposure Bias: -0.7",
    "Image width: 64",
    "Image height: 48",
    "Exposure Program: Aperture priority",
    "Metering mode: Multi-segment",
    "Light source: Daylight",
    "Flash: Off",
    "Compression ratio: 2",
    "EXIF version: 0220",
};

TEST(InfoTexts, ExifSummary) {
  TIOParamsVals p;
  EXPECT_EQ(ExifSummaryLines(p, '.'), QStringList{"There is no EXIF data in this file."});
  FillExif(p);
  EXPECT_EQ(ExifSummaryLines(p, '.'), kCameraLines);

  // One field changed at a time: the line it gives.
  struct Case {
    std::function<void(TIOParamsVals&)> set;
    int line;
    const char* text;
  };
  // A time prints as 1 over its reciprocal: 1e-7 gives ten million, which the number text writes
  // as 1E7. For 2.5 the reciprocal is 0.4 and would round to 0, so the seconds are printed
  // instead. The code fields (flash, program, metering, light) turn the numbers they know into
  // words and answer Not known for others, such as flash 9; metering 0 is a known number with a
  // word of its own, Unknown.
  const Case cases[] = {
      {[](TIOParamsVals& q) { q.EXIF_ExposureTime = 0; }, 3, "Time: Not known"},  // a missing time has no reciprocal
      {[](TIOParamsVals& q) { q.EXIF_ExposureTime = -0.5; }, 3, "Time: Not known"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureTime = 1; }, 3, "Time: 1/1"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureTime = 2.5; }, 3, "Time: 2.5 s"},  // not 1/0
      {[](TIOParamsVals& q) { q.EXIF_ExposureTime = 1e-7; }, 3, "Time: 1/1E7"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureTime = std::nan(""); }, 3, "Time: Not known"},
      {[](TIOParamsVals& q) { q.EXIF_Flash = 0; }, 12, "Flash: Off"},
      {[](TIOParamsVals& q) { q.EXIF_Flash = 1; }, 12, "Flash: Flash fired"},
      {[](TIOParamsVals& q) { q.EXIF_Flash = 5; }, 12, "Flash: Flash fired, strobe return not detected"},
      {[](TIOParamsVals& q) { q.EXIF_Flash = 7; }, 12, "Flash: Flash fired, strobe return detected"},
      {[](TIOParamsVals& q) { q.EXIF_Flash = 9; }, 12, "Flash: Not known"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureProgram = 1; }, 9, "Exposure Program: Manual control"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureProgram = 5; }, 9, "Exposure Program: Program creative (slow program)"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureProgram = 6; }, 9, "Exposure Program: Program action(high-speed program)"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureProgram = 8; }, 9, "Exposure Program: Landscape mode"},
      {[](TIOParamsVals& q) { q.EXIF_ExposureProgram = 0; }, 9, "Exposure Program: Not known"},
      {[](TIOParamsVals& q) { q.EXIF_MeteringMode = 0; }, 10, "Metering mode: Unknown"},
      {[](TIOParamsVals& q) { q.EXIF_MeteringMode = 2; }, 10, "Metering mode: Center-weight"},
      {[](TIOParamsVals& q) { q.EXIF_MeteringMode = 255; }, 10, "Metering mode: Other"},
      {[](TIOParamsVals& q) { q.EXIF_MeteringMode = 7; }, 10, "Metering mode: Not known"},
      {[](TIOParamsVals& q) { q.EXIF_LightSource = 0; }, 11, "Light source: Auto"},
      {[](TIOParamsVals& q) { q.EXIF_LightSource = 10; }, 11, "Light source: Flash"},
      {[](TIOParamsVals& q) { q.EXIF_LightSource = 255; }, 11, "Light source: Other"},
      {[](TIOParamsVals& q) { q.EXIF_LightSource = 4; }, 11, "Light source: Not known"},
      {[](TIOParamsVals& q) { q.EXIF_CompressedBitsPerPixel = 1234567890; }, 13, "Compression ratio: 1.2345679E9"},
  };
  for (const Case& c : cases) {
    TIOParamsVals q;
    FillExif(q);
    c.set(q);
    const QStringList lines = ExifSummaryLines(q, '.');
    // The count is asserted before indexing, since a shorter list would put lines[c.line] out of
    // range.
    ASSERT_EQ(lines.size(), 15);
    EXPECT_EQ(lines[c.line], QString::fromLatin1(c.text));
  }
  // A missing field shows the parameters' default as it stands.
  TIOParamsVals bare;
  bare.EXIF_HasEXIFData = true;
  EXPECT_EQ(ExifSummaryLines(bare, ',')[2], "Aperture: 0,0");
}

TEST(InfoTexts, ColourCountMemoryAndSizes) {
  struct Colours {
    int32_t samples, bits;
    const char* count;
  };
  // The count is two to the power samples x bits: 3 x 8 is 24 bits, 16777216. A power of 127 is
  // still written out in full, one of 128 is left as a power, so 3 x 1000000 needs no endless
  // number. Four samples of 8 bits give a phrase instead, and a zero or negative factor gives Not
  // known.
  const Colours colours[] = {
      {1, 1, "2"},
      {1, 8, "256"},
      {3, 8, "16777216"},
      {4, 8, " 16 million colors "},
      {3, 16, "281474976710656"},       // 48 bits pass a 32-bit count
      {4, 16, "18446744073709551616"},  // 64 bits pass a 64-bit count
      {127, 1, "170141183460469231731687303715884105728"},
      {8, 16, "2^128"},
      {3, 1000000, "2^3000000"},
      {0, 8, "Not known"},
      {3, -8, "Not known"},
  };
  for (const Colours& c : colours)
    EXPECT_EQ(ColorCountText(c.samples, c.bits), QString::fromLatin1(c.count)) << c.samples << "x" << c.bits;

  struct Memory {
    int32_t width, height, samples, bits;
    int64_t bytes;
  };
  // A row is rounded up to whole 4-byte words before it is multiplied by the height, so a single
  // 24-bit pixel takes 4 bytes, not 3. A zero or negative side gives 0. The largest sides would
  // need about 1.4e19 bytes, more than a signed 64-bit number holds (about 9.2e18), so the result
  // stops at the maximum instead of wrapping.
  const Memory memory[] = {
      {100, 10, 1, 1, 160},     // 1-bit rows: 13 bytes padded to 16
      {100, 100, 3, 8, 30000},  // 300-byte rows, already whole words
      {101, 100, 1, 8, 30400},  // 303 bytes padded to 304: deeper files count 24 bits
      {1, 1, 3, 8, 4},
      {0, 100, 3, 8, 0},
      {100, -5, 3, 8, 0},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 3, 8,
       std::numeric_limits<int64_t>::max()},
  };
  for (const Memory& m : memory)
    EXPECT_EQ(DibMemorySize(m.width, m.height, m.samples, m.bits), m.bytes) << m.width << "x" << m.height;

  // The unit changes at 1024, and kilobytes are shown whole: 30000 / 1024 is 29.3 and gives 29.
  EXPECT_EQ(ByteCountText(0), "0 bytes");
  EXPECT_EQ(ByteCountText(1023), "1023 bytes");
  EXPECT_EQ(ByteCountText(1024), "1 Kb");
  EXPECT_EQ(ByteCountText(30000), "29 Kb");
}

// The picture's values come from the parameters, the name from the path and the file size from the
// disk. The file holds 1023 letters x and no JPEG at all, so InfoTexts has to manage without
// decoding it.
TEST(InfoTexts, InfoValues) {
  lftest::ScratchDir dir;
  const auto file = dir / "holiday.jpg";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string bytes(1023, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes; until then the size on disk can be short.
    std::fclose(f);
  }
  TIOParamsVals p;
  p.Width = 640;
  p.Height = 480;
  p.DpiX = 72;
  p.DpiY = 96;
  p.SamplesPerPixel = 3;
  p.BitsPerSample = 8;
  p.FileType = ioJPEG;
  const TInfoTexts t = InfoTexts(p, file.string());
  EXPECT_EQ(t[irFileName], "holiday.jpg");
  EXPECT_EQ(t[irImageSize], "640 x 480 pixels");
  EXPECT_EQ(t[irDPI], "72 x 96 dpi");
  EXPECT_EQ(t[irColor], "16777216 Colors (24 bit)");
  EXPECT_EQ(t[irFileSize], "1023 bytes");
  EXPECT_EQ(t[irMemory], "900 Kb");  // 1920-byte rows x 480
  EXPECT_EQ(t[irCompression], QString::fromStdString(p.GetFormatInfoText()));
  EXPECT_FALSE(t[irCompression].isEmpty());

  p.SamplesPerPixel = 4;
  // The phrase for four samples brings its own blanks and the colour line adds another before
  // Colors, hence two in a row.
  EXPECT_EQ(InfoTexts(p, file.string())[irColor], " 16 million colors  Colors (32 bit)");
  // No file on disk (a new document, or one removed since): no size.
  EXPECT_EQ(InfoTexts(p, "")[irFileSize], "");
  EXPECT_EQ(InfoTexts(p, "")[irFileName], "");
  // A path whose file is gone gives an empty size, not the "0 bytes" that ByteCountText has for an
  // empty file.
  EXPECT_EQ(InfoTexts(p, (dir / "gone.jpg").string())[irFileSize], "");
}

// --- the dialogs on documents ---

class InfoDialogTest : public apptest::EditorTest {
 protected:
  // A JPEG with a camera's EXIF block and, when given, IPTC datasets
  // (record 2: dataset, bytes).
  std::filesystem::path WriteJpeg(const std::string& name, const std::vector<std::pair<int, std::string>>& iptc = {}) {
    // The datasets are appended in the order given, and tests rely on that order when they read
    // items by index. The bitmap is declared before the component that is given its address, so it
    // outlives it.
    const auto path = dir / name;
    TIEBitmap b(64, 48, ie24RGB);
    apptest::FillPattern(b);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&b);
    FillExif(*io.Params);
    for (const auto& [dataSet, text] : iptc) io.Params->IPTC_Info.AddStringItem(2, dataSet, text);
    io.SaveToFile(path.string());
    EXPECT_FALSE(io.Aborting);
    return path;
  }
  // Looks up the active document on each call, so one must be open; the list belongs to that
  // document's parameters.
  TIEIPTCInfoList& Iptc() { return Form().ActiveView()->IO().Params->IPTC_Info; }
  // The reverse of TIPTCForm::DataSet, found by searching the fixed rows. Rows added below them
  // for repeated datasets are not searched, so the tests name such a row by its number, 31. For a
  // dataset without a row, the -1 would make QTableWidget::item return null.
  static int Row(int dataSet) {
    for (int r = 0; r < TIPTCForm::kRows; ++r)
      if (TIPTCForm::DataSet(r) == dataSet) return r;
    return -1;
  }
  // Runs `command`, whose modal dialog `answer` looks at and closes.
  template <typename Dialog>
  void WithModal(const std::function<void()>& command, const std::function<void(Dialog*)>& answer) {
    bool seen = false;
    // Queued before the command starts, because the command returns only once its dialog has
    // closed: the timer fires inside the dialog's event loop, where the dialog is the active modal
    // widget. The cast also checks that it is of the expected kind.
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget());
      // ASSERT leaves this lambda only; `seen` then stays false and fails the check after the
      // command.
      ASSERT_NE(d, nullptr);
      seen = true;
      answer(d);
      // An answer that only looks leaves the dialog open, and the command would then not return.
      if (d->isVisible()) d->reject();
    });
    command();
    EXPECT_TRUE(seen);
  }
};

TEST_F(InfoDialogTest, ExifDialogShowsTheFilesCameraInTheUsersLocale) {
  Open(WriteJpeg("camera.jpg"));
  TExifForm exif(&Form(), Form().ActiveChild());
  EXPECT_EQ(exif.windowTitle(), "EXIF Information");
  EXPECT_EQ(exif.Memo()->toPlainText().split('\n'), kCameraLines);

  // Built again on each activation, with the separator of the user.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  exif.FormActivate();
  // The default locale belongs to the whole process. It goes back before the checks, so that an
  // ASSERT that leaves the test early cannot pass German separators on to later tests.
  QLocale::setDefault(QLocale::c());
  const QStringList lines = exif.Memo()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 15);
  EXPECT_EQ(lines[2], "Aperture: 2,8");
  EXPECT_EQ(lines[6], "Exposure Bias: -0,7");

  // A file without EXIF.
  apptest::WritePicture(dir / "plain.jpg");
  Open(dir / "plain.jpg");
  TExifForm none(&Form(), Form().ActiveChild());
  EXPECT_EQ(none.Memo()->toPlainText(), "There is no EXIF data in this file.");
}

TEST_F(InfoDialogTest, InfoDialogDescribesTheFileAndRecordsItsPlace) {
  const auto path = WriteJpeg("camera.jpg");
  Open(path);
  TInfoForm info(&Form(), Form().ActiveChild());
  EXPECT_EQ(info.windowTitle(), "Image Information");
  EXPECT_EQ(info.Value(irFileName)->text(), "camera.jpg");
  EXPECT_EQ(info.Value(irImageSize)->text(), "64 x 48 pixels");
  EXPECT_EQ(info.Value(irColor)->text(), "16777216 Colors (24 bit)");
  EXPECT_EQ(info.Value(irFileSize)->text(), ByteCountText(IEGetFileSize(path.string())));
  EXPECT_EQ(info.Value(irMemory)->text(), "9 Kb");  // 192-byte rows x 48
  EXPECT_EQ(info.Value(irCompression)->text(),
            QString::fromStdString(Form().ActiveView()->IO().Params->GetFormatInfoText()));
  info.move(140, 120);
  info.show();
  apptest::Settle();
  // Read back after the events settle, because a window system may place the window elsewhere than
  // asked; accept() has to record the real place.
  const QPoint at = info.geometry().topLeft();
  info.accept();
  EXPECT_EQ(Form().Settings.Dialogs[dkInfo].Left, at.x());
  EXPECT_EQ(Form().Settings.Dialogs[dkInfo].Top, at.y());

  // A new document has no file: no name and no size.
  Form().File().New1Click();
  TInfoForm fresh(&Form(), Form().ActiveChild());
  EXPECT_EQ(fresh.Value(irFileName)->text(), "");
  EXPECT_EQ(fresh.Value(irFileSize)->text(), "");
}

TEST_F(InfoDialogTest, IptcGridShowsEveryItemOfEachDataset) {
  // Two keyword items, two by-lines, and a caption given in Latin-1 bytes
  // (written and read back as UTF-8).
  Open(WriteJpeg("tagged.jpg", {{25, "first"}, {80, "Ann"}, {25, "second"}, {120, "\xE9t\xE9"}, {80, "Bo"}}));
  // The two kinds of repetition are shown differently: keyword items are joined in one cell, while
  // the first by-line sits in its fixed row and the next gets a row after the fixed ones, number
  // 31, with the heading repeated.
  TIPTCForm iptc(&Form(), Form().ActiveChild());
  EXPECT_EQ(iptc.windowTitle(), "IPTC Information");
  QTableWidget* g = iptc.Grid();
  ASSERT_EQ(g->rowCount(), 32);  // the second by-line has a row of its own
  EXPECT_EQ(g->horizontalHeaderItem(0)->text(), "Category");
  EXPECT_EQ(g->horizontalHeaderItem(1)->text(), "Notes");
  EXPECT_EQ(g->item(1, 0)->text(), "Caption/Abstract (max 2000 chars");
  EXPECT_EQ(g->item(2, 0)->text(), "Keywords (separate with \";\")");
  EXPECT_EQ(g->item(5, 0)->text(), QString::fromUtf8("Time Created (HHMMSS\u00B1HHMM)"));
  EXPECT_EQ(g->item(30, 0)->text(), "Image Type");
  EXPECT_EQ(g->item(2, 1)->text(), "first; second");
  EXPECT_EQ(g->item(1, 1)->text(), QString::fromUtf8("\u00E9t\u00E9"));
  EXPECT_EQ(g->item(0, 1)->text(), "");
  EXPECT_EQ(g->item(Row(80), 1)->text(), "Ann");
  EXPECT_EQ(g->item(31, 0)->text(), "By-line (max 32 chars)");
  EXPECT_EQ(g->item(31, 1)->text(), "Bo");

  // OK without an edit: every row has an item now (the missing ones
  // empty), the texts are as they were, nothing asks to be saved.
  iptc.OKButtonClick();
  TIEIPTCInfoList& list = Iptc();
  // There are 31 fixed rows, and the file's five items cover three datasets (25, 80 and 120), so
  // 31 - 3 = 28 empty items are added.
  EXPECT_EQ(list.GetCount(), 5 + 28);
  EXPECT_EQ(list.GetStringItem(list.IndexOf(2, 25)), "first");
  EXPECT_EQ(list.GetStringItem(2), "second");
  EXPECT_EQ(list.GetStringItem(list.IndexOf(2, 120)), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(list.GetStringItem(list.IndexOf(2, 5)), "");
  for (int r = 0; r < TIPTCForm::kRows; ++r) EXPECT_GE(list.IndexOf(2, TIPTCForm::DataSet(r)), 0) << r;
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

// Each keyword, each by-line can be edited; keywords come and go with
// the ";" list.
TEST_F(InfoDialogTest, IptcRepeatedDatasetsAreEditedItemByItem) {
  Open(WriteJpeg("tagged.jpg", {{25, "first"}, {25, "second"}, {25, "third"}, {80, "Ann"}, {80, "Bo"}}));
  const auto texts = [&](int dataSet) {
    std::vector<std::string> out;
    for (int32_t i : Iptc().IndicesOf(2, dataSet)) out.push_back(Iptc().GetStringItem(i));
    return out;
  };
  {
    TIPTCForm iptc(&Form(), Form().ActiveChild());
    // The cell is split at semicolons, each part is trimmed and empty parts are dropped: these
    // four parts leave sky and sea, so the third stored keyword has to go.
    iptc.Grid()->item(Row(25), 1)->setText(" sky ;sea;; ");
    iptc.Grid()->item(31, 1)->setText("Cy");
    iptc.OKButtonClick();
  }
  EXPECT_EQ(texts(25), (std::vector<std::string>{"sky", "sea"}));
  EXPECT_EQ(texts(80), (std::vector<std::string>{"Ann", "Cy"}));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  {
    TIPTCForm iptc(&Form(), Form().ActiveChild());
    EXPECT_EQ(iptc.Grid()->item(Row(25), 1)->text(), "sky; sea");
    iptc.Grid()->item(Row(25), 1)->setText("sky; sea; sun; rain");
    iptc.OKButtonClick();
  }
  EXPECT_EQ(texts(25), (std::vector<std::string>{"sky", "sea", "sun", "rain"}));
  {
    TIPTCForm iptc(&Form(), Form().ActiveChild());
    iptc.Grid()->item(Row(25), 1)->setText("");
    iptc.OKButtonClick();
  }
  // Clearing the cell leaves one empty item rather than no item, just as OK gives an empty one to
  // a dataset that had none.
  EXPECT_EQ(texts(25), (std::vector<std::string>{""}));  // written as none
}

TEST_F(InfoDialogTest, IptcEditsReachTheSavedFileAndCancelKeepsNothing) {
  const auto path = WriteJpeg("tagged.jpg", {{25, "first"}, {25, "second"}});
  Open(path);
  {
    TIPTCForm iptc(&Form(), Form().ActiveChild());
    iptc.Grid()->item(Row(25), 1)->setText("changed");
    iptc.CancelButtonClick();
  }
  // Still two items: Cancel does not add the empty ones for the missing datasets either, as OK
  // would.
  EXPECT_EQ(Iptc().GetCount(), 2);
  EXPECT_EQ(Iptc().GetStringItem(0), "first");
  EXPECT_FALSE(Form().ActiveChild()->Modified);

  // OK through the menu: the keywords become the new ones, and a new text
  // is written in UTF-8.
  WithModal<TIPTCForm>([&] { Form().Action("IPTCInformation1")->trigger(); },
                       [&](TIPTCForm* d) {
                         d->Grid()->item(Row(25), 1)->setText("sky;sea");
                         d->Grid()->item(Row(5), 1)->setText(QString::fromUtf8("Caf\u00E9"));
                         d->OKButtonClick();
                       });
  // The new keywords stand where the old ones stood, ahead of the items that OK added.
  EXPECT_EQ(Iptc().GetStringItem(0), "sky");
  EXPECT_EQ(Iptc().GetStringItem(1), "sea");
  EXPECT_EQ(Iptc().GetStringItem(Iptc().IndexOf(2, 5)), "Caf\xC3\xA9");
  // The texts reach the file only by a save: the document asks for one.
  EXPECT_TRUE(Form().ActiveChild()->Modified);

  answers = {QMessageBox::Yes};  // overwrite
  Form().File().SaveImageFile1Click();
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  // A separate component loads the file again, so these checks see what is on disk and not the
  // open document's list.
  TViruzIvIO reread;
  TIEBitmap b;
  reread.SetAttachedIEBitmap(&b);
  reread.LoadFromFile(path.string());
  ASSERT_FALSE(reread.Aborting);
  const TIEIPTCInfoList& saved = reread.Params->IPTC_Info;
  EXPECT_EQ(saved.GetStringItem(saved.IndexOf(2, 25)), "sky");
  EXPECT_EQ(saved.IndicesOf(2, 25).size(), 2u);
  EXPECT_EQ(saved.GetStringItem(saved.IndexOf(2, 5)), "Caf\xC3\xA9");
}

// A dialog left open when its document closes goes with it, and writes
// nothing anywhere.
TEST_F(InfoDialogTest, DialogsCloseWithTheirDocument) {
  Open(WriteJpeg("tagged.jpg", {{25, "first"}}));
  TChildForm* child = Form().ActiveChild();
  TIPTCForm iptc(&Form(), child);
  TExifForm exif(&Form(), child);
  TInfoForm info(&Form(), child);
  // show() returns at once, unlike exec(), so all three can be open while the document goes.
  for (QDialog* d : std::initializer_list<QDialog*>{&iptc, &exif, &info}) d->show();
  iptc.Grid()->item(Row(25), 1)->setText("late");
  // From here on the checks go through the dialogs and Form(), not through `child`, whose document
  // is gone. Settling lets queued events run before the dialogs are looked at.
  child->Discard();
  apptest::Settle();
  for (QDialog* d : std::initializer_list<QDialog*>{&iptc, &exif, &info}) {
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
  }
  iptc.OKButtonClick();  // a late click finds no document
  EXPECT_EQ(Form().ActiveChild(), nullptr);
}

TEST_F(InfoDialogTest, MenuCommandsNeedADocumentAndOpenTheirDialogs) {
  Form();
  for (const char* name : {"InfoMenu", "IPTCInformation1", "EXIFData1"})
    EXPECT_FALSE(Form().Action(QString::fromLatin1(name))->isEnabled()) << name;
  Open(WriteJpeg("camera.jpg"));
  for (const char* name : {"InfoMenu", "IPTCInformation1", "EXIFData1"})
    EXPECT_TRUE(Form().Action(QString::fromLatin1(name))->isEnabled()) << name;
  auto* image = Form().findChild<QMenu*>("OptionsMenu");
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->actions().contains(Form().Action("InfoMenu")));
  EXPECT_TRUE(image->actions().contains(Form().Action("EXIFData1")));

  // Top comes first in TDialogPos: 150 is the y and 170 the x of the point expected below. Two
  // different numbers make a swap show.
  Form().Settings.Dialogs[dkInfo] = TDialogPos{150, 170, false};
  WithModal<TInfoForm>([&] { Form().Action("InfoMenu")->trigger(); },
                       [](TInfoForm* d) {
                         EXPECT_EQ(d->geometry().topLeft(), QPoint(170, 150));
                         EXPECT_EQ(d->Value(irImageSize)->text(), "64 x 48 pixels");
                         d->accept();
                       });
  WithModal<TExifForm>([&] { Form().Action("EXIFData1")->trigger(); },
                       [](TExifForm* d) { EXPECT_EQ(d->Memo()->toPlainText().split('\n'), kCameraLines); });
  // The popup's Info.
  auto* popup = Form().findChild<QMenu*>("ImagePopupMenu");
  ASSERT_NE(popup, nullptr);
  QAction* info = nullptr;
  for (QAction* a : popup->actions())
    if (a->text() == "Info") info = a;
  ASSERT_NE(info, nullptr);
  WithModal<TInfoForm>([&] { info->trigger(); }, [](TInfoForm* d) { d->accept(); });
}

// The cases that run outside tools.
using InfoDialogTools = InfoDialogTest;

// exiftool, an independent reader, sees the EXIF block the dialog
// describes and the IPTC text the dialog wrote.
TEST_F(InfoDialogTools, ExiftoolReadsTheBlocks) {
  IOTEST_REQUIRE_TOOL("exiftool");
  const auto path = WriteJpeg("tagged.jpg", {{25, "first"}});
  Open(path);
  WithModal<TIPTCForm>([&] { Form().Image().IPTCInformation1Click(); },
                       [&](TIPTCForm* d) {
                         d->Grid()->item(Row(90), 1)->setText("Lisbon");
                         d->Grid()->item(Row(120), 1)->setText(QString::fromUtf8("D\u00E4mmerung \u00FCber Lissabon"));
                         d->Grid()->item(Row(25), 1)->setText(QString::fromUtf8("first; C\u00F4te"));
                         d->OKButtonClick();
                       });
  answers = {QMessageBox::Yes};
  Form().File().SaveImageFile1Click();
  // Accented text reads as typed, every keyword is there.
  EXPECT_EQ(iotest::Output("exiftool -s -s -s -Model -FNumber -IPTC:City -IPTC:Caption-Abstract -IPTC:Keywords '" +
                           path.string() + "'"),
            "LumaCam 7\n2.8\nLisbon\nD\xC3\xA4mmerung \xC3\xBC"
            "ber Lissabon\nfirst, C\xC3\xB4te\n");
}

}  // namespace
