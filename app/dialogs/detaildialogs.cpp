/*
 * Gives the sharpen, blur and noise dialogs their sliders and the one processing call each makes;
 * TAdjustDialog drives them. The order of the AddSlider calls fixes the index under which
 * SliderValue and SliderChanged know a slider, so reordering them swaps the arguments.
 */
#include "app/dialogs/detaildialogs.h"

#include <QSlider>

#include "app/childform.h"
#include "processing/ieproc.h"

// --- Sharpen ---

TSharpForm::TSharpForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkSharp, QStringLiteral("Sharpen"), "Sharpen") {
  AddSlider("bsSkinIntensityTrackBar", QStringLiteral("Intensity"), 0, 20, 4);
  AddSlider("bsSkinNeighbourTrackBar", QStringLiteral("Neighbourhood"), 0, 20, 4);
  setWindowOpacity(234 / 255.0);
}

void TSharpForm::SliderChanged(int index) {
  // The coupling runs one way: a change of slider 1 leaves slider 0 alone, so the neighbourhood
  // can still be set apart afterwards.
  if (index == 0) Slider(1)->setValue(SliderValue(0));
}

void TSharpForm::ApplyOperation(TViruzIvProc& proc) { proc.Sharpen(SliderValue(0), SliderValue(1)); }

// --- Blur ---

// value * value / 100 is the nearest double to (value / 10) squared.
double TBlurForm::Radius(int value) { return double(value) * value / 100.0; }

// The 'g' format drops trailing zeros: value 25 reads 6.25 and value 100 reads 100.
QString TBlurForm::RadiusText(int value) { return QString::number(Radius(value), 'g', 15); }

TBlurForm::TBlurForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkBlur, QStringLiteral("Blur"), "Blur") {
  // Squaring gives fine steps at the low end: from 1 to 2 the radius goes from 0.01 to 0.04.
  AddSlider("bsSkinBlurTrackBar", QStringLiteral("Radius"), 0, 100, 0, &TBlurForm::RadiusText);
  setWindowOpacity(234 / 255.0);
}

void TBlurForm::ApplyOperation(TViruzIvProc& proc) { proc.Blur(Radius(SliderValue(0))); }

// --- Noise Reduction ---

TNoiseForm::TNoiseForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkNoise, QStringLiteral("Noise Reduction"), "Remove Noise") {
  AddSlider("WindowSizeTrackBar", QStringLiteral("Window size"), 2, 10, 2);
  AddSlider("ThresholdTrackBar", QStringLiteral("Threshold"), 0, 100, 1);
  UseApplyButton();
  setWindowOpacity(234 / 255.0);
}

void TNoiseForm::ApplyOperation(TViruzIvProc& proc) {
  const int window = SliderValue(0);
  proc.MedianFilter(window, window, 50, 50, 1, SliderValue(1), 0);
}
