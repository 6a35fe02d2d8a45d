/*
 * Forwards the calls of TIEVideoFile to an engine that the video module makes. The first Open that
 * gets the module makes the engine, and later opens use the same one. Until then a guard waits in
 * guard_, and the queries answer 0, false, empty or nullptr. The two Prepare functions go to the
 * module itself, without an engine.
 */
#include "platform/videofile.h"

#include <climits>

#include "platform/videofileengine.h"
#include "platform/videomodule.h"

int32_t VideoFrameDelayMs(int64_t rate, int64_t scale) {
  if (rate <= 0 || scale <= 0) return 0;
  // 1000 * scale / rate in integers: exact truncation (30000/1001 gives 33).
  if (scale > INT64_MAX / 1000) return INT32_MAX;
  // Multiplied first, as 1001 / 30000 alone would be 0. A slow rate can pass 32 bits and is held
  // at INT32_MAX: rate 1, scale 3000000 is 3000000000 ms.
  const int64_t ms = scale * 1000 / rate;
  return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

TIEVideoFile::TIEVideoFile() = default;
// Defined here, where TVideoFileEngine is complete: unique_ptr needs that to delete it, and the
// header only declares the class.
TIEVideoFile::~TIEVideoFile() = default;

void TIEVideoFile::SetGuard(TGuard guard) {
  if (engine_)
    engine_->SetGuard(std::move(guard));
  else
    guard_ = std::move(guard);
}

bool TIEVideoFile::Open(std::unique_ptr<TStream> source, TContainer container) {
  // The module is loaded by the first open, not by the first TIEVideoFile
  // made: a worker makes one as it starts, whatever it is asked for.
  if (!engine_) {
    const TVideoModule* module = VideoModule();
    if (!module) {
      failedToLoad_ = true;
      return false;
    }
    engine_.reset(module->makeFile());
    // Done before the engine's Open, so that the guard already holds for the first file. guard_ is
    // not used after this, as SetGuard then goes to the engine.
    engine_->SetGuard(std::move(guard_));
  }
  return engine_->Open(std::move(source), container);
}

TIEVideoFile::TOpenFailure TIEVideoFile::OpenFailure() const {
  // Without an engine the one failure possible is the module's; None means that no Open was tried.
  if (!engine_) return failedToLoad_ ? TOpenFailure::NoReader : TOpenFailure::None;
  return engine_->OpenFailure();
}

const std::string& TIEVideoFile::OpenFailureCoding() const {
  // Returned by reference, so it has to outlive the call.
  static const std::string none;
  return engine_ ? engine_->OpenFailureCoding() : none;
}

const TIEVideoFile::TStated& TIEVideoFile::OpenFailureStated() const {
  static const TStated none;
  return engine_ ? engine_->OpenFailureStated() : none;
}

void TIEVideoFile::Close() {
  if (engine_) engine_->Close();
}

bool TIEVideoFile::IsOpen() const { return engine_ && engine_->IsOpen(); }
int64_t TIEVideoFile::FrameCount() const { return engine_ ? engine_->FrameCount() : 0; }
int64_t TIEVideoFile::Rate() const { return engine_ ? engine_->Rate() : 0; }
int64_t TIEVideoFile::Scale() const { return engine_ ? engine_->Scale() : 0; }
double TIEVideoFile::DurationSeconds() const { return engine_ ? engine_->DurationSeconds() : 0; }
int32_t TIEVideoFile::Width() const { return engine_ ? engine_->Width() : 0; }
int32_t TIEVideoFile::Height() const { return engine_ ? engine_->Height() : 0; }
int32_t TIEVideoFile::StatedWidth() const { return engine_ ? engine_->StatedWidth() : 0; }
int32_t TIEVideoFile::StatedHeight() const { return engine_ ? engine_->StatedHeight() : 0; }
bool TIEVideoFile::EndsEarly() const { return engine_ && engine_->EndsEarly(); }
bool TIEVideoFile::IsMotionJpeg() const { return engine_ && engine_->IsMotionJpeg(); }
int64_t TIEVideoFile::HeldBytes() const { return engine_ ? engine_->HeldBytes() : 0; }
bool TIEVideoFile::DecodeOverworked() const { return engine_ && engine_->DecodeOverworked(); }
bool TIEVideoFile::DecodeOverclaimed() const { return engine_ && engine_->DecodeOverclaimed(); }
bool TIEVideoFile::DecodeOutOfMemory() const { return engine_ && engine_->DecodeOutOfMemory(); }
// nullptr makes an empty TFrameTarget, which must be tested before it is called.
bool TIEVideoFile::DecodeFrame(int64_t index) { return DecodeFrameInto(index, nullptr); }

bool TIEVideoFile::DecodeFrameInto(int64_t index, const TFrameTarget& target, const TFrameBands* bands) {
  return engine_ && engine_->DecodeFrameInto(index, target, bands);
}

bool TIEVideoFile::ReleaseIntraPictures() { return engine_ && engine_->ReleaseIntraPictures(); }
int32_t TIEVideoFile::FrameWidth() const { return engine_ ? engine_->FrameWidth() : 0; }
int32_t TIEVideoFile::FrameHeight() const { return engine_ ? engine_->FrameHeight() : 0; }
const uint8_t* TIEVideoFile::FrameRow(int32_t y) const { return engine_ ? engine_->FrameRow(y) : nullptr; }

void PrepareFrameConversion() {
  if (const TVideoModule* module = VideoModule()) module->prepareFrameConversion();
}

bool PrepareVideoDecoder(size_t index) {
  const TVideoModule* module = VideoModule();
  // False stands for a module that did not load as well as for the module's own refusal.
  return module && module->prepareDecoder(index);
}
