#pragma once
// The GUI queue over Qt's event loop: a posted call becomes a queued
// event of the application object and runs on the GUI thread. Each queue
// holds a token that its calls check when they run, so the calls of a
// queue that is gone (its owner destroyed) are skipped.
//
// Use: InstallQtGuiQueue() once after the QCoreApplication exists (it sets
// the core's GuiQueueFactory); RemoveQtGuiQueue() before it goes.

#include <functional>
#include <memory>

#include "platform/guiqueue.h"

class TQtGuiQueue final : public TGuiQueue {
 public:
  TQtGuiQueue();
  ~TQtGuiQueue() override;
  void Post(std::function<void()> call) override;

 private:
  std::shared_ptr<int> alive_;
};

// Sets GuiQueueFactory to make a TQtGuiQueue on the application's thread
// (nullptr on any other thread or without an application object).
void InstallQtGuiQueue();
void RemoveQtGuiQueue();
