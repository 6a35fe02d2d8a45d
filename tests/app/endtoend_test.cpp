// The main road in one go: open a JPEG, adjust it with preview, keep it,
// undo and redo, save it as PNG, open that again and compare.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMdiArea>
#include <QSlider>

#include "app/dialogs/adjustdialogs.h"
#include "apptest.h"

namespace {

using EndToEnd = apptest::EditorTest;

// Two snapshots carry the test: the picture as opened and as adjusted. Each later step is compared
// pixel by pixel with one of them, so a step that fails shows up where it happens.
TEST_F(EndToEnd, OpenAdjustUndoRedoSaveAsPngReopen) {
  apptest::WritePicture(dir / "photo.jpg", 320, 200);
  Open(dir / "photo.jpg");
  const auto original = Snapshot();

  Form().Adjust().BrightContrast1Click();
  TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
  ASSERT_NE(d, nullptr);
  // Pressing and releasing around setValue makes the slider emit sliderPressed and sliderReleased,
  // as a mouse drag would; setValue alone emits neither.
  d->Slider(0)->setSliderDown(true);
  d->Slider(0)->setValue(35);
  d->Slider(0)->setSliderDown(false);
  d->Slider(1)->setSliderDown(true);
  d->Slider(1)->setValue(20);
  d->Slider(1)->setSliderDown(false);
  d->Commit();
  apptest::Settle();
  const auto adjusted = Snapshot();
  // Without a real change here, the undo and redo comparisons below would pass even if both did
  // nothing.
  EXPECT_FALSE(apptest::SamePixels(*original, *adjusted));
  EXPECT_EQ(Form().StatusModified()->text(), QStringLiteral("Modified"));

  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  Form().Edit().Redo1Click();
  EXPECT_TRUE(apptest::SamePixels(*adjusted, Picture()));

  nextFileName = (dir / "out.png").string();
  Form().File().Saveas1Click();
  ASSERT_TRUE(std::filesystem::exists(dir / "out.png"));
  TChildForm* reopened = Open(dir / "out.png");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(Form().WorkSpace()->subWindowList().size(), 2);
  // Exact equality can be asked because PNG is lossless; a JPEG copy could differ.
  EXPECT_TRUE(apptest::SamePixels(*adjusted, Picture()));
  EXPECT_TRUE(messages.empty());
}

}  // namespace
