#include "qtadapters/qtguiqueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

TQtGuiQueue::TQtGuiQueue() : alive_(std::make_shared<int>(0)) {}

// The token goes first: a call already queued finds it expired. Calls run
// on the GUI thread only, the same thread that destroys the queue, so no
// call can be between its check and its run while this happens.
TQtGuiQueue::~TQtGuiQueue() = default;

void TQtGuiQueue::Post(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  std::weak_ptr<int> token = alive_;
  QMetaObject::invokeMethod(
      app,
      [token = std::move(token), call = std::move(call)] {
        if (token.expired()) return;
        call();
      },
      Qt::QueuedConnection);
}

void InstallQtGuiQueue() {
  GuiQueueFactory = []() -> std::unique_ptr<TGuiQueue> {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return nullptr;
    return std::make_unique<TQtGuiQueue>();
  };
}

void RemoveQtGuiQueue() { GuiQueueFactory = nullptr; }
