#pragma once
// One frame of a video file into an image buffer: the step the IO
// component's AVI and media-file methods share.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/videofile.h"

// Opens `fileName` through the system's file stream (raising its open
// error for a file that cannot be opened) and the video in it; false when
// it holds none that can be decoded.
bool OpenVideoFile(TIEVideoFile& video, const std::string& fileName, TIEVideoFile::TContainer container);

// Why the last Open of `video` failed: the kind, and in `text` what
// completes "it ..." (empty when there is nothing to add).
TIEAbortKind VideoOpenFailure(const TIEVideoFile& video, std::string& text);

// The kind of a failure to open or decode a video file that FFmpeg calls
// damage: iearTruncated when `fileName` is a RIFF file (AVI) that ends
// before the size its header states, else iearDamaged.
TIEAbortKind VideoDamageKind(const std::string& fileName);
// The same for a frame of the open `video`: whatever became of its file's
// name, every frame that fails gives the one reason.
TIEAbortKind VideoDamageKind(const TIEVideoFile& video);

class TIEResourceBudget;

// Holds the work on `video` to a load while it lives (the video's guard):
// - it stops when `progress`'s abort flag is raised (its callback polled
//   between packets, as a row's would be);
// - what the reading holds (the decoder's own buffers and tables worked
//   out from the stream's header, its picture buffers, the converted
//   frame) is charged to the budget of the load running on this thread as
//   it grows, and every picture buffer the decoder makes is checked
//   against the budget's pixel limit;
// - a motion-JPEG packet is checked before it is decoded: its JPEGs'
//   headers against their bytes by the rules of the JPEG reader, against
//   the size the stream states, and against the budget (the whole-image
//   coefficient store of a progressive one charged);
// - a JPEG 2000 frame is read by the editor's JPEG 2000 reader, with its
//   bounds.
// A refusal aborts through `progress` with its reason.
class TVideoLoadGuard {
 public:
  TVideoLoadGuard(TIEVideoFile& video, const TIOProgressRecord& progress);
  ~TVideoLoadGuard();
  TVideoLoadGuard(const TVideoLoadGuard&) = delete;
  TVideoLoadGuard& operator=(const TVideoLoadGuard&) = delete;

 private:
  bool Stopped();
  bool AllowFrame(int32_t width, int32_t height);
  // Charges the larger of what the reading holds and of what a packet's
  // JPEGs set up, each at its peak during the load.
  bool Hold(int64_t readingBytes, int64_t packetBytes);
  bool CheckJpegFrame(const uint8_t* data, int64_t size);
  bool DecodeJpeg2000Frame(const uint8_t* data, int64_t size, TIEVideoFile::TDecodedFrame& frame);
  TIEVideoFile& video_;
  const TIOProgressRecord& progress_;
  std::shared_ptr<TIEResourceBudget> budget_;
  std::mutex mutex_;  // the decoder's threads ask too
  int64_t readingBytes_ = 0, packetBytes_ = 0;
  int64_t reserved_ = 0;  // charged to the budget: their sum
};

// Decodes frame `index` of `video` into `bitmap` as ie24RGB (a bitmap in
// memory takes the converted rows straight): iearNone when it did; else
// iearDamaged when the frame cannot be decoded and iearTooLarge when the
// bitmap cannot take its size (a reason the guard gave through the
// progress record stands). The bitmap is left as it was unless the frame
// was decoded and its conversion failed.
TIEAbortKind ReadVideoFrame(TIEVideoFile& video, int64_t index, TIEBitmap& bitmap);
// Decodes frame `index` of `video` as ReadVideoFrame does, converting it
// straight into the memory `target` gives: iearNone when it did, else
// iearDamaged, or iearTooLarge when the target gave no memory (whoever
// refused it gives the reason).
// With `bands`, the frame goes to them and `target` is not asked (see
// TIEVideoFile::TFrameBands), refused alike when they do not accept it.
TIEAbortKind ReadVideoFrameInto(TIEVideoFile& video, int64_t index, const TIEVideoFile::TFrameTarget& target,
                                const TIEVideoFile::TFrameBands* bands = nullptr);
