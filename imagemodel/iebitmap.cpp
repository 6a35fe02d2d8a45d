#include "imagemodel/iebitmap.h"

#include "imagemodel/blockprefault.h"
#include "imagemodel/ieblend.h"
#include "imagemodel/iecolorspace.h"
#include "platform/hugepagememory.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// --- memory blocks ---

namespace {

// Blocks from this size on (a picture's pixels, as a rule) are mapped
// directly, from a huge-page boundary, and marked for transparent huge
// pages: a conversion or copy that writes a new 6000 x 4000 picture
// otherwise spends most of its time in one page fault per 4 KiB. Smaller
// blocks come from the heap.
constexpr uint64_t kMappedBlockSize = uint64_t(4) << 20;
// In front of every block: its mapped size (0 for a heap block). 64 bytes
// keep the caller's address aligned like the heap's.
constexpr uint64_t kBlockHeader = 64;

}  // namespace

void* IEGlobalAlloc(uint64_t size) {
  if (size == 0) size = 1;
  if (size > UINT64_MAX - kBlockHeader || size + kBlockHeader > SIZE_MAX) return nullptr;
  const uint64_t total = size + kBlockHeader;
  uint8_t* base;
  uint64_t mapped = 0;
  if (total >= kMappedBlockSize) {
    void* m = lf::MapHugePageMemory(size_t(total));
    if (!m) return nullptr;
    StartBlockPrefault(m, total);
    base = static_cast<uint8_t*>(m);
    mapped = total;
  } else {
    base = static_cast<uint8_t*>(std::calloc(1, size_t(total)));
    if (!base) return nullptr;
  }
  std::memcpy(base, &mapped, sizeof(mapped));
  return base + kBlockHeader;
}

void IEGlobalFree(void*& p) {
  if (!p) return;
  uint8_t* base = static_cast<uint8_t*>(p) - kBlockHeader;
  uint64_t mapped;
  std::memcpy(&mapped, base, sizeof(mapped));
  if (mapped) {
    StopBlockPrefault(base);
    lf::UnmapHugePageMemory(base, size_t(mapped));
  } else
    std::free(base);
  p = nullptr;
}

void* LargeAlloc(uint64_t size) {
  if (size > UINT64_MAX - 4) return nullptr;
  uint8_t* p = nullptr;
  if (size >= 0x100000) {
    p = static_cast<uint8_t*>(IEGlobalAlloc(size + 4));
    if (!p) return nullptr;
    p[0] = 1;
  } else {
    // Cleared too, so that every new picture starts as zeros: the rows a
    // cut file never reaches stay black, not what the memory held before.
    p = static_cast<uint8_t*>(std::calloc(1, size_t(size + 4)));
    if (p) {
      p[0] = 0;
    } else {
      p = static_cast<uint8_t*>(IEGlobalAlloc(size + 4));
      if (!p) return nullptr;
      p[0] = 1;
    }
  }
  return p + 1;
}

void LargeFree(void*& p) {
  if (!p) return;
  void* block = static_cast<uint8_t*>(p) - 1;
  if (*static_cast<uint8_t*>(block) == 1)
    IEGlobalFree(block);
  else
    std::free(block);
  p = nullptr;
}

// --- system queries ---

int64_t GetAvailablePhysicalMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  return 0;
}

int64_t GetTotalPhysicalMemory() {
  // Asked of the system once (a system call each time, and every buffer
  // allocation asks): the machine's memory does not change while we run.
  static const int64_t total = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return int64_t(0);
    return int64_t(pages) * pageSize;
  }();
  return total;
}

int64_t AutomaticMemoryThreshold(int64_t avail) { return avail <= 0 ? 0x2000000 : avail / 2; }

uint8_t GetWindowsVersion() { return 0; }

long double IEStrToFloatDef(const std::string& s, long double def) {
  // The whole text must be a number; "." is the separator from_chars reads.
  auto parse = [](const std::string& t, long double& out) {
    if (t.empty()) return false;
    double v = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return false;
    out = v;
    return true;
  };
  long double v;
  if (parse(s, v)) return v;
  std::string t = s;
  const auto comma = t.find(',');
  if (comma != std::string::npos) {
    t[comma] = '.';
  } else {
    const auto dot = t.find('.');
    if (dot != std::string::npos) t[dot] = ',';
  }
  if (parse(t, v)) return v;
  return def;
}

