#include "app/commands.h"

#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>

#include "app/childform.h"
#include "app/dialogs/adjustdialog.h"
#include "app/documenthold.h"
#include "app/editcommands.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "app/windowplace.h"
#include "processing/ieproc.h"

THourglass::THourglass(bool on) : on_(on) {
  if (on_) QApplication::setOverrideCursor(Qt::WaitCursor);
}

THourglass::~THourglass() {
  if (on_) QApplication::restoreOverrideCursor();
}

QString NoUndoRoomText() {
  return QStringLiteral("There is not enough memory to keep an undo entry: the picture was not changed.");
}

QString NoRedoRoomText() {
  return QStringLiteral("There is not enough memory to keep a redo entry: nothing was undone.");
}

QAction* AddGuardedAction(QWidget& window, QObject* context, const char* name, const char* caption,
                          const QKeySequence& key, std::function<void()> run) {
  auto* a = new QAction(QString::fromUtf8(caption), &window);
  a->setObjectName(QString::fromLatin1(name));
  if (!key.isEmpty()) {
    a->setShortcut(key);
    a->setShortcutContext(Qt::ApplicationShortcut);
  }
  QObject::connect(a, &QAction::triggered, context, [run = std::move(run)] {
    if (!TDocumentHold::Active()) run();
  });
  return a;
}

QAction* TCommands::AddCommand(const char* name, const char* caption, const QKeySequence& key,
                               std::function<void()> run) {
  return AddGuardedAction(main_, this, name, caption, key, std::move(run));
}

void TCommands::UpdateEnabled(const TDocumentState&) {}

void TCommands::EnableActions(std::initializer_list<const char*> names, bool on) {
  for (const char* name : names) main_.Action(QString::fromLatin1(name))->setEnabled(on);
}

void TCommands::OneStepEdit(const std::string& caption, bool hourglass,
                            const std::function<void(TViruzIvProc&)>& operation) {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  // A pending preview or filter result is kept before the picture changes,
  // so the entry below restores what the user saw.
  main_.BeginEdit(child);
  // A filter result that cannot be merged stays a layer of its own: the
  // edit would go under it.
  if (!child->FlattenLayers()) return;
  TIEQtView* v = child->View();
  TViruzIvProc& proc = v->Proc();
  THourglass wait(hourglass);
  if (!proc.SaveUndoNamed(caption, ieuImage)) {
    main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return;
  }
  TIEBitmap& picture = *v->GetIEBitmap();
  const int32_t width = picture.Width, height = picture.Height;
  try {
    operation(proc);
  } catch (const std::exception& e) {
    // Reported like any failure of a command; the entry saved above stays,
    // so Undo takes back whatever part of the change was made.
    main_.Gauge()->setValue(0);
    DropSelectionIfResized(v, width, height);
    v->Update();
    main_.UpdateMenu();
    main_.Message(mkError, QString::fromUtf8(e.what()), QMessageBox::Ok);
    return;
  }
  main_.Gauge()->setValue(0);
  DropSelectionIfResized(v, width, height);
  proc.ClearRedoList();
  v->UpdateAtRest();
  main_.UpdateMenu();
  main_.MarkModified(child);
  main_.UpdateStatusBar();
}

void TCommands::DropSelectionIfResized(TIEQtView* view, int32_t width, int32_t height) {
  TIEBitmap* picture = view->GetIEBitmap();
  if (picture->Width == width && picture->Height == height) return;
  // A selection drawn on the old shape no longer fits the picture.
  view->RemoveSelection();
  main_.Edit().SetCutCopyEnabled(false);
}

TChildForm* TCommands::PrepareAdjustDialog() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return nullptr;
  // A preview still open on the document is kept before the next begins,
  // and a filter result waiting in the blend panel is merged: the dialog
  // works on the whole picture as it is shown.
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return nullptr;
  return child;
}

void TCommands::ShowAdjustDialog(TAdjustDialog* dialog, TDialogKind kind) {
  if (!dialog->Opened()) {
    // It could not keep the picture it would preview on.
    delete dialog;
    main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return;
  }
  const TDialogPos& pos = main_.Settings.Dialogs[kind];
  PlaceWindowAt(dialog, pos.Left, pos.Top);
  ShowInFront(dialog);
}

void TCommands::ShowInFront(QDialog* dialog) {
  dialog->show();
  dialog->raise();
  // A tool window is not given the keyboard by every window manager:
  // Escape and Return belong to the dialog just opened.
  dialog->activateWindow();
}
