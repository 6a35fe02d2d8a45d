// The thumbnail browser: the strip over a folder of fixtures (an unreadable
// file is dropped), showing and turning pictures, opening them as
// documents, the slide show's keys and mouse, folder changes while the
// loader runs, and an empty folder.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTimer>
#include <QTreeView>

#include "app/browseform.h"
#include "app/thumbnailloader.h"
#include "app/thumbnailstrip.h"
#include "camerafields.h"
#include "imageio/formatregistry.h"
#include "imageio/iotest_util.h"
#include "imagemodel/ieresample_filtered.h"
#include "apptest.h"

namespace {

namespace fs = std::filesystem;

// Runs the event loop until the strip's loader has delivered everything
// (with a generous bound, so a fault fails instead of hanging).
void WaitForThumbnails(TThumbnailModel& model) {
  QElapsedTimer t;
  t.start();
  while (model.Loading() && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  apptest::Settle();
  ASSERT_FALSE(model.Loading());
}

void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void Key(QWidget* w, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(w, &press);
}

void Click(QWidget* w, Qt::MouseButton button) {
  const QPointF at(10, 10);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), button, button, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

void DoubleClick(QWidget* w) {
  const QPointF at(10, 10);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &dbl);
}

// The file the browser shows once the picture asked for is in: the
// pictures are read on a thread of the browser's own and reach it through
// the event loop.
std::string ShownNow(TBrowseForm& b) {
  QElapsedTimer t;
  t.start();
  while (b.Decoding() && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(b.Decoding());
  return b.ShownFile();
}

TEST(Thumbnails, FitTheBoxWithTheirProportions) {
  struct Case {
    int32_t w, h, outW, outH;
  } const cases[] = {
      {300, 200, 90, 60},                                    // wide
      {200, 300, 53, 80},                                    // tall
      {90, 80, 90, 80},                                      // exactly the box
      {10, 6, 10, 6},                                        // small pictures are not enlarged
      {100000, 1, 90, 1},                                    // a line keeps one row
      {1, 100000, 1, 80}, {2000000000, 2000000000, 80, 80},  // products beyond 32 bits
  };
  for (const Case& c : cases) {
    int32_t w = 0, h = 0;
    FitThumbnailSize(c.w, c.h, 90, 80, w, h);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
  }
}

TEST(Thumbnails, AreMadeFromReadableFilesOnly) {
  apptest::App();
  lftest::ScratchDir dir;
  apptest::WritePicture(dir / "wide.png", 300, 200);
  apptest::WritePicture(dir / "photo.jpg", 400, 300);
  WriteBytes(dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  auto wide = MakeThumbnail((dir / "wide.png").string(), 90, 80);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->Width, 90);
  EXPECT_EQ(wide->Height, 60);
  auto photo = MakeThumbnail((dir / "photo.jpg").string(), 90, 80);
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->Width, 90);
  EXPECT_EQ(photo->Height, 68);
  EXPECT_EQ(MakeThumbnail((dir / "broken.png").string(), 90, 80), nullptr);
  EXPECT_EQ(MakeThumbnail((dir / "missing.png").string(), 90, 80), nullptr);
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(MakeThumbnail((dir / "wide.png").string(), 90, 80, &cancelled), nullptr);
}

// Saves a picture of the format with the writer the extension names.
void WriteLayout(const fs::path& path, TIEPixelFormat pf, int32_t w, int32_t h,
                 const std::function<void(TIOParamsVals&)>& options = nullptr) {
  TIEBitmap b(w, h, ie24RGB);
  apptest::FillPattern(b);
  ASSERT_TRUE(b.SetPixelFormat(pf));
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&b);
  if (options) options(*io.Params);
  io.SaveToFile(path.string());
  ASSERT_FALSE(io.Aborting) << path;
}

// A 1-bit page is scaled into colour a row at a time (as is every layout
// but colour and gray); every thumbnail looks as it did when the whole
// picture was converted first: the same pixels as that conversion followed
// by the same filter.
TEST(Thumbnails, LookAsAWholeConvertedCopyGave) {
  apptest::App();
  lftest::ScratchDir dir;
  struct Case {
    const char* name;
    TIEPixelFormat pf;
    std::function<void(TIOParamsVals&)> options;
    TIEPixelFormat loaded, thumbnail;
  } const cases[] = {
      {"page.tif", ie1g, [](TIOParamsVals& p) { p.TIFF_Compression = 4; }, ie1g, ie24RGB},
      {"photo.bmp", ie24RGB, nullptr, ie24RGB, ie24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLayout(dir / c.name, c.pf, 300, 170, c.options);
    TViruzIvIO io;
    io.LoadFromFile((dir / c.name).string());
    TIEBitmap& picture = *io.GetIEBitmap();
    ASSERT_EQ(int(picture.PixelFormat), int(c.loaded));
    ASSERT_TRUE(picture.SetPixelFormat(c.thumbnail));
    TIEBitmap want(90, 51, c.thumbnail);
    ASSERT_TRUE(FilteredResample(picture, want, rfTriangle, nullptr, nullptr));

    auto got = MakeThumbnail((dir / c.name).string(), 90, 80);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->PixelFormat, c.thumbnail);
    EXPECT_TRUE(apptest::SamePixels(*got, want));
  }
}

// A blank G4 page of 16384 x 20000: a few KB on disk, 41 MB as 1 bit, far
// more as colour, and seconds of scaling.
fs::path WriteLongPage(const fs::path& dir) {
  const fs::path path = dir / "long.tif";
  TIEBitmap page(16384, 20000, ie1g);
  page.Fill(1);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&page);
  io.Params->TIFF_Compression = 4;
  io.SaveToFile(path.string());
  EXPECT_FALSE(io.Aborting);
  return path;
}

