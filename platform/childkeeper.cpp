#include "platform/childkeeper.h"

#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace lf {

namespace {

// Runs work handed to it one piece after another on a thread of its own,
// started at the first piece and never ended (it may still run as the
// program ends, so it is never destroyed either).
class TKeeperThread {
 public:
  // Runs `work` on the thread; false when no thread can be started.
  template <class Work>
  bool Hand(Work work, bool wait) {
    std::unique_lock lock(mutex_);
    // Work the thread hands itself is done at once: it would wait for
    // itself.
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
      lock.unlock();
      work();
      return true;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    const uint64_t ticket = ++handed_;
    work_.emplace_back(std::move(work));
    changed_.notify_all();
    if (wait) changed_.wait(lock, [&] { return done_ >= ticket; });
    return true;
  }
  // Waits until every piece handed so far is done.
  void WaitForAll() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= handed_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !work_.empty(); });
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  uint64_t handed_ = 0, done_ = 0;
  std::thread thread_;
};

TKeeperThread& Starter() {
  static auto* starter = new TKeeperThread;
  return *starter;
}

TKeeperThread& Reaper() {
  static auto* reaper = new TKeeperThread;
  return *reaper;
}

void WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

pid_t SpawnLastingChild(const TChildProgram& program, std::string& error) {
  pid_t pid = -1;
  if (!Starter().Hand([&] { pid = SpawnChild(program, error); }, true)) pid = SpawnChild(program, error);
  return pid;
}

bool RunOnStarter(std::function<void()> work) { return Starter().Hand(std::move(work), false); }

void WaitForStarter() { Starter().WaitForAll(); }

void ReapApart(pid_t pid) {
  // With no thread to spare, reaped here, as the caller waits.
  if (!Reaper().Hand([pid] { WaitFor(pid); }, false)) WaitFor(pid);
}

void WaitForReapedApart() { Reaper().WaitForAll(); }

}  // namespace lf
