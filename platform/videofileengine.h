#pragma once
// What the video module (platform/ffmpeg/) gives the program: the reader
// behind TIEVideoFile, and the readying a worker does before its first
// file. The program and the module are built together from these headers;
// the module's entry point (kVideoModuleEntry) returns its TVideoModule,
// whose version and guard size are checked before any of it is used, so
// that a module of another build is refused rather than called.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/videofile.h"

// TIEVideoFile's work, as platform/videofile.h describes each call.
class TVideoFileEngine {
 public:
  virtual ~TVideoFileEngine() = default;
  virtual void SetGuard(TIEVideoFile::TGuard guard) = 0;
  virtual bool Open(std::unique_ptr<TStream> source, TIEVideoFile::TContainer container) = 0;
  virtual TIEVideoFile::TOpenFailure OpenFailure() const = 0;
  virtual const std::string& OpenFailureCoding() const = 0;
  virtual const TIEVideoFile::TStated& OpenFailureStated() const = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual int64_t FrameCount() const = 0;
  virtual int64_t Rate() const = 0;
  virtual int64_t Scale() const = 0;
  virtual double DurationSeconds() const = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t StatedWidth() const = 0;
  virtual int32_t StatedHeight() const = 0;
  virtual bool EndsEarly() const = 0;
  virtual bool IsMotionJpeg() const = 0;
  virtual int64_t HeldBytes() const = 0;
  virtual bool DecodeOverworked() const = 0;
  virtual bool DecodeOverclaimed() const = 0;
  virtual bool DecodeOutOfMemory() const = 0;
  virtual bool DecodeFrameInto(int64_t index, const TIEVideoFile::TFrameTarget& target,
                               const TIEVideoFile::TFrameBands* bands) = 0;
  virtual bool ReleaseIntraPictures() = 0;
  virtual int32_t FrameWidth() const = 0;
  virtual int32_t FrameHeight() const = 0;
  virtual const uint8_t* FrameRow(int32_t y) const = 0;
};

// Raised whenever the interface above changes.
inline constexpr uint32_t kVideoModuleVersion = 1;

struct TVideoModule {
  uint32_t version = kVideoModuleVersion;
  uint32_t guardBytes = sizeof(TIEVideoFile::TGuard);
  TVideoFileEngine* (*makeFile)() = nullptr;
  void (*prepareFrameConversion)() = nullptr;
  bool (*prepareDecoder)(size_t index) = nullptr;
};

// The module's one exported function: extern "C" const TVideoModule* name().
inline constexpr const char* kVideoModuleEntry = "LumaforgeVideoModule";
using TVideoModuleEntry = const TVideoModule* (*)();