// The flag comes from another thread while the thumbnail is being made; a
// run that finished regardless would hand back a thumbnail. Stopping the
// loader over the same page returns without a delivery.
TEST(Thumbnails, CancelFromAnotherThreadStopsTheRun) {
  apptest::App();
  lftest::ScratchDir dir;
  const fs::path page = WriteLongPage(dir.path());
  std::atomic<bool> cancel{false}, started{false};
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    cancel = true;
  });
  started = true;
  EXPECT_EQ(MakeThumbnail(page.string(), 90, 80, &cancel), nullptr);
  canceller.join();

  std::atomic<int> delivered{0}, done{0};
  TThumbnailLoader loader;
  loader.Start(
      {TThumbnailJob{1, page.string()}}, 90, 80, [&](uint64_t, std::shared_ptr<TIEBitmap>) { ++delivered; },
      [&] { ++done; });
  loader.Stop();
  EXPECT_FALSE(loader.Running());
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(done, 0);
}

class BrowserTest : public apptest::EditorTest {
 protected:
  BrowserTest() : cwd_(QDir::currentPath()) {
    fs::create_directories(pictures());
    apptest::WritePicture(pictures() / "a.png", 64, 48);
    apptest::WritePicture(pictures() / "b.bmp", 300, 200);
    apptest::WritePicture(pictures() / "c.jpg", 40, 30);
    WriteBytes(pictures() / "broken.png", "\x89PNG\r\n\x1a\ndamaged");
    WriteBytes(pictures() / "notes.txt", "not a picture");
  }
  // The browser changes the process's folder; the next test starts where
  // this one did.
  ~BrowserTest() override {
    browser_.reset();
    QDir::setCurrent(cwd_);
  }
  fs::path pictures() const { return dir / "pictures"; }
  std::string Full(const char* name) const { return (pictures() / name).string(); }

  TBrowseForm& Browser() {
    if (!browser_) {
      browser_ = std::make_unique<TBrowseForm>(&Form());
      browser_->setGeometry(100, 120, 800, 600);
      browser_->show();
    }
    return *browser_;
  }
  // A browser on the fixtures with every thumbnail in.
  TBrowseForm& Loaded() {
    TBrowseForm& b = Browser();
    EXPECT_TRUE(b.FillFromFolder(QString::fromStdString(pictures().string())));
    WaitForThumbnails(*b.Strip()->Model());
    return b;
  }
  TIEBitmap& Shown() {
    ShownNow(Browser());
    return *Browser().View()->GetIEBitmap();
  }
  // How `name` is spoiled after it was listed, and what the message about
  // it then ends with.
  enum class Spoilt { Gone, Damaged };
  std::string Spoil(const char* name, Spoilt how) {
    const fs::path file = pictures() / name;
    if (how == Spoilt::Gone) {
      fs::remove(file);
      return ": the file cannot be read (no such file or directory).";
    }
    // Still there, and its reader refuses it: the reason is the reader's.
    WriteBytes(file, "BM and then nothing a bitmap needs");
    TViruzIvIO io;
    io.LoadFromFile(file.string());
    EXPECT_TRUE(io.Aborting);
    return ": " + DescribeAbortReason(io, false) + ".";
  }
  // The browser has just stepped onto `name`, which cannot be shown: the
  // view is blank and the message says `why`; nothing opens from the blank
  // view, and OK on the file says why again.
  void ExpectFileRefused(TBrowseForm& b, const char* name, const std::string& why) {
    ShownNow(b);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Oops! Error reading " + Full(name) + why);
    EXPECT_TRUE(Shown().IsEmpty());
    EXPECT_TRUE(ShownNow(b).empty());
    // Outside a slide show a double click is OK: each says why again.
    DoubleClick(b.View()->viewport());
    apptest::Settle();
    b.OKClick();
    apptest::Settle();
    EXPECT_TRUE(Form().Children().empty());
    const std::string opening = "The picture " + Full(name) + " could not be opened" + why;
    std::vector<std::string> told{messages[0], opening};
    if (!b.InSlideShow()) told.push_back(opening);
    EXPECT_EQ(messages, told);
  }

  QString cwd_;
  std::unique_ptr<TBrowseForm> browser_;
};

