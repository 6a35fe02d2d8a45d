#pragma once
// What a dialog that edits a document needs from the window that holds the
// documents: its settings, the edit protocol (commit a pending preview,
// mark the document, refresh the Undo and Redo captions and the status
// bar) and questions to the user. The main window implements it; dialogs
// see nothing else of it.

#include <string>

class QString;
class QWidget;
class TChildForm;
struct TEditorSettings;

// How a question or notice is shown.
enum TMsgKind { mkInformation, mkConfirmation, mkError };

class TDocumentHost {
 public:
  virtual ~TDocumentHost() = default;

  // The window the dialogs stand over.
  virtual QWidget* HostWindow() = 0;
  // The values of the settings file; dialogs keep their places there.
  virtual TEditorSettings& EditorSettings() = 0;
  // The folder of the program file (it holds Skins/, Frames/, Plug-Ins/).
  virtual std::string ProgramFolder() const = 0;

  // Commits an open preview of the document before an edit of it.
  virtual void BeginEdit(TChildForm* child) = 0;
  // Marks the document (the active one when null) modified.
  virtual void MarkModified(TChildForm* child = nullptr) = 0;
  // Refreshes the Undo and Redo captions and the Revert item.
  virtual void UpdateMenu() = 0;
  virtual void UpdateStatusBar() = 0;

  // buttons: QMessageBox::StandardButtons; the answer one of them.
  virtual int Message(TMsgKind kind, const QString& text, int buttons) = 0;

 protected:
  TDocumentHost() = default;
  TDocumentHost(const TDocumentHost&) = default;
  TDocumentHost& operator=(const TDocumentHost&) = default;
};
