#include "imageio/viruzivio.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/pdf/pdffilt.h"
#include "imageio/codecs/ps/psfilt.h"
#include "imageio/codecs/rawpixels/rawpixelsfilt.h"
#include "imageio/codecs/writercopy.h"
#include "imageio/codecs/jpeg/jpegglue.h"
#include "imageio/iosafefile.h"
#include "imageio/overwhite.h"
#include "imageio/videosession.h"
#include "imagemodel/iedebuglog.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/iestreams.h"

// The parameters object asks its owner for the working bitmap and passes
// resolutions on to the attached view.
class TViruzIvIO::ParamsLink final : public TIOParamsOwner {
 public:
  explicit ParamsLink(TViruzIvIO& io) : io_(io) {}
  TIEBitmap* GetBitmap() override { return io_.WorkBitmap; }
  void SetViewDpiX(int32_t dpi) override {
    io_.CallView([dpi](TIEIOView& v) { v.SetDpiX(dpi); });
  }
  void SetViewDpiY(int32_t dpi) override {
    io_.CallView([dpi](TIEIOView& v) { v.SetDpiY(dpi); });
  }

 private:
  TViruzIvIO& io_;
};

namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The record of a type that can read (write) now, or nullptr.
const TIECodec* ReaderOf(TIOFileType t) {
  const TIECodec* c = FindCodec(t);
  return c && c->CanRead() ? c : nullptr;
}
const TIECodec* WriterOf(TIOFileType t) {
  const TIECodec* c = FindCodec(t);
  return c && c->CanWrite() ? c : nullptr;
}

// The views' own formats, which a load only notes (their records say so).
bool NotesTypeOnly(TIOFileType t) {
  const TIECodec* c = FindCodec(t);
  return c && c->TypeNotedOnly;
}

// The file loader of a built-in type: the views' own files are handed
// over; metafiles are drawn at their own size with a transparency mask.
// The metafile branch stays here rather than in the WMF and EMF records:
// a load by name goes through ImportMetafile, the component's own (and
// overridable) entry, which takes either kind of metafile whatever the
// extension says, names the type by the content and opens the file before
// the player is needed, where the records' stream reader refuses the other
// kind and is not available without the player. A record cannot reach
// ImportMetafile: codecs do not see the component.
void LoadBuiltInFile(TViruzIvIO& io, const std::string& fileName, TIOFileType fileType) {
  if (fileType == ioWMF || fileType == ioEMF)
    io.ImportMetafile(fileName, -1, -1, true);
  else if (NotesTypeOnly(fileType))
    io.LoadFromFileVectorsAndLayers(fileName, fileType);
  else
    io.LoadFileOfType(fileName, fileType);
}

}  // namespace

