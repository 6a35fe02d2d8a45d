#include "imagemodel/ievirtualimagelist.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imagemodel/iehelpers.h"

namespace {

// Row lengths of a block: pixel rows and alpha rows, 32-bit aligned.
int64_t PixelRowLen(int32_t width, int32_t bitCount) { return CalcRowLen64(width, bitCount, 32); }
int64_t AlphaRowLen(int32_t width) { return CalcRowLen64(width, 8, 32); }

// Copies `rowLen` bytes of every row of `rows` into the block's rows at
// `dest`, top row first; bytes the source row lacks (another row alignment)
// stay zero.
void RowsToBlock(TIEBaseBitmap& rows, uint8_t* dest, int64_t rowLen) {
  const int64_t n = std::min<int64_t>(rowLen, rows.GetRowLen());
  for (int32_t y = 0; y < rows.GetHeight(); ++y, dest += rowLen) {
    std::memcpy(dest, rows.GetScanline(y), size_t(n));
    if (n < rowLen) std::memset(dest + n, 0, size_t(rowLen - n));
  }
}

void BlockToRows(const uint8_t* src, int64_t rowLen, TIEBitmap& rows) {
  const int64_t n = std::min<int64_t>(rowLen, rows.GetRowLen());
  for (int32_t y = 0; y < rows.GetHeight(); ++y, src += rowLen)
    std::memcpy(rows.GetScanlineForWrite(y), src, size_t(n));
}

}  // namespace

int64_t VirtualImageBlockSize(int32_t width, int32_t height, int32_t bitCount, bool hasAlpha) {
  if (width < 0 || height < 0 || bitCount < 0) return -1;
  // Both row lengths stay below 2^31 x 48 bits / 8, so the products with a
  // 32-bit height stay below 2^62: the sum cannot overflow 63 bits.
  int64_t size = PixelRowLen(width, bitCount) * height;
  if (hasAlpha) size += AlphaRowLen(width) * height + 1;
  return size;
}

TIEVirtualImageList::TIEVirtualImageList(const std::string& prefix) : Prefix(prefix) { Start(); }

TIEVirtualImageList::~TIEVirtualImageList() { Clear(); }

void TIEVirtualImageList::Clear() {
  lent_.clear();
  for (auto& image : Images) image->Block = nullptr;
  Images.clear();
  Mapped.clear();
  MappedCount = 0;
  freeBlocks_.clear();
  FileBuffer.Close();  // drops the held blocks without writing them back
  fileBytes_ = 0;
  NextPos = 0;
}

// After every change of FileSize: the file keeps its contents (the held
// blocks written back first) and takes the new size. The free blocks are
// forgotten, as a grown file leaves them behind NextPos anyway.
bool TIEVirtualImageList::Start() {
  freeBlocks_.clear();
  if (FileBuffer.IsAllocated()) {
    UnmapAllImages();
    return ResizeFile(FileSize);
  }
  Clear();
  if (!FileBuffer.AllocateFile(Prefix, FileSize)) return false;
  fileBytes_ = FileSize;
  return true;
}

// Growing reserves the new range only: a full disk must not cost the
// images already stored (a failed reservation of the whole file would give
// the file back empty). A growth the disk cannot hold is refused before
// anything is reserved, so that it never fills the disk for a moment.
bool TIEVirtualImageList::ResizeFile(int64_t size) {
  const int fd = FileBuffer.Stream->Handle();
  if (size < fileBytes_) {
    if (::ftruncate(fd, size) != 0) return false;
  } else if (size > fileBytes_) {
    struct statvfs fs;
    if (::fstatvfs(fd, &fs) == 0 && uint64_t(size - fileBytes_) > uint64_t(fs.f_bavail) * fs.f_frsize) return false;
    const int rc = ::posix_fallocate(fd, fileBytes_, size - fileBytes_);
    if (rc == EOPNOTSUPP || rc == EINVAL) {
      if (::ftruncate(fd, size) != 0) return false;
    } else if (rc != 0) {
      return false;
    }
  }
  fileBytes_ = size;
  return true;
}

void TIEVirtualImageList::UnmapImage(TIEVirtualImage* image) {
  if (!image->Block) return;
  FileBuffer.Unmap(image->Block);
  image->Block = nullptr;
  Mapped.erase(std::remove(Mapped.begin(), Mapped.end(), image), Mapped.end());
  --MappedCount;
}

void TIEVirtualImageList::UnmapAllImages() {
  while (!Mapped.empty()) UnmapImage(Mapped.back());
}

