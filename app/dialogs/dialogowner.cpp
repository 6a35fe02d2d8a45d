/*
 * Finds the first visible QMainWindow among the application's top-level widgets.
 */
#include "app/dialogs/dialogowner.h"

#include <QApplication>
#include <QMainWindow>

QWidget* DialogOwner() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qobject_cast<QMainWindow*>(w)) return w;
  return nullptr;
}