TEST_F(BrowserTest, StripDropsUnreadableFilesAndShowsTheFirstPictureOnce) {
  TBrowseForm& b = Browser();
  TThumbnailModel& model = *b.Strip()->Model();
  ASSERT_TRUE(b.FillFromFolder(QString::fromStdString(pictures().string())));
  // Every file of a known type is listed at once; the text file never.
  EXPECT_EQ(model.rowCount(), 4);
  WaitForThumbnails(model);
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.FileName(0), Full("a.png"));
  EXPECT_EQ(model.FileName(1), Full("b.bmp"));
  EXPECT_EQ(model.FileName(2), Full("c.jpg"));
  EXPECT_EQ(model.LoadedCount(), 3);
  const QImage thumb = model.data(model.index(1), Qt::DecorationRole).value<QImage>();
  EXPECT_EQ(thumb.size(), QSize(90, 60));
  EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString(), QStringLiteral("c.jpg"));
  // Entry 0 is shown once all thumbnails are in, and not on later rounds.
  EXPECT_EQ(b.Strip()->Selected(), 0);
  EXPECT_EQ(ShownNow(b), Full("a.png"));
  EXPECT_EQ(b.windowTitle(), QStringLiteral("a.png"));
  EXPECT_EQ(Shown().Width, 64);
  b.NextClick();
  b.ThumbnailsDisplayed();
  EXPECT_EQ(ShownNow(b), Full("b.bmp"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(BrowserTest, StepsWithButtonsArrowsAndTheRightMouseButton) {
  TBrowseForm& b = Loaded();
  QWidget* view = b.View();
  QWidget* area = b.View()->viewport();
  // Buttons: no fade; past the last entry the selection stays.
  b.NextClick();
  b.NextClick();
  b.NextClick();
  EXPECT_EQ(ShownNow(b), Full("c.jpg"));
  EXPECT_FALSE(b.Fade()->Running());
  b.PreviousClick();
  EXPECT_EQ(ShownNow(b), Full("b.bmp"));
  // Outside a slide show the arrows and the right button step with a fade;
  // Space, Escape and a left click do nothing.
  Key(view, Qt::Key_Right);
  EXPECT_EQ(ShownNow(b), Full("c.jpg"));
  EXPECT_TRUE(b.Fade()->Running());
  EXPECT_EQ(b.Fade()->Duration(), 800);
  Key(view, Qt::Key_Left);
  EXPECT_EQ(ShownNow(b), Full("b.bmp"));
  Click(area, Qt::RightButton);
  EXPECT_EQ(ShownNow(b), Full("a.png"));
  Key(view, Qt::Key_Space, QStringLiteral(" "));
  Click(area, Qt::LeftButton);
  Key(view, Qt::Key_Escape);
  EXPECT_EQ(ShownNow(b), Full("a.png"));
  EXPECT_TRUE(b.isVisible());
  // The gauge follows a load and rests at 0 from 99 on.
  b.ViewProgress(40);
  EXPECT_EQ(b.Gauge()->value(), 40);
  b.ViewProgress(100);
  EXPECT_EQ(b.Gauge()->value(), 0);
}

TEST_F(BrowserTest, SlideShowKeysAndEscapeRestoresThePlace) {
  TBrowseForm& b = Loaded();
  apptest::Settle();
  const QRect before = b.geometry();
  b.StartSlideshowClick();
  apptest::Settle();
  EXPECT_TRUE(b.InSlideShow());
  EXPECT_FALSE(b.ControlsPanel()->isVisible());
  EXPECT_FALSE(b.DirPanel()->isVisible());
  EXPECT_TRUE(b.isFullScreen());
  QWidget* view = b.View();
  QWidget* area = b.View()->viewport();
  Key(view, Qt::Key_Space, QStringLiteral(" "));
  EXPECT_EQ(ShownNow(b), Full("b.bmp"));
  EXPECT_TRUE(b.Fade()->Running());
  Click(area, Qt::LeftButton);
  EXPECT_EQ(ShownNow(b), Full("c.jpg"));
  Click(area, Qt::RightButton);
  EXPECT_EQ(ShownNow(b), Full("b.bmp"));
  Key(view, Qt::Key_Right);
  EXPECT_EQ(ShownNow(b), Full("c.jpg"));
  // A double click in a slide show opens nothing.
  DoubleClick(area);
  EXPECT_TRUE(Form().Children().empty());
  Key(view, Qt::Key_Escape);
  apptest::Settle();
  EXPECT_FALSE(b.InSlideShow());
  EXPECT_FALSE(b.isFullScreen());
  EXPECT_TRUE(b.ControlsPanel()->isVisible());
  EXPECT_TRUE(b.DirPanel()->isVisible());
  EXPECT_EQ(b.geometry(), before);
  EXPECT_TRUE(b.isVisible());
}

TEST_F(BrowserTest, TurnsOnlyTheShownCopy) {
  TBrowseForm& b = Loaded();
  b.NextClick();
  ASSERT_EQ(Shown().Width, 300);
  b.RotateRightClick();
  EXPECT_EQ(Shown().Width, 200);
  EXPECT_EQ(Shown().Height, 300);
  b.RotateLeftClick();
  b.RotateLeftClick();
  EXPECT_EQ(Shown().Width, 200);
  // Selecting the entry again reads the file unturned.
  b.ImageSelect(1);
  EXPECT_EQ(Shown().Width, 300);
  EXPECT_EQ(Shown().Height, 200);
}

TEST_F(BrowserTest, OkAndDoubleClickOpenTheShownPictureUnderItsFullPath) {
  TBrowseForm& b = Loaded();
  b.NextClick();
  b.RotateRightClick();
  b.OKClick();
  apptest::Settle();
  EXPECT_EQ(b.result(), QDialog::Accepted);
  ASSERT_EQ(Form().Children().size(), 1u);
  TChildForm* ok = Form().ActiveChild();
  EXPECT_EQ(ok->FileName, Full("b.bmp"));
  EXPECT_EQ(ok->Caption(), QStringLiteral("b.bmp"));
  // The document takes the picture as the browser showed it: turned.
  EXPECT_EQ(Picture().Width, 200);
  EXPECT_FALSE(ok->Modified);

  // A double click names the document by its full path too, whatever
  // folder is current later.
  browser_.reset();
  TBrowseForm& again = Loaded();
  again.NextClick();
  again.NextClick();
  DoubleClick(again.View()->viewport());
  apptest::Settle();
  ASSERT_EQ(Form().Children().size(), 2u);
  EXPECT_EQ(Form().ActiveChild()->FileName, Full("c.jpg"));
  EXPECT_EQ(Form().ActiveChild()->Caption(), QStringLiteral("c.jpg"));
  EXPECT_FALSE(again.isVisible());
  // Files read whole open without a word.
  EXPECT_TRUE(messages.empty());
}

// A JPEG cut in its image data shows its upper band: every step onto it
// gives the reason, and OK or a double click opens it with the one warning
// File > Open gives for the file (saving would lose the rest).
TEST_F(BrowserTest, APictureReadOnlyInPartIsShownWithItsReasonAndOpensWithOpensWarning) {
  apptest::WritePicture(pictures() / "d.jpg", 256, 192);
  fs::resize_file(pictures() / "d.jpg", fs::file_size(pictures() / "d.jpg") * 2 / 3);
  ASSERT_TRUE(Form().File().OpenImageFile(QString::fromStdString(Full("d.jpg"))));
  ASSERT_EQ(messages.size(), 1u);
  const std::string opened = messages[0];
  EXPECT_NE(opened.find("opened only in part"), std::string::npos) << opened;
  Form().File().CloseAll1Click();
  const std::string shown = "The picture " + Full("d.jpg") + " is shown only in part: the file is incomplete.";

  struct Case {
    const char* name;
    int from;  // the entry shown first; entry 3 is the cut one
    bool slideShow;
    std::function<void(TBrowseForm&)> step;
  };
  const Case cases[] = {
      {"Next", 2, false, [](TBrowseForm& b) { b.NextClick(); }},
      {"right arrow", 2, false, [](TBrowseForm& b) { Key(b.View(), Qt::Key_Right); }},
      {"entry clicked", 0, false, [](TBrowseForm& b) { b.ImageSelect(3); }},
      {"slide show Space", 2, true, [](TBrowseForm& b) { Key(b.View(), Qt::Key_Space, QStringLiteral(" ")); }},
      {"slide show right arrow", 2, true, [](TBrowseForm& b) { Key(b.View(), Qt::Key_Right); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_.reset();
    messages.clear();
    TBrowseForm& b = Loaded();
    ASSERT_EQ(b.Strip()->Model()->FileName(3), Full("d.jpg"));
    ShownNow(b);
    b.ImageSelect(c.from);
    ShownNow(b);
    if (c.slideShow) b.StartSlideshowClick();
    c.step(b);
    EXPECT_EQ(ShownNow(b), Full("d.jpg"));
    EXPECT_EQ(Shown().Height, 192);
    EXPECT_EQ(messages, std::vector<std::string>{shown});
  }

  // OK on the shown picture, and a double click; OK on the entry before it
  // was shown (the strip's keys moved the selection) says it once, too.
  const std::function<void(TBrowseForm&)> opens[] = {
      [](TBrowseForm& b) { b.OKClick(); },
      [](TBrowseForm& b) { DoubleClick(b.View()->viewport()); },
  };
  for (const auto& open : opens)
    for (const bool shownFirst : {true, false}) {
      SCOPED_TRACE(shownFirst ? "shown first" : "selected by the strip's keys");
      browser_.reset();
      Form().File().CloseAll1Click();
      messages.clear();
      TBrowseForm& b = Loaded();
      ShownNow(b);
      b.ImageSelect(2);
      ShownNow(b);
      if (shownFirst) {
        b.NextClick();
        ShownNow(b);
        messages.clear();
      } else {
        Key(b.Strip(), Qt::Key_Right);
      }
      open(b);
      apptest::Settle();
      ASSERT_EQ(Form().Children().size(), 1u);
      EXPECT_EQ(Form().ActiveChild()->FileName, Full("d.jpg"));
      EXPECT_EQ(Picture().Height, 192);
      EXPECT_EQ(messages, std::vector<std::string>{opened});
    }
}

// A JPEG with EXIF, IPTC, XMP and a resolution of its own, under the
// fixtures.
fs::path WriteTaggedJpeg(const fs::path& path) {
  TIEBitmap b(64, 48, ie24RGB);
  apptest::FillPattern(b);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&b);
  apptest::FillCameraExif(*io.Params, 64, 48);
  io.Params->IPTC_Info.AddStringItem(2, 90, "Lisbon");
  io.Params->IPTC_Info.AddStringItem(2, 120, "Evening over the river");
  io.Params->XMP_Info = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>)";
  io.Params->SetDpiX(300);
  io.Params->SetDpiY(300);
  io.SaveToFile(path.string());
  EXPECT_FALSE(io.Aborting);
  return path;
}

// What a reader finds of a file's metadata, as one comparable text.
std::string MetadataOf(const fs::path& path) {
  TViruzIvIO io;
  io.LoadFromFile(path.string());
  EXPECT_FALSE(io.Aborting) << path;
  const TIOParamsVals& p = *io.Params;
  std::string out = "model " + p.EXIF_Model + "; f " + std::to_string(p.EXIF_FNumber) + "; dpi " +
                    std::to_string(p.DpiX) + "x" + std::to_string(p.DpiY) + "; xmp " +
                    std::to_string(p.XMP_Info.size()) + "; iptc";
  for (int32_t i = 0; i < p.IPTC_Info.GetCount(); ++i) out += " " + p.IPTC_Info.GetStringItem(i);
  return out;
}

class BrowsedMetadataTest : public BrowserTest {
 protected:
  // The tagged JPEG saved with Save As from File > Open's document and
  // from the browser's (OK or a double click), after an edit.
  std::pair<fs::path, fs::path> SaveBothCopies() {
    const fs::path tagged = WriteTaggedJpeg(pictures() / "d.jpg");
    Open(tagged);
    const fs::path opened = dir / "opened.jpg";
    Save(opened);
    Form().ActiveChild()->Discard();

    TBrowseForm& b = Loaded();
    b.ImageSelect(3);
    EXPECT_EQ(ShownNow(b), tagged.string());
    DoubleClick(b.View()->viewport());
    apptest::Settle();
    EXPECT_EQ(Form().ActiveChild()->FileName, tagged.string());
    const fs::path browsed = dir / "browsed.jpg";
    Save(browsed);
    EXPECT_EQ(messages, std::vector<std::string>{});
    return {opened, browsed};
  }
  void Save(const fs::path& to) {
    Form().ActiveView()->Proc().Negative();
    Form().MarkModified();
    nextFileName = to.string();
    Form().File().Saveas1Click();
    ASSERT_TRUE(fs::exists(to));
  }
};

// A picture opened from the browser is the document File > Open gives: a
// save keeps its EXIF, IPTC, XMP and resolution.
TEST_F(BrowsedMetadataTest, ABrowsedPictureKeepsItsMetadataOnSave) {
  const auto [opened, browsed] = SaveBothCopies();
  EXPECT_EQ(MetadataOf(opened), "model LumaCam 7; f 2.800000; dpi 300x300; xmp 58; iptc Lisbon Evening over the river");
  EXPECT_EQ(MetadataOf(browsed), MetadataOf(opened));
  // Image > EXIF Data of the browsed document sees the camera.
  EXPECT_TRUE(Form().ActiveView()->IO().Params->EXIF_HasEXIFData);
}

using BrowsedMetadataTools = BrowsedMetadataTest;

// exiftool, an independent reader, finds the same EXIF and IPTC in both.
TEST_F(BrowsedMetadataTools, ExiftoolSeesTheSameBlocksInBothCopies) {
  IOTEST_REQUIRE_TOOL("exiftool");
  const auto [opened, browsed] = SaveBothCopies();
  const auto tags = [](const fs::path& p) {
    return iotest::Output("exiftool -s -s -G -EXIF:all -IPTC:all -XMP:all -x EXIF:ThumbnailOffset '" + p.string() +
                          "'");
  };
  const std::string fromOpen = tags(opened);
  EXPECT_NE(fromOpen.find("Model: LumaCam 7"), std::string::npos) << fromOpen;
  EXPECT_NE(fromOpen.find("City: Lisbon"), std::string::npos) << fromOpen;
  EXPECT_EQ(tags(browsed), fromOpen);
}

TEST_F(BrowserTest, AFileGoneSinceListingIsReported) {
  TBrowseForm& b = Loaded();
  const std::string why = Spoil("b.bmp", Spoilt::Gone);
  b.ImageSelect(1);
  ExpectFileRefused(b, "b.bmp", why);
}

// Whatever steps onto a file that cannot be shown (gone since it was
// listed, or there and damaged), the picture shown before leaves the view
// and the message gives the reason: nothing of it opens under that file's
// name.
TEST_F(BrowserTest, EveryStepOntoAFileThatCannotBeShownClearsTheViewAndSaysWhy) {
  struct Case {
    const char* name;
    int from;  // the entry shown first; entry 1 is the one that goes
    bool slideShow;
    std::function<void(TBrowseForm&)> step;
  };
  const Case cases[] = {
      {"Next", 0, false, [](TBrowseForm& b) { b.NextClick(); }},
      {"Previous", 2, false, [](TBrowseForm& b) { b.PreviousClick(); }},
      {"right arrow", 0, false, [](TBrowseForm& b) { Key(b.View(), Qt::Key_Right); }},
      {"left arrow", 2, false, [](TBrowseForm& b) { Key(b.View(), Qt::Key_Left); }},
      {"right mouse button", 2, false, [](TBrowseForm& b) { Click(b.View()->viewport(), Qt::RightButton); }},
      {"slide show Space", 0, true, [](TBrowseForm& b) { Key(b.View(), Qt::Key_Space, QStringLiteral(" ")); }},
      {"slide show click", 0, true, [](TBrowseForm& b) { Click(b.View()->viewport(), Qt::LeftButton); }},
      {"slide show right mouse button", 2, true, [](TBrowseForm& b) { Click(b.View()->viewport(), Qt::RightButton); }},
  };
  const char* const names[] = {"a.png", "b.bmp", "c.jpg"};
  for (const Spoilt how : {Spoilt::Gone, Spoilt::Damaged})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == Spoilt::Gone ? ", gone" : ", damaged"));
      browser_.reset();
      messages.clear();
      apptest::WritePicture(pictures() / "b.bmp", 300, 200);
      TBrowseForm& b = Loaded();
      ShownNow(b);
      b.ImageSelect(c.from);
      ASSERT_EQ(ShownNow(b), Full(names[c.from]));
      if (c.slideShow) b.StartSlideshowClick();
      const std::string why = Spoil("b.bmp", how);
      c.step(b);
      EXPECT_EQ(b.Strip()->Selected(), 1);
      ExpectFileRefused(b, "b.bmp", why);
      // The caption names the file asked for, not the picture shown before.
      EXPECT_EQ(b.windowTitle(), QStringLiteral("b.bmp"));
    }
}

