#pragma once
// The commands of the Edit and Selection menus: undo and redo, the
// clipboard, the selection tools and the magic wand.

#include <string>

#include "app/commands.h"

class TEditCommands : public TCommands {
 public:
  explicit TEditCommands(TMainForm& main);
  void UpdateEnabled(const TDocumentState& state) override;
  // Undo and Redo (and their tool buttons' hints) name the newest entries
  // of `proc`, the active document's, and follow whether there are any.
  void UpdateUndoRedo(TViruzIvProc& proc);

  void Undo1Click();
  void Redo1Click();
  void Cut1Click();
  void Copy1Click();
  void Paste1Click();
  void PastetoRectangle1Click();
  void SelectAll1Click();
  void SelectNoneClick();
  void SelectRectangleClick();
  void SelectOvalClick();
  void SelectPolygonClick();
  void InvertSelection1Click();
  void FeatherChange(int value);
  void SelectMagicWand1Click();
  void MagicWandTolerence1Click();
  // Cut and Copy follow whether there is a selection.
  void SetCutCopyEnabled(bool on);

 private:
  // Paste and Paste to Rectangle: one undo entry when something came.
  void PasteEdit(const std::string& caption, bool toSelection);
};
