#pragma once
// TIEIOThread: the worker thread of one IO component. Calls handed to it
// run one after another on a single thread, in the order they came, so
// two background loads or saves of a component never share its working
// bitmap and parameters at the same time. The thread starts with the
// first call and ends when none is left.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TIEIOThread {
 public:
  TIEIOThread() = default;
  // Waits for every call handed over.
  ~TIEIOThread();
  TIEIOThread(const TIEIOThread&) = delete;
  TIEIOThread& operator=(const TIEIOThread&) = delete;

  // Queues the call (it must not throw) and returns at once.
  void Start(std::function<void()> call);
  // True on the worker thread itself.
  bool InThread() const;
  // True while calls are queued or running.
  bool Busy() const;
  // Blocks, without polling, until every queued call has run and the
  // thread has ended. Returns at once on the worker thread itself.
  void Wait();

 private:
  void Run();

  mutable std::mutex lock_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> calls_;
  bool running_ = false;
  std::thread::id workerId_;
  std::jthread thread_;
};
