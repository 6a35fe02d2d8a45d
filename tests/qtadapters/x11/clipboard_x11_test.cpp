// Pastes of a picture another program offers, on an X display (the test
// runs under Xvfb) with xclip as the other program. Only a real X11
// clipboard hands over another program's offer as Qt does: each type is
// fetched from the owner when asked for, and Qt adds a decoded picture of
// its own (application/x-qt-image) to the list whenever a picture type its
// readers know is offered. An offer made in this process shows neither.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>
#include <QProcess>
#include <QtEndian>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "qtadapters/qtclipboard.h"
#include "tests/qtadapters/qtapp.h"
#include "tests/support/testsupport.h"
#include "tests/support/tooltests.h"

namespace {

namespace fs = std::filesystem;

std::vector<char> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The byte offsets of a GIF's sides: the screen's, then every image
// descriptor's (extensions and colour tables skipped). Empty for a file
// that ends early.
std::vector<size_t> GifSides(const std::vector<char>& gif) {
  auto at = [&](size_t i) { return i < gif.size() ? uint8_t(gif[i]) : 0; };
  auto table = [&](size_t flags) { return at(flags) & 0x80 ? size_t(3) << ((at(flags) & 7) + 1) : 0; };
  std::vector<size_t> sides{6};
  size_t i = 13 + table(10);
  while (i < gif.size()) {
    if (at(i) == 0x2C) {
      sides.push_back(i + 5);
      i += 10 + table(i + 9) + 1;  // the descriptor, its table and the LZW code size
    } else if (at(i) == 0x21) {
      i += 2;
    } else {
      return sides;  // the trailer
    }
    while (i < gif.size() && at(i) != 0) i += at(i) + 1;  // data sub-blocks
    ++i;
  }
  return {};
}

// The picture as our readers load the file.
std::unique_ptr<TIEBitmap> Loaded(const fs::path& path) {
  auto picture = std::make_unique<TIEBitmap>();
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.LoadFromFile(path.string());
  EXPECT_FALSE(io.Aborting) << path;
  return picture;
}

class ClipboardX11Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    TestQtApp();
    ViruzIvIOInitialization();
    InstallQtClipboard();
  }
  void TearDown() override {
    StopOffer();
    RemoveQtClipboard();
    ViruzIvIOFinalization();
  }

  // xclip offers the file as `mime` on the clipboard, from a process of
  // its own; true once this process sees the offer.
  bool Offer(const fs::path& file, const QString& mime) {
    StopOffer();
    xclip_ = std::make_unique<QProcess>();
    // -quiet keeps xclip in the foreground, where it can be stopped.
    xclip_->start(QStringLiteral("xclip"),
                  {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                   QStringLiteral("-t"), mime, QStringLiteral("-i"), QString::fromStdString(file.string())});
    if (!xclip_->waitForStarted(10000)) return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QClipboard* c = QGuiApplication::clipboard();
      const QMimeData* m = c->mimeData();
      if (!c->ownsClipboard() && m && m->formats().contains(mime)) return true;
      if (xclip_->state() == QProcess::NotRunning) return false;
    }
    return false;
  }

  void StopOffer() {
    if (!xclip_) return;
    xclip_->kill();
    xclip_->waitForFinished(10000);
    xclip_.reset();
    QApplication::processEvents();
  }

  // A document of `w` x `h` of one colour with a selection of `sw` x `sh`
  // at (2, 1).
  static std::unique_ptr<TIEMemView> Document(int32_t w, int32_t h, int32_t sw, int32_t sh) {
    auto pic = std::make_unique<TIEBitmap>(w, h, ie24RGB);
    pic->Fill(0x010203);
    auto view = std::make_unique<TIEMemView>(std::move(pic));
    view->SelectRect(2, 1, 2 + sw - 1, 1 + sh - 1, 8, 255);
    return view;
  }

  static bool Paste(TIEMemView& view, TViruzIvProc& proc, bool stretched) {
    proc.SetAttachedViruzIv(&view);
    return stretched ? proc.SelPasteFromClipStretch(true) : proc.PasteFromClipboard();
  }

  std::unique_ptr<QProcess> xclip_;
};

