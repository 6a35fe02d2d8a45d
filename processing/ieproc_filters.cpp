// The neighbourhood operations of the processing component: blur, soft
// shadow, median, sharpen, red-eye removal and automatic sharpening. Each
// runs its core through the operation frame and can be stopped through
// Aborting.

#include <charconv>
#include <string>

#include "processing/ieautosharp.h"
#include "processing/ieblur.h"
#include "processing/iefilters.h"
#include "processing/ieproc.h"
#include "processing/ierowloop.h"

namespace {

// Runs `core`(frame) between the prologue and the epilogue; `core` answers
// false when it stopped.
template <typename Core>
void RunOperation(TViruzIvProc& proc, TIEFormatSet allowed, const std::string& caption, Core&& core) {
  proc.Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(proc);
  TIEOperationFrame f;
  if (!proc.BeginOperation(allowed, caption, f)) return;
  if (!core(f)) {
    ierowloop::Abandon(proc, &f, snapshot, true);
    return;
  }
  proc.EndOperation(f);
  proc.NotifyFinished();
}

// "Blur " and the radius in the shortest general notation of up to 15
// significant digits.
std::string BlurCaption(double radius) {
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, radius, std::chars_format::general, 15);
  return "Blur " + std::string(buf, res.ptr);
}

}  // namespace

void TViruzIvProc::Blur(double radius) {
  RunOperation(*this, Allow8gOr24RGB, BlurCaption(radius),
               [&](TIEOperationFrame& f) { return GaussianBlur(*f.ProcBitmap, radius, this, OnProgress, &Aborting); });
}

void TViruzIvProc::AddSoftShadow(double radius, int32_t offsetX, int32_t offsetY, bool growCanvas, TColor shadowColor,
                                 int32_t intensity) {
  Aborting = false;
  if (!PrepareBitmap(AllowAnyFormat)) return;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  // No change is made that could not be taken back.
  if (AutoUndo && !SaveUndoNamed("AddSoftShadow", ieuImage)) return;
  if (!SoftShadowCore(*GetWorkBitmap(), offsetX, offsetY, radius, intensity, growCanvas, TColor2TRGB(shadowColor),
                      OnProgress, this, &Aborting)) {
    ierowloop::Abandon(*this, nullptr, snapshot, true);
    return;
  }
  Update();
  NotifyFinished();
}

void TViruzIvProc::MedianFilter(int32_t a, int32_t b, int32_t offsetLevel, int32_t gain, int32_t weight,
                                int32_t threshold, uint8_t mode) {
  RunOperation(*this, Allow24RGB, "MedianFilter", [&](TIEOperationFrame& f) {
    return MedianFilterCore(*f.ProcBitmap, a, b, offsetLevel, gain, weight, threshold, mode, OnProgress, this,
                            &Aborting);
  });
}

void TViruzIvProc::Sharpen(int32_t intensity, int32_t neighbourhood) {
  RunOperation(*this, Allow24RGB, "Sharpen", [&](TIEOperationFrame& f) {
    return SharpenCore(*f.ProcBitmap, f.X1, f.Y1, f.X2, f.Y2, intensity, neighbourhood, OnProgress, this, &Aborting);
  });
}

void TViruzIvProc::RemoveRedEyes() {
  RunOperation(*this, Allow24RGB, "RemoveRedEyes", [&](TIEOperationFrame& f) {
    return RedEyeCore(*f.ProcBitmap, f.X1, f.Y1, f.X2, f.Y2, OnProgress, this, &Aborting);
  });
}

void TViruzIvProc::AutoSharp(int32_t intensity, double rate) {
  RunOperation(*this, Allow24RGB, "AutoSharp", [&](TIEOperationFrame& f) {
    return AutoSharpCore(*f.ProcBitmap, intensity, this, OnProgress, rate, &Aborting);
  });
}
