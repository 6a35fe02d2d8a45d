// Geometry operations of the processing component that change the picture
// as a whole: canvas size, resampling, cropping to the selection and
// flipping. Each builds its result beside the picture and only then hands
// it over, so that a failed allocation, an unsupported format or a cancel
// never leaves a damaged picture behind.

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include "imagemodel/ieflip.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ierebuild.h"
#include "processing/ieproc.h"
#include "processing/ieproc_geometry.h"
#include "processing/ieresampledispatch.h"
#include "processing/ierowloop.h"

std::string GeometryCaption(const char* name, int32_t a, int32_t b) {
  char buf[32];
  std::string s = name;
  s += ' ';
  s.append(buf, std::to_chars(buf, buf + sizeof buf, a).ptr);
  s += ',';
  s.append(buf, std::to_chars(buf, buf + sizeof buf, b).ptr);
  return s;
}

void PlaceBeside(TIEBitmap& scratch, const TIEBitmap& picture) {
  scratch.SetLocation(ScratchLike(picture.Location));
  scratch.MemoryThreshold = picture.MemoryThreshold;
  scratch.AllocationKind = picture.AllocationKind;
}

void ReplacePicture(TIEBitmap& picture, TIEBitmap& built) {
  std::unique_ptr<TIEBitmap> alpha = built.TakeAlphaChannel();
  TakeContents(picture, built);
  if (alpha)
    picture.ReplaceAlphaChannel(std::move(alpha));
  else
    picture.RemoveAlphaChannel();
}

bool ResampleTargetSize(int32_t w, int32_t h, int32_t newWidth, int32_t newHeight, int32_t& outW, int32_t& outH) {
  if (w <= 0 || h <= 0 || (newWidth < 0 && newHeight < 0)) return false;
  // -1 keeps the proportions from the other size as passed; with 0 (keep)
  // for that size it keeps the picture's own.
  int64_t nw = newWidth == 0 ? w : std::llabs(int64_t(newWidth));
  if (newWidth == -1) nw = newHeight == 0 ? w : int64_t(w) * newHeight / h;
  if (nw < 1) nw = 1;
  int64_t nh = newHeight == 0 ? h : std::llabs(int64_t(newHeight));
  if (newHeight == -1) nh = int64_t(h) * nw / w;
  if (nh < 1) nh = 1;
  if (nw > kMaxImageSide || nh > kMaxImageSide) return false;
  outW = int32_t(nw);
  outH = int32_t(nh);
  return true;
}

void TViruzIvProc::ImageResize(int32_t newWidth, int32_t newHeight, uint8_t horizAlign, uint8_t vertAlign) {
  if (!PrepareBitmap(AllowAnyFormat) || workBitmap_->IsEmpty()) return;
  if (newWidth <= 0 || newHeight <= 0 || newWidth > kMaxImageSide || newHeight > kMaxImageSide) return;
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  if (AutoUndo && !SaveUndoNamed(GeometryCaption("ImageResize", newWidth, newHeight), ieuImage)) return;
  TIEBitmap& picture = *workBitmap_;
  TIEBitmap built;
  PlaceBeside(built, picture);
  bool ok = built.Assign(picture);
  // A picture of one pixel is no content to keep: it is cleared first.
  if (ok && picture.Width < 2 && picture.Height < 2) built.Fill(GetBackground());
  ok = ok && built.SetCanvasSize(newWidth, newHeight, GetBackground(), 255, horizAlign, vertAlign);
  if (!ok) {
    if (snapshot) DropNewestUndo();
    return;
  }
  ReplacePicture(picture, built);
  Update();
  NotifyFinished();
}

