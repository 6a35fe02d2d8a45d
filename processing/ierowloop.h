#pragma once
// Row loops of the operations that can be cancelled: each visits the rows
// of the operation's bitmap, reports progress and stops at the next row
// once the component's Aborting flag is set.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "processing/ieproc.h"

namespace ierowloop {

inline bool Cancelled(const TViruzIvProc& proc) { return proc.Aborting.load(std::memory_order_relaxed); }

// Rows y1 .. ylast of the frame's bitmap with columns x1 .. xlast; the
// kernel gets the row, the first column and the column count. Progress by
// the row progress rule. False when cancelled.
template <typename Kernel>
bool FrameRows(TViruzIvProc& proc, TIEOperationFrame& f, Kernel&& kernel) {
  TIEBitmap& b = *f.ProcBitmap;
  const int32_t ylast = std::min(f.Y2, b.GetHeight()) - 1;
  const int32_t xlast = std::min(f.X2, b.GetWidth()) - 1;
  const int32_t count = xlast - f.X1 + 1;
  const TIERowProgress rows(proc.OnProgress, &proc, f.Y1, ylast);
  bool done = true;
  for (int32_t y = f.Y1; y <= ylast; ++y) {
    if (Cancelled(proc)) {
      done = false;
      break;
    }
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    if (row && count > 0) kernel(row, f.X1, count);
    rows.Row(y);
  }
  b.ReleaseMappedRows();
  return done;
}

// Every row of the bitmap, whole; with `progress`, Trunc(r x (100 / H))
// after row r (never 100). False when cancelled.
template <typename Kernel>
bool BitmapRows(TViruzIvProc& proc, TIEBitmap& b, bool progress, Kernel&& kernel) {
  const int32_t h = b.GetHeight(), w = b.GetWidth();
  const double step = 100.0 / h;
  bool done = true;
  for (int32_t y = 0; y < h; ++y) {
    if (Cancelled(proc)) {
      done = false;
      break;
    }
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    if (row) kernel(row, y, w);
    if (progress && proc.OnProgress) proc.DoProgress(int32_t(std::trunc(y * step)));
  }
  b.ReleaseMappedRows();
  return done;
}

// Whether the prologue stores an undo snapshot of the picture as it stands
// (a named save of a picture the store covers, with room in the store).
inline bool TakesSnapshot(const TViruzIvProc& proc) {
  const TIEBitmap* b = proc.GetWorkBitmap();
  return proc.AutoUndo && proc.GetUndoLimit() > 0 && b && proc.UndoCovers(*b);
}

// After a core stopped: the selection's copy is not written back, and the
// picture (which the prologue may also have converted) gets back the
// snapshot taken for this operation, whose entry is then dropped. Without
// a snapshot, `repaint` shows what the core left.
inline void Abandon(TViruzIvProc& proc, TIEOperationFrame* frame, bool snapshot, bool repaint) {
  if (frame) {
    frame->BoxCopy.reset();
    proc.EndOperation(*frame);
  }
  if (snapshot) {
    proc.Undo(false);
    proc.DropNewestUndo();
  } else if (repaint) {
    proc.Update();
  }
}

// The epilogue of an operation that may have been cancelled. A cancelled
// one is abandoned and sends no finish notification.
inline void Finish(TViruzIvProc& proc, TIEOperationFrame& f, bool completed, bool snapshot) {
  if (!completed) {
    Abandon(proc, &f, snapshot, false);
    return;
  }
  proc.EndOperation(f);
  proc.NotifyFinished();
}

}  // namespace ierowloop
