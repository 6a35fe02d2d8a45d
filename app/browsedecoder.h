#pragma once
// The browser's full-size picture is read on a thread of its own, so that
// the window keeps answering while a large file decodes. Only the newest
// request matters: asking for another file stops the read under way, and
// a result that is no longer wanted is never handed out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imageio/ioparams.h"

// One read: the picture (a failed read keeps what it decoded), the
// parameters the read left (metadata, resolution, profile), and how the
// read ended.
struct TBrowsePicture {
  uint64_t Request = 0;
  std::string FileName;
  TIEBitmap Picture;
  TIOParamsVals Params;
  // The reader failed or was stopped; Kind and Text say why.
  bool Aborting = true;
  TIEAbortKind Kind = iearNone;
  std::string Text;
  // The file could not be opened at all.
  bool Unreadable = false;
};

class TBrowseDecoder {
 public:
  // Called on the decoder thread when the newest request's result can be
  // taken; the owner takes it on its own thread.
  using TReady = std::function<void()>;
  // Called on the decoder thread as the read of `request` advances, once
  // for every new percent.
  using TProgress = std::function<void(uint64_t request, int32_t percent)>;

  TBrowseDecoder(TReady ready, TProgress progress);
  ~TBrowseDecoder() { Stop(); }
  TBrowseDecoder(const TBrowseDecoder&) = delete;
  TBrowseDecoder& operator=(const TBrowseDecoder&) = delete;

  // Asks for the file: what an older request was reading or left untaken
  // is dropped. Answers the request's number.
  uint64_t Request(const std::string& fileName);
  // Drops the newest request too: nothing is wanted.
  void Drop();
  // A request whose result has not been taken yet.
  bool Pending() const;
  // The newest request's result, or nullptr when there is none (yet);
  // waits up to `wait` for it while a request is pending.
  std::unique_ptr<TBrowsePicture> Take(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Stops a read under way and ends the thread; nothing is called after it
  // returns. Request starts the thread again.
  void Stop();

 private:
  void Run();
  std::unique_ptr<TBrowsePicture> Read(uint64_t request, const std::string& fileName);
  // The read of `request` is no longer wanted.
  bool Stale(uint64_t request) const;

  TReady ready_;
  TProgress progress_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::thread thread_;
  bool stop_ = false;
  uint64_t newest_ = 0;   // the newest request's number
  bool wanted_ = false;   // its result is still to be taken
  uint64_t toRead_ = 0;   // the request the thread has yet to start; 0: none
  std::string fileName_;  // its file
  std::unique_ptr<TBrowsePicture> done_;
};
