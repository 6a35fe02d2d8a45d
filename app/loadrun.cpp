#include "app/loadrun.h"

#include <exception>

#include <QApplication>
#include <QProgressDialog>

#include "imageio/viruzivio.h"

namespace {

// How often events are processed: often enough that a paint or Escape is
// seen at once, seldom enough that a reader's per-row reports stay cheap.
constexpr qint64 kEventsEveryMs = 15;
// A load that ends sooner shows no box.
constexpr qint64 kBoxAfterMs = 500;

}  // namespace

TLoadWait::TLoadWait(QWidget* parent, const QString& what) : parent_(parent), what_(what) { clock_.start(); }

TLoadWait::~TLoadWait() = default;

bool TLoadWait::Poll() {
  const qint64 now = clock_.elapsed();
  if (now - lastEvents_ >= kEventsEveryMs) {
    lastEvents_ = now;
    if (!box_ && now >= kBoxAfterMs) {
      // Modal, so that the document hold lets its Cancel (and Escape in it)
      // through; the pointer over it is an arrow with the hourglass.
      box_ = std::make_unique<QProgressDialog>(parent_);
      box_->setObjectName(QStringLiteral("LoadWaitDialog"));
      box_->setWindowTitle(QStringLiteral("Lumaforge"));
      box_->setLabelText(QStringLiteral("Reading %1...").arg(what_));
      box_->setWindowModality(Qt::ApplicationModal);
      box_->setRange(0, 0);
      box_->setMinimumDuration(0);
      box_->setAutoReset(false);
      box_->setAutoClose(false);
      box_->setCancelButtonText(QStringLiteral("Cancel"));
      box_->show();
      QApplication::changeOverrideCursor(Qt::BusyCursor);
    }
    QCoreApplication::processEvents();
  }
  if (hold_.EscapePressed || (box_ && box_->wasCanceled())) cancelled_ = true;
  return cancelled_;
}

bool RunWithoutFailing(TViruzIvIO& io, const std::function<void()>& work) {
  try {
    work();
    return !io.Aborting;
  } catch (const std::exception&) {
    return false;
  }
}

TLoadEnd RunLoad(TViruzIvIO& io, QWidget* parent, const QString& what, const std::function<void()>& load) {
  TLoadWait wait(parent, what);
  const TIEProgressEvent progress = io.OnProgress;
  io.OnProgress = [&](void* sender, int32_t percent) {
    if (progress) progress(sender, percent);
    if (wait.Poll()) io.Aborting = true;
  };
  const bool ok = RunWithoutFailing(io, load);
  io.OnProgress = progress;
  if (wait.Cancelled()) return TLoadEnd::Cancelled;
  return ok ? TLoadEnd::Loaded : TLoadEnd::Failed;
}

bool RunWaiting(std::function<bool()>& hook, QWidget* parent, const QString& what, const std::function<void()>& work) {
  TLoadWait wait(parent, what);
  struct TInstalled {
    std::function<bool()>& hook;
    ~TInstalled() { hook = nullptr; }
  } installed{hook};
  hook = [&wait] { return wait.Poll(); };
  work();
  return wait.Cancelled();
}
