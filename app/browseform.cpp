#include "app/browseform.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/browsedecoder.h"
#include "app/documenthost.h"
#include "app/filecommands.h"
#include "app/icons.h"
#include "app/imageview.h"
#include "app/loadrun.h"
#include "app/settings.h"
#include "app/thumbnailstrip.h"
#include "imageio/viruzivio.h"
#include "processing/ieproc.h"

namespace {

constexpr int kFadeMilliseconds = 800;
// How long a wait for the picture being read looks for it between two
// rounds of events.
constexpr std::chrono::milliseconds kTakeLookMs(10);
// The caption while no picture is shown.
const QString kBrowseTitle = QStringLiteral("Browse Images");
constexpr TColor kSlideBackground = 0;

// A Qt colour as the view's background value (red in the low byte).
TColor ToTColor(const QColor& c) { return TColor(c.red() | (c.green() << 8) | (c.blue() << 16)); }

QString FileNamePart(const std::string& path) {
  return QString::fromStdString(std::filesystem::path(path).filename().string());
}

// The folder tree's icons: the program's folder glyph for every entry (the
// tree shows folders alone), and a type told by the entry's kind alone.
// Qt's own provider looks every entry up in the icon theme (and a file's
// type in the MIME database), on the GUI thread as the model takes in what
// its gatherer thread listed, the files of a folder too; and the theme
// remembers no icon it lacks: each look searched its folders again, and
// the browser's first paint waited seconds for them, the more so on a busy
// machine. The icon is made once; the provider hands out copies of it.
class TFolderIcons : public QAbstractFileIconProvider {
 public:
  TFolderIcons() : folder_(ToolGlyph(QStringLiteral("open"))) {}
  QIcon icon(IconType) const override { return folder_; }
  QIcon icon(const QFileInfo&) const override { return folder_; }
  QString type(const QFileInfo& info) const override {
    return info.isDir() ? QStringLiteral("Folder") : QStringLiteral("File");
  }

 private:
  const QIcon folder_;
};

}  // namespace

// --- the fade ---

TFadeOverlay::TFadeOverlay(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  animation_->setStartValue(1.0);
  animation_->setEndValue(0.0);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    opacity_ = v.toReal();
    update();
  });
  connect(animation_, &QVariantAnimation::finished, this, [this] {
    hide();
    from_ = QImage();
  });
  hide();
}

void TFadeOverlay::Run(const QImage& from, int milliseconds) {
  animation_->stop();
  if (from.isNull() || !parentWidget()) return;
  from_ = from;
  opacity_ = 1.0;
  setGeometry(parentWidget()->rect());
  show();
  raise();
  animation_->setDuration(milliseconds);
  animation_->start();
}

bool TFadeOverlay::Running() const { return animation_->state() == QAbstractAnimation::Running; }

int TFadeOverlay::Duration() const { return animation_->duration(); }

void TFadeOverlay::paintEvent(QPaintEvent*) {
  if (from_.isNull()) return;
  QPainter p(this);
  p.setOpacity(opacity_);
  p.drawImage(QPoint(0, 0), from_);
}

// --- the browser ---