// Every picture type the readers know, pasted whole and stretched into a
// selection of its own size, gives the pixels the readers give the file
// (an icon's alpha channel too, a run-length BMP as well as a plain one):
// none of them goes through Qt's decoded picture.
TEST_F(ClipboardX11Tools, EveryOfferedPictureTypeIsPastedAsTheReadersReadIt) {
  LFTEST_REQUIRE_TOOL("xclip");
  struct Case {
    const char* file;
    const char* mime;
  } const cases[] = {
      {"pic.png", "image/png"},
      {"pic.jpg", "image/jpeg"},
      {"pic.bmp", "image/bmp"},
      {"rle8.bmp", "image/bmp"},
      {"pic.gif", "image/gif"},
      {"pic.tif", "image/tiff"},
      {"pic.ico", "image/vnd.microsoft.icon"},
      {"pic.ppm", "image/x-portable-pixmap"},
      {"pic.pcx", "image/x-pcx"},
      {"pic.tga", "image/x-tga"},
      {"pic.jp2", "image/jp2"},
      {"pic.psd", "image/vnd.adobe.photoshop"},
  };
  for (const Case& c : cases)
    for (const bool stretched : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (stretched ? " stretched" : ""));
      const fs::path file = lftest::FixturePath("recognition/" + std::string(c.file));
      const std::unique_ptr<TIEBitmap> expected = Loaded(file);
      ASSERT_FALSE(expected->IsEmpty());
      ASSERT_TRUE(Offer(file, QLatin1String(c.mime)));
      auto view = Document(9, 7, expected->Width, expected->Height);
      TViruzIvProc proc;
      ASSERT_TRUE(Paste(*view, proc, stretched)) << proc.PasteRefusal().Text();
      TIEBitmap& doc = *view->GetIEBitmap();
      if (!stretched) {
        ASSERT_EQ(doc.Width, expected->Width);
        ASSERT_EQ(doc.Height, expected->Height);
        EXPECT_EQ(doc.PixelFormat, expected->PixelFormat);
        ASSERT_EQ(doc.HasAlphaChannel(), expected->HasAlphaChannel());
      }
      // Pasted whole at (0, 0); stretched 1:1 into the selection at (2, 1).
      const int32_t dx = stretched ? 2 : 0, dy = stretched ? 1 : 0;
      for (int32_t y = 0; y < expected->Height; ++y)
        for (int32_t x = 0; x < expected->Width; ++x) {
          EXPECT_EQ(doc.GetPixelRGB(x + dx, y + dy), expected->GetPixelRGB(x, y)) << x << "," << y;
          if (!stretched && expected->HasAlphaChannel()) {
            EXPECT_EQ(doc.GetAlphaPixel(x, y), expected->GetAlphaPixel(x, y)) << x << "," << y;
          }
        }
    }
}

// A JPEG cut short pastes the upper band its reader reads, plain and
// stretched, with the reason the load of the file gives (the editor tells
// it as File > Open does): not silently, as a whole picture.
TEST_F(ClipboardX11Tools, ACutJpegPastesItsReadPartWithItsReason) {
  LFTEST_REQUIRE_TOOL("xclip");
  lftest::ScratchDir dir;
  {
    TIEBitmap whole(256, 192, ie24RGB);
    for (int32_t y = 0; y < whole.Height; ++y)
      for (int32_t x = 0; x < whole.Width; ++x) whole.SetPixelRGB(x, y, TRGB{uint8_t(x), uint8_t(y), 90});
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&whole);
    io.SaveToFile((dir / "whole.jpg").string());
    ASSERT_FALSE(io.Aborting);
  }
  std::vector<char> jpeg = ReadBytes(dir / "whole.jpg");
  jpeg.resize(jpeg.size() * 2 / 3);
  WriteBytes(dir / "cut.jpg", jpeg);
  TIEBitmap expected;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&expected);
  io.LoadFromFile((dir / "cut.jpg").string());
  ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
  ASSERT_EQ(io.AbortReason.Kind(), iearTruncated);
  const std::unique_ptr<TIEBitmap> whole = Loaded(dir / "whole.jpg");
  // The band read is the picture's; the rest is not.
  EXPECT_EQ(expected.GetPixelRGB(5, 2), whole->GetPixelRGB(5, 2));
  EXPECT_NE(expected.GetPixelRGB(250, 190), whole->GetPixelRGB(250, 190));
  ASSERT_TRUE(Offer(dir / "cut.jpg", QStringLiteral("image/jpeg")));
  for (const bool stretched : {false, true}) {
    SCOPED_TRACE(stretched ? "stretched" : "plain");
    auto view = Document(260, 194, expected.Width, expected.Height);
    TViruzIvProc proc;
    ASSERT_TRUE(Paste(*view, proc, stretched)) << proc.PasteRefusal().Text();
    EXPECT_EQ(proc.PasteRefusal().Kind(), iearNone);
    EXPECT_EQ(proc.PastePartReason().Kind(), iearTruncated);
    TIEBitmap& doc = *view->GetIEBitmap();
    const int32_t dx = stretched ? 2 : 0, dy = stretched ? 1 : 0;
    if (!stretched) {
      ASSERT_EQ(doc.Width, expected.Width);
    }
    for (int32_t y = 0; y < expected.Height; ++y)
      for (int32_t x = 0; x < expected.Width; ++x)
        ASSERT_EQ(doc.GetPixelRGB(x + dx, y + dy), expected.GetPixelRGB(x, y)) << x << "," << y;
  }
}

