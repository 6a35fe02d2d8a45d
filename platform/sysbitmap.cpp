/*
 * Holds the pixels in one block beside a palette of 256 entries. Size and format changes go
 * through Reshape, which works out the row length, then clears the block it has or makes another.
 * Reserve makes a block ahead for a later Reshape to use.
 */
#include "platform/sysbitmap.h"

#include <cstring>
#include <new>

namespace {

constexpr int32_t kMaxSide = 1000000;

int32_t FormatBits(TVclPixelFormat pf) {
  switch (pf) {
    case pf1bit:
      return 1;
    case pf4bit:
      return 4;
    case pf8bit:
      return 8;
    case pf15bit:
    case pf16bit:
      return 16;
    case pf24bit:
    case pfDevice:
    case pfCustom:
      return 24;
    case pf32bit:
      return 32;
  }
  return 24;
}

}  // namespace

TBitmap::TBitmap(const TBitmap& other) { *this = other; }

TBitmap& TBitmap::operator=(const TBitmap& other) {
  if (this == &other) return *this;
  palette_ = other.palette_;
  Monochrome = other.Monochrome;
  // The same width and format give the same rowLen_, so one memcpy does. Spare capacity is not
  // copied.
  if (Reshape(other.width_, other.height_, other.format_) && pixels_)
    std::memcpy(pixels_.get(), other.pixels_.get(), size_t(rowLen_) * size_t(height_));
  return *this;
}

int32_t TBitmap::BitCount() const { return FormatBits(format_); }

bool TBitmap::Reshape(int32_t width, int32_t height, TVclPixelFormat format) {
  if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) return false;
  // Bits are rounded up to whole 32-bit words: 10 pixels of 24 bits are 240 bits, so 8 words, 32
  // bytes. The product needs int64_t: kMaxSide squared at 32 bits is 4,000,000,000,000 bytes.
  const int64_t rowLen = ((int64_t(width) * FormatBits(format) + 31) / 32) * 4;
  const int64_t size = rowLen * height;
  // At least half must be needed, so that a small bitmap does not keep a large block: 100 bytes
  // serve sizes of 50 to 100.
  if (size > 0 && size <= capacity_ && capacity_ / 2 <= size) {
    // The memory there fits: cleared, not made again.
    std::memset(pixels_.get(), 0, size_t(size));
  } else {
    std::unique_ptr<uint8_t[]> pixels;
    if (size > 0) {
      pixels.reset(new (std::nothrow) uint8_t[size_t(size)]());
      if (!pixels) {
        width_ = height_ = rowLen_ = 0;
        pixels_.reset();
        capacity_ = 0;
        return false;
      }
    }
    // Size 0 comes here too and frees the block, so SetPixelFormat between Reserve and SetSize
    // would give the reserve away.
    pixels_ = std::move(pixels);
    capacity_ = size;
  }
  width_ = width;
  height_ = height;
  format_ = format;
  rowLen_ = int32_t(rowLen);
  return true;
}

bool TBitmap::Reserve(TVclPixelFormat format, int64_t bytes) {
  width_ = height_ = rowLen_ = 0;
  format_ = format;
  if (bytes > capacity_) {
    // Freed first, so that the old and the new block are not held together.
    pixels_.reset();
    capacity_ = 0;
    if (bytes > int64_t(1) << 40) return false;
    pixels_.reset(new (std::nothrow) uint8_t[size_t(bytes)]());
    if (!pixels_) return false;
    capacity_ = bytes;
  }
  return true;
}

bool TBitmap::SetSize(int32_t width, int32_t height) { return Reshape(width, height, format_); }

bool TBitmap::SetPixelFormat(TVclPixelFormat format) { return Reshape(width_, height_, format); }

uint8_t* TBitmap::ScanLine(int32_t row) {
  if (row < 0 || row >= height_ || !pixels_) return nullptr;
  return pixels_.get() + size_t(row) * size_t(rowLen_);
}

const uint8_t* TBitmap::ScanLine(int32_t row) const { return const_cast<TBitmap*>(this)->ScanLine(row); }

void TBitmap::SetPaletteEntries(int32_t start, int32_t count, const TPaletteEntry* entries) {
  // Entries that fall outside the palette are skipped: start 250, count 10 writes 250 to 255.
  for (int32_t i = 0; i < count; ++i)
    if (start + i >= 0 && start + i < 256) palette_[size_t(start + i)] = entries[i];
}

void TBitmap::SetGrayColorTable() {
  for (int i = 0; i < 256; ++i) palette_[size_t(i)] = TPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
}

bool TBitmap::IsGrayColorTable() const {
  for (int i = 0; i < 256; ++i) {
    const TPaletteEntry& e = palette_[size_t(i)];
    if (e.Red != i || e.Green != i || e.Blue != i) return false;
  }
  return true;
}
