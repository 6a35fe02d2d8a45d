#pragma once
// The detail dialogs: sharpen, blur and noise reduction. Each names its
// sliders and its operation; the protocol is TAdjustDialog's.

#include "app/dialogs/adjustdialog.h"

class TSharpForm : public TAdjustDialog {
 public:
  TSharpForm(TDocumentHost* host, TChildForm* document);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
  // The intensity slider carries the neighbourhood slider with it.
  void SliderChanged(int index) override;
};

class TBlurForm : public TAdjustDialog {
 public:
  TBlurForm(TDocumentHost* host, TChildForm* document);
  // The blur radius of a slider value: (value / 10) squared.
  static double Radius(int value);
  // The radius as the shortest decimal text.
  static QString RadiusText(int value);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
};

// Noise reduction has an Apply button in place of the Preview box: slider
// releases apply nothing.
class TNoiseForm : public TAdjustDialog {
 public:
  TNoiseForm(TDocumentHost* host, TChildForm* document);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
};
