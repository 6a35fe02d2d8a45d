#include "imageio/viruzivio.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/rawpixels/rawpixelsfilt.h"
#include "imageio/codecs/jpeg/jpegglue.h"
#include "imageio/iosafefile.h"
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
    if (io_.view_) io_.view_->SetDpiX(dpi);
  }
  void SetViewDpiY(int32_t dpi) override {
    if (io_.view_) io_.view_->SetDpiY(dpi);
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

// The file loader of a built-in type: metafiles are drawn at their own
// size with a transparency mask, the views' own files are handed over.
void LoadBuiltInFile(TViruzIvIO& io, const std::string& fileName, TIOFileType fileType) {
  if (fileType == ioWMF || fileType == ioEMF)
    io.ImportMetafile(fileName, -1, -1, true);
  else if (fileType == ioIEV || fileType == ioLYR || fileType == ioALL)
    io.LoadFromFileVectorsAndLayers(fileName, fileType);
  else
    io.LoadFileOfType(fileName, fileType);
}

}  // namespace

TViruzIvIO::TViruzIvIO() : paramsLink_(std::make_unique<ParamsLink>(*this)) {
  NewOwnBitmap();
  Params = std::make_unique<TIOParamsVals>(paramsLink_.get());
}

TViruzIvIO::~TViruzIvIO() {
  DetachView();
  if (OwnsWorkBitmap) delete WorkBitmap;
}

// --- attachment ---

void TViruzIvIO::NewOwnBitmap() {
  if (OwnsWorkBitmap) delete WorkBitmap;
  WorkBitmap = new TIEBitmap();
  WorkBitmap->BWConversion = BWConversion;
  OwnsWorkBitmap = true;
}

void TViruzIvIO::DetachView() {
  if (view_ && viewRegistration_ >= 0) view_->RemoveBitmapChangeEvent(viewRegistration_);
  view_ = nullptr;
  viewRegistration_ = -1;
}

void TViruzIvIO::SetAttachedViruzIv(TIEIOView* view) {
  DetachView();
  attachedBitmap_ = nullptr;
  if (view) tImage_ = nullptr;
  if (!view) {
    NewOwnBitmap();
    return;
  }
  if (OwnsWorkBitmap) delete WorkBitmap;
  OwnsWorkBitmap = false;
  WorkBitmap = view->GetIEBitmap();
  if (!WorkBitmap) NewOwnBitmap();
  view_ = view;
  viewRegistration_ = view->RegisterBitmapChangeEvent([this](bool destroying) { ViewChanged(destroying); });
}

void TViruzIvIO::SetAttachedIEBitmap(TIEBitmap* bitmap) {
  if (!bitmap && (view_ || tImage_)) return;
  DetachView();
  ReplaceIEBitmap(bitmap);
  if (bitmap) tImage_ = nullptr;
}

void TViruzIvIO::SetAttachedTImage(TImage* image) {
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
  DetachView();
  // Wrapping changes the working bitmap's storage: never do that to a
  // buffer that belongs to somebody else.
  if (!OwnsWorkBitmap) NewOwnBitmap();
  attachedBitmap_ = bitmap;
  WorkBitmap->WrapBitmap(bitmap, true);
  if (bitmap) tImage_ = nullptr;
}

TBitmap* TViruzIvIO::GetBitmap() const {
  if (WorkBitmap && WorkBitmap->Location == ieTBitmap && WorkBitmap->VclBitmap) return WorkBitmap->VclBitmap;
  return attachedBitmap_;
}

void TViruzIvIO::ReplaceIEBitmap(TIEBitmap* bitmap) {
  attachedBitmap_ = nullptr;
  if (!bitmap) {
    NewOwnBitmap();
    return;
  }
  if (bitmap == WorkBitmap) return;
  if (OwnsWorkBitmap) delete WorkBitmap;
  WorkBitmap = bitmap;
  OwnsWorkBitmap = false;
}

void TViruzIvIO::ViewChanged(bool destroying) {
  if (!view_) return;
  if (destroying) {
    // The view's buffer goes with it: never keep pointing at it.
    view_ = nullptr;
    viewRegistration_ = -1;
    if (!OwnsWorkBitmap) NewOwnBitmap();
    return;
  }
  if (TIEBitmap* b = view_->GetIEBitmap()) ReplaceIEBitmap(b);
  Params->SetDpiX(view_->GetDpiX());
  Params->SetDpiY(view_->GetDpiY());
}

TColor TViruzIvIO::GetBackground() const { return view_ ? view_->GetBackground() : Background; }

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
  view_->Update();
  view_->ImageChange();
}

void TViruzIvIO::DoProgress(void* sender, int32_t per) {
  if (OnProgress) OnProgress(sender, per);
}