TBrowseForm::TBrowseForm(TDocumentFrame* frame) : QDialog(frame->HostWindow()), frame_(frame) {
  setObjectName(QStringLiteral("BrowseForm"));
  setWindowTitle(kBrowseTitle);
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName(QStringLiteral("ListSplitter"));
  splitter_->setChildrenCollapsible(false);
  layout->addWidget(splitter_, 1);

  dirPanel_ = new QWidget(splitter_);
  dirPanel_->setObjectName(QStringLiteral("DirPanel"));
  auto* dirLayout = new QVBoxLayout(dirPanel_);
  dirLayout->setContentsMargins(0, 0, 0, 0);
  folders_ = new QFileSystemModel(this);
  folders_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  folders_->setOption(QFileSystemModel::DontWatchForChanges);
  folderIcons_ = std::make_unique<TFolderIcons>();
  folders_->setIconProvider(folderIcons_.get());
  folders_->setRootPath(QDir::rootPath());
  tree_ = new QTreeView(dirPanel_);
  tree_->setObjectName(QStringLiteral("DirTreeView"));
  tree_->setModel(folders_);
  tree_->setRootIndex(folders_->index(QDir::rootPath()));
  for (int column = 1; column < folders_->columnCount(); ++column) tree_->hideColumn(column);
  tree_->setHeaderHidden(true);
  // A right click selects the folder under it (without filling the strip).
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tree_, &QTreeView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex folder = tree_->indexAt(at);
    if (folder.isValid()) tree_->setCurrentIndex(folder);
  });
  // The folders above the one shown are listed on the model's thread, and
  // their entries come in after the tree was scrolled to it, many of them
  // sorting before it: once each is in, the tree is sorted (the model would
  // sort it a moment later) and shows it again.
  connect(folders_, &QFileSystemModel::directoryLoaded, this, [this](const QString& folder) {
    const QString shown = folders_->filePath(tree_->currentIndex());
    const QString within = folder.endsWith(u'/') ? folder : folder + u'/';
    if (shown != folder && !shown.startsWith(within)) return;
    folders_->sort(0);
    tree_->scrollTo(tree_->currentIndex());
  });
  dirLayout->addWidget(tree_);
  splitter_->addWidget(dirPanel_);

  view_ = new TIEQtView(splitter_);
  view_->setObjectName(QStringLiteral("ViruzIvView1"));
  view_->setFocusPolicy(Qt::StrongFocus);
  view_->SetAutoShrink(true);
  view_->SetMouseInteract(miScroll);
  view_->Background = ToTColor(palette().button().color());
  TViruzIvProc& proc = view_->Proc();
  // Turns here change the view's copy only: nothing to undo.
  proc.AutoUndo = false;
  proc.SetUndoLimit(0);
  // The decoder's thread only posts: the reads' progress and their results
  // reach the window through its event queue.
  decoder_ = std::make_unique<TBrowseDecoder>(
      [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
              if (!finishing_) ShowRead(decoder_->Take());
            },
            Qt::QueuedConnection);
      },
      [this](uint64_t request, int32_t percent) {
        QMetaObject::invokeMethod(
            this,
            [this, request, percent] {
              if (request == request_) ViewProgress(percent);
            },
            Qt::QueuedConnection);
      });
  splitter_->addWidget(view_);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({217, 600});
  fade_ = new TFadeOverlay(view_->viewport());

  controlsPanel_ = new QWidget(this);
  controlsPanel_->setObjectName(QStringLiteral("ControlsPanel"));
  auto* controls = new QVBoxLayout(controlsPanel_);
  controls->setContentsMargins(4, 4, 4, 4);
  strip_ = new TThumbnailStrip(controlsPanel_);
  controls->addWidget(strip_);
  auto* row = new QHBoxLayout();
  controls->addLayout(row);
  auto speedButton = [this, row](const char* name, const QString& text, const QString& hint) {
    auto* b = new QToolButton(controlsPanel_);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(text);
    b->setToolTip(hint);
    row->addWidget(b);
    return b;
  };
  QToolButton* previous = speedButton("bsSkinPreviousButton", QStringLiteral("\u25C0"), QStringLiteral("Previous"));
  QToolButton* next = speedButton("bsSkinNextButton", QStringLiteral("\u25B6"), QStringLiteral("Next"));
  row->addSpacing(12);
  row->addWidget(new QLabel(QStringLiteral("Rotate"), controlsPanel_));
  QToolButton* right = speedButton("bsSkinRotateRightButton", QStringLiteral("Right"), QStringLiteral("Right"));
  QToolButton* left = speedButton("bsSkinRotateLeftButton", QStringLiteral("Left"), QStringLiteral("Left"));
  row->addSpacing(12);
  QToolButton* slides = speedButton("StartSlideshowButton", QStringLiteral("Slide Show"), QStringLiteral("Slide Show"));
  row->addSpacing(12);
  gauge_ = new QProgressBar(controlsPanel_);
  gauge_->setObjectName(QStringLiteral("bsSkinGauge1"));
  gauge_->setRange(0, 100);
  gauge_->setValue(0);
  row->addWidget(gauge_, 1);
  auto* ok = new QPushButton(QStringLiteral("OK"), controlsPanel_);
  ok->setObjectName(QStringLiteral("bsSkinOKButton"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), controlsPanel_);
  cancel->setObjectName(QStringLiteral("bsSkinCancelButton"));
  // Enter in the strip or the tree does not close the browser.
  ok->setAutoDefault(false);
  cancel->setAutoDefault(false);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addWidget(controlsPanel_);

  connect(previous, &QToolButton::clicked, this, &TBrowseForm::PreviousClick);
  connect(next, &QToolButton::clicked, this, &TBrowseForm::NextClick);
  connect(right, &QToolButton::clicked, this, &TBrowseForm::RotateRightClick);
  connect(left, &QToolButton::clicked, this, &TBrowseForm::RotateLeftClick);
  connect(slides, &QToolButton::clicked, this, &TBrowseForm::StartSlideshowClick);
  connect(ok, &QPushButton::clicked, this, &TBrowseForm::OKClick);
  connect(cancel, &QPushButton::clicked, this, &TBrowseForm::CancelClick);
  connect(strip_, &QListView::clicked, this, [this](const QModelIndex& at) { ImageSelect(at.row()); });
  connect(strip_->Model(), &TThumbnailModel::ThumbnailsDisplayed, this, &TBrowseForm::ThumbnailsDisplayed);
  connect(strip_->Model(), &QAbstractItemModel::rowsRemoved, this, &TBrowseForm::EntriesRemoved);
  connect(tree_, &QTreeView::clicked, this, [this](const QModelIndex& at) {
    treePath_ = folders_->filePath(at);
    DirTreeViewClick();
  });
  view_->installEventFilter(this);
  view_->viewport()->installEventFilter(this);

  if (QDir::current().exists()) SetTreePath(QDir::currentPath());
  strip_->Select(0);
}