bool TIEVirtualImageList::MapImage(TIEVirtualImage* image, TIEAccess access) {
  if (image->Block && image->Access != access) UnmapImage(image);
  if (image->Block) {
    Mapped.erase(std::remove(Mapped.begin(), Mapped.end(), image), Mapped.end());
    Mapped.push_back(image);
    return true;
  }
  while (MappedCount > MaxMapped && !Mapped.empty()) UnmapImage(Mapped.front());
  if (!FileBuffer.IsAllocated()) return false;
  image->Block = FileBuffer.Map(access, image->Pos, image->Size);
  if (!image->Block) return false;
  Mapped.push_back(image);
  ++MappedCount;
  image->Access = access;
  return true;
}

// The record takes the new geometry only when its block could be had: a
// failure leaves it (and the block it may still own) as it was.
bool TIEVirtualImageList::ReserveBlock(TIEVirtualImage* image, int32_t width, int32_t height, bool hasAlpha,
                                       TIEPixelFormat pixelFormat, int32_t bitCount) {
  const int64_t size = VirtualImageBlockSize(width, height, bitCount, hasAlpha);
  if (size < 0) return false;
  if (!FileBuffer.IsAllocated() && !Start()) return false;
  const TIEVirtualImage before = *image;
  image->Width = width;
  image->Height = height;
  image->HasAlpha = hasAlpha;
  image->PixelFormat = pixelFormat;
  image->BitCount = bitCount;
  image->OriginalWidth = width;
  image->OriginalHeight = height;
  image->IsLent = false;
  image->Size = size;
  const auto fail = [&] {
    *image = before;
    return false;
  };

  const auto reuse =
      std::find_if(freeBlocks_.begin(), freeBlocks_.end(), [size](const FreeBlock& b) { return b.Size >= size; });
  if (reuse != freeBlocks_.end()) {
    image->Pos = reuse->Pos;
    if (!MapImage(image, ieaWrite)) return fail();
    freeBlocks_.erase(reuse);
    return true;
  }
  // The growth step follows the images' sizes, but only once their block
  // was had: a refused giant must not make every later growth refused too.
  const int64_t growth = Growth < size ? LastSize + size : Growth;
  if (NextPos + size > FileSize) {
    const int64_t oldSize = FileSize;
    FileSize += growth;
    if (!Start()) {
      FileSize = oldSize;
      return fail();
    }
  }
  image->Pos = NextPos;
  if (!MapImage(image, ieaWrite)) return fail();
  Growth = growth;
  LastSize = size;
  NextPos += size;
  return true;
}

void TIEVirtualImageList::StoreBitmap(TIEVirtualImage* image, TIEBaseBitmap* bitmap, TIEBitmap* alpha) {
  uint8_t* block = image->Block;
  const int64_t rowLen = PixelRowLen(image->Width, image->BitCount);
  RowsToBlock(*bitmap, block, rowLen);
  if (!image->HasAlpha || !alpha) return;
  block += rowLen * image->Height;
  *block++ = alpha->Full ? 1 : 0;
  RowsToBlock(*alpha, block, AlphaRowLen(image->Width));
}

TIEVirtualImage* TIEVirtualImageList::AddImage(TIEBaseBitmap* bitmap) {
  if (!bitmap) return nullptr;
  auto* ie = dynamic_cast<TIEBitmap*>(bitmap);
  TIEBitmap* alpha = ie && ie->HasAlphaChannel() ? ie->AlphaChannel.get() : nullptr;
  auto image = std::make_unique<TIEVirtualImage>();
  if (!ReserveBlock(image.get(), bitmap->GetWidth(), bitmap->GetHeight(), alpha != nullptr, bitmap->GetPixelFormat(),
                    bitmap->GetBitCount())) {
    UnmapImage(image.get());
    return nullptr;
  }
  StoreBitmap(image.get(), bitmap, alpha);
  Images.push_back(std::move(image));
  return Images.back().get();
}

void TIEVirtualImageList::FillBitmap(TIEVirtualImage* image, TIEBitmap& bitmap) {
  if (bitmap.Width != image->Width || bitmap.Height != image->Height || bitmap.PixelFormat != image->PixelFormat) {
    // The old pixels are not kept: freed before the new storage is placed.
    bitmap.FreeImage(true);
    bitmap.SetLocation(ieInMemory);
    if (!bitmap.Allocate(image->Width, image->Height, image->PixelFormat)) return;
  }
  const uint8_t* block = image->Block;
  const int64_t rowLen = PixelRowLen(image->Width, image->BitCount);
  BlockToRows(block, rowLen, bitmap);
  block += rowLen * image->Height;
  if (image->HasAlpha && *block == 0) {
    TIEBitmap* alpha = bitmap.GetAlphaChannel();
    if (!alpha) return;
    BlockToRows(block + 1, AlphaRowLen(image->Width), *alpha);
  } else {
    bitmap.DropAlpha(false, 0);
  }
}

TIEVirtualImageList::LentBitmap* TIEVirtualImageList::FindLent(const TIEVirtualImage* image) {
  for (auto& entry : lent_)
    if (entry.Image == image) return &entry;
  return nullptr;
}