// --- start-up ---

namespace {
int startupCount = 0;
int modelStartupCount = 0;
}  // namespace

void ImageDefsStartup() {
  if (startupCount++) return;
  GlobalCriticalSection();
  GrayWeightRed = 21;
  GrayWeightGreen = 71;
  GrayWeightBlue = 8;
  DialogBackgroundStyle = 0;
}

void ImageModelStartup() {
  if (modelStartupCount++) return;
  WindowsVersion = GetWindowsVersion();
  MemoryThreshold = -1;
  InitCosineTable();
}

void ImageModelShutdown() {}

void ImageDefsShutdown() { TempDirectory.clear(); }

// --- TIEBitmap ---

TIEBitmap::TIEBitmap() {
  MemoryThreshold =
      ::MemoryThreshold != -1 ? int64_t(::MemoryThreshold) : AutomaticMemoryThreshold(GetAvailablePhysicalMemory());
}

TIEBitmap::TIEBitmap(int32_t width, int32_t height, TIEPixelFormat pixelFormat) : TIEBitmap() {
  Allocate(width, height, pixelFormat);
}

TIEBitmap::~TIEBitmap() { FreeImage(true); }

// The getters read the fields as the views do, at every location: a const
// read never changes the buffer. A system bitmap reshaped behind the
// buffer's back shows up after SyncFromVclBitmap (see the header).
int32_t TIEBitmap::GetBitCount() const { return store_.BitCount; }
int32_t TIEBitmap::GetHeight() const { return store_.Height; }
int32_t TIEBitmap::GetWidth() const { return store_.Width; }
TIEPixelFormat TIEBitmap::GetPixelFormat() const { return store_.PixelFormat; }
int32_t TIEBitmap::GetRowLen() const { return store_.RowLen; }
int32_t TIEBitmap::GetChannelCount() const { return store_.ChannelCount; }

void TIEBitmap::GetPaletteEntry(int32_t index, TRGB& color) const {
  if (index >= 0 && index < PaletteLength && Palette) color = Palette[size_t(index)];
}

void TIEBitmap::SetPaletteEntry(int32_t index, const TRGB& color) {
  if (index < 0 || index >= PaletteLength || !Palette) return;
  Palette[size_t(index)] = color;
  if (store_.Location == ieTBitmap && store_.VclBitmap) {
    const TPaletteEntry e{color.r, color.g, color.b, 0};
    store_.VclBitmap->SetPaletteEntries(index, 1, &e);
  }
}

bool TIEBitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat pixelFormat) {
  if (!Reallocate && width == store_.Width && height == store_.Height && pixelFormat == store_.PixelFormat) return true;
  if (!store_.ExternalVclBitmap)
    FreeImage(true);
  else
    alphaChannel_.reset();
  store_.Width = width;
  store_.Height = height;
  store_.PixelFormat = pixelFormat;
  const bool ok = AllocateStorage();
  if (!ok) {
    store_.Width = 0;
    store_.Height = 0;
  }
  Reallocate = false;
  return ok;
}

