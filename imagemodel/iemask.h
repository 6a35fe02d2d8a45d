#pragma once
// TIEMask: the selection of an image, one value per pixel (1 bit: selected
// or not; 8 bits: 0 unselected .. 255 fully selected), with the bounding box
// of the selected pixels and a Full flag. Rows are stored bottom-up and
// padded to 32 bits; 1-bit rows hold the leftmost pixel in the most
// significant bit.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imagemodel/iedefs.h"

class TBitmap;
class TIEBitmap;
class TIEMaskCanvas;

class TIEMask {
 public:
  // The x of a point that separates polygons in FillPolygons.
  static constexpr int32_t kPolygonSeparator = 0xFFFFF;
  static constexpr int32_t kEmptyBox = 0x7FFFFFFF;

  TIEMask() = default;
  TIEMask(const TIEMask&) = delete;
  TIEMask& operator=(const TIEMask&) = delete;

  // Frees the old rows and display copy and allocates zeroed rows; the box
  // is empty and Full false. False (and no rows) for a size of 0, a side
  // above kMaxImageSide, a depth other than 1 or 8, or no memory.
  bool AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel);
  // Keeps the overlapping top-left part; new pixels are 0.
  bool Resize(int32_t newWidth, int32_t newHeight);
  uint8_t* Scanline(int32_t y) const { return Bits + (int64_t(Height) - y - 1) * RowLen; }

  // 0 outside the mask or when it has no rows; a 1-bit pixel reads as its
  // bit's weight in its byte (128 for the first of eight).
  int32_t GetPixel(int32_t x, int32_t y) const;
  bool IsPointInside(int32_t x, int32_t y) const { return GetPixel(x, y) != 0; }
  void SetPixel(int32_t x, int32_t y, int32_t value);
  // Every byte of every row := value (a 1-bit mask needs 255 to select all).
  void Fill(int32_t value);
  void Empty();
  bool IsEmpty() const { return X1 == kEmptyBox; }
  void SyncRect();
  void SyncFull();

  // Fills the polygons of `count` points (x, y pairs); a point with x =
  // kPolygonSeparator separates them. Then SyncFull.
  void FillPolygons(int32_t value, const TPoint* points, int32_t count);
  // Fills one polygon by scan lines (the last point joined to the first).
  void FillPolygon(int32_t value, const TPoint* points, int32_t count);
  // Sets pixels x1..x2 of row y; rows outside the mask are skipped. 1-bit:
  // value 1 sets the bits, any other value clears them. Answers the pixels
  // written.
  int32_t FillSpan(int32_t value, int32_t x1, int32_t y, int32_t x2);
  // Moves the selected pixels; Crop cuts the box at the edges, else dx and
  // dy are reduced so that the whole box stays inside (the caller sees the
  // values used).
  void Translate(int32_t& dx, int32_t& dy, bool crop);
  // Unselected pixels get value, selected ones 0.
  void Invert(int32_t value);
  // Intersects the mask with an ie8g or ie8p image placed at (x, y).
  void CopyFromBitmap(TIEBitmap& bitmap, int32_t x, int32_t y, bool updateBox);
  // Copies source pixels to dest where the mask is set (blending by the
  // mask value for an 8-bit mask), over the mask's box.
  void CopyBitmap(TIEBitmap& dest, TIEBitmap& source, bool destBoxRelative, bool sourceBoxRelative, bool alsoAlpha);

  // Display: inverts the canvas where a 1-bit mask is set; draws the
  // marching-ants border; darkens unselected pixels of a 24-bit bitmap in a
  // checkerboard.
  void DrawInverting(TIEMaskCanvas& canvas, int32_t xDst, int32_t yDst, int32_t dstWidth, int32_t dstHeight,
                     int32_t xSrc, int32_t ySrc, int32_t srcWidth, int32_t srcHeight);
  void DrawOutline(TIEMaskCanvas& canvas, int32_t xOff, int32_t yOff, int32_t destWidth, int32_t destHeight,
                   int32_t offX, int32_t offY, int32_t srcWidth, int32_t srcHeight, int32_t phase, TColor color1,
                   TColor color2);
  // The outline through explicit tables: display column xOff + i shows
  // mask column cols[i], display row yOff + j mask row rows[j] (both
  // non-decreasing). A view passes the tables its picture was drawn with,
  // so outline and pixels stay in step at every zoom and scroll.
  void DrawOutlineMapped(TIEMaskCanvas& canvas, int32_t xOff, int32_t yOff, std::span<const int32_t> cols,
                         std::span<const int32_t> rows, int32_t phase, TColor color1, TColor color2);
  void DrawOverlay(TBitmap& bitmap, int32_t xDst, int32_t yDst, int32_t destWidth, int32_t destHeight, int32_t offX,
                   int32_t offY, int32_t srcWidth, int32_t srcHeight);

  // --- fields ---
 private:
  // The rows and the geometry that describes them. Only AllocateBits and
  // Resize write them, and Resize hands them over as one member.
  struct TStorage {
    std::unique_ptr<uint8_t[]> Block;
    uint8_t* Bits = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 0;
    int32_t RowLen = 0;
  };
  TStorage store_;

 public:
  // Read-only views of the storage, bound to this object's own store_
  // (copying a mask is deleted). Declared after store_, which they refer to.
  const int32_t& Width = store_.Width;
  const int32_t& Height = store_.Height;
  const int32_t& BitsPerPixel = store_.BitsPerPixel;
  const int32_t& RowLen = store_.RowLen;
  uint8_t* const& Bits = store_.Bits;
  int32_t X1 = kEmptyBox, Y1 = kEmptyBox, X2 = 0, Y2 = 0;
  // Display-size copy of the mask kept between outline drawings.
  std::vector<uint8_t> ScaledBits;
  int32_t ScaledWidth = 0;
  int32_t ScaledHeight = 0;
  int32_t ScaledRowLen = 0;
  bool Full = false;

 private:
  void SetBoxEmpty() {
    X1 = Y1 = kEmptyBox;
    X2 = Y2 = 0;
  }
  void ClipBox();
  void GrowBox(int32_t x, int32_t y);
  void FreeScaled();
  // The scaled value at (c, r) of the display copy.
  uint8_t ScaledPixel(int32_t c, int32_t r) const;
  void BuildScaledCopy(int32_t destWidth, int32_t destHeight, int32_t offX, int32_t offY, int32_t srcWidth,
                       int32_t srcHeight);
  void BuildScaledCopyMapped(std::span<const int32_t> cols, std::span<const int32_t> rows);
  void DrawScaledOutline(TIEMaskCanvas& canvas, int32_t xOff, int32_t yOff, bool firstColumnEdge, bool wholeWidth,
                         bool firstRowEdge, bool wholeHeight, int32_t phase, TColor color1, TColor color2);

  // Source columns and rows of the display copy (-1: outside the mask).
  std::vector<int32_t> ScaledColumns_;
  std::vector<int32_t> ScaledRows_;
};
