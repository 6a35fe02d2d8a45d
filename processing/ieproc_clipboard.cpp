// Picture exchange with the system clipboard: the DIB for every program,
// the private raw record (palette, pixel format and alpha channel kept)
// between documents of this program, and PNG or a picture file of another
// format from other programs. Every block read from the clipboard comes
// from another process: it is decoded into a buffer of its own first, as
// a load is bounded (its size from its header checked against the limits
// before its pixels are read, what it makes charged), and only a block
// that decodes replaces the picture (a picture file read only in part, a
// cut file, with the reason, as a load tells it).

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "imagemodel/iedib.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iesystem.h"
#include "processing/ieproc.h"

namespace {

// Holds the clipboard open for one operation.
class ClipboardSession {
 public:
  ClipboardSession() : open_(OpenClipboardRetry()) {}
  ~ClipboardSession() {
    if (open_) CloseClipboard();
  }
  ClipboardSession(const ClipboardSession&) = delete;
  ClipboardSession& operator=(const ClipboardSession&) = delete;
  bool IsOpen() const { return open_; }

 private:
  bool open_;
};

uint32_t RawFormat() { return ClipboardAccess ? ClipboardAccess->RegisterFormat(kViruzIvRawFormatName) : 0; }

bool PutBlock(uint32_t format, const std::vector<uint8_t>& block) {
  return format != 0 && !block.empty() && ClipboardAccess && ClipboardAccess->SetData(format, block);
}

bool GetBlock(uint32_t format, std::vector<uint8_t>& block) {
  block.clear();
  return format != 0 && ClipboardAccess && ClipboardAccess->GetData(format, block) && !block.empty();
}

// The private format's block of `bitmap`; empty for an empty bitmap.
std::vector<uint8_t> RawBlock(TIEBitmap& bitmap) {
  if (bitmap.IsEmpty()) return {};
  std::vector<uint8_t> block;
  try {
    block.assign(size_t(bitmap.GetRawFormatSize()), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  bitmap.SaveRawToBuffer(block.data(), nullptr);
  return block;
}

// Which clipboard picture a paste takes: the first available of the
// private format, PNG (not for the stretched paste), the DIB (a picture
// this process placed) and a picture file (any type another program
// offers, read by the reader its content shows).
enum class PasteSource { None, Raw, Png, Dib, File };

PasteSource AvailableSource(bool withPng) {
  const uint32_t raw = RawFormat();
  if (raw && IsClipboardFormatAvailable(raw)) return PasteSource::Raw;
  if (withPng && ClipboardFileLoader && FindClipboardFormat(kPngClipboardFormatName) != 0) return PasteSource::Png;
  if (IsClipboardFormatAvailable(CF_DIB)) return PasteSource::Dib;
  if (ClipboardFileLoader && FindClipboardFormat(kPictureFileClipboardFormatName) != 0) return PasteSource::File;
  return PasteSource::None;
}

// Decodes the clipboard's picture of that source into `out` (a buffer of
// its own). False when it is refused, with the reason in `refusal`: the
// block is not handed over, is past the limits, or does not hold a
// picture. A picture file read only in part (a cut file)
// decodes what it holds, with the reader's reason in `part`.
bool DecodeClipboardPicture(PasteSource source, TIEBitmap& out, TIEAbortReason& refusal, TIEAbortReason& part) {
  if (source == PasteSource::None) return false;
  const uint32_t format = source == PasteSource::Raw   ? RawFormat()
                          : source == PasteSource::Png ? FindClipboardFormat(kPngClipboardFormatName)
                          : source == PasteSource::Dib ? CF_DIB
                                                       : FindClipboardFormat(kPictureFileClipboardFormatName);
  std::vector<uint8_t> block;
  if (!GetBlock(format, block)) {
    // Listed, but not handed over: the program that placed it has gone or
    // did not answer.
    refusal.Set(iearFileAccess, "the clipboard handed over nothing");
    return false;
  }
  // Every buffer made here is checked against the limits and charged as a
  // load's: a raw record or a DIB whose header claims more is refused
  // ("too large") when its buffer is asked for, before any row is read.
  // A picture file's load has a budget of its own.
  std::atomic<bool> refused{false};
  TIOProgressRecord progress;
  progress.Aborting = &refused;
  progress.Reason = &refusal;
  const TIEResourceScope scope(std::make_shared<TIEResourceBudget>(DefaultResourceLimits, &progress));
  bool decoded = false;
  if (source == PasteSource::Raw) {
    decoded = out.LoadRawFromBuffer(block.data(), int64_t(block.size()), nullptr);
  } else if (source == PasteSource::Dib) {
    decoded = CopyDIBToIEBitmap(block, out) != 0;
  } else {
    TIEAbortReason why;
    decoded = ClipboardFileLoader(block, source == PasteSource::Png, out, why) && !out.IsEmpty();
    (decoded ? part : refusal).Set(why.Kind(), why.Text());
  }
  // A block refused without a reason of its own holds no picture read here.
  if (!decoded) refusal.Set(iearDamaged);
  return decoded;
}

// A paste whose picture decoded but could not be put in place: memory ran
// out. The part read is no longer told.
bool RefusedForMemory(TIEAbortReason& refusal, TIEAbortReason& part) {
  part.Clear();
  refusal.Set(iearTooLarge);
  return false;
}

// Fills the selected pixels with a colour, moving them toward it by the
// mask value for an 8-bit mask.
void FillSelection(TIEBitmap& bitmap, TIEMask& mask, TColor color) {
  if (mask.IsEmpty()) return;
  TIEBitmap box;
  box.SetLocation(ieInMemory);
  if (!box.Allocate(mask.X2 - mask.X1 + 1, mask.Y2 - mask.Y1 + 1, bitmap.GetPixelFormat())) return;
  if (bitmap.PixelFormat == ie8p && bitmap.Palette && box.Palette)
    std::copy_n(bitmap.Palette.get(), std::min(bitmap.PaletteLength, box.PaletteLength), box.Palette.get());
  box.Fill(color);
  mask.CopyBitmap(bitmap, box, false, true, false);
}

}  // namespace

bool IEClipboardHasPicture() {
  ClipboardSession session;
  return session.IsOpen() && AvailableSource(true) != PasteSource::None;
}

int32_t TViruzIvProc::GetDpiX() const { return attachedView_ ? attachedView_->GetDpiX() : DefaultDpiX; }
int32_t TViruzIvProc::GetDpiY() const { return attachedView_ ? attachedView_->GetDpiY() : DefaultDpiY; }

bool TViruzIvProc::CopyToClipboard(bool alsoRaw) {
  if (!PrepareBitmap(AllowAnyFormat)) return false;
  int32_t x1, y1, x2, y2;
  std::vector<TPoint> polygon;
  TIEMask* mask = nullptr;
  if (!QuerySelection(x1, y1, x2, y2, polygon, mask)) return CopyWholeImageToClipboard(alsoRaw);
  ClipboardSession session;
  if (!session.IsOpen()) return false;
  ClipboardAccess->Empty();
  TIEBitmap& wb = *workBitmap_;
  const bool shaped = mask && !mask->IsEmpty();
  const std::vector<uint8_t> dib = shaped ? SelectionToDIB(wb, *mask, GetBackground(), GetDpiX(), GetDpiY())
                                          : _CopyBitmaptoDIBEx(wb, x1, y1, x2, y2, GetDpiX(), GetDpiY());
  if (!PutBlock(CF_DIB, dib)) return false;
  if (alsoRaw) {
    TIEBitmap part;
    part.MemoryThreshold = wb.MemoryThreshold;
    if (shaped) {
      wb.CopySelectionTo(part, *mask);
    } else if (part.Allocate(x2 - x1, y2 - y1, wb.GetPixelFormat())) {
      if (wb.PixelFormat == ie8p && wb.Palette && part.Palette)
        std::copy_n(wb.Palette.get(), std::min(wb.PaletteLength, part.PaletteLength), part.Palette.get());
      wb.CopyRegionTo(part, x1, y1, 0, 0, x2 - x1, y2 - y1);
    }
    PutBlock(RawFormat(), RawBlock(part));  // a refused raw block leaves the DIB's result
  }
  return true;
}

bool TViruzIvProc::CopyWholeImageToClipboard(bool alsoRaw) {
  if (!PrepareBitmap(AllowAnyFormat)) return false;
  ClipboardSession session;
  if (!session.IsOpen()) return false;
  ClipboardAccess->Empty();
  if (!PutBlock(CF_DIB, _CopyBitmaptoDIBEx(*workBitmap_, 0, 0, 0, 0, GetDpiX(), GetDpiY()))) return false;
  if (alsoRaw) PutBlock(RawFormat(), RawBlock(*workBitmap_));
  return true;
}

bool TViruzIvProc::SelCutToClip(bool alsoRaw) {
  if (!PrepareBitmap(AllowAnyFormat)) return false;
  int32_t x1, y1, x2, y2;
  std::vector<TPoint> polygon;
  TIEMask* mask = nullptr;
  if (!QuerySelection(x1, y1, x2, y2, polygon, mask)) return false;
  // The cut is refused when its undo entry cannot be stored: the user
  // could not get the cut pixels back.
  if (AutoUndo && !SaveUndoNamed("SelCutToClip", ieuImage)) return false;
  if (!CopyToClipboard(alsoRaw)) return false;
  if (mask && !mask->IsEmpty())
    FillSelection(*workBitmap_, *mask, GetBackground());
  else
    workBitmap_->FillRect(x1, y1, x2 - 1, y2 - 1, GetBackground());
  Update();
  return true;
}

void TViruzIvProc::Clear() {
  if (!PrepareBitmap(AllowAnyFormat)) return;
  if (AutoUndo && !SaveUndoNamed("Clear", ieuImage)) return;
  workBitmap_->Fill(GetBackground());
  Update();
  NotifyFinished();
}

bool TViruzIvProc::PasteFromClipboard() {
  pasteRefusal_.Clear();
  pastePart_.Clear();
  if (!PrepareBitmap(AllowAnyFormat)) return false;
  TIEBitmap pasted;
  pasted.MemoryThreshold = workBitmap_->MemoryThreshold;
  {
    ClipboardSession session;
    if (!session.IsOpen()) return false;
    // Only the first available format is tried.
    if (!DecodeClipboardPicture(AvailableSource(true), pasted, pasteRefusal_, pastePart_)) return false;
  }
  if (AutoUndo && !SaveUndoNamed("PasteFromClipboard", ieuImage)) {
    pastePart_.Clear();
    return false;
  }
  if (!workBitmap_->Assign(pasted)) return RefusedForMemory(pasteRefusal_, pastePart_);
  workBitmap_->QuantizerColors = pasted.QuantizerColors;
  workBitmap_->DisplayRangeMin = pasted.DisplayRangeMin;
  workBitmap_->DisplayRangeMax = pasted.DisplayRangeMax;
  std::copy(std::begin(pasted.ChannelOffsets), std::end(pasted.ChannelOffsets), workBitmap_->ChannelOffsets);
  workBitmap_->DisplayAdjust = pasted.DisplayAdjust;
  workBitmap_->Contrast = pasted.Contrast;
  if (attachedView_) attachedView_->CallBitmapChangeEvents();
  Update();
  return true;
}

bool TViruzIvProc::SelPasteFromClipStretch(bool mergeAlpha) {
  pasteRefusal_.Clear();
  pastePart_.Clear();
  if (!PrepareBitmap(AllowAnyFormat)) return false;
  int32_t x1, y1, x2, y2;
  std::vector<TPoint> polygon;
  TIEMask* mask = nullptr;
  if (!QuerySelection(x1, y1, x2, y2, polygon, mask)) return PasteFromClipboard();
  if (x2 <= x1 || y2 <= y1) return false;
  TIEBitmap source;
  PasteSource kind;
  {
    ClipboardSession session;
    if (!session.IsOpen()) return false;
    kind = AvailableSource(false);
    if (!DecodeClipboardPicture(kind, source, pasteRefusal_, pastePart_)) return false;
  }
  // The picture stretched to the selection's rectangle, in its own pixel
  // format, its alpha channel alongside.
  TIEBitmap stretched;
  stretched.SetLocation(ieInMemory);
  if (!stretched.Allocate(x2 - x1, y2 - y1, source.GetPixelFormat()))
    return RefusedForMemory(pasteRefusal_, pastePart_);
  if (source.PixelFormat == ie8p && source.Palette && stretched.Palette)
    std::copy_n(source.Palette.get(), std::min(source.PaletteLength, stretched.PaletteLength), stretched.Palette.get());
  if (!_IEBmpStretchEx(source, stretched, nullptr, nullptr)) return RefusedForMemory(pasteRefusal_, pastePart_);
  if (source.HasAlphaChannel()) {
    TIEBitmap* alpha = stretched.GetAlphaChannel();
    if (!alpha || !_IEBmpStretchEx(*source.AlphaChannel, *alpha, nullptr, nullptr))
      return RefusedForMemory(pasteRefusal_, pastePart_);
  }
  // The stretched picture lands in the working bitmap's pixel format.
  if (stretched.GetPixelFormat() != workBitmap_->GetPixelFormat() &&
      !stretched.SetPixelFormat(workBitmap_->GetPixelFormat()))
    return RefusedForMemory(pasteRefusal_, pastePart_);
  if (workBitmap_->PixelFormat == ie8p && workBitmap_->Palette && stretched.Palette && source.PixelFormat != ie8p)
    std::copy_n(workBitmap_->Palette.get(), std::min(workBitmap_->PaletteLength, stretched.PaletteLength),
                stretched.Palette.get());
  if (AutoUndo && !SaveUndoNamed("SelPasteFromClipStretch", ieuImage)) {
    pastePart_.Clear();
    return false;
  }
  if (kind == PasteSource::Raw && mask && !mask->IsEmpty()) {
    if (stretched.HasAlphaChannel() && mergeAlpha)
      mask->CopyFromBitmap(*stretched.AlphaChannel, mask->X1, mask->Y1, false);
    stretched.CopyThroughMask(*workBitmap_, *mask);
  } else {
    stretched.CopyRegionTo(*workBitmap_, 0, 0, x1, y1, x2 - x1, y2 - y1);
  }
  Update();
  return true;
}
