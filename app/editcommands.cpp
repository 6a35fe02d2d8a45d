#include "app/editcommands.h"

#include <QAction>
#include <QActionGroup>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QToolButton>

#include "app/childform.h"
#include "app/imageview.h"
#include "app/loadrun.h"
#include "app/mainform.h"
#include "imageio/iocodeccontext.h"
#include "processing/ieproc.h"

TEditCommands::TEditCommands(TMainForm& main) : TCommands(main) {
  AddCommands<TEditCommands>({
      {"Undo1", "&Undo ", QKeySequence(Qt::CTRL | Qt::Key_Z), &TEditCommands::Undo1Click},
      {"Redo1", "&Redo ", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), &TEditCommands::Redo1Click},
      {"Cut1", "Cut", QKeySequence(Qt::CTRL | Qt::Key_X), &TEditCommands::Cut1Click},
      {"Copy1", "Copy", QKeySequence(Qt::CTRL | Qt::Key_C), &TEditCommands::Copy1Click},
      {"Paste1", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V), &TEditCommands::Paste1Click},
      {"PastetoRectangle1", "Paste to Rectangle", {}, &TEditCommands::PastetoRectangle1Click},
      {"SelectAll1", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A), &TEditCommands::SelectAll1Click},
      {"SelectNone1", "Select None", QKeySequence(Qt::CTRL | Qt::Key_D), &TEditCommands::SelectNoneClick},
      {"SelectRectangle1", "Select Rectangle", {}, &TEditCommands::SelectRectangleClick},
      {"SelectOval1", "Select Oval", {}, &TEditCommands::SelectOvalClick},
      {"SelectPolygon1", "Select Polygon", {}, &TEditCommands::SelectPolygonClick},
      {"SelectMagicWand1", "Select MagicWand", {}, &TEditCommands::SelectMagicWand1Click},
      {"MagicWandTolerence1", "MagicWand Tolerence...", {}, &TEditCommands::MagicWandTolerence1Click},
      {"InvertSelection1", "Invert Selection", {}, &TEditCommands::InvertSelection1Click},
  });
  for (const char* name : {"SelectRectangle1", "SelectOval1", "SelectPolygon1", "SelectNone1", "SelectMagicWand1"})
    main_.Action(QString::fromLatin1(name))->setCheckable(true);
  auto* tools = new QActionGroup(&main_);
  for (const char* name : {"SelectNone1", "SelectRectangle1", "SelectOval1", "SelectPolygon1", "SelectMagicWand1"})
    tools->addAction(main_.Action(QString::fromLatin1(name)));
}

void TEditCommands::UpdateEnabled(const TDocumentState& state) {
  const bool has = state.HasDocument;
  EnableActions({"SelectAll1", "SelectNone1", "SelectRectangle1", "SelectOval1", "SelectPolygon1", "InvertSelection1",
                 "SelectMagicWand1", "MagicWandTolerence1"},
                has);
  TViruzIvProc* proc = state.Active ? &state.Active->View()->Proc() : nullptr;
  EnableActions({"Undo1"}, proc && proc->CanUndo());
  EnableActions({"Redo1"}, proc && proc->RedoCount() > 0);
  // While a document is open, Cut and Copy follow its selection
  // (SetCutCopyEnabled); a picture placed by any program can be pasted.
  if (!has) EnableActions({"Cut1", "Copy1"}, false);
  EnableActions({"Paste1", "PastetoRectangle1"}, has && state.ClipboardHasPicture);
}

