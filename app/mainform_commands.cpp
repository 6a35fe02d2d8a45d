// The document windows, and the commands of the View, Window and Help menus.
#include <algorithm>

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>

#include "app/childform.h"
#include "app/dialogs/aboutform.h"
#include "app/editcommands.h"
#include "app/filecommands.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "imageio/viruzivio.h"
#include "processing/ieproc.h"

namespace {

constexpr const char* kHelpAddress = "https://lumaforge.org/help/";

}  // namespace

// --- document windows ---

int CascadeStep(const QWidget* window) {
  return std::max(20, window->style()->pixelMetric(QStyle::PM_TitleBarHeight) + 4);
}

QRect CascadePlace(const QRect& area, QSize size, int index, int step) {
  if (area.isEmpty()) return QRect(area.topLeft(), size);
  step = std::max(1, step);
  // The steps go on while a window keeps two thirds of the area, then
  // start again at the top left.
  const int steps = std::min(area.width(), area.height()) / 3 / step + 1;
  const int offset = (std::max(0, index) % steps) * step;
  return QRect(area.topLeft() + QPoint(offset, offset), size.boundedTo(area.size() - QSize(offset, offset)));
}

void TMainForm::CascadeWindows() {
  QList<QMdiSubWindow*> list;
  for (QMdiSubWindow* w : workSpace_->subWindowList(QMdiArea::StackingOrder))
    if (!w->isMinimized()) list.push_back(w);
  if (list.isEmpty()) return;
  const QRect area(QPoint(0, 0), workSpace_->viewport()->size());
  const int step = CascadeStep(list.front());
  // The title bars step down and right, the active window at the front.
  for (int i = 0; i < int(list.size()); ++i) {
    QMdiSubWindow* w = list[i];
    if (w->isMaximized()) w->showNormal();
    w->setGeometry(CascadePlace(area, area.size(), i, step));
    w->raise();
  }
  workSpace_->setActiveSubWindow(list.back());
}

void TMainForm::TileWindows() {
  workSpace_->tileSubWindows();
  // Each view shows the whole picture in its new size.
  for (TChildForm* c : Children()) c->View()->ShrinkOnce();
}

TChildForm* TMainForm::CreateMDIChild(const QString& caption) {
  auto* child = new TChildForm(this);
  QMdiSubWindow* sub = workSpace_->addSubWindow(child);
  sub->setAttribute(Qt::WA_DeleteOnClose);
  child->SetSubWindow(sub);
  child->SetCaption(caption);
  // Room for the thumbnail strip (120 pixels, counted while hidden) and
  // for the bars above the work space.
  const QSize area = workSpace_->viewport()->size();
  sub->resize(std::max(320, area.width() - 120 - 60), std::max(240, area.height() - 40));
  // Each new window a title bar's height further down, and all of it in
  // the work space.
  const int documents = int(workSpace_->subWindowList().size()) - 1;
  sub->setGeometry(CascadePlace(QRect(QPoint(0, 0), area), sub->size(), documents, CascadeStep(sub)));
  TIEQtView* v = child->View();
  v->OnCursorMove = [this](int32_t x, int32_t y) { ShowCursorPosition(x, y); };
  v->OnSelectionChange = [this, v] {
    if (v == ActiveView()) edit_->SetCutCopyEnabled(v->Selected());
  };
  v->OnContextMenu = [this](const QPoint& pos) { popupMenu_->popup(pos); };
  v->Proc().OnProgress = [this](void*, int32_t per) { ShowProgress(per); };
  v->IO().OnProgress = [this](void*, int32_t per) { ShowProgress(per); };
  return child;
}

void TMainForm::ShowProgress(int32_t percent) {
  // The bar repaints on the spot (the work holds the event loop), which
  // costs about as much as a percent of a large picture's work: it moves
  // at most every 40 ms, and back to 0 at once.
  const int value = percent >= 99 ? 0 : percent;
  if (value == gauge_->value()) return;
  if (value != 0 && gaugeShown_.isValid() && gaugeShown_.elapsed() < 40) return;
  gaugeShown_.start();
  gauge_->setValue(value);
}