TBrowseForm::~TBrowseForm() {
  strip_->Model()->StopLoading();
  decoder_->Stop();
  // The model, a child, would outlive its icon provider.
  delete folders_;
}

void TBrowseForm::SetTreePath(const QString& folder) {
  treePath_ = folder;
  const QModelIndex at = folders_->index(folder);
  if (!at.isValid()) return;
  tree_->setCurrentIndex(at);
  tree_->scrollTo(at);
}

bool TBrowseForm::FillFromFolder(const QString& folder) { return strip_->Model()->Fill(folder.toStdString()); }

void TBrowseForm::ShowSelected() {
  fadeFrom_ = QImage();
  gauge_->setValue(0);
  const std::string name = strip_->SelectedFileName();
  requested_ = name;
  if (name.empty()) {
    decoder_->Drop();
    return;
  }
  request_ = decoder_->Request(name);
}

void TBrowseForm::ClearView() {
  if (TIEBitmap* picture = view_->GetIEBitmap()) picture->FreeImage(true);
  shownFile_.clear();
  view_->Update();
}

bool TBrowseForm::Decoding() const { return decoder_->Pending(); }

bool TBrowseForm::FinishShowing(bool sayWhy) {
  if (!decoder_->Pending()) return true;
  // The read goes on on the decoder's thread; meanwhile the windows paint,
  // and Escape or the Cancel of the wait's box stop the wait (the read
  // goes on: the browser is left as it was, and shows the picture once it
  // is in). The result is taken here, not by the posted show, which would
  // tell of a part read that OK tells itself.
  std::unique_ptr<TBrowsePicture> read;
  bool stopped = false;
  {
    TLoadWait wait(this, ReadingLabel(FileNamePart(requested_)));
    const bool wasFinishing = std::exchange(finishing_, true);
    while (decoder_->Pending() && !(read = decoder_->Take(kTakeLookMs)))
      if (wait.Poll()) break;
    finishing_ = wasFinishing;
    stopped = wait.Cancelled() && !read;
  }
  if (stopped) {
    // A result that came in as the wait was stopped is shown as any other.
    QMetaObject::invokeMethod(
        this, [this] { ShowRead(decoder_->Take()); }, Qt::QueuedConnection);
    return false;
  }
  ShowRead(std::move(read), sayWhy);
  return true;
}