// The strip's own arrow keys move its selection without showing the entry;
// OK then opens the selected file, never the picture still in the view.
TEST_F(BrowserTest, OkOpensTheSelectedEntryWhenTheStripsKeysMovedTheSelection) {
  TBrowseForm& b = Loaded();
  ASSERT_EQ(ShownNow(b), Full("a.png"));
  Key(b.Strip(), Qt::Key_Right);
  ASSERT_EQ(b.Strip()->Selected(), 1);
  EXPECT_EQ(b.ShownFile(), Full("a.png"));
  b.OKClick();
  apptest::Settle();
  ASSERT_EQ(Form().Children().size(), 1u);
  EXPECT_EQ(Form().ActiveChild()->FileName, Full("b.bmp"));
  EXPECT_EQ(Picture().Width, 300);
  EXPECT_TRUE(messages.empty());

  // Onto a file that cannot be shown (gone since it was listed, or there
  // and damaged): nothing opens, and the reason is given once.
  for (const Spoilt how : {Spoilt::Gone, Spoilt::Damaged}) {
    SCOPED_TRACE(how == Spoilt::Gone ? "gone" : "damaged");
    browser_.reset();
    messages.clear();
    apptest::WritePicture(pictures() / "b.bmp", 300, 200);
    TBrowseForm& again = Loaded();
    ASSERT_EQ(ShownNow(again), Full("a.png"));
    const std::string why = Spoil("b.bmp", how);
    Key(again.Strip(), Qt::Key_Right);
    ASSERT_EQ(again.Strip()->Selected(), 1);
    again.OKClick();
    apptest::Settle();
    EXPECT_EQ(Form().Children().size(), 1u);
    EXPECT_TRUE(again.View()->GetIEBitmap()->IsEmpty());
    EXPECT_EQ(messages, std::vector<std::string>{"The picture " + Full("b.bmp") + " could not be opened" + why});
  }
}

