#pragma once
// The one Qt application of the Qt adapter tests (one per process).

#include <QApplication>

inline QApplication& QtTestApp() {
  static int argc = 1;
  static char name[] = "test_platform";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}
