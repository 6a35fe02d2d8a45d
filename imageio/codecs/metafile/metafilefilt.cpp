#include "imageio/codecs/metafile/metafilefilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "imagemodel/iehelpers.h"
#include "imagemodel/ieresources.h"
#include "platform/sharedmapping.h"

namespace {

// The rows of one band of the drawing at w x h (see kMaxMetafileBands).
int64_t BandRows(int64_t w, int64_t h) {
  const int64_t pixels = std::max(kSmallBandPixels, (w * h + kMaxMetafileBands - 1) / kMaxMetafileBands);
  return std::clamp<int64_t>(pixels / w, 1, h);
}

// The bytes drawing at w x h commits: the picture (24 bits a pixel, rows
// padded to 32 bits), its alpha channel and the band.
int64_t DrawBytes(int64_t w, int64_t h, bool withAlpha) {
  const int64_t picture = (w * 3 + 3) / 4 * 4 * h;
  const int64_t alpha = withAlpha ? (w + 3) / 4 * 4 * h : 0;
  return picture + alpha + w * 4 * BandRows(w, h);
}

// w x h brought down by `scale`, proportions kept, at least 1 x 1.
void Scaled(int64_t w, int64_t h, double scale, int64_t& outW, int64_t& outH) {
  outW = std::max<int64_t>(1, int64_t(double(w) * scale));
  outH = std::max<int64_t>(1, int64_t(double(h) * scale));
}

// Premultiplied B, G, R, A over an opaque background into B, G, R.
void CompositeRow(const uint8_t* src, uint8_t* dst, int32_t width, const TRGB& bg) {
  for (int32_t x = 0; x < width; ++x, src += 4, dst += 3) {
    const uint32_t rest = 255u - src[3];
    dst[0] = uint8_t(src[0] + (bg.b * rest + 127) / 255);
    dst[1] = uint8_t(src[1] + (bg.g * rest + 127) / 255);
    dst[2] = uint8_t(src[2] + (bg.r * rest + 127) / 255);
  }
}

// A row that nothing was drawn on: what CompositeRow makes of a
// transparent one.
void BackgroundRow(uint8_t* dst, int32_t width, const TRGB& bg) {
  for (int32_t x = 0; x < width; ++x, dst += 3) {
    dst[0] = bg.b;
    dst[1] = bg.g;
    dst[2] = bg.r;
  }
}

void AlphaRow(const uint8_t* src, uint8_t* dst, int32_t width) {
  for (int32_t x = 0; x < width; ++x) dst[x] = src[4 * x + 3];
}

constexpr const char* kNoMemoryText = "needs more memory to draw than there is";

// The band of the last drawing on this thread, kept for the next one up to
// this size: a new memory file's pages are allocated and cleared by the
// system again for every picture, and mapped again by the worker.
constexpr uint64_t kKeptBandBytes = kKeptMetafileBandBytes;
// What a picture fitted to the load's budget leaves of it for the drawing's
// own work: one part in this many.
constexpr int64_t kMetafileDrawingShare = 8;
thread_local std::unique_ptr<lf::TSharedMapping> keptBand;

// The band of one drawing: the kept one when it is large enough, else a new
// one (null when none can be made), kept again at the end.
struct TKeptBand {
  std::unique_ptr<lf::TSharedMapping> Memory;
  bool Fresh = false;
  explicit TKeptBand(uint64_t bytes) {
    if (keptBand && keptBand->Size() >= bytes) {
      Memory = std::move(keptBand);
      return;
    }
    keptBand.reset();
    std::string error;
    Memory = std::make_unique<lf::TSharedMapping>();
    Fresh = true;
    if (!Memory->CreateUnnamed(bytes, error)) Memory.reset();
  }
  ~TKeptBand() {
    if (Memory && Memory->Size() <= kKeptBandBytes) keptBand = std::move(Memory);
  }
};

// Why the player could not draw a band, as the load's reason (a player
// that draws in the worker says why in control.End; the others fail only
// for want of memory).
bool DrawingFailed(const TMetafileDrawControl& control, const TIOProgressRecord& progress) {
  const TIEResourceBudget* budget = CurrentResourceBudget();
  switch (control.End) {
    case TMetafileDrawEnd::Crashed:
      progress.Abort(iearDamaged, "its drawing ended with " + control.EndText);
      return false;
    case TMetafileDrawEnd::Failed:
      progress.Abort(iearUnsupported, "cannot be drawn: Lumaforge's drawing worker failed (" + control.EndText + ")");
      return false;
    case TMetafileDrawEnd::Unresponsive:
      progress.Abort(iearUnsupported,
                     "cannot be drawn: its drawing in Lumaforge's worker stopped answering and was ended");
      return false;
    case TMetafileDrawEnd::MemoryLimit:
      if (budget && budget->Limits().MaxMemory > 0) {
        progress.Abort(iearTooLarge, TIEResourceBudget::OverMemoryText(budget->Limits().MaxMemory));
        return false;
      }
      break;
    case TMetafileDrawEnd::None:
    case TMetafileDrawEnd::ProcessorLimit:
      break;
  }
  progress.Abort(iearTooLarge, kNoMemoryText);
  return false;
}

}  // namespace

