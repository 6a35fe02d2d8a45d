#pragma once
// TBrowseForm: the thumbnail browser. A folder tree, a large view of the
// chosen picture and a strip of thumbnails of the folder's pictures; the
// shown picture turns by quarter turns (the file never changes), opens as
// a new document, or starts a full-screen slide show with fades.

#include <cstdint>
#include <memory>
#include <string>

#include <QDialog>
#include <QImage>
#include <QRect>

class QAbstractFileIconProvider;
class QFileSystemModel;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolButton;
class QTreeView;
class QVariantAnimation;
class TBrowseDecoder;
struct TBrowsePicture;
class TDocumentFrame;
class TIEQtView;
class TThumbnailStrip;

// The old picture laid over the view, fading out to show the new one.
class TFadeOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit TFadeOverlay(QWidget* parent);
  // Runs a fade from `from` over `milliseconds`.
  void Run(const QImage& from, int milliseconds);
  bool Running() const;
  int Duration() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage from_;
  qreal opacity_ = 0;
  QVariantAnimation* animation_;
};

class TBrowseForm : public QDialog {
  Q_OBJECT
 public:
  // A dialog over `frame`'s window; a chosen picture opens there.
  explicit TBrowseForm(TDocumentFrame* frame);
  ~TBrowseForm() override;

  // --- parts ---
  TIEQtView* View() const { return view_; }
  TThumbnailStrip* Strip() const { return strip_; }
  QTreeView* DirTreeView() const { return tree_; }
  QProgressBar* Gauge() const { return gauge_; }
  QWidget* ControlsPanel() const { return controlsPanel_; }
  QWidget* DirPanel() const { return dirPanel_; }
  TFadeOverlay* Fade() const { return fade_; }
  bool InSlideShow() const { return slideShow_; }
  // The full name of the picture the view shows ("" when none).
  const std::string& ShownFile() const { return shownFile_; }
  // The selected picture is being read on the decoder's thread; the view
  // shows it once it is in.
  bool Decoding() const;
  // Waits for the picture being read and shows it. Turning and opening
  // do this first: they act on the selected picture, never on the one
  // shown before it. Without `sayWhy`, a file that cannot be shown, or
  // only in part, is not told of (OK tells as it opens it, or fails to).
  // The wait is a load's (app/loadrun.h): the windows paint, and Escape or
  // the Cancel of its box stop it, leaving the browser as it was (the
  // read goes on): false then.
  bool FinishShowing(bool sayWhy = true);

  // The folder the tree shows.
  QString TreePath() const { return treePath_; }
  void SetTreePath(const QString& folder);
  // Fills the strip from the folder; false when it cannot be read.
  bool FillFromFolder(const QString& folder);

  // --- handlers ---
  void ThumbnailsDisplayed();
  // Entries whose files turned out unreadable left the strip.
  void EntriesRemoved();
  void ImageSelect(int row);
  void PreviousClick();
  void NextClick();
  void RotateRightClick();
  void RotateLeftClick();
  void DirTreeViewClick();
  void ViewDblClick();
  void OKClick();
  void CancelClick();
  void StartSlideshowClick();
  void LeaveSlideshow();
  void NextSlide();
  void PreviousSlide();
  // The gauge follows a load; at 99 or more it goes back to 0.
  void ViewProgress(int percent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void done(int result) override;

 private:
  // Starts reading the selected entry; the view shows it when it is in.
  void ShowSelected();
  // Empties the view: no picture is shown.
  void ClearView();
  // Shows a finished read (the newest one asked for); see FinishShowing
  // for `sayWhy`.
  void ShowRead(std::unique_ptr<TBrowsePicture> read, bool sayWhy = true);
  void Slide(bool forward);
  void Rotate(double angle);
  // Opens the view's picture as a document named `fileName`, then closes.
  void OpenInEditor(const std::string& fileName);

  TDocumentFrame* frame_;
  QSplitter* splitter_;
  QWidget* dirPanel_;
  QTreeView* tree_;
  QFileSystemModel* folders_;
  std::unique_ptr<QAbstractFileIconProvider> folderIcons_;
  TIEQtView* view_;
  TFadeOverlay* fade_;
  QWidget* controlsPanel_;
  TThumbnailStrip* strip_;
  QProgressBar* gauge_;
  QString treePath_;
  std::string shownFile_;
  bool firstDisplay_ = true;
  bool slideShow_ = false;
  bool afterDoubleClick_ = false;
  QRect savedGeometry_;
  std::unique_ptr<TBrowseDecoder> decoder_;
  uint64_t request_ = 0;  // the read whose progress the gauge shows
  // FinishShowing waits and takes the read itself.
  bool finishing_ = false;
  // The file of the newest show asked for.
  std::string requested_;
  // A step of the slide show fades from this picture once the next is in.
  QImage fadeFrom_;
};
