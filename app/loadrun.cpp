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

QString ReadingLabel(const QString& what) { return QStringLiteral("Reading %1...").arg(what); }

std::unique_ptr<QProgressDialog> NewWaitBox(QWidget* parent, TDocumentHold& hold, const QString& name,
                                            const QString& title) {
  auto box = std::make_unique<QProgressDialog>(parent);
  box->setObjectName(name);
  box->setWindowTitle(title);
  // Not modal: the hold lets its Cancel, and Escape in it, through and
  // holds everything else.
  hold.Admit(box.get());
  box->setRange(0, 0);
  box->setMinimumDuration(0);
  box->setAutoReset(false);
  box->setAutoClose(false);
  box->setCancelButtonText(QStringLiteral("Cancel"));
  return box;
}

TLoadWait::TLoadWait(QWidget* parent, const QString& label) : parent_(parent), label_(label) { clock_.start(); }

TLoadWait::~TLoadWait() = default;

bool TLoadWait::Poll() {
  const qint64 now = clock_.elapsed();
  if (lastEvents_ < 0 || now - lastEvents_ >= kEventsEveryMs) {
    lastEvents_ = now;
    if (!box_ && now >= kBoxAfterMs) {
      // The pointer over it is an arrow with the hourglass.
      box_ = NewWaitBox(parent_, hold_, QStringLiteral("LoadWaitDialog"), QStringLiteral("Lumaforge"));
      box_->setLabelText(label_);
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
  return RunLoadLabelled(io, nullptr, parent, ReadingLabel(what), load);
}

TLoadEnd RunLoadLabelled(TViruzIvIO& io, std::function<bool()>* hook, QWidget* parent, const QString& label,
                         const std::function<void()>& load) {
  TLoadWait wait(parent, label);
  // The component's own handler, and the hook, are back however the load
  // ends (whatever it raises): those installed here refer to this frame.
  struct TInstalled {
    TViruzIvIO& io;
    const TIEProgressEvent progress;
    std::function<bool()>* hook;
    ~TInstalled() {
      io.OnProgress = progress;
      if (hook) *hook = nullptr;
    }
  } installed{io, io.OnProgress, hook};
  io.OnProgress = [&](void* sender, int32_t percent) {
    if (installed.progress) installed.progress(sender, percent);
    if (wait.Poll()) io.Aborting = true;
  };
  if (hook) *hook = [&wait] { return wait.Poll(); };
  const bool ok = RunWithoutFailing(io, load);
  if (wait.Cancelled()) return TLoadEnd::Cancelled;
  return ok ? TLoadEnd::Loaded : TLoadEnd::Failed;
}

bool RunWaiting(std::function<bool()>& hook, QWidget* parent, const QString& what, const std::function<void()>& work) {
  return RunWaitingLabelled(hook, parent, ReadingLabel(what), work);
}

bool RunWaitingLabelled(std::function<bool()>& hook, QWidget* parent, const QString& label,
                        const std::function<void()>& work) {
  TLoadWait wait(parent, label);
  struct TInstalled {
    std::function<bool()>& hook;
    ~TInstalled() { hook = nullptr; }
  } installed{hook};
  hook = [&wait] { return wait.Poll(); };
  work();
  return wait.Cancelled();
}