bool SetMetafileDrawSize(TMetafile& metafile, int32_t width, int32_t height) {
  if (width == 0 || height == 0) return false;
  const int64_t ownW = metafile.Width, ownH = metafile.Height;
  int64_t w = width, h = height;
  if (width < 0 && height < 0) {
    w = ownW;
    h = ownH;
  } else if (width < 0) {
    if (ownH <= 0) return false;
    w = ownW * height / ownH;
  } else if (height < 0) {
    if (ownW <= 0) return false;
    h = ownH * width / ownW;
  }
  if (w <= 0 || h <= 0) return false;
  if (width < 0 && height < 0 && w * h > kMaxMetafileNaturalPixels)
    Scaled(w, h, std::sqrt(double(kMaxMetafileNaturalPixels) / (double(w) * double(h))), w, h);
  if (w > kMaxMetafileSide || h > kMaxMetafileSide) {
    if (h > w) {
      w = std::max<int64_t>(1, w * kMaxMetafileSide / h);
      h = kMaxMetafileSide;
    } else {
      h = std::max<int64_t>(1, h * kMaxMetafileSide / w);
      w = kMaxMetafileSide;
    }
  }
  metafile.Width = int32_t(w);
  metafile.Height = int32_t(h);
  return true;
}

bool FitMetafileDrawSizeToBudget(TMetafile& metafile, bool withAlpha) {
  TIEResourceBudget* budget = CurrentResourceBudget();
  const int64_t w = metafile.Width, h = metafile.Height;
  if (!budget || w <= 0 || h <= 0) return true;
  const int64_t maxPixels = budget->Limits().MaxPixels > 0 ? budget->Limits().MaxPixels : w * h;
  // The drawing itself needs memory beside its picture in the worker (the
  // painter's scratch, the pens, brushes and pictures of the records): a
  // picture fitted to the whole budget left it none, and a large drawing
  // under a lowered limit was refused where a smaller picture would do.
  const int64_t available = budget->Available() - budget->Available() / kMetafileDrawingShare;
  double scale = 1;
  if (w * h > maxPixels) scale = std::sqrt(double(maxPixels) / (double(w) * double(h)));
  const int64_t full = DrawBytes(w, h, withAlpha);
  if (full > available) scale = std::min(scale, std::sqrt(double(available) / double(full)));
  int64_t fitW = w, fitH = h;
  for (;; scale *= 0.95) {
    Scaled(w, h, std::min(scale, 1.0), fitW, fitH);
    if ((fitW * fitH <= maxPixels && DrawBytes(fitW, fitH, withAlpha) <= available) || (fitW == 1 && fitH == 1)) break;
  }
  if (fitW * fitH > maxPixels) {
    budget->AllowPixels(fitW, fitH);  // reports the refusal
    return false;
  }
  if (DrawBytes(fitW, fitH, withAlpha) > available) {
    budget->RefuseMemory(budget->Committed() + DrawBytes(fitW, fitH, withAlpha));
    return false;
  }
  metafile.Width = int32_t(fitW);
  metafile.Height = int32_t(fitH);
  return true;
}

