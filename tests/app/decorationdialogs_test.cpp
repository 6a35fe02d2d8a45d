// The picture shadow dialog against a real document: Apply previews on the
// picture, OK keeps the last Apply, Cancel brings the untouched picture back.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSpinBox>

#include "app/dialogs/decorationdialogs.h"
#include "apptest.h"
#include "imagemodel/iehelpers.h"

namespace {

class DecorationDialogTest : public apptest::EditorTest {
 protected:
  void SetUp() override {
    apptest::WritePicture(dir / "pic.png", 80, 60);
    Open(dir / "pic.png");
  }
  TShadowForm* OpenShadow() {
    Form().Action(QStringLiteral("Pictureshadow1"))->trigger();
    return qobject_cast<TShadowForm*>(Form().ActiveChild()->PreviewDialog());
  }
  std::unique_ptr<TIEBitmap> Shadowed(double radius, int x, int y, TColor colour) {
    auto out = Snapshot();
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(out.get());
    proc.AddSoftShadow(radius, x, y, true, colour, 100);
    return out;
  }
};

TEST_F(DecorationDialogTest, ShadowDefaultsFollowTheProtocol) {
  const auto expected = Shadowed(4, 4, 4, 0);
  ExpectDialogProtocol(
      [this]() -> TAdjustDialog* {
        TShadowForm* d = OpenShadow();
        EXPECT_TRUE(d && d->isModal());
        return d;
      },
      [](TAdjustDialog* d) { d->ApplyButton()->click(); }, *expected, "Picture Shadow");
  // The canvas grew to hold the shadow.
  EXPECT_GT(expected->Width, 80);
}

TEST_F(DecorationDialogTest, ShadowUsesTheValuesOfTheLastApply) {
  const auto original = Snapshot();
  const auto expected = Shadowed(7, -3, 5, TRGB2TColor(TRGB{0, 0, 200}));
  TShadowForm* d = OpenShadow();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->WidthEdit()->value(), 4);
  EXPECT_EQ(d->HorzEdit()->value(), 4);
  EXPECT_EQ(d->VertEdit()->value(), 4);
  EXPECT_EQ(d->ShadowColor(), QColor(Qt::black));
  d->ApplyButton()->click();
  d->WidthEdit()->setValue(7);
  d->HorzEdit()->setValue(-3);
  d->VertEdit()->setValue(5);
  d->SetShadowColor(QColor(200, 0, 0));
  d->ApplyButton()->click();
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*expected, Picture()));
  EXPECT_EQ(UndoCaptions().front(), "Picture Shadow");
  Form().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

TEST_F(DecorationDialogTest, ShadowOkWithoutApplyKeepsThePicture) {
  const auto original = Snapshot();
  TShadowForm* d = OpenShadow();
  ASSERT_NE(d, nullptr);
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(UndoCaptions().front(), "Picture Shadow");
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

}  // namespace
