#pragma once
// The system bitmap: a device-independent bitmap of the window system that
// the app can draw on. Rows are stored top-down and padded to 32 bits, so a
// QImage can wrap the pixels without copying. Formats below 8 bits carry a
// palette of up to 256 entries.

#include <array>
#include <cstdint>
#include <memory>

enum TVclPixelFormat : uint8_t { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

// One palette entry as the window system stores it.
struct TPaletteEntry {
  uint8_t Red = 0;
  uint8_t Green = 0;
  uint8_t Blue = 0;
  uint8_t Flags = 0;
  friend bool operator==(const TPaletteEntry&, const TPaletteEntry&) = default;
};

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap& other);
  TBitmap& operator=(const TBitmap& other);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  TVclPixelFormat PixelFormat() const { return format_; }
  // Bits per pixel of the format; device format is taken as 24 bits.
  int32_t BitCount() const;
  int32_t RowLen() const { return rowLen_; }
  bool Monochrome = false;

  // Both keep the palette; the pixels are cleared. False when the memory
  // cannot be had (the bitmap is then 0 x 0).
  bool SetSize(int32_t width, int32_t height);
  bool SetPixelFormat(TVclPixelFormat format);
  // Makes the memory for pixels of up to `bytes` bytes now and clears it
  // (so its pages exist): a later SetSize or SetPixelFormat that needs at
  // most that much and at least half of it only clears it again. For a
  // bitmap whose size comes later, made where it costs nothing, e.g. on
  // another thread while the one that will use it is busy. The bitmap
  // becomes 0 x 0 in `format`; false (and 0 x 0) without the memory.
  bool Reserve(TVclPixelFormat format, int64_t bytes);

  // Row `row` counted from the top; nullptr outside the bitmap.
  uint8_t* ScanLine(int32_t row);
  const uint8_t* ScanLine(int32_t row) const;

  void SetPaletteEntries(int32_t start, int32_t count, const TPaletteEntry* entries);
  const std::array<TPaletteEntry, 256>& Palette() const { return palette_; }
  // Writes the 256-level gray ramp; true when the palette is that ramp.
  void SetGrayColorTable();
  bool IsGrayColorTable() const;

 private:
  bool Reshape(int32_t width, int32_t height, TVclPixelFormat format);

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t rowLen_ = 0;
  TVclPixelFormat format_ = pfDevice;
  std::unique_ptr<uint8_t[]> pixels_;
  int64_t capacity_ = 0;  // bytes at pixels_
  std::array<TPaletteEntry, 256> palette_{};
};

// A picture control of the window system: it shows one bitmap, its picture.
class TImage {
 public:
  TBitmap Picture;
};
