#include "processing/ieproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagemodel/iemask.h"

// --- row progress ---

TIERowProgress::TIERowProgress(const TIEProgressEvent& onProgress, void* sender, int32_t y1, int32_t ylast)
    : onProgress_(onProgress), sender_(sender), y1_(y1), step_(100.0 / (double(ylast - y1) + 0.5)) {}

void TIERowProgress::Row(int32_t r) const {
  if (!onProgress_) return;
  const double v = std::trunc(double(r - y1_ + 1) * step_);
  onProgress_(sender_, v > 100 ? 100 : int32_t(v));
}

// --- construction and attachment ---

void TViruzIvProc::UseOwnWorkBitmap() {
  ownedWorkBitmap_ = std::make_unique<TIEBitmap>();
  workBitmap_ = ownedWorkBitmap_.get();
}

void TViruzIvProc::RemoveViewListener() {
  if (attachedView_ && listenerHandle_ >= 0) attachedView_->RemoveBitmapChangeEvent(listenerHandle_);
  listenerHandle_ = -1;
}

void TViruzIvProc::SetAttachedViruzIv(TIEView* view) {
  RemoveViewListener();
  attachedView_ = view;
  if (view) {
    attachedTImage_ = nullptr;
    attachedSystemBitmap_ = nullptr;
  }
  if (!view) {
    UseOwnWorkBitmap();
    return;
  }
  // A view without a buffer of its own gets one from the component, so
  // that operations always have a bitmap to work on.
  if (TIEBitmap* b = view->GetIEBitmap()) {
    ownedWorkBitmap_.reset();
    workBitmap_ = b;
  } else {
    UseOwnWorkBitmap();
  }
  listenerHandle_ =
      view->RegisterBitmapChangeEvent([this](TIEView* sender, bool destroying) { ViewChange(sender, destroying); });
}

void TViruzIvProc::SetAttachedTImage(TImage* image) {
  RemoveViewListener();
  attachedTImage_ = image;
  if (!image) {
    if (workBitmap_) workBitmap_->FreeImage(true);
    attachedSystemBitmap_ = nullptr;
    return;
  }
  attachedSystemBitmap_ = &image->Picture;
  UseOwnWorkBitmap();
  workBitmap_->WrapBitmap(attachedSystemBitmap_, true);
  attachedView_ = nullptr;
}

void TViruzIvProc::SetAttachedIEBitmap(TIEBitmap* bitmap) {
  RemoveViewListener();
  if (!bitmap && (attachedView_ || attachedTImage_)) return;
  attachedSystemBitmap_ = nullptr;
  ownedWorkBitmap_.reset();
  workBitmap_ = bitmap;
  if (bitmap) {
    attachedView_ = nullptr;
    attachedTImage_ = nullptr;
  }
}

void TViruzIvProc::ViewChange(TIEView* sender, bool destroying) {
  if (destroying) {
    // The view goes away: forget it (its listener list goes with it).
    if (sender == attachedView_) {
      attachedView_ = nullptr;
      listenerHandle_ = -1;
    }
    return;
  }
  if (!attachedView_) return;
  if (TIEBitmap* b = attachedView_->GetIEBitmap()) {
    ownedWorkBitmap_.reset();
    workBitmap_ = b;
  }
}

TViruzIvView* TViruzIvProc::FullView() const { return dynamic_cast<TViruzIvView*>(attachedView_); }

TColor TViruzIvProc::GetBackground() const { return attachedView_ ? attachedView_->GetBackground() : background_; }

void TViruzIvProc::SetBackground(TColor color) {
  if (attachedView_)
    attachedView_->SetBackground(color);
  else
    background_ = color;
}

// --- the frame ---

namespace {

// Target formats tried, in order, for an image whose format is not allowed.
constexpr TIEPixelFormat kFallback[kPixelFormatCount][7] = {
    /* ieNoFormat */ {},
    /* ie1g */ {ie8g, ieGray16, ie32f, ie24RGB},
    /* ie8p */ {ie24RGB, ieCMYK, ieRGB48, ieCIELab},
    /* ie8g */ {ieGray16, ie32f, ie24RGB, ieCMYK, ieRGB48},
    /* ieGray16 */ {ie32f, ie8g, ieRGB48, ie24RGB, ieCMYK},
    /* ie24RGB */ {ieCMYK, ieCIELab, ieRGB48, ie8p, ieGray16, ie8g},
    /* ie32f */ {ieGray16, ie8g, ie24RGB, ieRGB48, ieCIELab},
    /* ieCMYK */ {ie24RGB, ieRGB48, ieCIELab, ie8g},
    /* ieRGB48 */ {ie24RGB, ieCMYK, ieCIELab, ieGray16},
    /* ieCIELab */ {ie24RGB, ieCMYK, ieRGB48, ie8g},
    /* ieRGBA32 */ {ie24RGB, ieCMYK, ieRGB48, ie8g},
};

}  // namespace

bool TViruzIvProc::PrepareBitmap(TIEFormatSet allowed) {
  if (!workBitmap_) return false;
  // A control's picture may have been reshaped by its owner since the last
  // call: every operation and undo snapshot starts here, on its geometry.
  workBitmap_->SyncFromVclBitmap();
  return EnsurePixelFormat(allowed);
}

bool TViruzIvProc::EnsurePixelFormat(TIEFormatSet allowed) {
  const TIEPixelFormat current = workBitmap_->GetPixelFormat();
  if (allowed == AllowAnyFormat || FormatInSet(allowed, current)) return true;
  if (!AutoConvertFormat) return false;
  int target = -1;
  if (current < kPixelFormatCount)
    for (TIEPixelFormat pf : kFallback[current])
      if (pf != ieNoFormat && FormatInSet(allowed, pf)) {
        target = pf;
        break;
      }
  for (int pf = ieRGBA32; target < 0 && pf >= 0; --pf)
    if (FormatInSet(allowed, unsigned(pf))) target = pf;
  if (target < 0) return false;
  // A conversion that cannot get its storage keeps the old pixels; the
  // operation must not then run on a format it does not handle.
  return workBitmap_->SetPixelFormat(TIEPixelFormat(target)) && workBitmap_->GetPixelFormat() == target;
}