bool TIEBitmap::AllocateStorage() {
  if (store_.Width <= 0 || store_.Height <= 0 || store_.PixelFormat == ieNoFormat) return false;
  if (static_cast<unsigned>(store_.PixelFormat) >= kPixelFormatCount) return false;
  // Sides beyond this come only from damaged files, and would overflow the
  // 32-bit row lengths the codecs use.
  if (store_.Width > kMaxImageSide || store_.Height > kMaxImageSide) return false;
  if (store_.PixelFormat == ie8p) {
    Palette.reset(new (std::nothrow) TRGB[256]());
    if (!Palette) return false;
    paletteLength_ = 256;
  }
  store_.BitCount = PixelFormatBits(store_.PixelFormat);
  store_.ChannelCount = PixelFormatChannels(store_.PixelFormat);
  const int64_t rowLen = CalcRowLen64(store_.Width, store_.BitCount, RowAlign);
  if (rowLen <= 0 || rowLen > INT32_MAX) return false;
  store_.RowLen = int32_t(rowLen);
  const int64_t size = CheckedMul(store_.RowLen, store_.Height);
  if (size < 0) return false;
  // Inside a load, the resource policy decides first (imagemodel/ieresources.h).
  if (TIEResourceBudget* budget = CurrentResourceBudget(); budget && !budget->AllowPixels(store_.Width, store_.Height))
    return false;
  if (!store_.Charge.Charge(size)) return false;

  if (store_.Location == ieInTempFile && size < MemoryThreshold) store_.Location = ieInMemory;
  if (store_.Location == ieInMemory && size > MemoryThreshold) store_.Location = ieInTempFile;
  if (store_.Location == ieInTempFile) {
    if (!store_.FileBuffer) store_.FileBuffer = std::make_unique<TIEFileBuffer>();
    if (!store_.FileBuffer->AllocateFile("IMG", size)) store_.Location = ieInMemory;
  }
  if (store_.Location == ieInMemory) {
    if (!AllocateInMemory(size)) return false;
  }
  if (store_.Location == ieTBitmap) {
    if (!AllocateVclBitmap()) return false;
  }
  store_.Full = false;
  return true;
}

bool TIEBitmap::AllocateInMemory(int64_t size) {
  // Refuse what the machine cannot hold instead of letting the system
  // promise memory it will not have when the pixels are touched.
  const int64_t total = GetTotalPhysicalMemory();
  if (total > 0 && size > total) return false;
  const uint64_t bytes = uint64_t(size) + 32;
  void* block = nullptr;
  switch (AllocationKind) {
    case iakGetMem:
      block = std::calloc(1, size_t(bytes));
      break;
    case iakGlobalAlloc:
      block = IEGlobalAlloc(bytes);
      break;
    case iakLargeAlloc:
      block = LargeAlloc(bytes);
      break;
    default:
      return false;
  }
  if (!block) return false;
  // calloc, IEGlobalAlloc and LargeAlloc all give zeroed memory.
  freshZeroBlock_ = true;
  store_.RawBlock = block;
  const uintptr_t a = reinterpret_cast<uintptr_t>(block);
  store_.Bits = reinterpret_cast<uint8_t*>((a + 31) & ~uintptr_t(31));
  return true;
}

bool TIEBitmap::AllocateVclBitmap() {
  if (!store_.ExternalVclBitmap) {
    store_.OwnedVclBitmap = std::make_unique<TBitmap>();
    store_.VclBitmap = store_.OwnedVclBitmap.get();
  }
  if (!store_.VclBitmap) return false;
  store_.VclBitmap->SetSize(1, 1);
  store_.VclBitmap->SetPixelFormat(pfDevice);
  TVclPixelFormat pf;
  switch (store_.PixelFormat) {
    case ie1g:
      pf = pf1bit;
      break;
    case ie8p:
    case ie8g:
      pf = pf8bit;
      break;
    case ieGray16:
      // The system bitmap holds no 16-bit gray: the buffer becomes 8-bit gray.
      pf = pf8bit;
      store_.PixelFormat = ie8g;
      store_.BitCount = PixelFormatBits(store_.PixelFormat);
      store_.ChannelCount = PixelFormatChannels(store_.PixelFormat);
      store_.RowLen = CalcRowLen(store_.Width, store_.BitCount, RowAlign);
      break;
    case ie24RGB:
      pf = pf24bit;
      break;
    case ieRGBA32:
      pf = pf32bit;
      break;
    default:
      return false;  // 32f, CMYK, RGB48 and CIELab are not held there
  }
  if (!store_.VclBitmap->SetPixelFormat(pf) || !store_.VclBitmap->SetSize(store_.Width, store_.Height)) return false;
  if (store_.PixelFormat == ie8g) store_.VclBitmap->SetGrayColorTable();
  if (store_.PixelFormat == ie1g) {
    const TPaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    store_.VclBitmap->SetPaletteEntries(0, 2, bw);
    store_.VclBitmap->Monochrome = true;
  }
  BuildRowTable();
  return true;
}

