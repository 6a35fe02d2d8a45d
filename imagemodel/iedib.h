#pragma once
// Packed device-independent bitmaps (a 40-byte BITMAPINFOHEADER, an
// optional colour table and the pixel rows, bottom-up, in one block): the
// picture format of the clipboard's DIB, of printing and of video frames.
// Blocks are plain byte vectors here; a block read from another process is
// checked against its length before a single pixel is taken from it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imagemodel/iebitmap.h"

class TIEMask;
class TIEDibbitmap;

// The clipboard's number for a packed DIB.
constexpr uint32_t CF_DIB = 8;

// Copies the region [x1, x2) x [y1, y2) (x2 or y2 of 0: the bitmap's width
// or height) of an ie1g, ie8p, ie8g or ie24RGB bitmap into a new packed DIB
// of 1, 8, 8 or 24 bits at dpiX x dpiY; other formats go through an
// ie24RGB copy. Row padding and the unused bits of 1-bit rows are zero.
// Empty when the region is empty or the memory cannot be had.
std::vector<uint8_t> _CopyBitmaptoDIBEx(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dpiX,
                                        int32_t dpiY);

// The mask's bounding box of the bitmap as a packed DIB, the pixels outside
// the selection in the background colour. Empty for an empty mask.
std::vector<uint8_t> SelectionToDIB(TIEBitmap& bitmap, TIEMask& mask, TColor background, int32_t dpiX, int32_t dpiY);

// Reads a packed DIB of 1, 4, 8, 16, 24 or 32 bits (uncompressed or bit
// fields; rows bottom-up, or top-down for a negative height) into the
// bitmap: ie1g for 1-bit DIBs, ie24RGB for the others. `bits`, when not
// empty, holds the pixel rows instead of the block (frames whose header
// and pixels lie apart). Answers the DIB's bit count, or 0 when the block
// is refused: a header, colour table or rows that run past the data, a size
// of 0 or beyond kMaxImageSide, run-length or unknown compression. A
// refused block leaves the bitmap as it was.
int32_t CopyDIBToIEBitmap(std::span<const uint8_t> dib, TIEBitmap& bitmap, std::span<const uint8_t> bits = {});

// Draws a packed DIB into a DIB section at its own size: 1 bit per pixel
// for 1-bit DIBs, 24 bits for 4, 8, 16, 24 and 32. Answers the bit count, 0
// when the block is refused (the section is then left alone).
int32_t DrawDIBToIEBitmap(std::span<const uint8_t> dib, TIEDibbitmap& dest, std::span<const uint8_t> bits = {});

// Every channel byte of an uncompressed bottom-up 24-bit DIB through
// Round(255 (i / 255)^(1 / gamma)); other DIBs are left unchanged.
void GammaCorrectDIB(std::span<uint8_t> dib, double gamma);

// The levels of a gamma correction: table[i] := Round(255 (i / 255)^(1 /
// gamma)), clamped to 0..255. Gamma must be above 0.
void IEGammaTable(double gamma, uint8_t (&table)[256]);

// A system bitmap copy: size, pixel format and pixels (not the palette).
void CopyTBitmap(const TBitmap& source, TBitmap& dest);
std::unique_ptr<TBitmap> CloneTBitmap(const TBitmap& source);

// A BMP file of a packed DIB (the 14-byte file header in front) and the
// packed DIB of a BMP file (header, masks and colour table followed by the
// rows wherever the file put them). Empty when the input does not hold
// what its header says.
std::vector<uint8_t> DIBToBMPFile(std::span<const uint8_t> dib);
std::vector<uint8_t> BMPFileToDIB(std::span<const uint8_t> file);

struct TMemoryDC;

// Stretches (xSrc, ySrc, srcWidth, srcHeight) of a packed DIB (source y
// from the top of the picture) onto (xDst, yDst, dstWidth, dstHeight) of
// the section selected into `canvas`. False when the block is refused.
bool _DIBDrawTo(TMemoryDC& canvas, std::span<const uint8_t> dib, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                int32_t srcHeight, int32_t xDst, int32_t yDst, int32_t dstWidth, int32_t dstHeight);
// Draws the region (xSrc, ySrc, width, height) of a bitmap 1:1 at (xDst,
// yDst) through a DIB at 200 dots per inch.
void PrintPict(TMemoryDC& canvas, int32_t xDst, int32_t yDst, TIEBitmap& bitmap, int32_t xSrc, int32_t ySrc,
               int32_t width, int32_t height);
// Draws the whole bitmap stretched to (xDst, yDst, dstWidth, dstHeight):
// with rfNone as one stretched DIB, otherwise resampled first and drawn in
// strips of at most a quarter of the memory threshold and 40 MiB; a gamma
// other than 1 (and above 0) corrects the drawn pixels.
void RenderToCanvas(TIEBitmap& bitmap, TMemoryDC& canvas, int32_t xDst, int32_t yDst, int32_t dstWidth,
                    int32_t dstHeight, TResampleFilter filter, double gamma);