TEST_F(BrowserTest, EmptyFolderMakesNextSlideShowAndOkDoNothing) {
  fs::create_directories(dir / "empty");
  TBrowseForm& b = Browser();
  ASSERT_TRUE(b.FillFromFolder(QString::fromStdString((dir / "empty").string())));
  WaitForThumbnails(*b.Strip()->Model());
  EXPECT_EQ(b.Strip()->Model()->rowCount(), 0);
  EXPECT_EQ(b.Strip()->Selected(), -1);
  b.NextClick();
  b.PreviousClick();
  b.NextSlide();
  Key(b.View(), Qt::Key_Right);
  b.StartSlideshowClick();
  EXPECT_FALSE(b.InSlideShow());
  b.OKClick();
  apptest::Settle();
  EXPECT_TRUE(b.isVisible());
  EXPECT_TRUE(ShownNow(b).empty());
  EXPECT_TRUE(Form().Children().empty());
  EXPECT_TRUE(messages.empty());
  // A folder that cannot be read is refused.
  EXPECT_FALSE(b.FillFromFolder(QString::fromStdString((dir / "missing").string())));
}

TEST_F(BrowserTest, FolderChangesAndClosingWhileLoadingAreSafe) {
  // Enough pictures that the loader is still busy when the folder changes.
  for (const char* folder : {"one", "two"}) {
    fs::create_directories(dir / folder);
    for (int i = 0; i < 24; ++i)
      apptest::WritePicture(dir / folder / ("p" + std::to_string(100 + i) + ".png"), 320, 240);
  }
  TBrowseForm& b = Browser();
  TThumbnailModel& model = *b.Strip()->Model();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(b.FillFromFolder(QString::fromStdString((dir / "one").string())));
    QApplication::processEvents();
    ASSERT_TRUE(b.FillFromFolder(QString::fromStdString((dir / "two").string())));
  }
  WaitForThumbnails(model);
  ASSERT_EQ(model.rowCount(), 24);
  EXPECT_EQ(model.LoadedCount(), 24);
  for (int i = 0; i < model.rowCount(); ++i) EXPECT_EQ(fs::path(model.FileName(i)).parent_path(), dir / "two");
  // A tree click changes the folder (and the process's folder) too.
  b.SetTreePath(QString::fromStdString(pictures().string()));
  b.DirTreeViewClick();
  EXPECT_EQ(fs::path(QDir::currentPath().toStdString()), pictures());
  EXPECT_EQ(ShownNow(b), Full("a.png"));
  // Closed and destroyed while the loader runs: it is stopped and joined,
  // and what it had queued is dropped.
  ASSERT_TRUE(b.FillFromFolder(QString::fromStdString((dir / "one").string())));
  b.CancelClick();
  browser_.reset();
  apptest::Settle();
  EXPECT_EQ(Form().Settings.Windows[wkBrowse].Width, 800);
  EXPECT_EQ(Form().Settings.Windows[wkBrowse].Left, 100);
}

