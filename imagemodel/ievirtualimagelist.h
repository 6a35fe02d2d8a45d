#pragma once
// TIEVirtualImageList: many small images (the thumbnails of the thumbnail
// view) kept in one temporary file, one block per image. Only the blocks in
// use are held in memory, at most MaxMapped + 1 of them, the least recently
// used being released first. An image can be borrowed as an ordinary
// TIEBitmap (reference counted) and given back, optionally writing its
// changes into the file. Deleted blocks are reused first fit.
//
// Block layout (Size bytes at Pos): Height rows of CalcRowLen(Width,
// BitCount, 32) bytes, the top row first, so that a view can wrap the block
// as a top-down picture without copying it; with an alpha channel, one byte
// holding the channel's Full flag, then Height rows of CalcRowLen(Width, 8,
// 32) alpha bytes, top row first.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/iefilebuffer.h"

// One stored image.
struct TIEVirtualImage {
  int64_t Pos = 0;
  int64_t Size = 0;
  uint8_t* Block = nullptr;  // the held copy of the block, nullptr when not held
  bool IsLent = false;
  int32_t OriginalWidth = 0;
  int32_t OriginalHeight = 0;
  bool HasAlpha = false;
  TIEAccess Access = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;
  TIEPixelFormat PixelFormat = ieNoFormat;
};

// Bytes of the block of an image of that geometry (see the layout above);
// -1 when the size does not fit in 63 bits or an argument is negative.
int64_t VirtualImageBlockSize(int32_t width, int32_t height, int32_t bitCount, bool hasAlpha);

class TIEVirtualImageList {
 public:
  // Creates the temporary file (named after `prefix`) of 256 KiB.
  explicit TIEVirtualImageList(const std::string& prefix);
  ~TIEVirtualImageList();
  TIEVirtualImageList(const TIEVirtualImageList&) = delete;
  TIEVirtualImageList& operator=(const TIEVirtualImageList&) = delete;

  // Stores a copy of the bitmap's pixels (and the alpha channel of a
  // TIEBitmap that has one). nullptr, with nothing stored, when no block
  // could be had. The record stays owned by the list until Delete.
  TIEVirtualImage* AddImage(TIEBaseBitmap* bitmap);
  // Lends the image as a bitmap owned by the list; a second call before the
  // release gives the same object. nullptr when the block cannot be read.
  TIEBitmap* GetBitmap(TIEVirtualImage* image);
  // Gives a lent bitmap back; with `changed` its pixels (and geometry) are
  // written into the list first. Bitmaps not lent by this list are ignored.
  void ReleaseBitmap(TIEBitmap* bitmap, bool changed);
  void ReleaseBitmapOf(TIEVirtualImage* image, bool changed);
  // Removes the image; the record and a bitmap lent of it are freed. When
  // no image is left the file is cut back to Growth bytes.
  void Delete(TIEVirtualImage* image);
  void Clear();

  // The lent bitmap's values while one is out, else the record's.
  int32_t GetImageWidth(const TIEVirtualImage* image) const;
  int32_t GetImageHeight(const TIEVirtualImage* image) const;
  TIEPixelFormat GetImagePixelFormat(const TIEVirtualImage* image) const;
  int32_t GetImageOriginalWidth(const TIEVirtualImage* image) const { return image->OriginalWidth; }
  int32_t GetImageOriginalHeight(const TIEVirtualImage* image) const { return image->OriginalHeight; }
  void SetImageOriginalWidth(TIEVirtualImage* image, int32_t value) { image->OriginalWidth = value; }
  void SetImageOriginalHeight(TIEVirtualImage* image, int32_t value) { image->OriginalHeight = value; }

  // The stored pixel rows, top row first, CalcRowLen(Width, BitCount, 32)
  // bytes apart; nullptr when the block cannot be read. The rows are those
  // last written into the list: a lent bitmap's changes appear after
  // ReleaseBitmap with `changed`.
  // The pointer stays valid only until the next call on this list: any call
  // may release the block (to keep at most MaxMapped + 1 blocks held, when
  // the file grows, or when the image is deleted or moved).
  uint8_t* GetImageBits(TIEVirtualImage* image);
  // The stored alpha rows, top row first, CalcRowLen(Width, 8, 32) bytes
  // apart; nullptr without an alpha channel, when the stored channel is
  // Full (every sample 255) or when the block cannot be read. Valid only
  // until the next call on this list, as for GetImageBits.
  uint8_t* GetAlphaBits(TIEVirtualImage* image);

  TIEFileBuffer FileBuffer;
  int64_t FileSize = 0x40000;
  std::vector<std::unique_ptr<TIEVirtualImage>> Images;
  std::vector<TIEVirtualImage*> Mapped;  // least recently used first
  int64_t NextPos = 0;
  int64_t Growth = 0x40000;
  int32_t MaxMapped = 10;
  int32_t MappedCount = 0;
  int64_t LastSize = 0;
  std::string Prefix;

 private:
  struct FreeBlock {
    int64_t Pos;
    int64_t Size;
  };
  struct LentBitmap {
    TIEVirtualImage* Image;
    std::unique_ptr<TIEBitmap> Bitmap;
    int32_t Count;
  };

  bool Start();
  bool ResizeFile(int64_t size);
  bool MapImage(TIEVirtualImage* image, TIEAccess access);
  void UnmapImage(TIEVirtualImage* image);
  void UnmapAllImages();
  bool ReserveBlock(TIEVirtualImage* image, int32_t width, int32_t height, bool hasAlpha, TIEPixelFormat pixelFormat,
                    int32_t bitCount);
  void StoreBitmap(TIEVirtualImage* image, TIEBaseBitmap* bitmap, TIEBitmap* alpha);
  void FillBitmap(TIEVirtualImage* image, TIEBitmap& bitmap);
  LentBitmap* FindLent(const TIEVirtualImage* image);
  const LentBitmap* FindLent(const TIEVirtualImage* image) const;

  std::vector<FreeBlock> freeBlocks_;
  std::vector<LentBitmap> lent_;
  int64_t fileBytes_ = 0;  // size the file was last set to
};
