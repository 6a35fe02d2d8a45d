/*
 * Reads one file at a time on a worker thread and keeps at most one finished result. Request
 * stores the file name and number under the lock, Run picks them up and reads without the lock,
 * and Take hands the result over once. Numbers only grow, so comparing one with newest_ tells
 * whether a read has been overtaken.
 */
#include "app/browsedecoder.h"

#include <exception>

#include "imageio/viruzivio.h"

TBrowseDecoder::TBrowseDecoder(TReady ready, TProgress progress)
    : ready_(std::move(ready)), progress_(std::move(progress)) {}

uint64_t TBrowseDecoder::Request(const std::string& fileName) {
  const std::lock_guard hold(lock_);
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  // Counting up before use makes the first number 1, which leaves 0 free to mean that nothing is
  // to be read.
  toRead_ = ++newest_;
  wanted_ = true;
  fileName_ = fileName;
  done_.reset();
  changed_.notify_all();
  return newest_;
}

void TBrowseDecoder::Drop() {
  const std::lock_guard hold(lock_);
  wanted_ = false;
  toRead_ = 0;
  done_.reset();
  changed_.notify_all();
}

bool TBrowseDecoder::Pending() const {
  const std::lock_guard hold(lock_);
  return wanted_;
}

std::unique_ptr<TBrowsePicture> TBrowseDecoder::Take(std::chrono::milliseconds wait) {
  std::unique_lock hold(lock_);
  // Drop and Stop also end the wait, so a caller does not sit out the full time for a result that
  // will not come.
  if (wait.count() > 0) changed_.wait_for(hold, wait, [this] { return !wanted_ || done_ || stop_; });
  if (!wanted_ || !done_ || done_->Request != newest_) return nullptr;
  wanted_ = false;
  return std::move(done_);
}

void TBrowseDecoder::Stop() {
  {
    const std::lock_guard hold(lock_);
    stop_ = true;
    wanted_ = false;
    toRead_ = 0;
    done_.reset();
    changed_.notify_all();
  }
  // Joined after the lock is released: Run needs the lock to see stop_ and return.
  if (thread_.joinable()) thread_.join();
}

bool TBrowseDecoder::Stale(uint64_t request) const {
  const std::lock_guard hold(lock_);
  return stop_ || !wanted_ || request != newest_;
}

void TBrowseDecoder::Run() {
  std::unique_lock hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return stop_ || toRead_ != 0; });
    if (stop_) return;
    const uint64_t request = toRead_;
    const std::string fileName = fileName_;
    toRead_ = 0;
    // The lock is let go for the read, because Stale takes it at every progress report.
    hold.unlock();
    std::unique_ptr<TBrowsePicture> read = Read(request, fileName);
    hold.lock();
    // If a newer request came in during the read, toRead_ is set again and the next wait ends at
    // once.
    if (stop_ || !wanted_ || request != newest_) continue;
    done_ = std::move(read);
    changed_.notify_all();
    // Released so that ready_ may call back into this object, for instance Take, without a
    // deadlock.
    hold.unlock();
    if (ready_) ready_();
    hold.lock();
  }
}

std::unique_ptr<TBrowsePicture> TBrowseDecoder::Read(uint64_t request, const std::string& fileName) {
  auto result = std::make_unique<TBrowsePicture>();
  result->Request = request;
  result->FileName = fileName;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&result->Picture);
  int32_t shown = -1;
  // Readers report every row: the owner hears of each new percent only,
  // and a newer request stops this read at the next row.
  io.OnProgress = [&](void*, int32_t percent) {
    if (Stale(request)) {
      io.Aborting = true;
      return;
    }
    if (percent == shown || !progress_) return;
    shown = percent;
    progress_(request, percent);
  };
  try {
    io.LoadFromFile(fileName);
  } catch (...) {
    // The file could not be opened (gone since it was listed, no access).
    result->Unreadable = true;
  }
  result->Params.Assign(*io.Params);
  result->Aborting = io.Aborting;
  result->Kind = io.AbortReason.Kind();
  result->Text = io.AbortReason.Text();
  return result;
}