void TViruzIvIO::DoFinishWork() {
  DoProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

bool TViruzIvIO::DoPreviews(uint16_t pages) {
  if (OnDoPreviews) {
    bool handled = false;
    OnDoPreviews(this, handled);
    if (handled) return true;
  }
  if (!PrepareWorkBitmap(0)) return false;
  if (WorkBitmap->PixelFormat != ie24RGB && WorkBitmap->PixelFormat != ie1g) WorkBitmap->SetPixelFormat(ie24RGB);
  const bool accepted = PreviewsDialogHook && PreviewsDialogHook(*this, pages);
  UpdateAttached();
  return accepted;
}

TIOProgressRecord TViruzIvIO::MakeProgressRecord() {
  TIOProgressRecord r;
  r.fOnProgress = [this](void* sender, int32_t per) { DoProgress(sender, per); };
  r.Sender = this;
  r.Aborting = &Aborting;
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

void TViruzIvIO::RunJob(bool load, const std::function<void()>& body) {
  std::exception_ptr passOn;
  bool threw = false;
  try {
    body();
  } catch (const EFOpenError&) {
    passOn = std::current_exception();
  } catch (const EFCreateError&) {
    passOn = std::current_exception();
  } catch (...) {
    threw = true;
  }
  if (passOn || threw) Aborting = true;
  loadingFromFile_ = false;
  savingToStream_ = false;
  if (load && Aborting) ForgetFile();
  // A reader that failed halfway still shows what it decoded.
  if (load && threw) UpdateAttached();
  DoFinishWork();
  if (passOn) std::rethrow_exception(passOn);
}

// --- the load wrapper ---

void TViruzIvIO::LoadFileOfType(const std::string& fileName, TIOFileType fileType) {
  RunJob(true, [&] {
    Aborting = true;
    const TIECodec* codec = ReaderOf(fileType);
    if (!PrepareWorkBitmap(0) || !codec) return;
    Params->ResetInfo();
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    RunReader(*codec, file, fileName, true);
  });
}

void TViruzIvIO::LoadStreamOfType(TStream& stream, TIOFileType fileType) {
  RunJob(true, [&] {
    Aborting = true;
    const TIECodec* codec = ReaderOf(fileType);
    if (!PrepareWorkBitmap(0) || !codec) return;
    Params->ResetInfo();
    RunReader(*codec, stream, std::string(), false);
  });
}

void TViruzIvIO::LoadFromFileBMPRAW(const std::string& fileName) {
  if (fileName.empty()) return;
  RunJob(true, [&] {
    Aborting = true;
    if (!PrepareWorkBitmap(0)) return;
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadRawPixels(file);
    if (!Aborting) Params->FileName = fileName;
  });
}

void TViruzIvIO::LoadFromStreamBMPRAW(TStream& stream) {
  RunJob(true, [&] {
    Aborting = true;
    if (PrepareWorkBitmap(0)) LoadRawPixels(stream);
  });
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
  codec.Read(*this, stream, progress, false);
  loadingFromFile_ = false;
  ApplyDefaultDPI();
  if (AutoAdjustDPI) AdjustDPI();
  if (!Aborting) {
    Params->FileName = fileName;
    Params->FileType = codec.FileType;
  }
  if (view_) {
    view_->SetDpiX(Params->DpiX);
    view_->SetDpiY(Params->DpiY);
  }
  // A failed load still shows what was decoded.
  UpdateAttached();
}

// --- the save wrapper ---

void TViruzIvIO::SaveFileOfType(const std::string& fileName, TIOFileType fileType) {
  RunJob(false, [&] {
    Aborting = true;
    const TIECodec* codec = WriterOf(fileType);
    if (!PrepareWorkBitmap(0) || !codec || WorkBitmap->IsEmpty()) return;
    // Removes its temporary file unless committed, also when the writer
    // fails.
    TIESafeFileStream file(fileName);
    RunWriter(*codec, file);
    if (!Aborting && !file.Commit()) Aborting = true;
    if (!Aborting) {
      Params->FileName = fileName;
      Params->FileType = fileType;
    }
  });
}

void TViruzIvIO::SaveStreamOfType(TStream& stream, TIOFileType fileType) {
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
  if (!codec.KeepsPixelFormat && WorkBitmap->PixelFormat != ie24RGB && WorkBitmap->PixelFormat != ie1g)
    WorkBitmap->SetPixelFormat(ie24RGB);
  Aborting = false;
  TIOProgressRecord progress = MakeProgressRecord();
  codec.Write(*this, stream, progress);
}

// --- dispatchers ---

void TViruzIvIO::LoadFromFile(const std::string& fileName) {
  if (!WorkBitmap || fileName.empty()) {
    ForgetFile();
    FailAndFinish();
    return;
  }
  // Loading from the web and from video files have no codec in this build.
  const std::string ext = Lower(ExtractFileExt(fileName));
  if (Lower(fileName.substr(0, 7)) == "http://" || ext == ".avi") {
    ForgetFile();
    FailAndFinish();
    return;
  }
  const TIEFileFormatInfo* row = FindFileFormatInfoByExtension(ext);
  if (!row) {
    ForgetFile();
    FailAndFinish();
    return;
  }
  if (row->InternalFormat) {
    LoadBuiltInFile(*this, fileName, row->FileType);
    return;
  }
  LoadOutsideFile(*row, fileName);
}

void TViruzIvIO::LoadFromFileAuto(const std::string& fileName) {
  const TIOFileType t = FindFileFormat(fileName, false);
  if (t != ioUnknown)
    LoadFromFileFormat(fileName, t);
  else
    LoadFromFile(fileName);
}

void TViruzIvIO::LoadFromFileFormat(const std::string& fileName, TIOFileType fileType) {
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
    row.ReadFunction(file, *WorkBitmap, *Params, false, progress);
    if (!Aborting) {
      if (AutoAdjustDPI) AdjustDPI();
      Params->FileName = fileName;
      Params->FileType = row.FileType;
      if (view_) {
        view_->SetDpiX(Params->DpiX);
        view_->SetDpiY(Params->DpiY);
      }
    }
    UpdateAttached();
  });
}

