#pragma once
// The colour and tone dialogs: each names its sliders and its operation;
// the protocol is TAdjustDialog's.

#include <memory>

#include "app/dialogs/adjustdialog.h"

class QLabel;
class TIEBitmap;

class TBrightContrastForm : public TAdjustDialog {
 public:
  TBrightContrastForm(TDocumentHost* host, TChildForm* document);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
};

class TGammaForm : public TAdjustDialog {
 public:
  TGammaForm(TDocumentHost* host, TChildForm* document);
  // The gamma label: value / 100 as the shortest decimal text.
  static QString GammaText(int value);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
};

class TColorForm : public TAdjustDialog {
 public:
  TColorForm(TDocumentHost* host, TChildForm* document);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
};

class THueSatForm : public TAdjustDialog {
 public:
  THueSatForm(TDocumentHost* host, TChildForm* document);
  ~THueSatForm() override;
  // The thumbnail side lengths for a picture: the longer side 153, the
  // other in proportion, rounded half to even.
  static QSize ThumbnailSize(int width, int height);
  QLabel* AfterView() const { return after_; }
  QLabel* BeforeView() const { return before_; }

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;
  void SliderChanged(int index) override;

 private:
  QLabel* after_;
  QLabel* before_;
  std::unique_ptr<TIEBitmap> thumbnail_;
};
