// The video reader over arbitrary bytes: FFmpeg's demuxers and the
// decoders of the codings read behind our byte source and frame placement,
// held by the load's guard (each decoder charged before it opens,
// motion-JPEG packets checked before the decoder, JPEG 2000 frames read by
// our own reader, every frame buffer against the budget) as the IO
// component holds them. It must stay inside its buffers and never throw.
// The first byte picks the container (bit 0: AVI only) and the frames
// asked for. The seeds hold a small stream of every coding read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/readerinput.h"
#include "imageio/codecs/avi/videoframe.h"
#include "imagemodel/iestreams.h"
#include "platform/ffmpeg/ffmpegvideofile.h"
#include "platform/videofile.h"
#include "platform/videomodule.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseLinkedVideoModule(FfmpegVideoModule());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  auto stream = std::make_unique<TIEMemStream>(data + 1, int64_t(size - 1));
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(kFuzzResourceLimits, &progress));
  TIEVideoFile video;
  TVideoLoadGuard guard(video, progress);
  if (!video.Open(std::move(stream), (options & 1) ? TIEVideoFile::TContainer::Avi : TIEVideoFile::TContainer::Any))
    return 0;
  const int64_t count = video.FrameCount();
  const int64_t asked[] = {0, count - 1, (options >> 1) % 8, count / 2, 1};
  for (int64_t index : asked) {
    if (progress.IsAborting() || !video.DecodeFrame(index)) continue;
    const int32_t h = video.FrameHeight(), w = video.FrameWidth();
    volatile uint8_t sink = 0;
    if (h > 0 && w > 0) sink = sink ^ video.FrameRow(h - 1)[size_t(w) * 3 - 1];
  }
  return 0;
}