bool TViruzIvProc::QuerySelection(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2, std::vector<TPoint>& polygon,
                                  TIEMask*& mask) {
  polygon.clear();
  mask = nullptr;
  x1 = 0;
  y1 = 0;
  x2 = workBitmap_ ? workBitmap_->GetWidth() : 0;
  y2 = workBitmap_ ? workBitmap_->GetHeight() : 0;
  TViruzIvView* view = FullView();
  if (!view) return false;
  mask = view->GetSelectionMask();
  if (!view->Selected()) return false;
  if (mask && !mask->IsEmpty()) {
    x1 = mask->X1;
    y1 = mask->Y1;
    x2 = mask->X2 + 1;
    y2 = mask->Y2 + 1;
  }
  const std::span<const TPoint> p = view->GetSelectionPolygon();
  polygon.assign(p.begin(), p.end());
  return true;
}

bool TViruzIvProc::BeginOperation(TIEFormatSet allowed, const std::string& caption, TIEOperationFrame& frame) {
  frame = TIEOperationFrame{};
  // An edit whose undo snapshot could not be stored is refused, so that no
  // change is ever made that the user cannot take back.
  if (AutoUndo && !SaveUndoNamed(caption, ieuImage)) return false;
  if (!PrepareBitmap(allowed)) return false;
  std::vector<TPoint> polygon;
  QuerySelection(frame.X1, frame.Y1, frame.X2, frame.Y2, polygon, frame.Mask);
  TIEMask* mask = frame.Mask;
  if (mask && !mask->IsEmpty()) {
    const int32_t w = mask->X2 - mask->X1 + 1;
    const int32_t h = mask->Y2 - mask->Y1 + 1;
    auto box = std::make_unique<TIEBitmap>();
    box->SetLocation(ieInMemory);
    box->MemoryThreshold = workBitmap_->MemoryThreshold;
    // Without the copy the operation cannot be confined to the selection:
    // refuse it rather than touch the whole image.
    if (!box->Allocate(w, h, workBitmap_->GetPixelFormat())) return false;
    if (workBitmap_->PixelFormat == ie8p && workBitmap_->Palette && box->Palette)
      std::copy_n(workBitmap_->Palette.get(), 256, box->Palette.get());
    workBitmap_->CopyRegionTo(*box, mask->X1, mask->Y1, 0, 0, w, h);
    frame.X1 = 0;
    frame.Y1 = 0;
    frame.X2 = w;
    frame.Y2 = h;
    frame.BoxCopy = std::move(box);
    frame.ProcBitmap = frame.BoxCopy.get();
  } else {
    frame.ProcBitmap = workBitmap_;
  }
  return true;
}

void TViruzIvProc::EndOperation(TIEOperationFrame& frame) {
  if (frame.BoxCopy && frame.Mask) {
    TIEBitmap& proc = *frame.BoxCopy;
    TIEMask& mask = *frame.Mask;
    // Only selected pixels change; an 8-bit mask blends by its value.
    mask.CopyBitmap(*workBitmap_, proc, false, true, false);
    if (proc.PixelFormat == ie8p && proc.Palette && workBitmap_->Palette)
      std::copy_n(proc.Palette.get(), 256, workBitmap_->Palette.get());
    if (proc.HasAlphaChannel() && !proc.AlphaChannel->Full) {
      if (TIEBitmap* alpha = workBitmap_->GetAlphaChannel()) {
        mask.CopyBitmap(*alpha, *proc.AlphaChannel, false, true, false);
      }
    }
  }
  frame.BoxCopy.reset();
  frame.ProcBitmap = nullptr;
  Update();
}

void TViruzIvProc::NotifyFinished() {
  DoProgress(100);
  if (OnFinishWork) OnFinishWork(this);
}

void TViruzIvProc::Update() {
  if (attachedView_) {
    attachedView_->Update();
    attachedView_->ImageChange();
  }
}

bool TViruzIvProc::BitmapsEqual(TIEBitmap& a, TIEBitmap& b) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return false;
  if (a.HasAlphaChannel() != b.HasAlphaChannel()) return false;
  if (a.GetBitCount() != b.GetBitCount()) return false;
  // Only the pixels count: the padding at the end of a row is never
  // written and holds whatever the memory held before.
  const uint64_t bits = uint64_t(a.GetWidth()) * uint64_t(a.GetBitCount());
  const size_t whole = size_t(bits / 8);
  const unsigned rest = unsigned(bits % 8);
  // Bits of the last byte that belong to pixels: the top ones.
  const uint8_t mask = uint8_t(0xFF00u >> rest);
  if (whole + (rest ? 1 : 0) > size_t(std::min(a.GetRowLen(), b.GetRowLen()))) return false;
  for (int32_t y = 0; y < a.Height; ++y) {
    const auto* ra = static_cast<const uint8_t*>(a.LockScanline(y));
    const auto* rb = static_cast<const uint8_t*>(b.GetScanline(y));
    const bool same =
        ra && rb && std::memcmp(ra, rb, whole) == 0 && (rest == 0 || ((ra[whole] ^ rb[whole]) & mask) == 0);
    a.UnlockScanline(y);
    if (!same) return false;
  }
  if (a.HasAlphaChannel()) return BitmapsEqual(*a.AlphaChannel, *b.AlphaChannel);
  return true;
}
