#pragma once
// The tone dialogs: colour temperature, histogram (input levels),
// shadows/highlights and curves. Each follows TAdjustDialog's protocol
// and adds its own controls and a preview of its own.

#include <memory>

#include "app/dialogs/adjustdialog.h"
#include "imagemodel/iedefs.h"

class QComboBox;
class QRadioButton;
class TIEBitmap;
class THistogramBox;
class TPictureBox;
class TRGBCurves;
class TRulerBox;

class TColorTempForm : public TAdjustDialog {
 public:
  TColorTempForm(TDocumentHost* host, TChildForm* document);
  QComboBox* PresetBox() const { return combo_; }
  QRadioButton* CorrectButton() const { return correct_; }
  QRadioButton* EnhanceButton() const { return enhance_; }

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
  void SliderReleased(int index) override;

 private:
  QComboBox* combo_;
  QRadioButton* correct_;
  QRadioButton* enhance_;
};

class THistogramForm : public TAdjustDialog {
 public:
  THistogramForm(TDocumentHost* host, TChildForm* document);
  ~THistogramForm() override;
  // The thumbnail's size: the picture fitted into 145 x 137, times 3.
  static QSize ThumbnailSize(int width, int height);
  TRulerBox* Ruler() const { return ruler_; }
  QComboBox* ChannelBox() const { return channel_; }
  QComboBox* DisplayBox() const { return display_; }
  THistogramBox* HistogramBox() const { return histogram_; }
  // The after thumbnail's picture (nullptr without a document).
  TIEBitmap* AfterPicture() const { return after_.get(); }
  TIEBitmap* BeforePicture() const { return before_.get(); }
  // Both grips back to the ends.
  void ResetRulerGrips();

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;

 private:
  void RulerPositionChange(int grip);
  // The levels of the grips for the chosen channel.
  void LoHi(TRGB& lo, TRGB& hi) const;
  void ShowAfter();

  TRulerBox* ruler_;
  QComboBox* channel_;
  QComboBox* display_;
  THistogramBox* histogram_;
  TPictureBox* afterBox_;
  TPictureBox* beforeBox_;
  std::unique_ptr<TIEBitmap> before_;
  std::unique_ptr<TIEBitmap> after_;
};

class TShadowHighlightForm : public TAdjustDialog {
 public:
  TShadowHighlightForm(TDocumentHost* host, TChildForm* document);
  ~TShadowHighlightForm() override;
  QCheckBox* HighlightsBox() const { return highlights_; }
  QCheckBox* ShadowsBox() const { return shadows_; }
  TIEBitmap* PreviewPicture() const { return after_.get(); }

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
  void SliderChanged(int index) override;

 private:
  enum Step { stReduce, stIncrease, stShowShadows, stShowHighlights };
  // The preview from the untouched copy through the steps in order.
  void Recompute(std::initializer_list<Step> steps);

  QCheckBox* highlights_;
  QCheckBox* shadows_;
  TPictureBox* previewBox_;
  std::unique_ptr<TIEBitmap> before_;
  std::unique_ptr<TIEBitmap> after_;
};

class TCurvesForm : public TAdjustDialog {
 public:
  TCurvesForm(TDocumentHost* host, TChildForm* document);
  ~TCurvesForm() override;
  // The thumbnail's shown size: the picture fitted into 305 x 305.
  static QSize ThumbnailSize(int width, int height);
  TRGBCurves* CurveEditor() const { return curves_; }
  QComboBox* ChannelBox() const { return channel_; }
  QComboBox* DisplayBox() const { return display_; }
  QPushButton* ResetButton() const { return reset_; }
  TPictureBox* Thumbnail() const { return image_; }
  TIEBitmap* ThumbnailPicture() const { return thumbnail_.get(); }

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;

 private:
  void ShowThumbnail();

  TRGBCurves* curves_;
  QComboBox* channel_;
  QComboBox* display_;
  QPushButton* reset_;
  TPictureBox* image_;
  std::unique_ptr<TIEBitmap> thumbnail_;
};
