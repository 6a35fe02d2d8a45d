// Cut, copy and paste through the Edit menu.
#include <gtest/gtest.h>

#include <functional>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "apptest.h"
#include "imagemodel/ieresources.h"

namespace {

using ClipboardCommands = apptest::EditorTest;

TEST_F(ClipboardCommands, CutIsAnUndoableEditAndPasteBringsItBack) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  const auto original = Snapshot();
  Form().ActiveView()->SelectBox(4, 4, 19, 11);
  Form().Edit().Cut1Click();
  EXPECT_FALSE(apptest::SamePixels(*original, Picture()));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo Cut"));
  EXPECT_TRUE(Form().Action("Paste1")->isEnabled());
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));

  // The cut piece pastes as the whole picture of a new document.
  Form().File().New1Click();
  Form().Edit().Paste1Click();
  EXPECT_EQ(Picture().Width, 16);
  EXPECT_EQ(Picture().Height, 8);
  EXPECT_EQ(Picture().GetPixelAsRGB(0, 0), original->GetPixelAsRGB(4, 4));
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo Paste"));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

TEST_F(ClipboardCommands, CopyWithoutSelectionTakesTheWholePicture) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  const auto original = Snapshot();
  Form().Edit().Copy1Click();
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  Form().File().New1Click();
  Form().Edit().Paste1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

TEST_F(ClipboardCommands, ADamagedBlockChangesNothing) {
  Form().File().New1Click();
  const auto before = Snapshot();
  // A BMP file that claims more rows than it carries.
  QByteArray bmp("BM");
  bmp.append(QByteArray(12, '\0'));
  bmp.append(
      QByteArray::fromHex("28000000"
                          "00010000"
                          "00010000"
                          "0100"
                          "1800"
                          "00000000"));
  bmp.append(QByteArray(40, '\x55'));
  auto* mime = new QMimeData;
  mime->setData(QStringLiteral("image/bmp"), bmp);
  QGuiApplication::clipboard()->setMimeData(mime);
  Form().Edit().Paste1Click();
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_EQ(messages.size(), 1u);
  // Paste to Rectangle needs a selection.
  Form().Edit().PastetoRectangle1Click();
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
}

// A picture from another program is bounded as an opened file is: past
// the pixel limit it is refused before it is decoded, and the editor says
// why as it does for a file it cannot open.
TEST_F(ClipboardCommands, APictureTooLargeIsRefusedWithTheReasonALoadGives) {
  apptest::WritePicture(dir / "pic.png");  // 64 x 48
  std::ifstream file(dir / "pic.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto* mime = new QMimeData;
  mime->setData(QStringLiteral("image/png"), QByteArray(png.data(), qsizetype(png.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  Form().File().New1Click();
  const auto before = Snapshot();
  const TIEResourceLimits saved = DefaultResourceLimits;
  DefaultResourceLimits = {64 * 48 - 1, 0};
  Form().Edit().Paste1Click();
  DefaultResourceLimits = saved;
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("could not be pasted: the picture is too large to paste (it is 64 x 48 pixels"),
            std::string::npos)
      << messages[0];
  // Within the limit the same picture pastes.
  Form().Edit().Paste1Click();
  EXPECT_EQ(Picture().Width, 64);
  EXPECT_EQ(messages.size(), 1u);
}

// A cut JPEG another program offers pastes the part its reader reads,
// and the editor says so once, as File > Open says it of the file.
TEST_F(ClipboardCommands, ACutJpegPastesItsReadPartWithTheWarningALoadGives) {
  apptest::WritePicture(dir / "whole.jpg", 256, 192);
  std::string jpeg = apptest::FileBytes(dir / "whole.jpg");
  jpeg.resize(jpeg.size() * 2 / 3);
  auto* mime = new QMimeData;
  mime->setData(QStringLiteral("image/jpeg"), QByteArray(jpeg.data(), qsizetype(jpeg.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  std::ofstream(dir / "cut.jpg", std::ios::binary) << jpeg;
  TIEBitmap read;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&read);
  io.LoadFromFile((dir / "cut.jpg").string());
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(io.AbortReason.Kind(), iearTruncated);

  Form().File().New1Click();
  Form().Edit().Paste1Click();
  EXPECT_TRUE(apptest::SamePixels(read, Picture()));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "The picture on the clipboard was pasted only in part: the picture's data is incomplete."});
  // A whole picture pastes without a word.
  apptest::WritePicture(dir / "pic.png");
  const std::string png = apptest::FileBytes(dir / "pic.png");
  mime = new QMimeData;
  mime->setData(QStringLiteral("image/png"), QByteArray(png.data(), qsizetype(png.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  Form().Edit().Paste1Click();
  EXPECT_EQ(Picture().Width, 64);
  EXPECT_EQ(messages.size(), 1u);
}

// On a picture too small for an undo entry a cut or paste that changes
// nothing must not drop the entry of the edit before it.
TEST_F(ClipboardCommands, AFailedCutOrPasteKeepsTheEarlierEntry) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  Form().ActiveView()->SelectBox(0, 10, 63, 10);
  Form().Image().CropToSelectionClick();
  ASSERT_EQ(Picture().Height, 1);
  const auto cropped = Snapshot();
  auto damagedBlock = [] {
    auto* mime = new QMimeData;
    mime->setData(QStringLiteral("image/bmp"), QByteArray("BM") + QByteArray(60, '\x55'));
    QGuiApplication::clipboard()->setMimeData(mime);
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"Cut without a selection", [&] { Form().Edit().Cut1Click(); }},
      {"Paste of a damaged block",
       [&] {
         damagedBlock();
         Form().Edit().Paste1Click();
       }},
      {"Paste to Rectangle of a damaged block",
       [&] {
         damagedBlock();
         Form().ActiveView()->SelectBox(0, 0, 9, 0);
         Form().Edit().PastetoRectangle1Click();
         Form().ActiveView()->RemoveSelection();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_TRUE(apptest::SamePixels(*cropped, Picture()));
    EXPECT_EQ(UndoCaptions(), (std::vector<std::string>{"Crop"}));
  }
  Form().Edit().Undo1Click();
  EXPECT_EQ(Picture().Height, 48);
}

}  // namespace
