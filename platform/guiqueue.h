#pragma once
// TGuiQueue: carries calls from worker threads to the GUI thread, where
// they run later, one at a time, in the order they were posted. The core
// has no event loop of its own: the app (or a test) sets GuiQueueFactory
// at start-up to one that posts to its toolkit's loop.

#include <functional>
#include <memory>

class TGuiQueue {
 public:
  virtual ~TGuiQueue() = default;
  // Safe from any thread. A call still waiting when the queue is destroyed
  // is dropped, never run; destroy the queue on the GUI thread.
  virtual void Post(std::function<void()> call) = 0;
};

// Makes a queue whose calls run on the calling thread. Unset, or giving
// nullptr (no event loop to post to on this thread), the core does its
// work on the calling thread instead.
using TGuiQueueFactory = std::function<std::unique_ptr<TGuiQueue>()>;
inline TGuiQueueFactory GuiQueueFactory;