// In a folder whose first file turns out unreadable, the entry leaves the
// strip and the browser shows (and names in its title) the entry the
// selection moved to, whichever of the thumbnail and the picture is in
// first.
TEST_F(BrowserTest, TheTitleAndTheViewFollowTheStripWhenTheFirstFileLeavesIt) {
  const fs::path folder = dir / "first unreadable";
  fs::create_directories(folder);
  WriteBytes(folder / "0bad.png", "\x89PNG\r\n\x1a\ndamaged");
  apptest::WritePicture(folder / "a.png", 64, 48);
  apptest::WritePicture(folder / "b.bmp", 30, 20);
  TBrowseForm& b = Loaded();
  ShownNow(b);
  messages.clear();
  b.SetTreePath(QString::fromStdString(folder.string()));
  b.DirTreeViewClick();
  WaitForThumbnails(*b.Strip()->Model());
  const std::string shown = ShownNow(b);
  ASSERT_EQ(b.Strip()->Model()->rowCount(), 2);
  EXPECT_EQ(b.Strip()->SelectedFileName(), (folder / "a.png").string());
  EXPECT_EQ(shown, b.Strip()->SelectedFileName());
  EXPECT_EQ(b.windowTitle(), QStringLiteral("a.png"));
  EXPECT_EQ(Shown().Width, 64);
}

// A reader that, while `hold` is set, keeps the thread it runs on (until
// asked to stop, 10 s at most) and notes which thread that is; then it
// gives a 20 x 10 picture.
struct HeldReader {
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> stopped{false};
  std::mutex lock;
  std::thread::id thread;
};
HeldReader held;
constexpr TIOFileType kHeldType = 1002;