void TBrowseForm::ShowRead(std::unique_ptr<TBrowsePicture> read, bool sayWhy) {
  // Taken meanwhile (by a wait), or no longer wanted.
  if (!read) return;
  gauge_->setValue(0);
  const QImage fadeFrom = std::exchange(fadeFrom_, QImage());
  // The view's component tells why a read failed, and holds what the read
  // found (metadata, resolution), as if it had read the file itself.
  TViruzIvIO& io = view_->IO();
  io.Params->Assign(read->Params);
  io.AbortReason.Clear();
  io.AbortReason.Set(read->Kind, read->Text);
  io.Aborting = read->Aborting;
  const std::string& name = read->FileName;
  setWindowTitle(FileNamePart(name));
  // Nothing of the file to show: gone or closed to us since it was listed,
  // or there but refused by its reader (damaged since its thumbnail was
  // made, or past what a thumbnail reads). Either way the reason is given.
  if (read->Unreadable || (read->Aborting && read->Picture.IsEmpty())) {
    // However the file was reached, the picture shown before it goes: left
    // in the view, it would open (and later save) under this file's name.
    ClearView();
    if (!fadeFrom.isNull()) fade_->Run(fadeFrom, kFadeMilliseconds);
    if (sayWhy)
      frame_->Message(mkError,
                      QStringLiteral("Oops! Error reading %1: %2.")
                          .arg(QString::fromStdString(name), QString::fromStdString(DescribeAbortReason(io, false))),
                      QMessageBox::Ok);
    return;
  }
  TIEBitmap* picture = view_->GetIEBitmap();
  // The decoded pixels change hands: no copy on this thread.
  read->Picture.MoveStorageTo(*picture);
  // A file the reader rejects shows what it decoded and can be opened from
  // here by no one.
  shownFile_ = !read->Aborting && !picture->IsEmpty() ? name : std::string();
  view_->Update();
  view_->ImageChange();
  if (!fadeFrom.isNull()) fade_->Run(fadeFrom, kFadeMilliseconds);
  // A picture read only in part (a cut file) shows what was read, and the
  // reason, as a refused file's is given: the band shown is not the whole.
  if (sayWhy && !shownFile_.empty() && io.AbortReason.Kind() != iearNone)
    frame_->Message(mkError,
                    QStringLiteral("The picture %1 is shown only in part: %2.")
                        .arg(QString::fromStdString(name), QString::fromStdString(DescribePartReason(io.AbortReason))),
                    QMessageBox::Ok);
}

void TBrowseForm::ViewProgress(int percent) { gauge_->setValue(percent >= 99 ? 0 : percent); }

void TBrowseForm::ThumbnailsDisplayed() {
  if (!firstDisplay_) return;
  // A folder with no picture keeps the flag for the next one.
  if (strip_->Model()->rowCount() == 0) return;
  strip_->Select(0);
  firstDisplay_ = false;
  ShowSelected();
}

void TBrowseForm::EntriesRemoved() {
  // The entry shown or asked for was unreadable and left the strip: the
  // selection has moved on, and the view and its title follow it.
  if (strip_->SelectedFileName() == requested_) return;
  ClearView();
  ShowSelected();
  if (requested_.empty()) setWindowTitle(kBrowseTitle);
}

void TBrowseForm::ImageSelect(int row) {
  if (row < 0 || row >= strip_->Model()->rowCount()) return;
  ClearView();
  strip_->Select(row);
  ShowSelected();
}

void TBrowseForm::PreviousClick() {
  if (strip_->Selected() < 0) return;
  strip_->SelectPrevious();
  ShowSelected();
}

void TBrowseForm::NextClick() {
  if (strip_->Selected() < 0) return;
  strip_->SelectNext();
  ShowSelected();
}

void TBrowseForm::Rotate(double angle) {
  if (!FinishShowing()) return;
  TIEBitmap* picture = view_->GetIEBitmap();
  if (!picture || picture->IsEmpty()) return;
  view_->Proc().Rotate(angle, true, 0, -1);
  view_->Update();
}

void TBrowseForm::RotateRightClick() { Rotate(270.0); }
void TBrowseForm::RotateLeftClick() { Rotate(90.0); }

void TBrowseForm::DirTreeViewClick() {
  const std::string folder = treePath_.toStdString();
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return;
  if (!FillFromFolder(treePath_)) {
    frame_->Message(mkError, QStringLiteral("Oops! Error reading directory") + treePath_, QMessageBox::Ok);
    return;
  }
  strip_->Select(0);
  QDir::setCurrent(treePath_);
  ShowSelected();
}