void TEditCommands::UpdateUndoRedo(TViruzIvProc& proc) {
  auto refresh = [this](const char* name, const char* button, const QString& prefix, int count,
                        const std::string& caption, const QString& hintPrefix) {
    QAction* a = main_.Action(QString::fromLatin1(name));
    a->setText(prefix + (count >= 1 ? QString::fromStdString(caption) : QString()));
    a->setEnabled(count >= 1);
    if (auto* b = main_.findChild<QToolButton*>(QString::fromLatin1(button))) {
      // Hints show the caption as text: its doubled ampersand is one.
      QString c = QString::fromStdString(caption);
      c.replace(QStringLiteral("&&"), QStringLiteral("&"));
      b->setToolTip(count >= 1 ? hintPrefix + c : QString());
    }
  };
  std::string undoCaption, redoCaption;
  proc.UndoCaption(0, undoCaption);
  proc.RedoCaption(0, redoCaption);
  refresh("Undo1", "undoSpeedButton", QStringLiteral("&Undo "), proc.UndoCount(), undoCaption, QStringLiteral("Undo "));
  refresh("Redo1", "RedoSpeedButton", QStringLiteral("&Redo "), proc.RedoCount(), redoCaption, QStringLiteral("Redo "));
}

void TEditCommands::Undo1Click() {
  TChildForm* child = main_.ActiveChild();
  TIEQtView* v = main_.ActiveView();
  if (!child || !v) return;
  main_.BeginEdit(child);
  // A filter result that cannot be merged stays above the picture: an
  // undo under it would not show.
  if (!child->FlattenLayers()) return;
  TViruzIvProc& proc = v->Proc();
  if (!proc.CanUndo()) {
    main_.UpdateMenu();
    return;
  }
  std::string caption;
  proc.UndoCaption(0, caption);
  if (!proc.TradeNewestUndoToRedo()) {
    // Undone without a redo entry, the edit could not be brought back.
    if (!proc.SaveRedoNamed(caption, ieuImage)) {
      main_.Message(mkError, NoRedoRoomText(), QMessageBox::Ok);
      return;
    }
    proc.Undo(false);
    proc.DropNewestUndo();
  }
  v->UpdateAtRest();
  main_.UpdateMenu();
  main_.UpdateStatusBar();
}

void TEditCommands::Redo1Click() {
  TChildForm* child = main_.ActiveChild();
  TIEQtView* v = main_.ActiveView();
  if (child && v) {
    main_.BeginEdit(child);
    TViruzIvProc& proc = v->Proc();
    if (proc.RedoCount() > 0) {
      std::string caption;
      proc.RedoCaption(0, caption);
      if (!proc.TradeNewestRedoToUndo()) {
        if (!proc.SaveUndoNamed(caption, ieuImage)) {
          main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
          main_.UpdateMenu();
          return;
        }
        proc.Redo();
        proc.DropNewestRedo();
      }
      v->UpdateAtRest();
      main_.UpdateStatusBar();
    }
  }
  main_.UpdateMenu();
}

void TEditCommands::SetCutCopyEnabled(bool on) {
  main_.Action("Cut1")->setEnabled(on);
  main_.Action("Copy1")->setEnabled(on);
}

void TEditCommands::Cut1Click() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return;
  TIEQtView* v = child->View();
  TViruzIvProc& proc = v->Proc();
  // Cutting changes the picture: it is one undo entry and marks the
  // document like every other edit.
  const TIEUndoSave saved = proc.SaveUndoEntry("Cut", ieuImage);
  if (saved.Failed) {
    main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return;
  }
  if (!proc.SelCutToClip(true)) {
    // Only the entry saved above goes: a picture too small for one added
    // none, and the newest entry is then another edit's.
    proc.DropUndoEntry(saved.Entry);
    return;
  }
  proc.ClearRedoList();
  v->Update();
  main_.MarkModified(child);
  main_.UpdateMenu();
  main_.Action("Paste1")->setEnabled(true);
  main_.Action("PastetoRectangle1")->setEnabled(true);
}

void TEditCommands::Copy1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  v->Proc().CopyToClipboard(true);
  main_.Action("Paste1")->setEnabled(true);
  main_.Action("PastetoRectangle1")->setEnabled(true);
}