// The system's words at the end of a file error ("Cannot open file
// "<path>". Permission denied"), first letter in lower case.
std::string TViruzIvIO::SystemErrorText(const std::exception& e) {
  std::string text = e.what();
  const size_t at = text.rfind("\". ");
  text = at == std::string::npos ? std::string() : text.substr(at + 3);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

TViruzIvIO::TViruzIvIO() : paramsLink_(std::make_unique<ParamsLink>(*this)) {
  NewOwnBitmap();
  Params = std::make_unique<TIOParamsVals>(paramsLink_.get());
}

TViruzIvIO::~TViruzIvIO() {
  // The worker writes the working bitmap and Params and posts to the
  // queue: it ends first, then the queue drops what it still holds.
  WaitThreads(false);
  guiQueue_.reset();
  ClosePSFile();
  ClosePDFFile();
  DetachView();
}

// --- attachment ---

void TViruzIvIO::NewOwnBitmap() {
  ownedWorkBitmap_ = std::make_unique<TIEBitmap>();
  WorkBitmap = ownedWorkBitmap_.get();
  WorkBitmap->BWConversion = BWConversion;
}

void TViruzIvIO::UseOutsideBitmap(TIEBitmap* bitmap) {
  ownedWorkBitmap_.reset();
  WorkBitmap = bitmap;
}

void TViruzIvIO::DetachView() {
  if (view_ && viewRegistration_ >= 0) view_->RemoveBitmapChangeEvent(viewRegistration_);
  view_ = nullptr;
  viewRegistration_ = -1;
}

void TViruzIvIO::SetAttachedViruzIv(TIEIOView* view) {
  WaitThreads(false);
  DetachView();
  attachedBitmap_ = nullptr;
  if (view) tImage_ = nullptr;
  if (!view) {
    NewOwnBitmap();
    return;
  }
  UseOutsideBitmap(view->GetIEBitmap());
  if (!WorkBitmap) NewOwnBitmap();
  view_ = view;
  viewRegistration_ = view->RegisterBitmapChangeEvent([this](bool destroying) { ViewChanged(destroying); });
}

void TViruzIvIO::SetAttachedIEBitmap(TIEBitmap* bitmap) {
  if (!bitmap && (view_ || tImage_)) return;
  WaitThreads(false);
  DetachView();
  ReplaceIEBitmap(bitmap);
  if (bitmap) tImage_ = nullptr;
}

void TViruzIvIO::SetAttachedTImage(TImage* image) {
  WaitThreads(false);
  DetachView();
  tImage_ = image;
  if (!image) {
    if (WorkBitmap) WorkBitmap->FreeImage(true);
    return;
  }
  SetAttachedBitmap(&image->Picture);
  tImage_ = image;
}

void TViruzIvIO::SetAttachedBitmap(TBitmap* bitmap) {
  if (!bitmap && (view_ || tImage_)) return;
  WaitThreads(false);
  DetachView();
  // Wrapping changes the working bitmap's storage: never do that to a
  // buffer that belongs to somebody else.
  if (!OwnsWorkBitmap()) NewOwnBitmap();
  attachedBitmap_ = bitmap;
  WorkBitmap->WrapBitmap(bitmap, true);
  if (bitmap) tImage_ = nullptr;
}

TBitmap* TViruzIvIO::GetBitmap() const {
  if (WorkBitmap && WorkBitmap->Location == ieTBitmap && WorkBitmap->VclBitmap) return WorkBitmap->VclBitmap;
  return attachedBitmap_;
}

void TViruzIvIO::ReplaceIEBitmap(TIEBitmap* bitmap) {
  WaitThreads(false);
  attachedBitmap_ = nullptr;
  if (!bitmap) {
    NewOwnBitmap();
    return;
  }
  if (bitmap == WorkBitmap) return;
  UseOutsideBitmap(bitmap);
}

void TViruzIvIO::ViewChanged(bool destroying) {
  if (!view_) return;
  // A worker may be filling the view's buffer: a view that goes away
  // stops it (its finish still arrives, as failed); a new buffer waits
  // until the worker has let go of the old one.
  WaitThreads(destroying);
  if (destroying) {
    // The view's buffer goes with it: never keep pointing at it.
    view_ = nullptr;
    viewRegistration_ = -1;
    if (!OwnsWorkBitmap()) NewOwnBitmap();
    return;
  }
  if (TIEBitmap* b = view_->GetIEBitmap()) ReplaceIEBitmap(b);
  Params->SetDpiX(view_->GetDpiX());
  Params->SetDpiY(view_->GetDpiY());
}

TColor TViruzIvIO::GetBackground() const {
  if (InIOThread()) return jobBackground_;
  return view_ ? view_->GetBackground() : Background;
}

void TViruzIvIO::SetBackground(TColor color) {
  if (!view_) Background = color;
}

void TViruzIvIO::SetBWConversion(uint8_t value) {
  if (WorkBitmap) WorkBitmap->BWConversion = value;
  BWConversion = value;
}

// --- services ---

bool TViruzIvIO::PrepareWorkBitmap(uint16_t allowed) {
  if (!WorkBitmap) return false;
  // An attached bitmap may have been reshaped by its owner since the last
  // call: every load, save and print starts here, on its geometry.
  WorkBitmap->SyncFromVclBitmap();
  return allowed == 0 || (allowed & (1u << WorkBitmap->PixelFormat)) != 0;
}

void TViruzIvIO::ApplyDefaultDPI() {
  if (Params->DpiX < 2) Params->SetDpiX(DefaultDpiX);
  if (Params->DpiY < 2) Params->SetDpiY(DefaultDpiY);
}

namespace {

// The new size of the rule shared by AdjustDPI and AdjustBitmapDPI; false
// when nothing is to change or the size is refused. Computed in doubles
// (exact for every 32-bit operand) and checked against the buffer's limit
// before anything is converted.
bool SquarePixelSize(int32_t w, int32_t h, int32_t dpiX, int32_t dpiY, int32_t& newW, int32_t& newH) {
  if (dpiX == dpiY || dpiX <= 0 || dpiY <= 0 || w <= 0 || h <= 0) return false;
  newW = w;
  newH = h;
  const double v = h < w ? std::trunc(double(h) / dpiY * dpiX) : std::trunc(double(w) / dpiX * dpiY);
  if (!(v >= 1 && v <= kMaxImageSide)) return false;
  (h < w ? newH : newW) = int32_t(v);
  return true;
}

// Source stretched (or resampled) into a new bitmap of the new size.
std::unique_ptr<TIEBitmap> StretchTo(TIEBitmap& source, int32_t w, int32_t h, bool filtered) {
  auto dst = std::make_unique<TIEBitmap>();
  if (filtered) {
    if (source.PixelFormat != ie24RGB && !source.SetPixelFormat(ie24RGB)) return nullptr;
    if (!dst->Allocate(w, h, ie24RGB) || !FastLinearResample(source, *dst, nullptr, {})) return nullptr;
    return dst;
  }
  if (!dst->Allocate(w, h, source.PixelFormat) || !_IEBmpStretchEx(source, *dst, nullptr, {})) return nullptr;
  if (source.PixelFormat == ie8p)
    for (int32_t i = 0; i < 256; ++i) {
      TRGB c;
      source.GetPaletteEntry(i, c);
      dst->SetPaletteEntry(i, c);
    }
  return dst;
}

}  // namespace

void TViruzIvIO::AdjustDPI() {
  if (!PrepareWorkBitmap(0) || WorkBitmap->IsEmpty()) return;
  int32_t newW = 0, newH = 0;
  if (!SquarePixelSize(WorkBitmap->Width, WorkBitmap->Height, Params->DpiX, Params->DpiY, newW, newH)) return;
  const bool heightChanges = WorkBitmap->Height < WorkBitmap->Width;
  std::unique_ptr<TIEBitmap> alpha;
  if (WorkBitmap->HasAlphaChannel()) {
    alpha = std::make_unique<TIEBitmap>();
    if (!alpha->Assign(*WorkBitmap->AlphaChannel)) return;
  }
  std::unique_ptr<TIEBitmap> stretched = StretchTo(*WorkBitmap, newW, newH, FilteredAdjustDPI);
  if (!stretched || !WorkBitmap->Assign(*stretched)) return;
  if (alpha) {
    if (TIEBitmap* a = WorkBitmap->GetAlphaChannel()) _IEBmpStretchEx(*alpha, *a, nullptr, {});
  }
  // The resolution fields are written directly: the EXIF ones keep theirs.
  if (heightChanges)
    Params->DpiY = Params->DpiX;
  else
    Params->DpiX = Params->DpiY;
  Params->Width = newW;
  Params->Height = newH;
}

std::unique_ptr<TIEBitmap> AdjustBitmapDPI(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered) {
  int32_t newW = 0, newH = 0;
  if (!SquarePixelSize(bitmap.Width, bitmap.Height, params.DpiX, params.DpiY, newW, newH)) return nullptr;
  std::unique_ptr<TIEBitmap> dst;
  if (filtered && bitmap.PixelFormat != ie24RGB) {
    TIEBitmap copy;
    if (!copy.Assign(bitmap) || !copy.SetPixelFormat(ie24RGB)) return nullptr;
    dst = StretchTo(copy, newW, newH, true);
  } else {
    dst = StretchTo(bitmap, newW, newH, filtered);
  }
  if (!dst) return nullptr;
  if (bitmap.Height < bitmap.Width)
    params.SetDpiY(params.DpiX);
  else
    params.SetDpiX(params.DpiY);
  params.Width = newW;
  params.Height = newH;
  return dst;
}

void TViruzIvIO::UpdateAttached() {
  if (!view_) return;
  CallView([](TIEIOView& v) {
    v.Update();
    v.ImageChange();
  });
}

// On the worker the events are posted, and the handler is looked up when
// the call runs on the GUI thread (it may have changed meanwhile). A copy
// of the handler is called: it may destroy this component.
void TViruzIvIO::DoProgress(void* sender, int32_t per) {
  if (!InIOThread()) {
    const bool before = Aborting;
    if (const TIEProgressEvent handler = OnProgress) handler(sender, per);
    // The handler asked the work to stop.
    if (!before && Aborting) AbortReason.Set(iearCancelled);
    return;
  }
  if (abortWait_) {
    AbortReason.Set(iearCancelled);
    Aborting = true;
  }
  // Codecs report every row: only a new percent is worth an event.
  if (per == jobPercent_) return;
  jobPercent_ = per;
  PostToGui([this, sender, per] {
    const bool before = Aborting;
    if (const TIEProgressEvent handler = OnProgress) handler(sender, per);
    if (!before && Aborting) AbortReason.Set(iearCancelled);
  });
}

void TViruzIvIO::DoFinishWork() {
  const bool onWorker = InIOThread();
  if (onWorker) {
    PostViewCalls();
    jobPercent_ = -1;  // the 100 just before the finish is always posted
  }
  DoProgress(this, 100);
  if (!onWorker) {
    if (const TIENotifyEvent handler = OnFinishWork) handler(this);
    return;
  }
  jobFinished_ = true;
  PostToGui([this] {
    if (const TIENotifyEvent handler = OnFinishWork) handler(this);
  });
}

void TViruzIvIO::PassDpiToView() {
  CallView([x = Params->DpiX, y = Params->DpiY](TIEIOView& v) {
    v.SetDpiX(x);
    v.SetDpiY(y);
  });
}

void TViruzIvIO::CallView(std::function<void(TIEIOView&)> call) {
  if (!view_) return;  // attachments change only while no worker runs
  if (!InIOThread()) {
    call(*view_);
    return;
  }
  jobViewCalls_.push_back([this, call = std::move(call)] {
    if (view_) call(*view_);
  });
}

// The work is done with the buffer: now the view may look at it.
void TViruzIvIO::PostViewCalls() {
  for (auto& call : jobViewCalls_) PostToGui(std::move(call));
  jobViewCalls_.clear();
}

void TViruzIvIO::PostToGui(std::function<void()> call) {
  // Made on the calling thread before the first hand-off; a worker runs
  // only while it exists.
  if (guiQueue_) guiQueue_->Post(std::move(call));
}

// --- the worker thread ---

bool TViruzIvIO::HandOff(std::function<void()> again) {
  if (InIOThread()) return false;
  if (AsyncMode && !OwnsWorkBitmap() && !guiQueue_ && GuiQueueFactory) guiQueue_ = GuiQueueFactory();
  if (!AsyncMode || OwnsWorkBitmap() || !guiQueue_) {
    WaitThreads(false);
    AbortReason.Clear();
    return false;
  }
  const TColor background = GetBackground();
  thread_.Start([this, again = std::move(again), background] {
    jobBackground_ = background;
    jobFinished_ = false;
    jobPercent_ = -1;
    try {
      AbortReason.Clear();
      if (abortWait_) {
        AbortReason.Set(iearCancelled);
        Aborting = true;  // handed over before an aborting wait: never started
      } else {
        again();
      }
    } catch (...) {
      DebugLog("Exception in TIEIOThread.Execute");
      Aborting = true;
    }
    // Whoever waits for this call learns of its end, also when it raised
    // before its own finish or returned without one.
    try {
      if (!jobFinished_) DoFinishWork();
      PostViewCalls();  // those made after the finish
    } catch (...) {
      DebugLog("Exception in TIEIOThread.Execute");
    }
  });
  return true;
}

void TViruzIvIO::WaitThreads(bool abort) {
  if (InIOThread() || !thread_.Busy()) return;
  if (abort) {
    AbortReason.Set(iearCancelled);
    abortWait_ = true;
    Aborting = true;
  }
  thread_.Wait();
  abortWait_ = false;
}

bool TViruzIvIO::DoPreviews(uint16_t pages) {
  WaitThreads(false);
  if (OnDoPreviews) {
    bool handled = false;
    OnDoPreviews(this, handled);
    if (handled) return true;
  }
  // The picture stays as it is: the pages judge their choices by its
  // format, and the save that follows writes a converted copy where the
  // writer needs one.
  if (!PrepareWorkBitmap(0)) return false;
  const bool accepted = PreviewsDialogHook && PreviewsDialogHook(*this, pages);
  UpdateAttached();
  return accepted;
}

TIOProgressRecord TViruzIvIO::MakeProgressRecord() {
  TIOProgressRecord r;
  r.fOnProgress = [this](void* sender, int32_t per) { DoProgress(sender, per); };
  r.Sender = this;
  r.Aborting = &Aborting;
  r.Reason = &AbortReason;
  return r;
}

void TViruzIvIO::ForgetFile() {
  Params->FileName.clear();
  Params->FileType = ioUnknown;
}

void TViruzIvIO::FailAndFinish() {
  Aborting = true;
  DoFinishWork();
}

// Every raster the readers make on the loading thread, and the memory they
// hand the decoder libraries, is held to the parameters' limits.
std::shared_ptr<TIEResourceBudget> TViruzIvIO::NewLoadBudget() {
  TIOProgressRecord target;
  target.Aborting = &Aborting;
  target.Reason = &AbortReason;
  const TIEResourceLimits limits = Params ? Params->LoadLimits() : DefaultResourceLimits;
  return std::make_shared<TIEResourceBudget>(limits, &target);
}

// A format that is written but not read says so.
void TViruzIvIO::RefuseUnread(TIOFileType fileType) {
  const TIECodec* codec = FindCodec(fileType);
  if (codec && codec->NotReadText) AbortReason.Set(iearUnsupported, codec->NotReadText);
}

void TViruzIvIO::FailUnrecognised(const std::string& fileName) {
  bool readable = true;
  if (!fileName.empty()) {
    try {
      TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    } catch (const EFOpenError& e) {
      AbortReason.Set(iearFileAccess, SystemErrorText(e));
      readable = false;
    }
  }
  if (readable) AbortReason.Set(iearUnsupported, kNotAPictureFormatText);
  ForgetFile();
  FailAndFinish();
}

void TViruzIvIO::RunJob(bool load, const std::function<void()>& body) {
  // Every run starts without a failure: on the worker no hand-off clears
  // between the calls of one job, and the content's reader that follows a
  // failed extension reader must give its own outcome, not the first one's.
  // A cancel asked for meanwhile stands.
  if (!abortWait_) {
    Aborting = false;
    AbortReason.Clear();
  }
  std::exception_ptr passOn;
  bool threw = false;
  try {
    if (load) {
      TIEResourceScope scope(NewLoadBudget());
      body();
    } else {
      body();
    }
  } catch (const EFOpenError& e) {
    AbortReason.Set(iearFileAccess, SystemErrorText(e));
    passOn = std::current_exception();
  } catch (const EFCreateError& e) {
    AbortReason.Set(iearFileAccess, SystemErrorText(e));
    passOn = std::current_exception();
  } catch (const EStreamError&) {
    // A reader asked for bytes the file does not have; a writer could not
    // write them.
    AbortReason.Set(load ? iearTruncated : iearFileAccess);
    threw = true;
  } catch (const std::bad_alloc&) {
    AbortReason.Set(iearTooLarge);
    threw = true;
  } catch (...) {
    threw = true;
  }
  if (passOn || threw) Aborting = true;
  if (load && Aborting) CompleteLoadReason(AbortReason);
  loadingFromFile_ = false;
  savingToStream_ = false;
  if (load && Aborting) ForgetFile();
  // A reader that failed halfway still shows what it decoded.
  if (load && threw) UpdateAttached();
  if (load && Aborting && holdFailedFinish_ && !passOn) {
    finishHeld_ = true;
    return;
  }
  DoFinishWork();
  if (passOn) std::rethrow_exception(passOn);
}

// --- the load wrapper ---

void TViruzIvIO::LoadFileOfType(const std::string& fileName, TIOFileType fileType) {
  if (HandOff([this, fileName, fileType] { LoadFileOfType(fileName, fileType); })) return;
  RunJob(true, [&] {
    Aborting = true;
    const TIECodec* codec = ReaderOf(fileType);
    if (!codec) RefuseUnread(fileType);
    if (!PrepareWorkBitmap(0) || !codec) return;
    Params->ResetInfo();
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    RunReader(*codec, file, fileName, true);
  });
}

void TViruzIvIO::LoadStreamOfType(TStream& stream, TIOFileType fileType) {
  if (HandOff([this, s = &stream, fileType] { LoadStreamOfType(*s, fileType); })) return;
  RunStreamLoad(stream, fileType);
}

void TViruzIvIO::RunStreamLoad(TStream& stream, TIOFileType fileType) {
  RunJob(true, [&] {
    Aborting = true;
    const TIECodec* codec = ReaderOf(fileType);
    if (!codec) RefuseUnread(fileType);
    if (!PrepareWorkBitmap(0) || !codec) return;
    Params->ResetInfo();
    RunReader(*codec, stream, std::string(), false);
  });
}

void TViruzIvIO::ClosePSFile() {
  if (psContext_ && psStream_) {
    TIOProgressRecord progress;
    progress.Aborting = &Aborting;
    progress.Reason = &AbortReason;
    PostScriptEnd(psContext_, *psStream_, progress);
  }
  psContext_.reset();
  psStream_.reset();
}

void TViruzIvIO::ClosePDFFile() {
  if (pdfContext_ && pdfStream_ && Params) {
    TIOProgressRecord progress;
    progress.Aborting = &Aborting;
    progress.Reason = &AbortReason;
    PdfEnd(pdfContext_, *pdfStream_, *Params, progress);
  }
  pdfContext_.reset();
  pdfStream_.reset();
}

void TViruzIvIO::LoadRawPixels(TStream& stream) {
  Params->ResetInfo();
  Aborting = false;
  TIOProgressRecord progress = MakeProgressRecord();
  WorkBitmap->RemoveAlphaChannel();
  ReadRawPixels(stream, *WorkBitmap, *Params, progress);
  if (!Aborting) {
    Params->FileName.clear();
    Params->FileType = ioBMPRAW;
  }
  UpdateAttached();
}

void TViruzIvIO::RunReader(const TIECodec& codec, TStream& stream, const std::string& fileName, bool fromFile) {
  Aborting = false;
  TIOProgressRecord progress = MakeProgressRecord();
  loadingFromFile_ = fromFile;
  WorkBitmap->RemoveAlphaChannel();
  // The reader's picture gets new storage, which starts as zeros, rather
  // than the last picture's: a cut file's rows the data never reached are
  // black, the same on every load, instead of the earlier picture.
  WorkBitmap->Reallocate = true;
  TIOCodecContext context = MakeCodecContext();
  codec.Read(context, stream, progress, false);
  TakeCodecContext(context);
  loadingFromFile_ = false;
  ApplyDefaultDPI();
  if (AutoAdjustDPI) AdjustDPI();
  if (!Aborting) {
    Params->FileName = fileName;
    Params->FileType = codec.FileType;
  }
  PassDpiToView();
  // A failed load still shows what was decoded.
  UpdateAttached();
}

// --- the save wrapper ---

void TViruzIvIO::SaveFileOfType(const std::string& fileName, TIOFileType fileType) {
  if (HandOff([this, fileName, fileType] { SaveFileOfType(fileName, fileType); })) return;
  RunJob(false, [&] {
    Aborting = true;
    const TIECodec* codec = WriterOf(fileType);
    if (!PrepareWorkBitmap(0) || !codec || WorkBitmap->IsEmpty()) return;
    // Removes its temporary file unless committed, also when the writer
    // fails.
    TIESafeFileStream file(fileName);
    RunWriter(*codec, file);
    if (!Aborting && !file.Commit()) {
      AbortReason.Set(iearFileAccess, file.CommitError());
      Aborting = true;
    }
    if (!Aborting) {
      Params->FileName = fileName;
      Params->FileType = fileType;
    }
  });
}

void TViruzIvIO::SaveStreamOfType(TStream& stream, TIOFileType fileType) {
  if (HandOff([this, s = &stream, fileType] { SaveStreamOfType(*s, fileType); })) return;
  RunJob(false, [&] {
    Aborting = true;
    const TIECodec* codec = WriterOf(fileType);
    if (!PrepareWorkBitmap(0) || !codec || WorkBitmap->IsEmpty()) return;
    savingToStream_ = true;
    RunWriter(*codec, stream);
  });
}

void TViruzIvIO::UpdatePhotoshopResolution() {
  if (Params) ::UpdatePhotoshopResolution(*Params);
}

void TViruzIvIO::RunWriter(const TIECodec& codec, TStream& stream) {
  Aborting = false;
  TIOProgressRecord progress = MakeProgressRecord();
  TIOCodecContext context = MakeCodecContext();
  // A save never changes the document: a writer that takes only 24-bit
  // colour or 1 bit gets a converted copy.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* picture = WorkBitmap;
  if (!codec.KeepsPixelFormat && picture->PixelFormat != ie1g) picture = BitmapInFormat(*WorkBitmap, ie24RGB, copy);
  // A file that keeps no transparency gets the picture as the view shows
  // it over white, as editors flatten on export, not the colours under its
  // alpha (a soft shadow would be a black band), in the picture's own
  // format where the writer takes it (16-bit gray stays 16-bit). The copy
  // keeps an opaque alpha channel, so that the writer lays the file out as
  // it would for the picture (32-bit BMP).
  if (picture && !(codec.KeepsAlpha && codec.KeepsAlpha(*picture, *Params)) && HasSeeThroughPixels(*picture)) {
    if (copy) {
      if (!ComposeOverWhite(*copy, TOverWhiteFormats::Kept)) picture = nullptr;
    } else {
      copy = FlattenedOverWhite(*picture, TOverWhiteFormats::Kept);
      picture = copy.get();
    }
    if (picture && !picture->GetAlphaChannel()) picture = nullptr;
  }
  if (!picture) {
    progress.Abort(iearTooLarge);
    return;
  }
  context.WorkBitmap = picture;
  codec.Write(context, stream, progress);
  TakeCodecContext(context);
}

TIOCodecContext TViruzIvIO::MakeCodecContext() {
  TIOCodecContext context;
  context.WorkBitmap = WorkBitmap;
  context.Params = Params.get();
  context.StreamHeaders = StreamHeaders;
  context.LoadingFromFile = loadingFromFile_;
  context.SavingToStream = savingToStream_;
  context.ReadsStreamHeader = useHeader_ >= 0 ? useHeader_ == 1 : StreamHeaders && !loadingFromFile_;
  context.Background = GetBackground();
  context.View = view_;
  context.CallView = [this](std::function<void(TIEIOView&)> call) { CallView(std::move(call)); };
  return context;
}

void TViruzIvIO::TakeCodecContext(const TIOCodecContext& context) {
  if (context.BackgroundChanged) SetBackground(context.Background);
}

// --- dispatchers ---

// The dispatchers hand off before they look at the file, so that format
// recognition too runs on the worker.
void TViruzIvIO::LoadFromFile(const std::string& fileName) {
  if (HandOff([this, fileName] { LoadFromFile(fileName); })) return;
  if (!WorkBitmap || fileName.empty()) {
    ForgetFile();
    FailAndFinish();
    return;
  }
  // An address is no format (what comes back is recognised by its content),
  // so it has no record to carry this branch.
  const std::string lowerName = Lower(fileName.substr(0, 8));
  if (lowerName.starts_with("http://") || lowerName.starts_with("https://")) {
    LoadFromURL(fileName);
    return;
  }
  // AVI is taken by its extension before the registry (its record is for
  // recognition only): the frame is read by name through the component's
  // own video file, the one OpenAVIFile opens and this load closes, which
  // no codec record can reach.
  const std::string ext = Lower(ExtractFileExt(fileName));
  if (ext == ".avi") {
    LoadAVIByName(fileName);
    return;
  }
  const TIEFileFormatInfo* row = FindFileFormatInfoByExtension(ext);
  if (!row) {
    // A name no format claims (none, a variant's own such as PSB, Targa's
    // WIN) leaves the choice to the content: a picture of a format read
    // here loads, and one of a variant not read is refused with the
    // reader's reason rather than passing for no picture at all.
    const TIOFileType byContent = FindFileFormat(fileName, false);
    if (byContent != ioUnknown) {
      LoadFromFileFormat(fileName, byContent);
      return;
    }
    FailUnrecognised(fileName);
    return;
  }
  LoadByExtension(*row, fileName);
}

// A picture whose name says another format than its content (a PNG saved
// as .jpg, as browsers and mail programs often do) fails the extension's
// reader; the content then decides, as it does for a name no format
// claims, and the content's reader gives the reason if it fails too. A
// file its extension's reader loads, a damaged file of the extension's own
// format, a cancelled load and a file that cannot be opened end as they
// did, with their one finish. Both readers are one load: the processor
// time the first spent in the worker is not the second's to spend again.
void TViruzIvIO::LoadByExtension(const TIEFileFormatInfo& row, const std::string& fileName) {
  std::optional<TIEResourceScope> load;
  if (!CurrentResourceBudget()) load.emplace(NewLoadBudget());
  holdFailedFinish_ = true;
  finishHeld_ = false;
  try {
    if (row.InternalFormat)
      LoadBuiltInFile(*this, fileName, row.FileType);
    else
      LoadOutsideFile(row, fileName);
  } catch (...) {
    holdFailedFinish_ = false;
    throw;
  }
  holdFailedFinish_ = false;
  if (!finishHeld_) return;
  finishHeld_ = false;
  const TIEAbortKind kind = AbortReason.Kind();
  const TIOFileType byContent =
      kind == iearCancelled || kind == iearFileAccess ? ioUnknown : FindFileFormat(fileName, false);
  if (byContent != ioUnknown && byContent != row.FileType) {
    LoadFromFileFormat(fileName, byContent);
    return;
  }
  DoFinishWork();
}

void TViruzIvIO::LoadFromFileAuto(const std::string& fileName) {
  if (HandOff([this, fileName] { LoadFromFileAuto(fileName); })) return;
  const TIOFileType t = FindFileFormat(fileName, false);
  if (t != ioUnknown)
    LoadFromFileFormat(fileName, t);
  else
    LoadFromFile(fileName);
}

void TViruzIvIO::LoadFromFileFormat(const std::string& fileName, TIOFileType fileType) {
  if (HandOff([this, fileName, fileType] { LoadFromFileFormat(fileName, fileType); })) return;
  // AVI content has no row: its frames are read by name (LoadFromFile).
  if (fileType == ioAVI) {
    LoadAVIByName(fileName);
    return;
  }
  const TIEFileFormatInfo* row = FindFileFormatInfo(fileType);
  if (!row) {
    ForgetFile();
    FailAndFinish();
    return;
  }
  if (row->InternalFormat) {
    LoadBuiltInFile(*this, fileName, fileType);
    return;
  }
  LoadOutsideFile(*row, fileName);
}

void TViruzIvIO::LoadOutsideFile(const TIEFileFormatInfo& row, const std::string& fileName) {
  RunJob(true, [&] {
    ForgetFile();
    Params->ResetInfo();
    Aborting = true;
    if (row.InternalFormat || !row.ReadFunction || !PrepareWorkBitmap(0)) return;
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    Aborting = false;
    TIOProgressRecord progress = MakeProgressRecord();
    WorkBitmap->Reallocate = true;  // as in RunReader
    row.ReadFunction(file, *WorkBitmap, *Params, false, progress);
    if (!Aborting) {
      if (AutoAdjustDPI) AdjustDPI();
      Params->FileName = fileName;
      Params->FileType = row.FileType;
      PassDpiToView();
    }
    UpdateAttached();
  });
}

void TViruzIvIO::LoadFromBuffer(const void* buffer, int64_t bufferSize, TIOFileType fileType) {
  // Handed over whole: the stream over the buffer lives on the worker.
  if (HandOff([this, buffer, bufferSize, fileType] { LoadFromBuffer(buffer, bufferSize, fileType); })) return;
  TIEMemStream stream(buffer, bufferSize);
  if (fileType != ioUnknown)
    LoadFromStreamFormat(stream, fileType);
  else
    LoadFromStream(stream);
}

void TViruzIvIO::LoadFromStream(TStream& stream) {
  if (HandOff([this, s = &stream] { LoadFromStream(*s); })) return;
  const int64_t pos = stream.Position();
  const TIOFileType t = FindStreamFormat(stream);
  stream.SetPosition(pos);
  LoadStreamByRow(stream, t);
}

void TViruzIvIO::LoadFromStreamFormat(TStream& stream, TIOFileType fileType) {
  if (HandOff([this, s = &stream, fileType] { LoadFromStreamFormat(*s, fileType); })) return;
  if (fileType == ioUnknown)
    LoadFromStream(stream);
  else
    LoadStreamByRow(stream, fileType);
}

void TViruzIvIO::LoadStreamByRow(TStream& stream, TIOFileType fileType) {
  const TIEFileFormatInfo* row = fileType != ioUnknown ? FindFileFormatInfo(fileType) : nullptr;
  if (row && !row->InternalFormat) {
    LoadOutsideStream(*row, stream);
  } else if (row && NotesTypeOnly(fileType)) {
    LoadFromStreamVectorsAndLayers(stream, fileType);
  } else if (row) {
    LoadStreamOfType(stream, fileType);
  } else if (fileType == ioUnknown) {
    FailUnrecognised(std::string());
  } else {
    // AVI frames come through the video reader, which opens a file by its
    // name: bytes in memory cannot reach it.
    if (fileType == ioAVI) AbortReason.Set(iearUnsupported, "is an AVI video held in memory rather than in a file");
    ForgetFile();
    FailAndFinish();
  }
}

void TViruzIvIO::LoadOutsideStream(const TIEFileFormatInfo& row, TStream& stream) {
  RunJob(true, [&] {
    Params->ResetInfo();
    ForgetFile();
    Aborting = true;
    if (!row.ReadFunction || !PrepareWorkBitmap(0)) return;
    Aborting = false;
    Params->FileType = row.FileType;
    TIOProgressRecord progress = MakeProgressRecord();
    WorkBitmap->Reallocate = true;  // as in RunReader
    row.ReadFunction(stream, *WorkBitmap, *Params, false, progress);
    if (AutoAdjustDPI) AdjustDPI();
    PassDpiToView();
    UpdateAttached();
  });
}

void TViruzIvIO::SaveToFile(const std::string& fileName) {
  if (HandOff([this, fileName] { SaveToFile(fileName); })) return;
  const TIEFileFormatInfo* row = fileName.empty() ? nullptr : FindSaveFormatInfoByExtension(ExtractFileExt(fileName));
  if (!row) {
    FailAndFinish();
    return;
  }
  if (row->InternalFormat)
    SaveFileOfType(fileName, row->FileType);
  else
    SaveOutside(*row, nullptr, fileName);
}

void TViruzIvIO::SaveToStream(TStream& stream, TIOFileType fileType) {
  if (HandOff([this, s = &stream, fileType] { SaveToStream(*s, fileType); })) return;
  const TIEFileFormatInfo* row = FindFileFormatInfo(fileType);
  if (row && !row->InternalFormat)
    SaveOutside(*row, &stream, std::string());
  else
    SaveStreamOfType(stream, fileType);
}

void TViruzIvIO::SaveOutside(const TIEFileFormatInfo& row, TStream* stream, const std::string& fileName) {
  RunJob(false, [&] {
    Aborting = true;
    if (!row.WriteFunction || !PrepareWorkBitmap(0)) return;
    // The outside writer takes 24-bit colour or 1 bit: it writes a
    // converted copy, and the document stays as it is.
    std::unique_ptr<TIEBitmap> copy;
    TIEBitmap* picture = WorkBitmap->PixelFormat == ie1g ? WorkBitmap : BitmapInFormat(*WorkBitmap, ie24RGB, copy);
    if (!picture) {
      AbortReason.Set(iearTooLarge);
      return;
    }
    std::unique_ptr<TIESafeFileStream> file;
    if (!stream) file = std::make_unique<TIESafeFileStream>(fileName);
    Aborting = false;
    TIOProgressRecord progress = MakeProgressRecord();
    row.WriteFunction(stream ? *stream : *file, *picture, *Params, progress);
    if (file && !Aborting && !file->Commit()) {
      AbortReason.Set(iearFileAccess, file->CommitError());
      Aborting = true;
    }
    if (file && !Aborting) {
      Params->FileName = fileName;
      Params->FileType = row.FileType;
    }
  });
}

// --- parameters only ---

bool TViruzIvIO::ReadParamsOnly(TIOFileType fileType, TStream& stream) {
  // No progress is reported; the reason of a refusal is.
  TIOProgressRecord progress;
  progress.Aborting = &Aborting;
  progress.Reason = &AbortReason;
  TIEResourceScope scope(NewLoadBudget());
  if (const TIECodec* codec = ReaderOf(fileType)) {
    TIOCodecContext context = MakeCodecContext();
    codec->Read(context, stream, progress, true);
    TakeCodecContext(context);
    return true;
  }
  const TIEFileFormatInfo* row = FindFileFormatInfo(fileType);
  if (row && !row->InternalFormat && row->ReadFunction) {
    row->ReadFunction(stream, *WorkBitmap, *Params, true, progress);
    return true;
  }
  return false;
}

// The parameters-only reads run on the calling thread, after the worker.
void TViruzIvIO::ParamsFromFileFormat(const std::string& fileName, TIOFileType fileType) {
  WaitThreads(false);
  AbortReason.Clear();
  Params->FileType = fileType;
  Params->ResetInfo();
  Aborting = true;
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    Aborting = false;
    if (!ReadParamsOnly(fileType, file)) Aborting = true;
  } catch (const EFOpenError& e) {
    AbortReason.Set(iearFileAccess, SystemErrorText(e));
    Aborting = true;
  } catch (...) {
    Aborting = true;
  }
  if (Aborting)
    ForgetFile();
  else
    Params->FileName = fileName;
  DoFinishWork();
}

void TViruzIvIO::ParamsFromStreamFormat(TStream& stream, TIOFileType fileType) {
  WaitThreads(false);
  AbortReason.Clear();
  Params->FileType = fileType;
  Params->ResetInfo();
  Aborting = false;
  try {
    if (!ReadParamsOnly(fileType, stream)) Aborting = true;
  } catch (...) {
    Aborting = true;
  }
  if (Aborting) Params->FileType = ioUnknown;
  DoFinishWork();
}

void TViruzIvIO::ParamsFromFile(const std::string& fileName) {
  ParamsFromFileFormat(fileName, FindFileFormat(fileName, true));
}

void TViruzIvIO::ParamsFromStream(TStream& stream) {
  const int64_t pos = stream.Position();
  const TIOFileType t = FindStreamFormat(stream);
  stream.SetPosition(pos);
  ParamsFromStreamFormat(stream, t);
}

std::string DescribeAbortReason(const TViruzIvIO& io, bool saving) {
  return DescribeAbortReason(io.AbortReason, saving);
}
