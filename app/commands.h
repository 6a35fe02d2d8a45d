#pragma once
// What the command sets of the main window share: each set (file, edit and
// selection, image, adjust, filters, print and scan) makes the actions of
// its menus, runs their handlers and reaches the frame for the documents,
// the status bar and questions to the user.

#include <functional>
#include <initializer_list>
#include <string>

#include <QKeySequence>
#include <QObject>
#include <QString>

#include "app/settings.h"

class QAction;
class QDialog;
class QWidget;
class TAdjustDialog;
class TChildForm;
class TIEQtView;
class TMainForm;
class TViruzIvProc;

// An action of `window` named `name`, with its text and shortcut (held
// application-wide), that runs `run` (with `context` alive) unless a run
// that holds the document (a scan, a filter) is going on.
QAction* AddGuardedAction(QWidget& window, QObject* context, const char* name, const char* caption,
                          const QKeySequence& key, std::function<void()> run);

// What the enabling rules of the commands read, taken by the frame
// whenever documents open or close, the undo list changes or something is
// put on the clipboard.
struct TDocumentState {
  bool HasDocument = false;          // a document window is open
  TChildForm* Active = nullptr;      // the active document, if any
  bool ClipboardHasPicture = false;  // read only while a document is open
};

class TCommands : public QObject {
 public:
  TCommands(const TCommands&) = delete;
  TCommands& operator=(const TCommands&) = delete;

  // Enables the set's actions for `state`; a set whose actions do not
  // follow the documents keeps this one, which does nothing.
  virtual void UpdateEnabled(const TDocumentState& state);

 protected:
  explicit TCommands(TMainForm& main) : main_(main) {}

  // One menu command: its action's object name, text, shortcut (empty for
  // none) and handler.
  template <typename Owner>
  struct TCommandItem {
    const char* name;
    const char* caption;
    QKeySequence key;
    void (Owner::*slot)();
  };
  // Makes the actions as children of the main window; a run that holds the
  // document (a scan, a filter) lets no command in.
  template <typename Owner>
  void AddCommands(std::initializer_list<TCommandItem<Owner>> items) {
    for (const TCommandItem<Owner>& it : items) {
      auto slot = it.slot;
      auto* owner = static_cast<Owner*>(this);
      AddCommand(it.name, it.caption, it.key, [owner, slot] { (owner->*slot)(); });
    }
  }
  QAction* AddCommand(const char* name, const char* caption, const QKeySequence& key, std::function<void()> run);
  // Enables or disables each of the named actions of the main window.
  void EnableActions(std::initializer_list<const char*> names, bool on);

  // Saves the undo entry `caption`, runs the operation on the active
  // picture, and marks the document.
  void OneStepEdit(const std::string& caption, bool hourglass, const std::function<void(TViruzIvProc&)>& operation);
  // Removes the selection when the picture is no longer width x height.
  void DropSelectionIfResized(TIEQtView* view, int32_t width, int32_t height);
  // An adjustment dialog on the active document, at its place.
  template <typename Dialog>
  void OpenAdjustDialog(TDialogKind kind) {
    if (TChildForm* child = PrepareAdjustDialog()) ShowAdjustDialog(new Dialog(&main_, child), kind);
  }

  TMainForm& main_;
  // Shows a modeless dialog above the main window with the keyboard, so
  // that Escape and Return reach it at once.
  static void ShowInFront(QDialog* dialog);

 private:
  TChildForm* PrepareAdjustDialog();
  // Shows the dialog, or releases it and says why when it did not open.
  void ShowAdjustDialog(TAdjustDialog* dialog, TDialogKind kind);
};

// The hourglass for the life of the object.
class THourglass {
 public:
  explicit THourglass(bool on);
  ~THourglass();
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;

 private:
  bool on_;
};

// Said when an edit cannot keep its undo entry (no memory, temporary
// folder full): without it the change could not be taken back.
QString NoUndoRoomText();
// Said when Undo cannot keep the redo entry of what it takes back.
QString NoRedoRoomText();