void MetafileSizeCoveringBox(int32_t w, int32_t h, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
                             int32_t& outHeight) {
  outWidth = w;
  outHeight = h;
  if (w <= 0 || h <= 0 || boxWidth <= 0 || boxHeight <= 0) return;
  const double scale = std::max(double(boxWidth) / w, double(boxHeight) / h);
  if (scale >= 1) return;
  // Rounded up, so that the side the box binds still covers it.
  outWidth = int32_t(std::clamp<int64_t>(int64_t(std::ceil(w * scale - 1e-9)), 1, w));
  outHeight = int32_t(std::clamp<int64_t>(int64_t(std::ceil(h * scale - 1e-9)), 1, h));
}

bool DrawMetafile(const TMetafile& metafile, TIEBitmap& dest, TColor background, bool withAlpha,
                  TIOProgressRecord& progress) {
  const TMetafileDrawFunction draw = MetafileDrawer.load();
  const int32_t width = metafile.Width, height = metafile.Height;
  if (!draw) {
    progress.Abort(iearUnsupported, "needs the metafile player, which this program has not set up");
    return false;
  }
  if (metafile.Empty()) {
    progress.Abort(iearDamaged, "holds no records");
    return false;
  }
  if (width <= 0 || height <= 0 || width > kMaxMetafileSide || height > kMaxMetafileSide) {
    progress.Abort(iearDamaged, "is to be drawn at " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels, which no picture has");
    return false;
  }
  // Every other failure is one of memory: for the picture, its alpha
  // channel, the band or the player's drawing of it.
  const auto noMemory = [&] {
    progress.Abort(iearTooLarge, kNoMemoryText);
    return false;
  };
  dest.RemoveAlphaChannel();
  if (!dest.Allocate(width, height, ie24RGB)) return noMemory();
  TIEBitmap* alpha = withAlpha ? dest.GetAlphaChannel() : nullptr;
  if (withAlpha && !alpha) return noMemory();

  const int64_t stride = int64_t(width) * 4;
  const int32_t bandRows = int32_t(BandRows(width, height));
  TIEResourceCharge bandCharge;
  if (!bandCharge.Charge(stride * bandRows)) return false;
  // Cleared before each band is drawn, not when it is made; in a memory
  // file, which a player that draws in the worker has it draw into.
  TKeptBand kept(uint64_t(stride) * uint64_t(bandRows));
  if (!kept.Memory) return noMemory();
  lf::TSharedMapping& bandMemory = *kept.Memory;
  uint8_t* const band = bandMemory.Base();
  const TRGB bg = TColor2TRGB(ColorToRGB(background));
  progress.PerUnit = 100.0 / height;
  int32_t top = 0;
  TMetafileDrawControl control;
  // Between records and inside long ones: the progress of the band (its
  // handler may ask the work to stop), then the abort flag.
  control.Stop = [&] {
    progress.ReportRow(top);
    return progress.IsAborting();
  };
  control.Aborting = progress.Aborting;
  control.BandFd = bandMemory.Fd();
  control.BandMemory = band;
  control.BandBytes = int64_t(bandMemory.Size());
  // A player that draws in the worker holds the drawing to what the load
  // has left, and the time it used is the load's. With no processor time
  // left nothing is drawn.
  TIEResourceBudget* budget = CurrentResourceBudget();
  const double processorLimit = budget ? budget->Limits().MaxProcessorSeconds : 0;
  if (budget) {
    control.MemoryLimit = budget->Limits().MaxMemory > 0 ? budget->Available() : 0;
    if (processorLimit > 0) control.ProcessorSeconds = budget->ProcessorSecondsLeft();
    if (processorLimit > 0 && control.ProcessorSeconds <= 0) control.End = TMetafileDrawEnd::ProcessorLimit;
  }
  struct TSpend {
    TIEResourceBudget* budget;
    const TMetafileDrawControl& control;
    ~TSpend() {
      if (budget) budget->SpendProcessorSeconds(control.ProcessorSecondsUsed);
    }
  } spend{budget, control};
  // A band of the largest pictures is tens of millions of pixels, and its
  // first clearing and the picture's first rows are fresh memory, whose
  // pages the system clears as they are first written: the band is cleared
  // and composited a few rows at a time, the stop check asked between.
  const int32_t rowsPerLook = int32_t(std::max<int64_t>(1, kBandPixelsBetweenStopChecks / width));
  for (; top < height; top += bandRows) {
    const int32_t rows = std::min(bandRows, height - top);
    // Past the processor limit nothing more is drawn: the rows left show
    // the background, written as such rather than cleared, drawn and
    // composited band by band (up to a second of the largest picture's load).
    if (control.End == TMetafileDrawEnd::ProcessorLimit) {
      for (int32_t y = 0; y < rows; ++y) {
        if (y % rowsPerLook == rowsPerLook - 1 && control.Stop()) return false;
        BackgroundRow(static_cast<uint8_t*>(dest.GetScanline(top + y)), width, bg);
        if (alpha) std::memset(alpha->GetScanline(top + y), 0, size_t(width));
      }
      progress.ReportRow(top + rows);
      if (progress.IsAborting()) return false;
      continue;
    }
    for (int32_t y = 0; y < rows; y += rowsPerLook) {
      if (control.Stop()) return false;
      const size_t bytes = size_t(stride * std::min(rowsPerLook, rows - y));
      // A new band's pages are brought in at once, not fault by fault as
      // they are cleared.
      if (top == 0 && kept.Fresh) bandMemory.Populate(uint64_t(y * stride), bytes);
      std::memset(band + y * stride, 0, bytes);
    }
    if (!draw(metafile, top, rows, band, stride, control)) return DrawingFailed(control, progress);
    if (progress.IsAborting()) return false;
    for (int32_t y = 0; y < rows; ++y) {
      if (y % rowsPerLook == rowsPerLook - 1 && control.Stop()) return false;
      const uint8_t* src = band + y * stride;
      CompositeRow(src, static_cast<uint8_t*>(dest.GetScanline(top + y)), width, bg);
      if (alpha) AlphaRow(src, static_cast<uint8_t*>(alpha->GetScanline(top + y)), width);
    }
    progress.ReportRow(top + rows);
    if (progress.IsAborting()) return false;
  }
  if (alpha) alpha->SyncFull();
  // Past the processor limit the bands drawn stay, and the rest shows the
  // background.
  if (control.End == TMetafileDrawEnd::ProcessorLimit)
    progress.Warn(iearTooLarge, "takes more than " + TIEResourceBudget::ProcessorLimitText(processorLimit) +
                                    " to draw, and the rest was left out" +
                                    TIEResourceBudget::RaiseText(kMaxProcessorSecondsKey));
  else if (control.LeftOut != TMetafileFault::None && !metafile.Damaged())
    progress.Warn(MetafileFaultKind(control.LeftOut), control.LeftOutText);
  return true;
}

TIEAbortKind MetafileFaultKind(TMetafileFault fault) {
  switch (fault) {
    case TMetafileFault::Cut:
      return iearTruncated;
    case TMetafileFault::Unsupported:
      return iearUnsupported;
    case TMetafileFault::TooLarge:
      return iearTooLarge;
    case TMetafileFault::None:
    case TMetafileFault::NotMetafile:
    case TMetafileFault::Damaged:
      break;
  }
  return iearDamaged;
}