// A picture Qt's reader refuses past its allocation limit, without a
// reason (6000 x 6000 in colour: 144 MB as Qt decodes it), is pasted.
TEST_F(ClipboardX11Tools, APicturePastQtsAllocationLimitIsPasted) {
  LFTEST_REQUIRE_TOOL("xclip");
  lftest::ScratchDir dir;
  {
    TIEBitmap big(6000, 6000, ie24RGB);
    big.Fill(0x336699);
    big.SetPixelRGB(5999, 5999, TRGB{250, 250, 250});
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&big);
    io.SaveToFile((dir / "big.jpg").string());
    ASSERT_FALSE(io.Aborting);
  }
  ASSERT_TRUE(Offer(dir / "big.jpg", QStringLiteral("image/jpeg")));
  auto view = Document(9, 7, 3, 2);
  TViruzIvProc proc;
  ASSERT_TRUE(Paste(*view, proc, false)) << proc.PasteRefusal().Text();
  TIEBitmap& doc = *view->GetIEBitmap();
  EXPECT_EQ(doc.Width, 6000);
  EXPECT_EQ(doc.Height, 6000);
  const TRGB corner = doc.GetPixelRGB(5999, 5999);
  EXPECT_GT(corner.r, 200);
  EXPECT_GT(corner.g, 200);
}

// A picture whose header claims more than the pixel limit is refused as a
// load refuses it, "too large" with its size, plain and stretched (the
// stretched paste takes no PNG of its own): not dropped without a word as
// Qt's reader drops it. The document stays as it was.
TEST_F(ClipboardX11Tools, APictureClaimingMoreThanTheLimitIsRefusedWithItsReason) {
  LFTEST_REQUIRE_TOOL("xclip");
  lftest::ScratchDir dir;
  // The fixtures' 3 x 2 pictures with sides of 30000 in their headers: the
  // JPEG's frame header, the GIF's screen and image descriptors, the PNG's
  // IHDR.
  std::vector<char> jpeg = ReadBytes(lftest::FixturePath("recognition/pic.jpg"));
  const auto frame = std::search(jpeg.begin(), jpeg.end(), "\xff\xc0", "\xff\xc0" + 2);
  ASSERT_NE(frame, jpeg.end());
  qToBigEndian<quint16>(30000, &*frame + 5);
  qToBigEndian<quint16>(30000, &*frame + 7);
  WriteBytes(dir / "huge.jpg", jpeg);
  std::vector<char> gif = ReadBytes(lftest::FixturePath("recognition/pic.gif"));
  const std::vector<size_t> sides = GifSides(gif);
  ASSERT_GE(sides.size(), 2u);
  for (const size_t side : sides) {
    qToLittleEndian<quint16>(30000, &gif[side]);
    qToLittleEndian<quint16>(30000, &gif[side + 2]);
  }
  WriteBytes(dir / "huge.gif", gif);
  // The PNG's IHDR, its checksum kept right.
  std::vector<char> png = ReadBytes(lftest::FixturePath("recognition/pic.png"));
  ASSERT_GT(png.size(), 33u);
  qToBigEndian<quint32>(30000, &png[16]);
  qToBigEndian<quint32>(30000, &png[20]);
  qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(&png[12]), 17)), &png[29]);
  WriteBytes(dir / "huge.png", png);
  struct Case {
    const char* file;
    const char* mime;
    bool stretched;
  } const cases[] = {{"huge.jpg", "image/jpeg", false},
                     {"huge.jpg", "image/jpeg", true},
                     {"huge.gif", "image/gif", false},
                     {"huge.gif", "image/gif", true},
                     {"huge.png", "image/png", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.stretched ? " stretched" : ""));
    ASSERT_TRUE(Offer(dir / c.file, QLatin1String(c.mime)));
    auto view = Document(9, 7, 3, 2);
    TViruzIvProc proc;
    EXPECT_FALSE(Paste(*view, proc, c.stretched));
    EXPECT_EQ(proc.PasteRefusal().Kind(), iearTooLarge);
    EXPECT_NE(proc.PasteRefusal().Text().find("30000"), std::string::npos) << proc.PasteRefusal().Text();
    EXPECT_EQ(view->GetIEBitmap()->Width, 9);
    EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(3, 2), (TRGB{1, 2, 3}));
    EXPECT_EQ(proc.UndoCount(), 0);
  }
}

}  // namespace
