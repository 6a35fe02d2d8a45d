#include "app/workerstart.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "platform/limitedworker.h"

namespace {

// Watches the window for its first paint, then goes.
class TFirstPaintWatch : public QObject {
 public:
  TFirstPaintWatch(QWidget& window, lf::TWorkerPool& pool) : QObject(&window), pool_(pool) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      // After the paint has reached the screen: the turn of the event loop
      // that painted is over first.
      QTimer::singleShot(0, [&pool = pool_] { pool.WarmApart(); });
      deleteLater();
    }
    return false;
  }

 private:
  lf::TWorkerPool& pool_;
};

}  // namespace

void StartWorkerAfterFirstPaint(QWidget& window) { StartWorkerAfterFirstPaint(window, lf::WorkerPool()); }

void StartWorkerAfterFirstPaint(QWidget& window, lf::TWorkerPool& pool) { new TFirstPaintWatch(window, pool); }
