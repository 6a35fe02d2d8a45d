#pragma once
// TIEBitmap: the image buffer of the whole system. Its pixels live in one
// block of memory (rows bottom-up), in a temporary file read one row at a
// time (rows top-down), or in a system bitmap; every caller reaches them
// through GetScanline, where row 0 is the top row whatever the storage.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iecolorspace.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iefilebuffer.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieblend.h"
#include "imagemodel/ieresamplefilter.h"
#include "platform/sysbitmap.h"

class TIEDibbitmap;
class TIEMask;
class TStream;
struct TIERenderTables;
struct TIOProgressRecord;

// A pixel of ieRGB48: the words red, green, blue in memory order.
using TIERGB48Words = std::array<uint16_t, 3>;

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
  // Not copyable nor movable: the read-only views below refer to this
  // object's storage (MoveStorageTo hands the storage over).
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
  // Allocate followed by Fill(0). Where Fill(0) writes zero bytes, a block
  // fresh from the system (zero already) is not written again: for a large
  // picture that would touch every page once more before the caller's rows.
  bool AllocateCleared(int32_t width, int32_t height, TIEPixelFormat pixelFormat);
  // A whole copy of a TIEBitmap source (format, size, palette, pixels,
  // alpha channel).
  void Assign(TIEBaseBitmap* source) override;

  int32_t GetChannelCount() const;
  bool IsEmpty() const { return store_.Width == 0 || store_.Height == 0 || store_.RowLen == 0 || store_.BitCount == 0; }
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
  // The same rows for writing: Full is cleared, since the bytes the caller
  // writes may be below the maximum (GetScanline and LockScanline leave it
  // as it is: reads never change it). Called once per row, never per pixel.
  void* GetScanlineForWrite(int32_t row) {
    store_.Full = false;
    return GetScanline(row);
  }
  void* LockScanlineForWrite(int32_t row) {
    store_.Full = false;
    return LockScanline(row);
  }
  void ReleaseMappedRows();

  // --- alpha channel (created on request, filled with 255) ---
  bool HasAlphaChannel() const { return AlphaChannel != nullptr; }
  // The alpha channel, created (all 255) when missing; nullptr on an alpha
  // channel itself and when the new channel cannot be allocated.
  TIEBitmap* GetAlphaChannel();
  // Drops the alpha channel without merging it.
  void RemoveAlphaChannel() { DropAlpha(false, 0); }

  // --- system bitmap ---
  // At ieTBitmap the geometry (Width, Height, PixelFormat, BitCount,
  // ChannelCount, RowLen), the row table, an ie8p palette and the alpha
  // channel's size are those the system bitmap had when the buffer last
  // looked at it: at WrapBitmap, at the buffer's own allocations, size and
  // format changes, and at SyncFromVclBitmap. The views and the getters read
  // those same fields, so they always agree, and no const read changes the
  // buffer. Code that reshapes a system bitmap a buffer holds through the
  // bitmap itself (SetSize, SetPixelFormat, a new colour table, an
  // assignment) calls SyncFromVclBitmap before the buffer is used again:
  // until then the rows handed out may be the old ones.
  //
  // Uses `bitmap` (not owned) as the storage at ieTBitmap and takes its
  // geometry; with freePrevious the old storage is freed first. Nothing
  // more for nullptr.
  void WrapBitmap(TBitmap* bitmap, bool freePrevious);
  // Brings the fields above in line with the system bitmap; an alpha
  // channel of another size is made anew, all 255 (dropped when it cannot
  // be allocated). Nothing away from ieTBitmap.
  void SyncFromVclBitmap();
  // Uses the caller's block of bottom-up rows (not owned) as the storage
  // at ieInMemory; with freePrevious the old storage is freed first.
  // Nothing more for nullptr or a size the block cannot describe.
  void WrapMemory(void* bits, int32_t width, int32_t height, TIEPixelFormat pixelFormat, bool freePrevious);
  // Copies a system bitmap's pixels into the buffer (1, 4, 8, 15, 16, 24
  // and 32 bits; device and custom formats leave the pixels as they were).
  void ImportFromTBitmap(const TBitmap& bitmap);
  // Copies the buffer into a system bitmap. Throws std::runtime_error
  // "CMYK to TBitmap not supported" (RGB48, CIELab alike) for the formats
  // a system bitmap cannot show; the bitmap is then 1 x 1.
  void ExportToTBitmap(TBitmap& bitmap);
  // Writes the palette into the system bitmap's colour table (ieTBitmap).
  void SyncVclPalette();
  // The surface to draw on: a buffer in memory or in a temporary file moves
  // to ieTBitmap first, and what is drawn on its system bitmap (the app
  // paints it through a QImage over its rows) is the buffer's pixels.
  // nullptr when the format cannot live there.
  TBitmap* GetCanvas();
  void BuildRowTable();
  void FreeRowTable() { store_.VclRowTable.clear(); }

  // True when a read or write of the temporary file failed: rows handed out
  // since then may hold zeros instead of the pixels.
  bool StorageFailed() const { return store_.FileBuffer && store_.FileBuffer->Failed; }

  // True when the pixels are one block in memory that this buffer owns, no
  // row locked out: storage that may change hands whole (MoveStorageTo).
  bool OwnsMemoryBlock() const {
    return store_.Location == ieInMemory && !store_.ExternalBits && !store_.ExternalVclBitmap &&
           store_.LockedRows.empty() && !StorageFailed();
  }

  // Size of the pixel storage in bytes (RowLen x Height).
  int64_t StorageSize() const { return int64_t(store_.RowLen) * store_.Height; }

  // --- alpha channel and pixel access ---
  // An ie8g buffer of that size, all 255, marked as an alpha channel; at
  // ieTBitmap it lives in memory. Empty (0 x 0) when it cannot be allocated.
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int32_t width, int32_t height, TIELocation location);
  // Takes `alpha` as the alpha channel (the previous one is freed).
  void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> alpha);
  // Hands the alpha channel over, leaving the buffer without one.
  std::unique_ptr<TIEBitmap> TakeAlphaChannel() { return std::move(alphaChannel_); }
  // Removes the alpha channel; with `merge` an ie24RGB image is first
  // composed over `background` (alpha 255 keeps the pixel, 0 gives the
  // background).
  void DropAlpha(bool merge, TColor background);
  uint8_t GetAlphaPixel(int32_t x, int32_t y);
  void SetAlphaPixel(int32_t x, int32_t y, uint8_t value);
  // Raises dest's alpha to this buffer's over a rectangle (clipped as by
  // CopyRegionTo); never lowers a destination value.
  void CopyAlphaRegionTo(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                         int32_t height);
  // Full := every pixel byte (padding excluded) is 255.
  void SyncFull();
  // Full is kept by the buffer: allocation clears it, fills, copies, size
  // and format changes and the pixel setters keep it true only where every
  // pixel stays at the maximum, and rows written through
  // GetScanlineForWrite or LockScanlineForWrite clear it. The one setter is
  // for code that writes rows whose content it knows better than the
  // buffer can (a resampler or a turn of a full source, a copy of rows of
  // the same geometry); never true unless every pixel is at the maximum.
  void SetFull(bool full) { store_.Full = full; }
  // Every byte of every row, padding included, is 0.
  bool IsAllZero();
  // True when every pixel (or palette entry) is a gray.
  bool IsGrayScale();

  // Per-pixel access: no range or format checks; callers keep to the format.
  uint8_t GetPixel8(int32_t x, int32_t y);
  void SetPixel8(int32_t x, int32_t y, uint8_t value);
  uint16_t GetPixelGray16(int32_t x, int32_t y);
  void SetPixelGray16(int32_t x, int32_t y, uint16_t value);
  float GetPixelFloat(int32_t x, int32_t y);
  void SetPixelFloat(int32_t x, int32_t y, float value);
  TCMYK GetPixelCMYK(int32_t x, int32_t y);
  void SetPixelCMYK(int32_t x, int32_t y, const TCMYK& value);
  TCIELab GetPixelLab(int32_t x, int32_t y);
  void SetPixelLab(int32_t x, int32_t y, const TCIELab& value);
  TRGB GetPixelRGB(int32_t x, int32_t y);
  void SetPixelRGB(int32_t x, int32_t y, const TRGB& value);
  TRGB* PixelRGBPtr(int32_t x, int32_t y);
  TIERGB48Words GetPixelRGB48(int32_t x, int32_t y);
  void SetPixelRGB48(int32_t x, int32_t y, const TIERGB48Words& value);
  // The pixel of any format as a colour.
  TRGB GetPixelAsRGB(int32_t x, int32_t y);

  // --- copies, fills and location changes ---
  // This buffer becomes a copy of source: geometry, row alignment, Full,
  // pixels, palette, alpha channel (or its absence) and BWConversion.
  // False when the storage cannot be allocated (the buffer is then empty).
  bool Assign(TIEBitmap& source);
  // Geometry, pixels and palette; the alpha channel, row alignment and
  // BWConversion stay. False when the storage cannot be allocated.
  bool AssignImage(TIEBitmap& source);
  // Copies a rectangle to dest, clipped to both buffers; alpha untouched.
  // Dest stays full where this buffer is; a copy over the whole of dest
  // gives it this buffer's Full.
  void CopyRegionTo(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                    int32_t height);
  // Moves the rectangle (x1, y1)-(x2, y2) (inclusive) to (dstX, dstY),
  // filling the area it leaves with value.
  void MoveRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstX, int32_t dstY, double value);
  // Size and alignment changes keep the content (and the alpha channel's).
  // A failed allocation leaves the buffer as it was and answers false.
  bool SetWidth(int32_t width);
  bool SetHeight(int32_t height);
  bool SetRowAlign(int32_t bits);
  bool SetCanvasSize(int32_t newWidth, int32_t newHeight, double value, int32_t alphaValue, uint8_t horizAlign,
                     uint8_t vertAlign);
  void MoveForShrink(int32_t newWidth, int32_t newHeight, double value, uint8_t horizAlign, uint8_t vertAlign);
  void FillNewArea(int32_t oldWidth, int32_t oldHeight, double value, uint8_t horizAlign, uint8_t vertAlign);
  // Every pixel := value (a TColor for the colour formats, a level for the
  // gray ones, 0..1 for ie32f); sets Full when that is the maximum.
  void Fill(double value);
  // The pixels of the inclusive rectangle, clipped, := value; Full stays
  // only where value is the maximum.
  void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);
  // Moves the pixels to another location (the memory threshold may keep
  // them where they are). False, with the buffer unchanged, on failure.
  bool SetLocation(TIELocation location);
  // A 1-bit mask gives ie1g, an 8-bit one ie8g, Full as its pixels say;
  // no mask: Fill(255).
  void CopyFromMask(const TIEMask* mask);
  // ie1g and ie8g rows are copied; ie24RGB gives an 8-bit mask of gray levels.
  void CopyToMask(TIEMask& mask);
  // The buffer becomes a copy of a 1, 8 or 24-bit DIB-section bitmap.
  // False when the storage cannot be allocated or the depth is another.
  bool CopyFromDib(const TIEDibbitmap* dib);

  // --- selection ---
  // Dest := the mask's bounding box of this buffer, with an alpha channel
  // that is 0 outside the selection.
  void CopySelectionTo(TIEBitmap& dest, TIEMask& mask);
  // Pastes this box-sized buffer into the full-size dest through the mask.
  void CopyThroughMask(TIEBitmap& dest, TIEMask& mask);

  // --- pixel-format conversion ---
  // Converts the pixels in place when pf differs from PixelFormat. False,
  // with the old pixels, palette and alpha channel kept, when the new
  // storage cannot be had. With `progress`, a conversion done by row
  // kernels tells its owner every band of rows that the work goes on (its
  // progress handler, with the running value) and stops at its abort, which
  // also gives false: a large picture converted as a load ends is stopped
  // by Cancel within the band.
  bool SetPixelFormat(TIEPixelFormat pf, const TIOProgressRecord* progress = nullptr);
  bool ConvertPixelFormat(TIEPixelFormat pf, const TIOProgressRecord* progress = nullptr);
  // Fills this buffer, already allocated in the target format, from source
  // (same size, another format) and takes over source's alpha channel.
  // Source's pixels are left as they were. False when a scratch buffer the
  // cell needs cannot be had, or when `progress` says stop.
  bool ConvertFrom(TIEBitmap& source, const TIOProgressRecord* progress = nullptr);
  // The conversion of a buffer held in a system bitmap: 1-bit to 24-bit,
  // 24-bit to ie1g (by BWConversion) and to ie8g convert the system
  // bitmap's pixels. The buffer then takes the bitmap's format: false when
  // that is not pf (a pair the system bitmap cannot convert), so that no
  // caller works on rows of another layout than it asked for.
  bool ConvertSystemBitmap(TIEPixelFormat pf);

  // --- rendering (ierender.cpp) ---
  // Draws the source rectangle (xSrc, ySrc, wSrc, hSrc) of this buffer into
  // the destination rectangle (xDst, yDst, wDst, hDst) of dest, an ie24RGB
  // or ieRGBA32 buffer (32-bit pixels get 255 in the fourth byte), clipped
  // to dest and to `clipRect` (inclusive edges; nullptr: no limit). With
  // enableAlpha the alpha channel (unless Full) blends the pixels over what
  // dest holds; transparency (0..255, 255 opaque) blends every pixel;
  // blendOp combines the colour with dest's. `filter` other than rfNone
  // resamples ie1g and ie24RGB sources when the sizes differ; every other
  // zoom is nearest neighbour. rowRepeat copies a destination row instead
  // of drawing it again where an enlargement repeats a source row. tables
  // (may be nullptr) keeps the column and row tables for the next call.
  void StretchRender(TIEBitmap& dest, TIERenderTables* tables, const TRect* clipRect, int32_t xDst, int32_t yDst,
                     int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc,
                     bool enableAlpha, bool rowRepeat, int32_t transparency, TResampleFilter filter,
                     TIEBlendOperation blendOp = ieboCopy);
  // StretchRender with tables of its own, no clip, alpha enabled, no row
  // repetition.
  void RenderToTIEBitmap(TIEBitmap& dest, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
                         int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t transparency, TResampleFilter filter,
                         TIEBlendOperation blendOp = ieboCopy);
  // The same into a 24 or 32-bit system bitmap (wrapped for the call).
  void RenderToTBitmap(TBitmap& dest, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
                       int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t transparency, TResampleFilter filter,
                       TIEBlendOperation blendOp = ieboCopy);
  void StretchRenderToTBitmap(TBitmap& dest, TIERenderTables* tables, const TRect* clipRect, int32_t xDst, int32_t yDst,
                              int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc,
                              bool enableAlpha, bool rowRepeat, int32_t transparency, TResampleFilter filter,
                              TIEBlendOperation blendOp = ieboCopy);
  // Copies a rectangle into the ie24RGB dest, scaled, and writes dest's
  // alpha channel (the source's alpha limited to maxAlpha, or maxAlpha).
  void StretchRectTo(TIEBitmap& dest, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
                     int32_t ySrc, int32_t wSrc, int32_t hSrc, TResampleFilter filter, int32_t maxAlpha);

  // --- raw buffer record "TZIRERARAZED" (ierawformat.cpp) ---
  // The record's size in bytes (header, palette, rows, alpha channel).
  int64_t GetRawFormatSize();
  // Writes the record into `buffer` (GetRawFormatSize bytes) or, when
  // buffer is nullptr, into `stream`; nowhere when both are nullptr.
  void SaveRawToBuffer(uint8_t* buffer, TStream* stream);
  // Rebuilds the buffer from a record of `length` bytes at `buffer`, or
  // read from `stream` (from its position to its end) when buffer is
  // nullptr. Every size, count and the palette are checked against the
  // data before anything changes: a wrong magic, a negative version, a
  // record shorter than its fields say or a size the buffer cannot take
  // answers false with the buffer as it was.
  bool LoadRawFromBuffer(const uint8_t* buffer, int64_t length, TStream* stream);

  // --- fields ---
 private:
  // The pixels' storage and the geometry that describes it. Only the
  // buffer writes them (Allocate, FreeImage, the wrappers, the format and
  // size changes), and they move together in MoveStorageTo.
  struct TStorage {
    std::unique_ptr<TIEFileBuffer> FileBuffer = std::make_unique<TIEFileBuffer>();
    uint8_t* MappedRow = nullptr;
    uint8_t* Bits = nullptr;
    void* RawBlock = nullptr;
    TBitmap* VclBitmap = nullptr;
    std::unique_ptr<TBitmap> OwnedVclBitmap;
    std::vector<uint8_t*> VclRowTable;
    std::vector<uint8_t*> LockedRows;
    std::vector<int32_t> LockedRowNumbers;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitCount = 0;
    int32_t ChannelCount = 0;
    int32_t RowLen = 0;
    TIEPixelFormat PixelFormat = ieNoFormat;
    TIELocation Location = ieInTempFile;
    // Every pixel is at the maximum (an alpha channel: fully opaque).
    bool Full = false;
    bool ExternalVclBitmap = false;
    bool ExternalBits = false;
    // The storage's bytes as charged to the load that made it (none
    // outside a load).
    TIEResourceCharge Charge;
  };
  TStorage store_;

 public:
  // Read-only views of the storage for the code that reads them as fields
  // (row kernels among them); they read what the getters read, at every
  // location (see SyncFromVclBitmap). Each is bound to this object's own
  // store_; copying and moving a TIEBitmap are deleted, so none can end up
  // bound to another buffer. Declared after store_, which they refer to.
  const int32_t& Width = store_.Width;
  const int32_t& Height = store_.Height;
  const int32_t& BitCount = store_.BitCount;
  const int32_t& ChannelCount = store_.ChannelCount;
  const int32_t& RowLen = store_.RowLen;
  const TIEPixelFormat& PixelFormat = store_.PixelFormat;
  uint8_t* const& Bits = store_.Bits;
  const TIELocation& Location = store_.Location;
  const bool& Full = store_.Full;
  TBitmap* const& VclBitmap = store_.VclBitmap;
  const std::unique_ptr<TIEFileBuffer>& FileBuffer = store_.FileBuffer;

  std::unique_ptr<TRGB[]> Palette;  // 256 entries for ie8p

 private:
  // Written by the buffer alone: the palette's length follows the palette
  // the buffer allocates, and the alpha channel changes through
  // GetAlphaChannel, ReplaceAlphaChannel, TakeAlphaChannel, DropAlpha and
  // the whole-buffer copies.
  int32_t paletteLength_ = 0;
  std::unique_ptr<TIEBitmap> alphaChannel_;

 public:
  // Read-only views, bound to this object's own fields (declared after them).
  const int32_t& PaletteLength = paletteLength_;
  const std::unique_ptr<TIEBitmap>& AlphaChannel = alphaChannel_;
  bool IsAlphaChannel = false;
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
  // Reshapes the system bitmap to w x h keeping the overlapping pixels.
  bool ResizeSystemBitmap(int32_t w, int32_t h);
  // Changes the size (and the alpha channel's) keeping the content.
  bool ResizeKeepingContent(int32_t w, int32_t h);

  bool freshZeroBlock_ = false;  // the storage just came zeroed from the system
};

// The location of a working buffer made beside one at `location`: a
// system bitmap's working copies live in memory.
constexpr TIELocation ScratchLike(TIELocation location) { return location == ieTBitmap ? ieInMemory : location; }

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
