/*
 * Carries out the Adjust commands on the active picture. The constructor ties each action name to
 * a handler, which either opens a dialog or passes a one-step correction as a lambda to
 * OneStepEdit. The colour variants take a longer path: ColorSBClick fills the strip from the
 * flattened picture, EffectsStripSelect applies the chosen entry, and ThumbnailShowClick empties
 * and hides the strip. Between those calls the strip itself holds the base picture and the child
 * it belongs to, so this class keeps no state for them.
 */
#include "app/adjustcommands.h"

#include <QCheckBox>
#include <QDockWidget>
#include <QMessageBox>

#include "app/childform.h"
#include "app/dialogs/adjustdialogs.h"
#include "app/dialogs/detaildialogs.h"
#include "app/dialogs/tonedialogs.h"
#include "app/effectsstrip.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "processing/ieproc.h"

TAdjustCommands::TAdjustCommands(TMainForm& main) : TCommands(main) {
  // The doubled && in a caption shows as one ampersand, because Qt reads a single & as the mark of
  // a shortcut key.
  AddCommands<TAdjustCommands>({
      {"BrightContrast1", "Brightness && Contrast...", {}, &TAdjustCommands::BrightContrast1Click},
      {"Gamma1", "Gamma...", {}, &TAdjustCommands::Gamma1Click},
      {"ColorBalance1", "Color Balance...", {}, &TAdjustCommands::ColorBalance1Click},
      {"ColorTemperature1", "Color Temperature...", {}, &TAdjustCommands::ColorTemperature1Click},
      {"HueSaturation1", "Hue && Saturation...", {}, &TAdjustCommands::HueSaturation1Click},
      {"ShadowsHighlights1", "Shadows && Highlights...", {}, &TAdjustCommands::ShadowsHighlights1Click},
      {"Curves1", "Curves...", {}, &TAdjustCommands::Curves1Click},
      {"Histogram1", "Histogram...", {}, &TAdjustCommands::Histogram1Click},
      {"Sharpen1", "Sharpen...", {}, &TAdjustCommands::Sharpen1Click},
      {"Blur1", "Blur...", {}, &TAdjustCommands::Blur1Click},
      {"NoiseReduction1", "Noise Reduction...", {}, &TAdjustCommands::NoiseReduction1Click},
      {"RedEyeremove", "RedEye Remove", {}, &TAdjustCommands::RedEyeremoveClick},
      {"AutoExpose1", "Expose", {}, &TAdjustCommands::AutoExpose},
      {"AutoEnhance1", "Enhance", {}, &TAdjustCommands::AutoEnhance},
      {"AutoSharpen1", "Sharpen", {}, &TAdjustCommands::AutoSharpen},
      {"AutoEqualize1", "Equalize", {}, &TAdjustCommands::AutoEqualize},
      {"AutoWhiteBalance1", "White Balance", {}, &TAdjustCommands::AutoWhiteBalance},
  });
}

// All these actions follow one flag, whether a document is open. The names repeat those given in
// the constructor, so a command added there has to be listed here too, or this switch passes it
// by.
void TAdjustCommands::UpdateEnabled(const TDocumentState& state) {
  // The Auto submenu (made with the menus) with its items.
  EnableActions({"Auto1", "AutoExpose1", "AutoEnhance1", "AutoSharpen1", "AutoEqualize1", "AutoWhiteBalance1",
                 "BrightContrast1", "Gamma1", "ColorBalance1", "ColorTemperature1", "HueSaturation1",
                 "ShadowsHighlights1", "Curves1", "Histogram1", "Sharpen1", "Blur1", "NoiseReduction1", "RedEyeremove"},
                state.HasDocument);
}

// Each of these calls pairs a dialog class with its dk value by hand; a new dialog needs both.
void TAdjustCommands::BrightContrast1Click() { OpenAdjustDialog<TBrightContrastForm>(dkBrightContrast); }
void TAdjustCommands::Gamma1Click() { OpenAdjustDialog<TGammaForm>(dkGamma); }
void TAdjustCommands::ColorBalance1Click() { OpenAdjustDialog<TColorForm>(dkColor); }
void TAdjustCommands::HueSaturation1Click() { OpenAdjustDialog<THueSatForm>(dkHueSat); }
void TAdjustCommands::Sharpen1Click() { OpenAdjustDialog<TSharpForm>(dkSharp); }
void TAdjustCommands::Blur1Click() { OpenAdjustDialog<TBlurForm>(dkBlur); }
void TAdjustCommands::NoiseReduction1Click() { OpenAdjustDialog<TNoiseForm>(dkNoise); }
void TAdjustCommands::ColorTemperature1Click() { OpenAdjustDialog<TColorTempForm>(dkColorTemp); }
void TAdjustCommands::Histogram1Click() { OpenAdjustDialog<THistogramForm>(dkHistogram); }
void TAdjustCommands::ShadowsHighlights1Click() { OpenAdjustDialog<TShadowHighlightForm>(dkShadowHighlight); }
// Modal: the dialog blocks the other windows until OK or Cancel.
void TAdjustCommands::Curves1Click() { OpenAdjustDialog<TCurvesForm>(dkCurves); }

