#pragma once
// What a dialog that edits a document needs from the window that holds the
// documents: its settings, the edit protocol (commit a pending preview,
// mark the document, refresh the Undo and Redo captions and the status
// bar) and questions to the user. The main window implements it; dialogs
// see nothing else of it. The document windows and the browser see a little
// more (TDocumentFrame).

#include <string>

class QString;
class QWidget;
class TChildForm;
class TIEAbortReason;
class TIEBitmap;
class TIOParamsVals;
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

// What the document windows and the picture browser see of the main
// window: the document host, and the frame's part in a document's life.
class TDocumentFrame : public TDocumentHost {
 public:
  // Opens a copy of `picture` as a new document named `fileName` (none
  // for an empty picture or name), with `params`, the parameters its read
  // left (metadata, resolution, profile: what File > Open keeps); `read` is
  // how the file's read ended: a picture read only in part opens with the
  // warning File > Open gives.
  virtual TChildForm* OpenImageWindow(TIEBitmap& picture, const TIOParamsVals& params, const std::string& fileName,
                                      const TIEAbortReason& read) = 0;
  // The save question of a closing document: true lets it close.
  virtual bool QueryCloseChild(TChildForm* child) = 0;
  // Told by a document window as it goes.
  virtual void ChildDestroyed(TChildForm* child) = 0;
};
