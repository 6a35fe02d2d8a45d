// Colour reduction operations of the processing component: to N colours
// (black and white below three), with the palette handed out, and the
// expansion of black and white to true colour. They work on the whole
// picture, never on the selection.

#include "processing/iecolorreduce.h"

#include <array>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/ierebuild.h"
#include "processing/ieproc.h"
#include "processing/ieproc_geometry.h"
#include "processing/ierowloop.h"

bool ReduceColors(TIEBitmap& bitmap, int32_t numColors, std::span<TRGB> palette, void* sender,
                  const TIEProgressEvent& onProgress, const std::atomic<bool>* aborting) {
  if (bitmap.GetPixelFormat() != ie24RGB || bitmap.IsEmpty()) return false;
  const size_t entries = size_t(ReducedPaletteSize(numColors));
  if (!palette.empty() && palette.size() < entries) return false;
  std::array<TRGB, 256> own{};
  const std::span<TRGB> pal = palette.empty() ? std::span<TRGB>(own.data(), entries) : palette.first(entries);
  try {
    const TIEQuantizer quantizer(bitmap, pal, numColors);
    const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
    std::vector<uint8_t> indices(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
      if (aborting && aborting->load(std::memory_order_relaxed)) {
        bitmap.ReleaseMappedRows();
        return false;
      }
      auto* px = static_cast<TRGB*>(bitmap.GetScanline(y));
      if (px) {
        quantizer.RGBIndexRow(reinterpret_cast<const uint8_t*>(px), indices.data(), w);
        for (int32_t x = 0; x < w; ++x) px[x] = pal[indices[size_t(x)] < entries ? indices[size_t(x)] : 0];
      }
      if (onProgress) onProgress(sender, int32_t(std::trunc((y + 1) * 100.0 / (h + 0.5))));
    }
    bitmap.ReleaseMappedRows();
  } catch (const std::bad_alloc&) {
    bitmap.ReleaseMappedRows();
    return false;
  }
  return true;
}

namespace {

// ConvertTo and ConvertToPalette: `palette` empty for ConvertTo.
bool Reduce(TViruzIvProc& proc, int32_t numColors, std::span<TRGB> palette, bool ditherMethod) {
  TIEBitmap& b = *proc.GetWorkBitmap();
  if (numColors < 3) {
    TIOProgressRecord progress;
    progress.fOnProgress = proc.OnProgress;
    progress.Sender = &proc;
    if (ditherMethod)
      ConvertToBWThreshold(b, kThresholdMeanColor, progress);
    else
      ConvertToBWOrdered(b, progress);
    if (palette.size() >= 2) {
      palette[0] = TRGB{0, 0, 0};
      palette[1] = TRGB{255, 255, 255};
    }
    return true;
  }
  if (numColors > 1024) return true;
  // False too when the quantizer's tables cannot be had: no colour changed.
  return ReduceColors(b, numColors, palette, &proc, proc.OnProgress, &proc.Aborting) && !proc.Aborting;
}

// The frame of both: `palette` is handed out only by ConvertToPalette.
void RunReduction(TViruzIvProc& proc, int32_t numColors, std::span<TRGB> palette, bool handsPalette,
                  bool ditherMethod) {
  if (handsPalette) {
    if (numColors == 0) return;
    // The caller's array must hold every entry the reduction writes.
    const size_t written = numColors < 3 ? 2 : (numColors <= 1024 ? size_t(ReducedPaletteSize(numColors)) : 0);
    if (palette.size() < written) return;
  }
  if (!proc.GetWorkBitmap()) return;
  proc.Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(proc);
  // The snapshot is taken before the picture is brought to ie24RGB, so
  // that undo gives the picture back in its own format.
  const std::string caption = handsPalette ? "ConvertToPalette" : "ConvertTo " + std::to_string(numColors);
  if (proc.AutoUndo && !proc.SaveUndoNamed(caption, ieuImage)) return;
  if (!proc.PrepareBitmap(Allow24RGB)) return;
  TIEOperationFrame whole;  // no selection: the whole picture
  ierowloop::Finish(proc, whole, Reduce(proc, numColors, palette, ditherMethod), snapshot);
}

}  // namespace

void TViruzIvProc::ConvertTo(int32_t numColors, bool ditherMethod) {
  RunReduction(*this, numColors, {}, false, ditherMethod);
}

void TViruzIvProc::ConvertToPalette(int32_t numColors, std::span<TRGB> palette, bool ditherMethod) {
  RunReduction(*this, numColors, palette, true, ditherMethod);
}

void TViruzIvProc::ConvertTo24Bit() {
  if (!workBitmap_ || workBitmap_->GetPixelFormat() != ie1g) return;
  if (!PrepareBitmap(Allow1g)) return;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  if (AutoUndo && !SaveUndoNamed("ConvertTo24Bit", ieuImage)) return;
  // Expanded into a new buffer first: a picture whose true-colour storage
  // cannot be had stays as it was, and the call fails.
  TIEBitmap expanded;
  PlaceBeside(expanded, *workBitmap_);
  TIOProgressRecord progress;
  progress.fOnProgress = OnProgress;
  progress.Sender = this;
  Expand1BitTo24(*workBitmap_, expanded, progress);
  if (expanded.GetPixelFormat() != ie24RGB || expanded.IsEmpty()) {
    if (snapshot) DropNewestUndo();
    return;
  }
  // The expanded pixels move in; the alpha channel stays.
  TakeContents(*workBitmap_, expanded);
  Update();
  NotifyFinished();
}
