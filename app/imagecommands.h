#pragma once
// The commands of the Image and Tools menus: turns, flips, the crop, the
// conversions, the geometry and information dialogs, the background colour,
// the colour count, and the shadow, frame and copyright tools.

#include "app/commands.h"

class QDialog;

class TImageCommands : public TCommands {
 public:
  explicit TImageCommands(TMainForm& main);
  void UpdateEnabled(const TDocumentState& state) override;

  void N90degrees1Click();   // Rotate > Right
  void N270degrees1Click();  // Rotate > Left
  void Vertical1Click();
  void Horizontal1Click();
  void CropToSelectionClick();
  void ConverttoGreyscale1Click();
  void Convertto256colors1Click();
  void ConverttoTrueColor1Click();
  void Negative1Click();
  void Backgroundcolor1Click();
  void NumberofColors1Click();
  void InfoMenuClick();
  void IPTCInformation1Click();
  void EXIFData1Click();
  void ResizeImageClick();
  void ResizeCanvasClick();
  void RotateAmount1Click();
  void Pictureshadow1Click();
  void Pictureframe1Click();
  void Copyright1Click();

 private:
  // Resize Image (mode 1) and Resize Canvas (mode 0).
  void OpenResizeDialog(int mode);
  // Shows a large dialog at its window record.
  void ShowAtWindowPos(QDialog* dialog, TWindowKind kind);
};
