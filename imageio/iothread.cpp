/*
 * Runs queued calls one after another on a worker thread that lives only while there is work.
 * Start queues under lock_ and launches a thread when none is running; Run drains the queue, then
 * clears running_, which releases Wait.
 */
#include "imageio/iothread.h"

TIEIOThread::~TIEIOThread() { Wait(); }

void TIEIOThread::Start(std::function<void()> call) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(std::move(call));
  if (running_) return;
  // The previous thread has left Run (running_ is cleared as its last
  // step under this lock): joining it costs nothing.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::jthread([this] { Run(); });
  // Set while lock_ is still held: Run needs lock_ to fetch a call, so InThread can rely on
  // workerId_ inside every call.
  workerId_ = thread_.get_id();
}

bool TIEIOThread::InThread() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_ && workerId_ == std::this_thread::get_id();
}

bool TIEIOThread::Busy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

void TIEIOThread::Wait() {
  std::unique_lock<std::mutex> guard(lock_);
  if (running_ && workerId_ == std::this_thread::get_id()) return;
  idle_.wait(guard, [this] { return !running_; });
  if (thread_.joinable()) thread_.join();
}

void TIEIOThread::Run() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (calls_.empty()) {
        running_ = false;
        workerId_ = {};
        idle_.notify_all();
        return;
      }
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Runs without lock_, so the call may itself use Start or Busy.
    call();
  }
}
