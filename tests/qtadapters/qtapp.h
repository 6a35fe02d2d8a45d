#pragma once
// The one QApplication of the Qt adapter tests, made on first use (one
// program runs the tests of every file here).

#include <QApplication>

inline QApplication& TestQtApp() {
  static int argc = 1;
  static char name[] = "test_platform";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}