void TEditCommands::PasteEdit(const std::string& caption, bool toSelection) {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  TIEQtView* v = child->View();
  if (toSelection && !v->Selected()) return;
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return;
  TViruzIvProc& proc = v->Proc();
  const TIEUndoSave saved = proc.SaveUndoEntry(caption, ieuImage);
  if (saved.Failed) {
    main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return;
  }
  // A clipboard block that does not hold a picture changes nothing: no
  // entry of this paste stays and the document keeps its mark. A refused
  // picture (too large, damaged, not handed over) is told as a load's is.
  // A picture file on the clipboard (a metafile drawn in the worker) can
  // take a while to read: the windows keep painting meanwhile, and Escape
  // stops the paste, which then goes without a word.
  bool pasted = false;
  const bool cancelled = RunWaiting(ClipboardReadWait, &main_, QStringLiteral("the picture on the clipboard"), [&] {
    pasted = toSelection ? proc.SelPasteFromClipStretch(true) : proc.PasteFromClipboard();
  });
  if (!pasted) {
    proc.DropUndoEntry(saved.Entry);
    main_.UpdateMenu();
    if (proc.PasteRefusal().Kind() != iearNone && !cancelled)
      main_.Message(mkError,
                    QStringLiteral("The picture on the clipboard could not be pasted: %1.")
                        .arg(QString::fromStdString(DescribePasteReason(proc.PasteRefusal(), false))),
                    QMessageBox::Ok);
    return;
  }
  proc.ClearRedoList();
  v->Update();
  main_.UpdateMenu();
  main_.MarkModified(child);
  main_.UpdateStatusBar();
  // A picture file read only in part (a cut file) pasted what was read:
  // told as File > Open tells it.
  if (proc.PastePartReason().Kind() != iearNone)
    main_.Message(mkError,
                  QStringLiteral("The picture on the clipboard was pasted only in part: %1.")
                      .arg(QString::fromStdString(DescribePasteReason(proc.PastePartReason(), true))),
                  QMessageBox::Ok);
}

void TEditCommands::Paste1Click() { PasteEdit("Paste", false); }

void TEditCommands::PastetoRectangle1Click() { PasteEdit("Paste Rectangle", true); }

void TEditCommands::SelectAll1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  v->SetMouseInteract(miSelect);
  main_.Action("SelectRectangle1")->setChecked(true);
  v->SelectWhole();
  SetCutCopyEnabled(true);
}

void TEditCommands::SelectNoneClick() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  v->SetMouseInteract(miScroll);
  v->RemoveSelection();
  SetCutCopyEnabled(false);
}

void TEditCommands::SelectRectangleClick() {
  if (TIEQtView* v = main_.ActiveView()) v->SetMouseInteract(miSelect);
  if (main_.ActiveView()) SetCutCopyEnabled(true);
}

void TEditCommands::SelectOvalClick() {
  if (TIEQtView* v = main_.ActiveView()) v->SetMouseInteract(miSelectCircle);
  if (main_.ActiveView()) SetCutCopyEnabled(true);
}

void TEditCommands::SelectPolygonClick() {
  if (TIEQtView* v = main_.ActiveView()) v->SetMouseInteract(miSelectPolygon);
  if (main_.ActiveView()) SetCutCopyEnabled(true);
}

void TEditCommands::InvertSelection1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  v->InvertSelection();
  SetCutCopyEnabled(true);
}

void TEditCommands::FeatherChange(int value) {
  if (TIEQtView* v = main_.ActiveView()) v->FeatherSelection(value);
}

void TEditCommands::SelectMagicWand1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  v->SetMouseInteract(miSelectMagicWand);
  SetCutCopyEnabled(true);
}

void TEditCommands::MagicWandTolerence1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  QString text = QString::number(v->MagicWandTolerance);
  bool ok = false;
  if (main_.InputHook) {
    ok = main_.InputHook(QStringLiteral("Selection Tolerance"), QStringLiteral("Tolerance"), text);
  } else {
    text = QInputDialog::getText(&main_, QStringLiteral("Selection Tolerance"), QStringLiteral("Tolerance"),
                                 QLineEdit::Normal, text, &ok);
  }
  if (!ok) return;
  bool isNumber = false;
  const int tolerance = text.trimmed().toInt(&isNumber);
  if (!isNumber) {
    // The tolerance stays as it was.
    main_.Message(mkError, QStringLiteral("The tolerance must be a whole number: \"%1\" is not one.").arg(text),
                  QMessageBox::Ok);
    return;
  }
  v->MagicWandTolerance = tolerance;
}