const TIEVirtualImageList::LentBitmap* TIEVirtualImageList::FindLent(const TIEVirtualImage* image) const {
  for (const auto& entry : lent_)
    if (entry.Image == image) return &entry;
  return nullptr;
}

TIEBitmap* TIEVirtualImageList::GetBitmap(TIEVirtualImage* image) {
  if (!image) return nullptr;
  if (LentBitmap* entry = FindLent(image)) {
    ++entry->Count;
    return entry->Bitmap.get();
  }
  if (!MapImage(image, ieaRead)) return nullptr;
  auto bitmap = std::make_unique<TIEBitmap>();
  FillBitmap(image, *bitmap);
  if (bitmap->Width != image->Width || bitmap->Height != image->Height) return nullptr;
  lent_.push_back(LentBitmap{image, std::move(bitmap), 1});
  image->IsLent = true;
  return lent_.back().Bitmap.get();
}

void TIEVirtualImageList::ReleaseBitmap(TIEBitmap* bitmap, bool changed) {
  if (!bitmap) return;
  if (bitmap->Location == ieTBitmap) bitmap->SyncFromVclBitmap();
  const auto it =
      std::find_if(lent_.begin(), lent_.end(), [bitmap](const LentBitmap& e) { return e.Bitmap.get() == bitmap; });
  if (it == lent_.end()) return;
  TIEVirtualImage* image = it->Image;
  --it->Count;
  if (changed && MapImage(image, ieaRead | ieaWrite)) {
    TIEBitmap* alpha = bitmap->HasAlphaChannel() ? bitmap->AlphaChannel.get() : nullptr;
    bool stored = true;
    if (bitmap->Width != image->Width || bitmap->Height != image->Height || bitmap->BitCount != image->BitCount ||
        (alpha != nullptr) != image->HasAlpha) {
      // The old block is left where it is; the image moves to a new one.
      UnmapImage(image);
      const int32_t originalWidth = image->OriginalWidth, originalHeight = image->OriginalHeight;
      stored =
          ReserveBlock(image, bitmap->Width, bitmap->Height, alpha != nullptr, bitmap->PixelFormat, bitmap->BitCount);
      image->OriginalWidth = originalWidth;
      image->OriginalHeight = originalHeight;
      image->IsLent = true;
    }
    if (stored) {
      image->PixelFormat = bitmap->PixelFormat;
      StoreBitmap(image, bitmap, alpha);
    }
  }
  if (it->Count <= 0) {
    lent_.erase(it);
    image->IsLent = false;
  }
}

void TIEVirtualImageList::ReleaseBitmapOf(TIEVirtualImage* image, bool changed) {
  if (LentBitmap* entry = FindLent(image)) ReleaseBitmap(entry->Bitmap.get(), changed);
}

int32_t TIEVirtualImageList::GetImageWidth(const TIEVirtualImage* image) const {
  const LentBitmap* entry = FindLent(image);
  return entry ? entry->Bitmap->Width : image->Width;
}

int32_t TIEVirtualImageList::GetImageHeight(const TIEVirtualImage* image) const {
  const LentBitmap* entry = FindLent(image);
  return entry ? entry->Bitmap->Height : image->Height;
}

TIEPixelFormat TIEVirtualImageList::GetImagePixelFormat(const TIEVirtualImage* image) const {
  const LentBitmap* entry = FindLent(image);
  return entry ? entry->Bitmap->PixelFormat : image->PixelFormat;
}

uint8_t* TIEVirtualImageList::GetImageBits(TIEVirtualImage* image) {
  // A held block keeps its access and becomes the most recently used.
  if (!MapImage(image, image->Block ? image->Access : ieaRead)) return nullptr;
  return image->Block;
}

uint8_t* TIEVirtualImageList::GetAlphaBits(TIEVirtualImage* image) {
  if (!image->HasAlpha) return nullptr;
  uint8_t* block = GetImageBits(image);
  if (!block) return nullptr;
  uint8_t* full = block + PixelRowLen(image->Width, image->BitCount) * image->Height;
  return *full ? nullptr : full + 1;
}

void TIEVirtualImageList::Delete(TIEVirtualImage* image) {
  if (!image) return;
  const auto it = std::find_if(Images.begin(), Images.end(), [image](const auto& p) { return p.get() == image; });
  if (it == Images.end()) return;
  freeBlocks_.push_back(FreeBlock{image->Pos, image->Size});
  lent_.erase(std::remove_if(lent_.begin(), lent_.end(), [image](const LentBitmap& e) { return e.Image == image; }),
              lent_.end());
  UnmapImage(image);
  Images.erase(it);
  if (Images.empty()) {
    FileSize = Growth;
    NextPos = 0;
    Start();
  }
}