bool TViruzIvProc::ResampleToBitmap(TIEBitmap& dest, int32_t newWidth, int32_t newHeight, TResampleFilter filter) {
  if (&dest == workBitmap_ || !PrepareBitmap(AllowAnyFormat)) return false;
  TIEBitmap& picture = *workBitmap_;
  int32_t w = 0, h = 0;
  if (!ResampleTargetSize(picture.Width, picture.Height, newWidth, newHeight, w, h)) return false;
  Aborting = false;
  const bool ok =
      dest.Allocate(w, h, picture.PixelFormat) && ResampleDispatch(picture, dest, filter, OnProgress, this, &Aborting);
  if (ok) NotifyFinished();
  return ok;
}

void TViruzIvProc::Resample(int32_t newWidth, int32_t newHeight, TResampleFilter filter) {
  if (!PrepareBitmap(AllowAnyFormat) || workBitmap_->IsEmpty()) return;
  TIEBitmap& picture = *workBitmap_;
  int32_t w = 0, h = 0;
  const bool sized = ResampleTargetSize(picture.Width, picture.Height, newWidth, newHeight, w, h);
  // Both sizes negative: nothing to do, but the call is still an edit.
  if (!sized && !(newWidth < 0 && newHeight < 0)) return;
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  if (AutoUndo && !SaveUndoNamed(GeometryCaption("Resample", newWidth, newHeight), ieuImage)) return;
  if (sized) {
    TIEBitmap built;
    PlaceBeside(built, picture);
    if (!built.Allocate(w, h, picture.PixelFormat) ||
        !ResampleDispatch(picture, built, filter, OnProgress, this, &Aborting)) {
      if (snapshot) DropNewestUndo();
      return;
    }
    ReplacePicture(picture, built);
  }
  Update();
  NotifyFinished();
}

void TViruzIvProc::CropSel(bool toAlpha) {
  if (!PrepareBitmap(AllowAnyFormat)) return;
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  if (AutoUndo && !SaveUndoNamed("CropSel", ieuImage)) return;
  TIEBitmap& picture = *workBitmap_;
  int32_t x1, y1, x2, y2;
  std::vector<TPoint> polygon;
  TIEMask* mask = nullptr;
  if (QuerySelection(x1, y1, x2, y2, polygon, mask) && mask && !mask->IsEmpty() && !picture.IsEmpty()) {
    // False when the result's memory cannot be had: the picture stays.
    bool built = true;
    if (toAlpha) {
      // An alpha channel is 8-bit whatever the mask's depth: a 1-bit mask
      // gives 0 and 255.
      auto alpha = std::make_unique<TIEBitmap>();
      PlaceBeside(*alpha, picture);
      alpha->CopyFromMask(mask);
      built = !alpha->IsEmpty() && (alpha->PixelFormat == ie8g || alpha->SetPixelFormat(ie8g));
      if (built && alpha->Width == picture.Width && alpha->Height == picture.Height) {
        picture.ReplaceAlphaChannel(std::move(alpha));
      }
    } else {
      const int32_t w = mask->X2 - mask->X1 + 1, h = mask->Y2 - mask->Y1 + 1;
      TIEBitmap cropped;
      PlaceBeside(cropped, picture);
      built = cropped.Allocate(w, h, picture.PixelFormat);
      if (built) {
        CopyPalette(picture, cropped);
        cropped.Fill(GetBackground());
        // Selected pixels over the background; the alpha channel is the
        // picture's (255 without one) within the selection, 0 outside.
        mask->CopyBitmap(cropped, picture, true, false, true);
        if (TIEBitmap* a = cropped.AlphaChannel.get()) {
          a->SyncFull();
          if (a->Full) cropped.RemoveAlphaChannel();
        }
        ReplacePicture(picture, cropped);
      }
    }
    if (!built) {
      if (snapshot) DropNewestUndo();
      return;
    }
  }
  Update();
  NotifyFinished();
}

void TViruzIvProc::Flip(uint8_t direction) {
  if (!PrepareBitmap(AllowAnyFormat)) return;
  Aborting = false;
  if (AutoUndo && !SaveUndoNamed("Flip", ieuImage)) return;
  FlipBitmap(*workBitmap_, direction);
  Update();
  NotifyFinished();
}