void TIEBitmap::WrapBitmap(TBitmap* bitmap, bool freePrevious) {
  if (freePrevious) FreeImage(true);
  if (!bitmap) return;
  if (!store_.ExternalVclBitmap) store_.OwnedVclBitmap.reset();
  store_.Width = bitmap->Width();
  store_.Height = bitmap->Height();
  switch (bitmap->PixelFormat()) {
    case pf1bit:
      store_.PixelFormat = ie1g;
      break;
    case pf24bit:
      store_.PixelFormat = ie24RGB;
      break;
    case pf32bit:
      store_.PixelFormat = ieRGBA32;
      break;
    default:
      break;  // SyncFromVclBitmap below decides
  }
  store_.BitCount = PixelFormatBits(store_.PixelFormat);
  store_.ChannelCount = PixelFormatChannels(store_.PixelFormat);
  store_.RowLen = CalcRowLen(store_.Width, store_.BitCount, RowAlign);
  store_.Location = ieTBitmap;
  store_.ExternalVclBitmap = true;
  store_.VclBitmap = bitmap;
  BuildRowTable();
  // The 8-bit formats and the palette are read from the bitmap here, so
  // that the buffer never starts out of line with its bitmap.
  SyncFromVclBitmap();
}

void TIEBitmap::BuildRowTable() {
  store_.VclRowTable.clear();
  if (!store_.VclBitmap) return;
  store_.VclRowTable.reserve(size_t(store_.VclBitmap->Height()));
  for (int32_t r = 0; r < store_.VclBitmap->Height(); ++r) store_.VclRowTable.push_back(store_.VclBitmap->ScanLine(r));
}

void TIEBitmap::SyncFromVclBitmap() {
  if (store_.Location != ieTBitmap || !store_.VclBitmap) return;
  TIEPixelFormat pf;
  switch (store_.VclBitmap->PixelFormat()) {
    case pf1bit:
      pf = ie1g;
      break;
    case pf8bit:
      pf = (IsAlphaChannel || store_.VclBitmap->IsGrayColorTable()) ? ie8g : ie8p;
      break;
    case pf32bit:
      pf = ieRGBA32;
      break;
    default:
      pf = ie24RGB;
      break;
  }
  if (store_.VclBitmap->Width() != store_.Width || store_.VclBitmap->Height() != store_.Height ||
      pf != store_.PixelFormat) {
    store_.Width = store_.VclBitmap->Width();
    store_.Height = store_.VclBitmap->Height();
    store_.PixelFormat = pf;
    store_.BitCount = PixelFormatBits(pf);
    store_.ChannelCount = PixelFormatChannels(pf);
    store_.RowLen = CalcRowLen(store_.Width, store_.BitCount, RowAlign);
    BuildRowTable();
  }
  // Checked apart from the geometry: WrapBitmap without freePrevious keeps
  // an alpha channel of the old picture's size.
  if (AlphaChannel && (AlphaChannel->Width != store_.Width || AlphaChannel->Height != store_.Height)) {
    // The old values belong to another geometry: the picture is taken as
    // opaque, as under a new alpha channel, never as whatever the fresh
    // block held.
    if (AlphaChannel->Allocate(store_.Width, store_.Height, ie8g))
      AlphaChannel->Fill(255);
    else
      alphaChannel_.reset();
  }
  if (store_.Height > 0 && !store_.VclRowTable.empty() && store_.VclRowTable[0] != store_.VclBitmap->ScanLine(0))
    BuildRowTable();
  if (store_.PixelFormat == ie8p) {
    if (!Palette) Palette.reset(new (std::nothrow) TRGB[256]());
    if (Palette) {
      paletteLength_ = 256;
      const auto& pal = store_.VclBitmap->Palette();
      for (int i = 0; i < 256; ++i)
        Palette[size_t(i)] = TRGB{pal[size_t(i)].Blue, pal[size_t(i)].Green, pal[size_t(i)].Red};
    }
  }
}

