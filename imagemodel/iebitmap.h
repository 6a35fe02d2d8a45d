#pragma once
// TIEBitmap: the image buffer of the whole system. Its pixels live in one
// block of memory (rows bottom-up), in a temporary file read one row at a
// time (rows top-down), or in a system bitmap; every caller reaches them
// through GetScanline, where row 0 is the top row whatever the storage.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iedefs.h"
#include "imagemodel/iefilebuffer.h"
#include "imagemodel/iehelpers.h"
#include "platform/sysbitmap.h"

// The abstract image-buffer interface.
class TIEBaseBitmap {
 public:
  virtual ~TIEBaseBitmap() = default;

  virtual void* GetScanline(int32_t row) = 0;
  virtual int32_t GetBitCount() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetWidth() const = 0;
  virtual TIEPixelFormat GetPixelFormat() const = 0;
  virtual int32_t GetRowLen() const = 0;
  virtual void GetPaletteEntry(int32_t index, TRGB& color) const = 0;
  virtual void SetPaletteEntry(int32_t index, const TRGB& color) = 0;
  virtual int32_t GetPaletteLength() const = 0;
  virtual bool Allocate(int32_t width, int32_t height, TIEPixelFormat pixelFormat) = 0;
  virtual void Assign(TIEBaseBitmap* source) = 0;

  TIEAccess Access = ieaRead | ieaWrite;
};

class TIEBitmap : public TIEBaseBitmap {
 public:
  TIEBitmap();
  // Create, then Allocate; a failed allocation leaves an empty buffer.
  TIEBitmap(int32_t width, int32_t height, TIEPixelFormat pixelFormat);
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // --- TIEBaseBitmap ---
  void* GetScanline(int32_t row) override;
  int32_t GetBitCount() const override;
  int32_t GetHeight() const override;
  int32_t GetWidth() const override;
  TIEPixelFormat GetPixelFormat() const override;
  int32_t GetRowLen() const override;
  void GetPaletteEntry(int32_t index, TRGB& color) const override;
  void SetPaletteEntry(int32_t index, const TRGB& color) override;
  int32_t GetPaletteLength() const override { return PaletteLength; }
  // Gives the buffer storage of that size and format at its location.
  // False for a size of 0, a side above kMaxImageSide, a size that does not
  // fit in memory or on disk; Width and Height are then 0.
  bool Allocate(int32_t width, int32_t height, TIEPixelFormat pixelFormat) override;
  // A whole copy of a TIEBitmap source (format, size, palette, pixels,
  // alpha channel).
  void Assign(TIEBaseBitmap* source) override;

  int32_t GetChannelCount() const;
  bool IsEmpty() const { return Width == 0 || Height == 0 || RowLen == 0 || BitCount == 0; }
  // Allocates for the current Width, Height, PixelFormat and Location.
  bool AllocateStorage();
  void FreeImage(bool freeAlpha);
  // Hands the storage to dest and leaves this buffer empty.
  void MoveStorageTo(TIEBitmap& dest);

  // --- rows ---
  // Row `row` stays valid until LockScanline/UnlockScanline pairs of other
  // rows aside, the next GetScanline at ieInTempFile.
  void* LockScanline(int32_t row);
  void UnlockScanline(int32_t row);
  void ReleaseMappedRows();

  // --- alpha channel (created on request, filled with 255) ---
  bool HasAlphaChannel() const { return AlphaChannel != nullptr; }
  TIEBitmap* GetAlphaChannel();
  void RemoveAlphaChannel();

  // --- system bitmap ---
  void SyncFromVclBitmap();
  void BuildRowTable();
  void FreeRowTable() { VclRowTable.clear(); }

  // True when a read or write of the temporary file failed: rows handed out
  // since then may hold zeros instead of the pixels.
  bool StorageFailed() const { return FileBuffer && FileBuffer->Failed; }

  // Size of the pixel storage in bytes (RowLen x Height).
  int64_t StorageSize() const { return int64_t(RowLen) * Height; }

  // --- fields ---
  std::unique_ptr<TIEFileBuffer> FileBuffer;
  uint8_t* MappedRow = nullptr;
  std::unique_ptr<TRGB[]> Palette;  // 256 entries for ie8p
  int32_t PaletteLength = 0;
  std::unique_ptr<TIEBitmap> AlphaChannel;
  uint8_t* Bits = nullptr;
  void* RawBlock = nullptr;
  TBitmap* VclBitmap = nullptr;
  std::vector<uint8_t*> VclRowTable;
  std::vector<uint8_t*> LockedRows;
  std::vector<int32_t> LockedRowNumbers;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;
  int32_t ChannelCount = 0;
  int32_t RowLen = 0;
  TIEPixelFormat PixelFormat = ieNoFormat;
  bool IsAlphaChannel = false;
  TIELocation Location = ieInTempFile;
  bool Full = false;
  bool ExternalVclBitmap = false;
  bool ExternalBits = false;
  int64_t MemoryThreshold = 0;
  uint8_t BWConversion = 1;
  int32_t QuantizerColors = 256;
  double DisplayRangeMin = 0;
  double DisplayRangeMax = 0;
  int32_t ChannelOffsets[4] = {0, 0, 0, 0};
  bool DisplayAdjust = false;
  int32_t Contrast = 0;
  int32_t RowAlign = 32;
  TIEAllocationKind AllocationKind = iakLargeAlloc;
  bool Reallocate = true;

 private:
  void FreeRawBlock();
  bool AllocateInMemory(int64_t size);
  bool AllocateVclBitmap();

  std::unique_ptr<TBitmap> ownedVclBitmap_;
};

// Memory blocks. IEGlobalAlloc gives zeroed memory.
void* IEGlobalAlloc(uint64_t size);
void IEGlobalFree(void*& p);
// Blocks of 1 MiB and more come from IEGlobalAlloc, smaller ones from the
// heap; a tag byte in front of the block records which.
void* LargeAlloc(uint64_t size);
void LargeFree(void*& p);

// Available physical memory in bytes (MemAvailable); 0 when unknown.
int64_t GetAvailablePhysicalMemory();
// Total physical memory in bytes; 0 when unknown.
int64_t GetTotalPhysicalMemory();
// The automatic threshold for an available memory of `avail` bytes.
int64_t AutomaticMemoryThreshold(int64_t avail);
uint8_t GetWindowsVersion();
// S as a number whichever of "." and "," it uses as decimal separator.
long double IEStrToFloatDef(const std::string& s, long double def);
inline void EmptyProc() {}

// Start-up and shut-down of the image model (each runs once).
void ImageDefsStartup();
void ImageModelStartup();
void ImageModelShutdown();
void ImageDefsShutdown();