void TBrowseForm::OpenInEditor(const std::string& fileName) {
  TIEBitmap* picture = view_->GetIEBitmap();
  if (fileName.empty()) return;
  if (!picture || picture->IsEmpty()) {
    // The reader refused the file (or its load was stopped): say why.
    frame_->Message(mkError, OpenFailureText(view_->IO(), fileName), QMessageBox::Ok);
    return;
  }
  // A picture read only in part opens with the warning File > Open gives.
  frame_->OpenImageWindow(*picture, *view_->IO().Params, fileName, view_->IO().AbortReason);
  accept();
}

// Outside a slide show a double click on the picture is OK.
void TBrowseForm::ViewDblClick() {
  if (slideShow_) return;
  OKClick();
}

// The document gets the full name of the selected picture, so that its
// later saves do not depend on the folder that is current by then.
void TBrowseForm::OKClick() {
  if (strip_->Selected() < 0) return;
  // The strip's own keys (or a press dragged onto another entry) move the
  // selection without showing it: the view still holds another file's
  // picture, which must not open under the selected name.
  if (strip_->SelectedFileName() != requested_) ImageSelect(strip_->Selected());
  // A file that cannot be shown, or only in part, is told of once, by the
  // opening. A wait the user stopped opens nothing.
  if (!FinishShowing(false)) return;
  OpenInEditor(strip_->SelectedFileName());
}

void TBrowseForm::CancelClick() { reject(); }

void TBrowseForm::done(int result) {
  strip_->Model()->StopLoading();
  decoder_->Stop();
  TWindowPos& pos = frame_->EditorSettings().Windows[wkBrowse];
  const QRect placed = slideShow_ ? savedGeometry_ : (isMaximized() ? normalGeometry() : geometry());
  pos.Left = placed.left();
  pos.Top = placed.top();
  pos.Width = placed.width();
  pos.Height = placed.height();
  pos.Maximized = slideShow_ || isMaximized();
  QDialog::done(result);
}

// --- slide show ---

void TBrowseForm::StartSlideshowClick() {
  if (slideShow_ || strip_->Model()->rowCount() == 0) return;
  slideShow_ = true;
  savedGeometry_ = geometry();
  controlsPanel_->hide();
  dirPanel_->hide();
  view_->setFrameShape(QFrame::NoFrame);
  view_->Background = kSlideBackground;
  view_->Update();
  showFullScreen();
  view_->setFocus();
}

void TBrowseForm::LeaveSlideshow() {
  if (!slideShow_) return;
  slideShow_ = false;
  showNormal();
  view_->setFrameShape(QFrame::StyledPanel);
  view_->Background = ToTColor(palette().button().color());
  controlsPanel_->show();
  dirPanel_->show();
  setGeometry(savedGeometry_);
  view_->Update();
  if (QDir::current().exists()) SetTreePath(QDir::currentPath());
}

void TBrowseForm::Slide(bool forward) {
  if (strip_->Selected() < 0) return;
  const QImage from = view_->Grab();
  if (forward)
    strip_->SelectNext();
  else
    strip_->SelectPrevious();
  ShowSelected();
  fadeFrom_ = from;
}

void TBrowseForm::NextSlide() { Slide(true); }
void TBrowseForm::PreviousSlide() { Slide(false); }

bool TBrowseForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_ && watched != view_->viewport()) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Right) {
        NextSlide();
      } else if (key == Qt::Key_Left) {
        PreviousSlide();
      } else if (key == Qt::Key_Space) {
        if (slideShow_) NextSlide();
      } else if (key == Qt::Key_Escape) {
        // Escape on the view ends a slide show, never the browser.
        LeaveSlideshow();
      } else {
        return false;
      }
      return true;
    }
    case QEvent::MouseButtonDblClick:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        afterDoubleClick_ = true;
        ViewDblClick();
        return true;
      }
      return false;
    case QEvent::MouseButtonRelease: {
      const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
      if (button == Qt::RightButton) {
        PreviousSlide();
        return true;
      }
      if (button == Qt::LeftButton) {
        // The release that ends a double click is no click of its own.
        const bool click = !afterDoubleClick_;
        afterDoubleClick_ = false;
        if (slideShow_ && click) NextSlide();
      }
      return false;
    }
    default:
      return false;
  }
}