void ReadHeld(TStream&, TIEBitmap& bitmap, TIOParamsVals& params, bool, TIOProgressRecord& progress) {
  {
    const std::lock_guard hold(held.lock);
    held.thread = std::this_thread::get_id();
  }
  progress.PerUnit = 10;
  held.entered = true;
  QElapsedTimer t;
  t.start();
  while (held.hold && !progress.IsAborting() && t.elapsed() < 10000) {
    progress.ReportRow(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (progress.IsAborting()) {
    held.stopped = true;
    return;
  }
  bitmap.Allocate(20, 10, ie24RGB);
  bitmap.Fill(0x204060);
  params.Width = 20;
  params.Height = 10;
}

class HeldBrowserTest : public BrowserTest {
 protected:
  HeldBrowserTest() {
    TIEFileFormatInfo info;
    info.FileType = kHeldType;
    info.FullName = "Held test format";
    info.Extensions = "HELD";
    info.ReadFunction = &ReadHeld;
    RegisterFileFormat(info);
    WriteBytes(pictures() / "d.held", "held");
    held.hold = false;
  }
  ~HeldBrowserTest() override {
    held.hold = false;
    browser_.reset();
    UnregisterFileFormat(kHeldType);
  }
  // Selects the held file with its reader holding, until the reader runs.
  void SelectHeld(TBrowseForm& b) {
    held.hold = true;
    held.entered = false;
    held.stopped = false;
    b.ImageSelect(3);
    QElapsedTimer t;
    t.start();
    while (!held.entered && t.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held.entered);
  }
};

// The shown picture is read on another thread: selecting returns while the
// reader still runs, the window keeps answering, the result arrives
// through the event loop only, and a newer selection wins over a read
// still under way.
TEST_F(HeldBrowserTest, PicturesAreReadOffTheWindowsThreadAndTheNewestWins) {
  TBrowseForm& b = Loaded();
  ASSERT_EQ(b.Strip()->Model()->rowCount(), 4);
  ASSERT_EQ(b.Strip()->Model()->FileName(3), Full("d.held"));
  ShownNow(b);

  SelectHeld(b);
  EXPECT_TRUE(b.Decoding());
  EXPECT_TRUE(b.ShownFile().empty());
  {
    const std::lock_guard hold(held.lock);
    EXPECT_NE(held.thread, std::this_thread::get_id());
  }
  bool answered = false;
  QTimer::singleShot(0, [&] { answered = true; });
  QElapsedTimer t;
  t.start();
  while (!answered && t.elapsed() < 30000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(answered);

  // Another picture chosen meanwhile stops the held read, and its result
  // never replaces the newer picture.
  b.ImageSelect(0);
  EXPECT_EQ(ShownNow(b), Full("a.png"));
  EXPECT_TRUE(held.stopped);
  held.hold = false;
  apptest::Settle();
  EXPECT_EQ(b.ShownFile(), Full("a.png"));
  EXPECT_EQ(Shown().Width, 64);

  // A finished read waits for the event loop.
  SelectHeld(b);
  held.hold = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(b.Decoding());
  EXPECT_TRUE(b.ShownFile().empty());
  EXPECT_EQ(ShownNow(b), Full("d.held"));
  EXPECT_EQ(Shown().Width, 20);
  EXPECT_TRUE(messages.empty());
}

// Turn and OK act on the selected picture even while it is still being
// read: they wait for it rather than act on the picture shown before.
TEST_F(HeldBrowserTest, TurnAndOkWaitForTheSelectedPicture) {
  TBrowseForm& b = Loaded();
  ShownNow(b);
  // The reader lets go a moment after the click, from another thread.
  const auto releaseSoon = [] {
    return std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      held.hold = false;
    });
  };
  SelectHeld(b);
  std::thread release = releaseSoon();
  b.RotateRightClick();
  release.join();
  EXPECT_EQ(b.ShownFile(), Full("d.held"));
  EXPECT_EQ(b.View()->GetIEBitmap()->Width, 10);
  EXPECT_EQ(b.View()->GetIEBitmap()->Height, 20);

  b.ImageSelect(0);
  ShownNow(b);
  SelectHeld(b);
  release = releaseSoon();
  b.OKClick();
  release.join();
  apptest::Settle();
  ASSERT_EQ(Form().Children().size(), 1u);
  EXPECT_EQ(Form().ActiveChild()->FileName, Full("d.held"));
  EXPECT_EQ(Picture().Width, 20);
}

// OK, a double click and Turn on a picture still being read wait as a
// load does: the window paints, and Escape or the Cancel of the wait's box
// stop the wait at once, leaving the browser as it was: nothing opens,
// nothing turns, the read goes on, and its picture shows once it is in.
TEST_F(HeldBrowserTest, WaitingForThePictureBeingReadPaintsAndStops) {
  TBrowseForm& b = Loaded();
  ShownNow(b);
  apptest::LoadWatch watch;
  qApp->installEventFilter(&watch);
  struct Case {
    const char* name;
    std::function<void()> act;
    enum { EscapeKey, BoxCancel, BoxEscape } stop;
  } const cases[] = {
      {"OK", [&] { b.OKClick(); }, Case::EscapeKey},
      {"double click", [&] { DoubleClick(b.View()->viewport()); }, Case::BoxCancel},
      {"Turn", [&] { b.RotateRightClick(); }, Case::BoxEscape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectHeld(b);
    watch.paints = 0;
    watch.boxes = 0;
    watch.boxCancelled = false;
    watch.cancelBox = c.stop != Case::EscapeKey;
    watch.cancelWithEscape = c.stop == Case::BoxEscape;
    // With a key: once the wait runs, a paint is asked for, and Escape
    // follows it.
    bool timerFired = false;
    if (c.stop == Case::EscapeKey) {
      QTimer::singleShot(0, &b, [&] {
        timerFired = true;
        b.View()->viewport()->update();
      });
      watch.onPaint = [&] {
        QCoreApplication::postEvent(&b, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      };
    }
    c.act();
    watch.onPaint = nullptr;
    if (c.stop == Case::EscapeKey) {
      EXPECT_TRUE(timerFired);
      EXPECT_GE(watch.paints, 1);
    } else {
      EXPECT_TRUE(watch.boxCancelled);
      EXPECT_EQ(watch.boxText, QStringLiteral("Reading d.held..."));
    }
    apptest::Settle();
    EXPECT_TRUE(Form().Children().empty());
    EXPECT_TRUE(b.isVisible());
    EXPECT_EQ(b.result(), 0);
    EXPECT_TRUE(b.Decoding());
    EXPECT_FALSE(held.stopped);
    EXPECT_EQ(b.findChild<QProgressDialog*>(QStringLiteral("LoadWaitDialog")), nullptr);
    // The read ends as it would have: shown as read, not turned.
    held.hold = false;
    EXPECT_EQ(ShownNow(b), Full("d.held"));
    EXPECT_EQ(b.View()->GetIEBitmap()->Width, 20);
    EXPECT_EQ(b.View()->GetIEBitmap()->Height, 10);
    b.ImageSelect(0);
    ShownNow(b);
  }
  qApp->removeEventFilter(&watch);
  EXPECT_TRUE(messages.empty());
}

// The folder tree shows the program's folder glyph and asks the icon theme
// nothing: Qt's own icons are looked up in the theme on the GUI thread,
// for every entry of every folder listed, and each look for an icon the
// theme lacks searches its folders again (the browser's first paint waited
// seconds for them). A theme that has a folder icon shows that it is not
// asked.
TEST_F(BrowserTest, TheFolderTreeShowsTheProgramsFolderIconAndAsksNoIconTheme) {
  const fs::path theme = dir / "icons" / "lftheme";
  fs::create_directories(theme / "16x16" / "places");
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=lftheme\nDirectories=16x16/places\n\n"
                                          "[16x16/places]\nSize=16\nType=Fixed\n";
  QImage red(16, 16, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString((theme / "16x16" / "places" / "folder.png").string())));
  // The theme is the process's: the next case has the one before.
  struct TThemeBefore {
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString name = QIcon::themeName();
    ~TThemeBefore() {
      QIcon::setThemeName(name);
      QIcon::setThemeSearchPaths(searchPaths);
    }
  } before;
  QIcon::setThemeSearchPaths({QString::fromStdString((dir / "icons").string())});
  QIcon::setThemeName(QStringLiteral("lftheme"));
  EXPECT_FALSE(QIcon::fromTheme(QStringLiteral("folder")).isNull());
  for (const char* sub : {"one", "two"}) fs::create_directories(pictures() / sub);
  QDir::setCurrent(QString::fromStdString(pictures().string()));

  TBrowseForm& b = Browser();
  auto* folders = qobject_cast<QFileSystemModel*>(b.DirTreeView()->model());
  ASSERT_NE(folders, nullptr);
  const QModelIndex at = folders->index(QString::fromStdString(pictures().string()));
  ASSERT_TRUE(at.isValid());
  folders->fetchMore(at);
  QElapsedTimer t;
  t.start();
  while (folders->rowCount(at) < 2 && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  apptest::Settle();
  ASSERT_EQ(folders->rowCount(at), 2);
  const QModelIndex shown[] = {at, folders->index(0, 0, at), folders->index(1, 0, at)};
  for (const QModelIndex& folder : shown) {
    SCOPED_TRACE(folders->filePath(folder).toStdString());
    const QIcon icon = folders->data(folder, Qt::DecorationRole).value<QIcon>();
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.name().toStdString(), "");  // a theme's icon has the name it was looked up by
  }
}

// The tree shows the folder the browser opened on, selected, also once the
// folders above it are listed: their entries come in from the model's
// thread after the tree was scrolled to it, and many of them sort before it
// (the scratch folder lies in /tmp).
TEST_F(BrowserTest, TheFolderTreeShowsTheCurrentFolderOnceTheFoldersAboveItAreListed) {
  QDir::setCurrent(QString::fromStdString(pictures().string()));
  TBrowseForm& b = Browser();
  auto* folders = qobject_cast<QFileSystemModel*>(b.DirTreeView()->model());
  ASSERT_NE(folders, nullptr);
  QStringList waiting;
  for (fs::path p = pictures().parent_path();; p = p.parent_path()) {
    waiting << QString::fromStdString(p.string());
    if (p == p.parent_path()) break;
  }
  QObject::connect(folders, &QFileSystemModel::directoryLoaded, &b,
                   [&waiting](const QString& path) { waiting.removeAll(path); });
  QElapsedTimer t;
  t.start();
  while (!waiting.isEmpty() && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  apptest::Settle();
  ASSERT_TRUE(waiting.isEmpty()) << waiting.join(' ').toStdString();
  QTreeView* tree = b.DirTreeView();
  const QModelIndex current = tree->currentIndex();
  EXPECT_EQ(folders->filePath(current).toStdString(), pictures().string());
  EXPECT_TRUE(tree->viewport()->rect().contains(tree->visualRect(current)))
      << tree->visualRect(current).y() << " in " << tree->viewport()->height();
}

TEST_F(BrowserTest, BrowseCommandOpensTheBrowserOnTheCurrentFolder) {
  QDir::setCurrent(QString::fromStdString(pictures().string()));
  Form().Settings.Windows[wkBrowse] = TWindowPos{60, 70, 500, 700, false};
  int rows = -1;
  QString tree;
  QTimer::singleShot(0, [&] {
    auto* shown = qobject_cast<TBrowseForm*>(QApplication::activeModalWidget());
    ASSERT_NE(shown, nullptr);
    tree = shown->TreePath();
    WaitForThumbnails(*shown->Strip()->Model());
    rows = shown->Strip()->Model()->rowCount();
    shown->move(90, 80);
    shown->CancelClick();
  });
  Form().File().Browse1Click();
  EXPECT_EQ(fs::path(tree.toStdString()), pictures());
  EXPECT_EQ(rows, 3);
  const TWindowPos& pos = Form().Settings.Windows[wkBrowse];
  EXPECT_EQ(pos.Width, 700);
  EXPECT_EQ(pos.Height, 500);
  EXPECT_FALSE(pos.Maximized);
  EXPECT_TRUE(Form().Action("Browse1")->isEnabled());
}

}  // namespace
