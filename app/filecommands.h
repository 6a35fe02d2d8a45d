#pragma once
// The commands of the File menu that open, save and close documents, and
// Revert of the Edit menu, which reads the document's file again.

#include <string>

#include <QString>

#include "app/commands.h"

class TChildForm;
class TIEAbortReason;
class TIEBitmap;
class TIOParamsVals;
class TViruzIvIO;

// "The picture <path> could not be opened: <the reason the IO component
// gives>."
QString OpenFailureText(const TViruzIvIO& io, const std::string& path);

class TFileCommands : public TCommands {
 public:
  explicit TFileCommands(TMainForm& main);
  void UpdateEnabled(const TDocumentState& state) override;
  // Revert follows whether `child` (the active document) has a file and
  // changes to take back.
  void UpdateRevert(const TChildForm* child);

  TChildForm* New1Click();
  void OpenImageFile1Click();
  // The thumbnail browser, shown modally.
  void Browse1Click();
  // Opens a picture chosen in the browser as a new document: a copy of
  // `picture` (as the browser shows it) named `fileName`, with the
  // parameters of its read (`params`), as File > Open would give it; `read`
  // is how its read ended (a reason for a picture read only in part, which
  // is told as File > Open tells it).
  TChildForm* OpenImageWindow(TIEBitmap& picture, const TIOParamsVals& params, const std::string& fileName,
                              const TIEAbortReason& read);
  // Opens one file: false (and a message) when it cannot be read.
  bool OpenImageFile(const QString& name);
  void SaveImageFile1Click();
  void Saveas1Click();
  void RevertImageMenuClick();
  void Close1Click();
  void CloseAll1Click();
  void Exit1Click();

  // Writes the document to `fileName`: false (and a message) when it
  // could not be written; over the document's own file when it holds more
  // than the document (FileLoss), after saying what is lost (false when the
  // user cancels).
  bool SaveDocument(TChildForm* child, const std::string& fileName);
  // Asks for a name, then SaveDocument; false when cancelled.
  bool SaveDocumentAs(TChildForm* child);

 private:
  // SaveDocument; with `lossTold`, the user has been told what a save over
  // the document's file loses (FileLoss) and is not asked again.
  bool SaveDocument(TChildForm* child, const std::string& fileName, bool lossTold);
  // Shows a document just filled from `path` with a clean undo list; a
  // reason in `read` (a picture read only in part) is told then: saving
  // over the file would lose the rest. What a save over the file would
  // lose is kept with the document (FileLoss).
  void ShowOpenedDocument(TChildForm* child, const std::string& path, const TIEAbortReason& read);
  QString PictureFileName(bool save, TChildForm* child);
};
