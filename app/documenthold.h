#pragma once
// While a scan, a filter run or a load works on the active document from the GUI
// thread, the windows keep painting and the gauge moves, but nothing the
// user does reaches the editor until the run ends: key presses and
// shortcuts, mouse clicks and the wheel (menus, tool bars, the view), drops
// and every window's close box are held off, so no command, close or mouse
// edit can change or free the picture the run writes into. Escape is noted
// so that the run can stop. A dialog the run itself opens (the colour
// picker a plug-in asks for), and a window the run admits (the box of a
// wait, app/loadrun.h), work as usual; a modal dialog that was open before
// the run began (the browser, whose OK waits for its picture) is held as
// the editor is.

#include <functional>

#include <QObject>
#include <QPointer>

class QWidget;

class TDocumentHold : public QObject {
 public:
  TDocumentHold();
  ~TDocumentHold() override;
  TDocumentHold(const TDocumentHold&) = delete;
  TDocumentHold& operator=(const TDocumentHold&) = delete;

  // Whether a run holds the document now.
  static bool Active();
  // Set once Escape was pressed during the run.
  bool EscapePressed = false;
  // Called when a click into the editor is held off, or one of its windows
  // is activated: a window of the run (a plug-in's dialog) that the user
  // has lost sight of can be brought back.
  std::function<void()> OnHeldInput;
  // Lets the input of `window` through: a window of the run that is not
  // modal (a modal one would make Qt drop the keys sent to the window
  // under it before any filter saw them).
  void Admit(QWidget* window) { admitted_ = window; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // `w` belongs to the run: its admitted window, or a modal window opened
  // during the run (or a pop-up of one).
  bool OfTheRun(const QWidget* w) const;

  QPointer<QWidget> admitted_;
  // The modal window open as the run began, held like the editor.
  QPointer<QWidget> modalBefore_;
};
