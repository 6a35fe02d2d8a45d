/*
 * Declares a video engine whose open file lives entirely behind one pointer to a type that is only
 * named here, so files including this header need none of FFmpeg's own. That pointer is also the
 * open flag: IsOpen tests nothing else. The guard and the details of a failed open are kept beside
 * it, in the object itself, so reading them needs no open file.
 */
#pragma once
// The video module's reader: TIEVideoFile's work (platform/videofile.h
// describes it) done with FFmpeg. Built only into the module and into
// programs that link the reader in.

#include <memory>
#include <string>

#include "platform/videofileengine.h"

class TFfmpegVideoFile final : public TVideoFileEngine {
 public:
  using TContainer = TIEVideoFile::TContainer;
  using TFrameTarget = TIEVideoFile::TFrameTarget;
  using TFrameBands = TIEVideoFile::TFrameBands;
  using TDecodedFrame = TIEVideoFile::TDecodedFrame;
  using TGuard = TIEVideoFile::TGuard;
  using TOpenFailure = TIEVideoFile::TOpenFailure;
  using TStated = TIEVideoFile::TStated;

  // Constructor and destructor are only declared here because unique_ptr cannot delete an
  // incomplete type: both need defining where TState is complete.
  TFfmpegVideoFile();
  ~TFfmpegVideoFile() override;

  void SetGuard(TGuard guard) override { guard_ = std::move(guard); }
  bool Open(std::unique_ptr<TStream> source, TContainer container) override;
  TOpenFailure OpenFailure() const override { return openFailure_; }
  // Refers into this object, as OpenFailureStated does: copy the value if it must outlive the
  // reader.
  const std::string& OpenFailureCoding() const override { return failureInfo_.coding; }
  const TStated& OpenFailureStated() const override { return failureInfo_.stated; }
  void Close() override;
  bool IsOpen() const override { return state_ != nullptr; }
  int64_t FrameCount() const override;
  int64_t Rate() const override;
  int64_t Scale() const override;
  double DurationSeconds() const override;
  int32_t Width() const override;
  int32_t Height() const override;
  int32_t StatedWidth() const override;
  int32_t StatedHeight() const override;
  bool EndsEarly() const override;
  bool IsMotionJpeg() const override;
  int64_t HeldBytes() const override;
  bool DecodeOverworked() const override;
  bool DecodeOverclaimed() const override;
  bool DecodeOutOfMemory() const override;
  bool DecodeFrameInto(int64_t index, const TFrameTarget& target, const TFrameBands* bands) override;
  bool ReleaseIntraPictures() override;
  int32_t FrameWidth() const override;
  int32_t FrameHeight() const override;
  const uint8_t* FrameRow(int32_t y) const override;

 private:
  struct TState;

  TGuard guard_;
  // Null exactly while IsOpen is false.
  std::unique_ptr<TState> state_;
  TOpenFailure openFailure_ = TOpenFailure::None;
  struct TFailureInfo {
    std::string coding;
    TStated stated;
  } failureInfo_;
};

// The module's TVideoModule (platform/videofileengine.h).
const TVideoModule* FfmpegVideoModule();