void TAdjustCommands::RedEyeremoveClick() {
  OneStepEdit("RedEye", false, [](TViruzIvProc& p) { p.RemoveRedEyes(); });
}

void TAdjustCommands::AutoExpose() {
  OneStepEdit("Auto Expose", true, [](TViruzIvProc& p) { p.AdjustGainOffset(); });
}

void TAdjustCommands::AutoEnhance() {
  OneStepEdit("Auto Enhance", true, [](TViruzIvProc& p) { p.AutoViruzIvhance3(80, 0.35); });
}

void TAdjustCommands::AutoSharpen() {
  OneStepEdit("Auto Sharpen", true, [](TViruzIvProc& p) { p.AutoSharp(68, 0.035); });
}

void TAdjustCommands::AutoEqualize() {
  OneStepEdit("Auto Equalize", true, [](TViruzIvProc& p) { p.HistAutoEqualize(); });
}

void TAdjustCommands::AutoWhiteBalance() {
  OneStepEdit("Auto White Balance", true, [](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); });
}

// The button flattens the layers first and then shares AutoExpose with the menu; if flattening
// answers false, no correction is made.
void TAdjustCommands::ExposeSBClick() {
  if (!main_.FlattenLayers()) return;
  AutoExpose();
}

void TAdjustCommands::EnhanceSBClick() {
  if (!main_.FlattenLayers()) return;
  AutoEnhance();
}

void TAdjustCommands::ColorSBClick() {
  if (!main_.FlattenLayers()) return;
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  main_.ThumbnailShow()->setChecked(true);
  main_.ThumbnailShow()->show();
  // The variants are made from the picture as it is after flattening. The child goes along so that
  // EffectsStripSelect can later tell whose picture the strip shows.
  main_.EffectsStrip()->ShowVariants(child, *child->View()->GetIEBitmap());
  main_.ShowEffectsStrip();
}

// Each choice starts again from the base picture, so variants replace one another and do not add
// up: choosing entry 2 and then entry 5 gives the effect of entry 5 alone.
void TAdjustCommands::EffectsStripSelect(int entry) {
  TChildForm* child = main_.ActiveChild();
  TIEBitmap* base = main_.EffectsStrip()->Base();
  // Entry 0 is the base itself, so the highest valid entry equals the number of variants, not one
  // less. The owner check keeps variants made from one child from being applied to another that
  // has become active since.
  if (!child || child != main_.EffectsStrip()->Owner() || !base || entry < 0 || entry > int(kColorVariants.size()))
    return;
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return;
  TIEQtView* v = child->View();
  TViruzIvProc& proc = v->Proc();
  TIEBitmap& picture = *v->GetIEBitmap();
  // Entry 0 goes back to the picture the variants were made from; edits
  // made since then are kept in an undo entry rather than lost.
  if (entry == 0 && TViruzIvProc::BitmapsEqual(picture, *base)) return;
  // The undo entry has to be made before Assign overwrites the picture. If there is no room for
  // it, the user is told and the base is not copied in.
  if (!proc.SaveUndoNamed("Color Temperature", ieuImage)) {
    main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return;
  }
  // The size is noted before Assign, since the base may differ in size from the picture it
  // replaces, and the selection was made on the old one.
  const int32_t width = picture.Width, height = picture.Height;
  picture.Assign(*base);
  DropSelectionIfResized(v, width, height);
  if (entry > 0) {
    // Variants are stored without the base, hence the shift by one: entry 3 uses
    // kColorVariants[2].
    const TColorVariant& c = kColorVariants[size_t(entry - 1)];
    proc.IntensityRGBall(c.Red, c.Green, c.Blue);
  }
  proc.ClearRedoList();
  v->Update();
  v->ImageChange();
  main_.MarkModified(child);
  main_.UpdateMenu();
  main_.UpdateStatusBar();
}

void TAdjustCommands::ThumbnailShowClick() {
  main_.EffectsStrip()->Empty();
  main_.EffectsDock()->hide();
  main_.ThumbnailShow()->hide();
}