void* TIEBitmap::GetScanline(int32_t row) {
  switch (store_.Location) {
    case ieInMemory:
      return store_.Bits + (int64_t(store_.Height) - row - 1) * int64_t(store_.RowLen);
    case ieTBitmap:
      return store_.VclRowTable[size_t(row)];
    case ieInTempFile:
      if (store_.MappedRow) store_.FileBuffer->Unmap(store_.MappedRow);
      store_.MappedRow = store_.FileBuffer->Map(Access, int64_t(row) * store_.RowLen, store_.RowLen);
      return store_.MappedRow;
  }
  return nullptr;
}

void* TIEBitmap::LockScanline(int32_t row) {
  if (store_.Location != ieInTempFile) return GetScanline(row);
  if (store_.MappedRow) {
    store_.FileBuffer->Unmap(store_.MappedRow);
    store_.MappedRow = nullptr;
  }
  uint8_t* block = store_.FileBuffer->Map(Access, int64_t(row) * store_.RowLen, store_.RowLen);
  if (!block) return nullptr;
  store_.LockedRows.push_back(block);
  store_.LockedRowNumbers.push_back(row);
  return block;
}

void TIEBitmap::UnlockScanline(int32_t row) {
  if (store_.Location != ieInTempFile) return;
  for (size_t i = 0; i < store_.LockedRowNumbers.size(); ++i) {
    if (store_.LockedRowNumbers[i] == row) {
      store_.FileBuffer->Unmap(store_.LockedRows[i]);
      store_.LockedRows.erase(store_.LockedRows.begin() + std::ptrdiff_t(i));
      store_.LockedRowNumbers.erase(store_.LockedRowNumbers.begin() + std::ptrdiff_t(i));
      return;
    }
  }
}

void TIEBitmap::ReleaseMappedRows() {
  if (store_.FileBuffer) {
    if (store_.MappedRow) store_.FileBuffer->Unmap(store_.MappedRow);
    for (auto it = store_.LockedRows.rbegin(); it != store_.LockedRows.rend(); ++it) store_.FileBuffer->Unmap(*it);
  }
  store_.LockedRows.clear();
  store_.LockedRowNumbers.clear();
  store_.MappedRow = nullptr;
}

void TIEBitmap::FreeRawBlock() {
  if (!store_.ExternalBits && store_.Bits && store_.RawBlock) {
    switch (AllocationKind) {
      case iakGetMem:
        std::free(store_.RawBlock);
        break;
      case iakGlobalAlloc:
        IEGlobalFree(store_.RawBlock);
        break;
      case iakLargeAlloc:
        LargeFree(store_.RawBlock);
        break;
    }
  }
  store_.RawBlock = nullptr;
  store_.Bits = nullptr;
}

void TIEBitmap::FreeImage(bool freeAlpha) {
  if (freeAlpha) alphaChannel_.reset();
  Palette.reset();
  ReleaseMappedRows();
  if (store_.FileBuffer) store_.FileBuffer->Close();
  FreeRawBlock();
  store_.Charge.Reset();
  store_.OwnedVclBitmap.reset();
  store_.VclBitmap = nullptr;
  FreeRowTable();
  paletteLength_ = 0;
  store_.Width = store_.Height = store_.RowLen = store_.BitCount = store_.ChannelCount = 0;
  store_.Full = false;
  store_.ExternalVclBitmap = false;
  store_.ExternalBits = false;
}

void TIEBitmap::MoveStorageTo(TIEBitmap& dest) {
  if (&dest == this) return;
  dest.FreeImage(true);
  dest.store_ = std::move(store_);
  dest.Palette = std::move(Palette);
  dest.paletteLength_ = PaletteLength;
  dest.alphaChannel_ = std::move(alphaChannel_);
  dest.IsAlphaChannel = IsAlphaChannel;
  dest.BWConversion = BWConversion;
  dest.RowAlign = RowAlign;
  dest.AllocationKind = AllocationKind;

  // This buffer is left empty, at its location, with a file buffer of its own.
  const TIELocation location = store_.Location;
  store_ = TStorage{};
  store_.Location = location;
  paletteLength_ = 0;
  Reallocate = true;
}
