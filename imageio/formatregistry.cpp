#include "imageio/formatregistry.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "imageio/formatprobes.h"
#include "imageio/lzwhooks.h"
#include "platform/stream.h"

namespace {

constexpr size_t kMaxShortString = 80;

struct BuiltInRow {
  TIOFileType type;
  const char* name;
  const char* extensions;
  uint16_t page;
  bool readable;
  bool writable;
};

// List order matters: lookups return the first match and the picture
// dialogs list the formats in this order.
constexpr BuiltInRow kBuiltInRows[] = {
    {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", iepTIFF, true, true},
    {ioGIF, "CompuServe Bitmap", "GIF", iepGIF, true, true},
    {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", iepJPEG, true, true},
    {ioPCX, "PaintBrush", "PCX", iepPCX, true, true},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", iepBMP, true, true},
    {ioICO, "Windows Icon", "ICO", 0, true, true},
    {ioCUR, "Windows Cursor", "CUR", 0, true, false},
    {ioPNG, "Portable Network Graphics", "PNG", iepPNG, true, true},
    {ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", 0, true, false},
    {ioWMF, "Windows Metafile", "WMF", 0, true, false},
    {ioEMF, "Enhanced Windows Metafile", "EMF", 0, true, false},
    {ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", iepTGA, true, true},
    {ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0, true, true},
    {ioWBMP, "Wireless Bitmap", "WBMP", 0, true, true},
    {ioJP2, "JPEG2000", "JP2", iepJ2000, true, true},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", iepJ2000, true, true},
    {ioPS, "PostScript Level 2", "PS;EPS", 0, false, true},
    {ioPDF, "Adobe PDF", "PDF", 0, false, true},
    {ioDCX, "Multipage PCX", "DCX", 0, true, true},
    {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", 0, true, false},
    {ioPSD, "Photoshop PSD", "PSD", 0, true, true},
    {ioIEV, "Vectorial objects", "IEV", 0, true, true},
    {ioLYR, "Layers", "LYR", 0, true, true},
    {ioALL, "Layers and objects", "ALL", 0, true, true},
};

struct Registry {
  std::mutex lock;
  bool built = false;
  std::vector<TIEFileFormatInfo> rows;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void BuildLocked(Registry& r) {
  r.rows.clear();
  for (const BuiltInRow& b : kBuiltInRows) {
    TIEFileFormatInfo info;
    info.FileType = b.type;
    info.FullName = b.name;
    info.Extensions = b.extensions;
    info.InternalFormat = true;
    info.DialogPage = b.page;
    info.ReadFunction = b.readable ? &IEReadPlaceholder : nullptr;
    info.WriteFunction = b.writable ? &IEWritePlaceholder : nullptr;
    r.rows.push_back(std::move(info));
  }
  r.built = true;
}

Registry& BuiltRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  if (!r.built) BuildLocked(r);
  return r;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void IEReadPlaceholder(TStream&, TIEBitmap&, TIOParamsVals&, bool, TIOProgressRecord&) {}
void IEWritePlaceholder(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord&) {}

void BuildFileFormatRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  BuildLocked(r);
}

void FreeFileFormatRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  r.rows.clear();
  r.rows.shrink_to_fit();
  // A later lookup builds the built-in rows again.
  r.built = false;
}

const std::vector<TIEFileFormatInfo>& FileFormatRegistry() { return BuiltRegistry().rows; }

int RegisterFileFormat(const TIEFileFormatInfo& info) {
  Registry& r = BuiltRegistry();
  std::lock_guard guard(r.lock);
  TIEFileFormatInfo copy = info;
  if (copy.FullName.size() > kMaxShortString) copy.FullName.resize(kMaxShortString);
  if (copy.Extensions.size() > kMaxShortString) copy.Extensions.resize(kMaxShortString);
  r.rows.push_back(std::move(copy));
  return static_cast<int>(r.rows.size()) - 1;
}

void UnregisterFileFormat(TIOFileType fileType) {
  Registry& r = BuiltRegistry();
  std::lock_guard guard(r.lock);
  const auto it = std::find_if(r.rows.begin(), r.rows.end(), [&](const auto& row) { return row.FileType == fileType; });
  if (it != r.rows.end()) r.rows.erase(it);
}

const TIEFileFormatInfo* FindFileFormatInfo(TIOFileType fileType) {
  for (const TIEFileFormatInfo& row : FileFormatRegistry()) {
    if (row.FileType == fileType) return &row;
  }
  return nullptr;
}

void SplitFirstExtension(std::string& first, std::string& rest) {
  const size_t semi = rest.find(';');
  if (semi == std::string::npos) {
    first = rest;
    rest.clear();
  } else {
    first = rest.substr(0, semi);
    rest.erase(0, semi + 1);
  }
}

std::string FileFormatExtension(TIOFileType fileType, int index) {
  const TIEFileFormatInfo* info = FindFileFormatInfo(fileType);
  if (!info || index < 0) return {};
  std::string rest = info->Extensions, first;
  for (int i = 0; i <= index; ++i) {
    if (rest.empty()) return {};
    SplitFirstExtension(first, rest);
  }
  return first;
}

int FileFormatExtensionCount(TIOFileType fileType) {
  int count = 0;
  while (!FileFormatExtension(fileType, count).empty()) ++count;
  return count;
}

const TIEFileFormatInfo* FindFileFormatInfoByExtension(std::string_view ext) {
  std::string wanted = Lower(ext);
  if (!wanted.empty() && wanted.front() == '.') wanted.erase(0, 1);
  if (wanted.empty()) return nullptr;
  for (const TIEFileFormatInfo& row : FileFormatRegistry()) {
    std::string rest = Lower(row.Extensions), first;
    while (!rest.empty()) {
      SplitFirstExtension(first, rest);
      if (first == wanted) return &row;
    }
  }
  return nullptr;
}

TIOFileType FileTypeOfExtension(std::string_view ext) {
  const TIEFileFormatInfo* info = FindFileFormatInfoByExtension(ext);
  return info ? info->FileType : ioUnknown;
}

std::string ExtractFileExt(std::string_view fileName) {
  const size_t dot = fileName.find_last_of('.');
  const size_t slash = fileName.find_last_of('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(fileName.substr(dot));
}

bool IsKnownFormat(std::string_view fileName) {
  const TIEFileFormatInfo* info = FindFileFormatInfoByExtension(ExtractFileExt(fileName));
  return info && info->CanRead();
}

void UpdateGIFFormatFunctions() {
  Registry& r = BuiltRegistry();
  std::lock_guard guard(r.lock);
  for (TIEFileFormatInfo& row : r.rows) {
    if (row.FileType != ioGIF) continue;
    row.ReadFunction = GifLzwDecoder ? &IEReadPlaceholder : nullptr;
    row.WriteFunction = GifLzwEncoder ? &IEWritePlaceholder : nullptr;
    break;
  }
}

TIEContentHooks& ContentHooks() {
  static TIEContentHooks hooks;
  return hooks;
}

namespace {

TIOFileType RecognizeContent(const TIEProbeSource& src) {
  // Cheap signature tests first, heuristic ones (TGA, PNM, the JPEG start
  // search, camera RAW) later: the order decides between formats whose
  // tests overlap.
  if (HasJpegStreamHeader(src)) return ioJPEG;
  if (IsGifStream(src)) return ioGIF;
  if (HasPcxStreamHeader(src)) return ioPCX;
  if (HasShortPcxStreamHeader(src)) return ioPCX;
  if (IsBmpStream(src)) return ioBMP;
  if (IsPcxStream(src)) return ioPCX;
  if (HasTiffStreamHeader(src)) return ioTIFF;
  if (IsTiffStream(src) && !IsRawInTiff(src)) return ioTIFF;
  if (IsPngStream(src)) return ioPNG;
  if (IsDicomStream(src)) return ioDICOM;
  if (IsIcoStream(src)) return ioICO;
  if (IsCurStream(src)) return ioCUR;
  if (IsTgaStream(src)) return ioTGA;
  if (IsPxmStream(src)) return ioPXM;
  if (FindJpegStart(src) >= 0) return ioJPEG;
  if (IsJp2Stream(src)) return ioJP2;
  if (IsJ2kStream(src)) return ioJ2K;
  if (IsAviStream(src)) return ioAVI;
  if (IsDcxStream(src)) return ioDCX;
  if (IsWmfStream(src)) return ioWMF;
  if (IsEmfStream(src)) return ioEMF;
  if (IsPsdStream(src)) return ioPSD;
  const TIEContentHooks hooks = ContentHooks();
  if (hooks.IsVectorObjectStream && hooks.IsVectorObjectStream(src)) return ioIEV;
  if (hooks.IsLayerStream && hooks.IsLayerStream(src)) return ioLYR;
  if (hooks.IsLayersAndObjectsStream && hooks.IsLayersAndObjectsStream(src)) return ioALL;
  // Call the try functions outside the lock: one may look at the registry.
  std::vector<std::pair<TIOFileType, TIETryFunction>> tries;
  {
    Registry& r = BuiltRegistry();
    std::lock_guard guard(r.lock);
    for (const TIEFileFormatInfo& row : r.rows) {
      if (row.TryFunction) tries.emplace_back(row.FileType, row.TryFunction);
    }
  }
  for (const auto& [type, tryFunction] : tries) {
    if (tryFunction(src)) return type;
  }
  if (hooks.IsRawStream && hooks.IsRawStream(src)) return ioRAW;
  return ioUnknown;
}

}  // namespace

TIOFileType FindStreamFormat(const TIEProbeSource& src) {
  try {
    return RecognizeContent(src);
  } catch (...) {
    return ioUnknown;
  }
}

TIOFileType FindStreamFormat(TStream& stream) {
  int64_t start = 0;
  try {
    start = stream.Position();
    TIEStreamProbeSource src(stream);
    return FindStreamFormat(src);
  } catch (...) {
    try {
      stream.SetPosition(start);
    } catch (...) {
    }
    return ioUnknown;
  }
}

TIOFileType FindFileFormat(const std::string& fileName, bool verifyExtension) {
  if (fileName.empty()) return ioUnknown;
  TIOFileType t = ioUnknown;
  try {
    TIEFileProbeSource file(fileName);
    if (file.IsOpen()) t = FindStreamFormat(file);
  } catch (...) {
    t = ioUnknown;
  }
  const TIEFileFormatInfo* r = FindFileFormatInfoByExtension(ExtractFileExt(fileName));
  if (r && r->FileType == ioRAW && t == ioTIFF) t = ioRAW;
  // An outside format's extension wins over the content.
  if (r && !r->InternalFormat) return r->FileType;
  if (verifyExtension && t != ioUnknown) {
    if (!r) return ioUnknown;
    // Icon and cursor content take the extension's type.
    if (t == ioICO || t == ioCUR) return r->FileType;
    if (r->FileType != t) return ioUnknown;
    return t;
  }
  return t;
}