void TViruzIvIO::LoadFromBuffer(const void* buffer, int64_t bufferSize, TIOFileType fileType) {
  TIEMemStream stream(buffer, bufferSize);
  if (fileType != ioUnknown)
    LoadFromStreamFormat(stream, fileType);
  else
    LoadFromStream(stream);
}

void TViruzIvIO::LoadFromStream(TStream& stream) {
  const int64_t pos = stream.Position();
  const TIOFileType t = FindStreamFormat(stream);
  stream.SetPosition(pos);
  LoadStreamByRow(stream, t);
}

void TViruzIvIO::LoadFromStreamFormat(TStream& stream, TIOFileType fileType) {
  if (fileType == ioUnknown)
    LoadFromStream(stream);
  else
    LoadStreamByRow(stream, fileType);
}

void TViruzIvIO::LoadStreamByRow(TStream& stream, TIOFileType fileType) {
  const TIEFileFormatInfo* row = fileType != ioUnknown ? FindFileFormatInfo(fileType) : nullptr;
  if (row && !row->InternalFormat) {
    LoadOutsideStream(*row, stream);
  } else if (row && (fileType == ioIEV || fileType == ioLYR || fileType == ioALL)) {
    LoadFromStreamVectorsAndLayers(stream, fileType);
  } else if (row) {
    LoadStreamOfType(stream, fileType);
  } else {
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
    row.ReadFunction(stream, *WorkBitmap, *Params, false, progress);
    if (AutoAdjustDPI) AdjustDPI();
    if (view_) {
      view_->SetDpiX(Params->DpiX);
      view_->SetDpiY(Params->DpiY);
    }
    UpdateAttached();
  });
}

void TViruzIvIO::SaveToFile(const std::string& fileName) {
  const TIEFileFormatInfo* row = fileName.empty() ? nullptr : FindFileFormatInfoByExtension(ExtractFileExt(fileName));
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
    if (WorkBitmap->PixelFormat != ie24RGB && WorkBitmap->PixelFormat != ie1g) WorkBitmap->SetPixelFormat(ie24RGB);
    std::unique_ptr<TIESafeFileStream> file;
    if (!stream) file = std::make_unique<TIESafeFileStream>(fileName);
    Aborting = false;
    TIOProgressRecord progress = MakeProgressRecord();
    row.WriteFunction(stream ? *stream : *file, *WorkBitmap, *Params, progress);
    if (file && !Aborting && !file->Commit()) Aborting = true;
    if (file && !Aborting) {
      Params->FileName = fileName;
      Params->FileType = row.FileType;
    }
  });
}

// --- parameters only ---

bool TViruzIvIO::ReadParamsOnly(TIOFileType fileType, TStream& stream) {
  TIOProgressRecord progress;
  progress.Aborting = &Aborting;
  if (const TIECodec* codec = ReaderOf(fileType)) {
    codec->Read(*this, stream, progress, true);
    return true;
  }
  const TIEFileFormatInfo* row = FindFileFormatInfo(fileType);
  if (row && !row->InternalFormat && row->ReadFunction) {
    row->ReadFunction(stream, *WorkBitmap, *Params, true, progress);
    return true;
  }
  return false;
}

void TViruzIvIO::ParamsFromFileFormat(const std::string& fileName, TIOFileType fileType) {
  Params->FileType = fileType;
  Params->ResetInfo();
  Aborting = true;
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    Aborting = false;
    if (!ReadParamsOnly(fileType, file)) Aborting = true;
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
