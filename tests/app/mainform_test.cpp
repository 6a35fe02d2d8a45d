#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiArea>

#include "app/mainform.h"

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

TEST(MainForm, IsAnEmptyDocumentFrameCalledLumaforge) {
  App();
  TMainForm form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Lumaforge"));
  ASSERT_NE(form.WorkSpace(), nullptr);
  EXPECT_TRUE(form.WorkSpace()->subWindowList().isEmpty());
}

}  // namespace