void TMainForm::ChildDestroyed(TChildForm* child) {
  if (closing_) return;
  // The frame drops the window from its list after this; look once it has.
  QTimer::singleShot(0, this, [this] {
    if (closing_ || !workSpace_) return;
    if (workSpace_->subWindowList().isEmpty()) {
      edit_->SetCutCopyEnabled(false);
      EffectsStripFollow(nullptr, true);
      ClearStatusBar();
    }
    UpdateMenuItems();
    UpdateMenu();
  });
}

TChildForm* TMainForm::OpenImageWindow(TIEBitmap& picture, const TIOParamsVals& params, const std::string& fileName,
                                       const TIEAbortReason& read) {
  return file_->OpenImageWindow(picture, params, fileName, read);
}

void TMainForm::BeginEdit(TChildForm* child) {
  if (child) child->CommitPreview();
}

bool TMainForm::QueryCloseChild(TChildForm* child) {
  if (closing_ || !child->Modified) return true;
  // Close All and Exit ask about each document in turn: the one asked
  // about comes to the front, so the user sees what the question is about.
  if (QMdiSubWindow* sub = child->SubWindow()) {
    if (sub->isMinimized()) sub->showNormal();
    workSpace_->setActiveSubWindow(sub);
  }
  const int answer = Message(mkConfirmation, QStringLiteral("Do you wish to save the file: %1?").arg(child->Caption()),
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Yes) {
    child->CommitPreview();
    // Without the filter result merged the file would lack it: the window
    // stays open and modified, the user having been told why.
    if (!child->FlattenLayers()) return false;
    const bool saved =
        child->FileName.empty() ? file_->SaveDocumentAs(child) : file_->SaveDocument(child, child->FileName);
    if (saved) return true;
    // The picture could not be written: it stays open and modified.
    UpdateStatusBar();
    return false;
  }
  if (answer == QMessageBox::No) return true;
  UpdateStatusBar();
  MarkModified(child);
  return false;
}

QString TMainForm::NewDocumentCaption() const {
  return QStringLiteral("Untitled%1.jpg").arg(workSpace_->subWindowList().size() + 1);
}

// --- zoom ---

void TMainForm::ZoomFullClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(false);
  v->SetZoom(100);
}

void TMainForm::ZoomInClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(false);
  v->SetZoom(v->Zoom() + 10);
}

void TMainForm::ZoomOutClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(false);
  const double z = v->Zoom() - 10;
  if (z > 0) v->SetZoom(z);
}

void TMainForm::FitClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(true);
  v->SetAutoShrink(false);
}

void TMainForm::DragImageClick() {
  if (TIEQtView* v = ActiveView()) v->SetMouseInteract(miScroll);
}

// --- help ---

void TMainForm::About1Click() {
  TAboutForm about(this);
  about.exec();
}

void TMainForm::Help1Click() {
  // The desktop's opener starts the web browser; when it cannot (none is
  // installed, or the opener is missing) the user is told where the help
  // is instead of nothing happening.
  const QString address = QString::fromLatin1(kHelpAddress);
  auto* opener = new QProcess(this);
  auto failed = [this, address] {
    Message(mkError, QStringLiteral("No web browser could be started to show the help at %1.").arg(address),
            QMessageBox::Ok);
  };
  connect(opener, &QProcess::errorOccurred, this, [opener, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    failed();
    opener->deleteLater();
  });
  connect(opener, &QProcess::finished, this, [opener, failed](int code, QProcess::ExitStatus status) {
    // 3: no program to open the address with; 4: opening it failed.
    if (status == QProcess::NormalExit && (code == 3 || code == 4)) failed();
    opener->deleteLater();
  });
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  opener->start(QStringLiteral("xdg-open"), {address});
}

// --- geometry and decoration dialogs ---
