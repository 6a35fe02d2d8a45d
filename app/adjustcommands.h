#pragma once
// The commands of the Adjust menu, the power bar's automatic corrections
// and its colour variants in the strip.

#include "app/commands.h"

class TAdjustCommands : public TCommands {
 public:
  explicit TAdjustCommands(TMainForm& main);
  void UpdateEnabled(const TDocumentState& state) override;

  void BrightContrast1Click();
  void Gamma1Click();
  void ColorBalance1Click();
  void HueSaturation1Click();
  void Sharpen1Click();
  void Blur1Click();
  void NoiseReduction1Click();
  void ColorTemperature1Click();
  void Histogram1Click();
  void ShadowsHighlights1Click();
  void Curves1Click();
  void RedEyeremoveClick();
  void AutoExpose();
  void AutoEnhance();
  void AutoSharpen();
  void AutoEqualize();
  void AutoWhiteBalance();
  void ExposeSBClick();
  void EnhanceSBClick();
  // The power bar's Color: the strip shows the picture's colour variants.
  void ColorSBClick();
  // Choosing entry `entry` of the strip.
  void EffectsStripSelect(int entry);
  void ThumbnailShowClick();
};
