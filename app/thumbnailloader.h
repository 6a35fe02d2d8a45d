#pragma once
// The thumbnails of a folder are made on one loader thread: each picture is
// read at the smallest size that covers its thumbnail and scaled to fit.
// The thread hands every result to a callback (on the loader thread) and is
// stopped — cancelled and joined — before its list or its owner goes away.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imagemodel/iebitmap.h"

// A thumbnail of the picture in the file, fitted into width x height with
// its proportions (at least one pixel each way), in colour (ie24RGB) or
// gray (ie8g), with the picture's alpha channel. It costs no more memory
// than the picture itself: other layouts are scaled into colour a row at a
// time. nullptr when the file cannot be read or *cancel became true, which
// stops the reading and the scaling at the next row.
std::unique_ptr<TIEBitmap> MakeThumbnail(const std::string& fileName, int32_t width, int32_t height,
                                         const std::atomic<bool>* cancel = nullptr);

// The size a w x h picture takes inside a box, proportions kept; never
// larger than the picture, never below 1 x 1.
void FitThumbnailSize(int32_t w, int32_t h, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth, int32_t& outHeight);

struct TThumbnailJob {
  uint64_t Id = 0;
  std::string FileName;
};

class TThumbnailLoader {
 public:
  // Called on the loader thread for every job in order; thumbnail nullptr
  // when the file cannot be read. Not called for jobs after a Stop.
  using TDeliver = std::function<void(uint64_t id, std::shared_ptr<TIEBitmap> thumbnail)>;
  // Called on the loader thread after the last job, unless stopped.
  using TDone = std::function<void()>;

  TThumbnailLoader() = default;
  ~TThumbnailLoader() { Stop(); }
  TThumbnailLoader(const TThumbnailLoader&) = delete;
  TThumbnailLoader& operator=(const TThumbnailLoader&) = delete;

  // Stops a run under way, then starts one over the jobs.
  void Start(std::vector<TThumbnailJob> jobs, int32_t width, int32_t height, TDeliver deliver, TDone done);
  // Cancels the run (a picture being read stops early) and waits for the
  // thread to end. Nothing is delivered after it returns.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::atomic<bool> cancel_{false};
};
