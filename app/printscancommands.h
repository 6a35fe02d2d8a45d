#pragma once
// The printing and scanning commands of the File menu and the power bar.

#include <string>

#include "app/commands.h"

class TPrintScanCommands : public TCommands {
 public:
  // Makes the actions and sets the print preview and scanner choice
  // dialogs where no test has put its own.
  explicit TPrintScanCommands(TMainForm& main);
  void UpdateEnabled(const TDocumentState& state) override;

  void PrintSetupClick();
  void PrintPreview1Click();
  void PowerPrintClick();
  void PrintClick();
  void Selectscanner1Click();
  void Acquire1Click();
  // The scanner chosen last, for documents that have chosen none.
  std::string ScannerSource;

 private:
  void InstallPrintScanDialogs();
};
