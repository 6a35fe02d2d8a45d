#pragma once
// The worker's side of a video session (imageio/videojobprotocol.h): the
// local session over the file the editor handed over, one session at a
// time, its frames written into a shared memory file.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/codecs/avi/videosession_local.h"
#include "platform/workerprocess.h"

class TVideoJob {
 public:
  TVideoJob() = default;
  ~TVideoJob();
  TVideoJob(const TVideoJob&) = delete;
  TVideoJob& operator=(const TVideoJob&) = delete;

  // Answers one request of the editor.
  void Handle(lf::TWorkerMessage& request, lf::TWorkerMessage& reply);

 private:
  void Open(lf::TWorkerMessage& request, lf::TWorkerMessage& reply);
  void Frame(lf::TWorkerMessage& request, lf::TWorkerMessage& reply);
  void Close();
  // The frame's memory, at least `bytes` of it; nullptr when it cannot be
  // had.
  uint8_t* Pixels(int64_t bytes);
  void FreePixels();

  TLocalVideoSession session_;
  lf::TOwnedFd file_;
  lf::TOwnedFd pixels_;
  uint8_t* mapped_ = nullptr;
  size_t mappedBytes_ = 0;
};
