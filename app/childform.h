#pragma once
// TChildForm: one open picture. It holds the image view, the 32-bit
// exchange buffer of filter runs, the blend panel shown after a run, and
// the document's file name and modified state.

#include <string>

#include <QPointer>
#include <QWidget>

#include "app/dialogs/adjustdialog.h"
#include "platform/bitmap32.h"
#include "processing/ielayercompose.h"

class QLabel;
class QPushButton;
class QSlider;
class QMdiSubWindow;
class TDocumentFrame;
class TIEQtView;

// What the editor says when two layers could not be merged.
QString MergeFailureText(TIEComposeResult why);

class TChildForm : public QWidget {
  Q_OBJECT
 public:
  // `frame` is asked before the document closes and told when it goes.
  explicit TChildForm(TDocumentFrame* frame, QWidget* parent = nullptr);
  ~TChildForm() override;

  TIEQtView* View() const { return view_; }
  // The frame window in the work space (set by the main window).
  QMdiSubWindow* SubWindow() const { return subWindow_; }
  void SetSubWindow(QMdiSubWindow* w) { subWindow_ = w; }

  // The caption: the file name without folder, or "Untitled" + n + ".jpg".
  QString Caption() const;
  void SetCaption(const QString& caption);

  // Full path of the picture; empty for a new document.
  std::string FileName;
  bool Modified = false;
  bool OverwriteConfirmed = false;
  // What a save over FileName would not write of what the file holds (the
  // rest of a picture read only in part, layers opened merged, the file's
  // other pages), in sentences the save's question repeats; empty when the
  // document is the whole file. Writing the file clears it.
  QString FileLoss;
  // The exchange buffer of filter runs.
  lf::TBitmap32 ImgView;

  // --- blend panel ---
  bool BlendPanelVisible() const;
  QSlider* BlendTrackBar() const { return blendTrackBar_; }
  // Slider at 255 (the new layer opaque) and the panel shown.
  void EnableBlendControls();
  void BlendTrackBarChange(int value);
  void ApplyButtonClick();
  void CancelBlendClick();
  // Merges a pending filter result into the picture and hides the panel.
  // False when the merge could not be made: the user is told why, and the
  // result stays as a layer of its own with the panel shown.
  [[nodiscard]] bool FlattenLayers();

  // --- the adjustment dialog previewing on this document ---
  TAdjustDialog* PreviewDialog() const { return previewDialog_; }
  void SetPreviewDialog(TAdjustDialog* dialog) { previewDialog_ = dialog; }
  // Commits an open preview as its OK would; every other edit runs this
  // first.
  void CommitPreview();

  // Closes without the save question (tests, and after a failed open).
  void Discard();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  // Merges (keep) or drops the filter result and hides the panel; false,
  // after saying why, when the merge could not be made.
  [[nodiscard]] bool EndBlend(bool keep);
  // Shows or hides the blend panel; a picture fitted to the window is
  // fitted again to the room the panel leaves it.
  void ShowBlendPanel(bool show);

  TDocumentFrame* frame_;
  TIEQtView* view_;
  QMdiSubWindow* subWindow_ = nullptr;
  QWidget* blendPanel_;
  QSlider* blendTrackBar_;
  QPushButton* applyButton_;
  QPushButton* cancelButton_;
  QPointer<TAdjustDialog> previewDialog_;
  bool discard_ = false;
};
