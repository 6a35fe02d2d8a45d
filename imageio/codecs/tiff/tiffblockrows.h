#pragma once
// The rows of one TIFF block (a strip, a tile, or one plane of either),
// decoded one at a time from the block's bytes: a block is never held
// decoded as a whole, each row goes on into the picture as it comes. Also
// what one byte of each coding can stand for, the allocation rule's ratio.

#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/lzwhooks.h"

// Compression tag values.
enum : uint16_t {
  kTiffNone = 1,
  kTiffCcittRle = 2,
  kTiffCcittG3 = 3,
  kTiffCcittG4 = 4,
  kTiffLzw = 5,
  kTiffOldJpeg = 6,
  kTiffJpeg = 7,
  kTiffDeflate = 8,
  kTiffPackBits = 32773,
  kTiffDeflateOld = 32946,
};

inline bool IsTiffFax(uint16_t compression) {
  return compression == kTiffCcittRle || compression == kTiffCcittG3 || compression == kTiffCcittG4;
}

// How a page's blocks are coded.
struct TTiffBlockCoding {
  uint16_t Compression = kTiffNone;
  int32_t FillOrder = 1;  // 2: the first bit of a byte is its least significant
  int32_t T4Options = 0;
  TTiffLzwDecoder Lzw = nullptr;
};

// Bytes of decoded rows of rowBytes bytes that one byte of data coded
// with `compression` may stand for at most (the allocation rule's ratio).
int64_t TiffBytesPerDataByte(uint16_t compression, int64_t rowBytes);
// Whether `dataBytes` bytes of data coded with `compression` can stand for
// `rows` rows of rowBytes bytes (the first rows of a page or block): fax
// rows past any paper's length are held to a ratio of their own.
bool TiffDataJustifiesRows(uint16_t compression, int64_t rows, int64_t rowBytes, int64_t dataBytes);
// The most of `rows` rows of rowBytes bytes that dataBytes bytes can stand
// for.
int64_t TiffJustifiedRows(uint16_t compression, int64_t rows, int64_t rowBytes, int64_t dataBytes);

// The most bytes `rows` rows (rawBytes decoded bytes in all) can take
// coded with `compression`: what a block whose byte count is missing may
// be read for.
int64_t TiffMaxCodedBytes(uint16_t compression, int64_t rawBytes, int64_t rows);

class TTiffBlockRows {
 public:
  // `data` (the block's bytes as stored) stays the caller's and must
  // outlive this object; its bytes may be changed (bit order, stored rows
  // handed out in place). Fax rows are `width` pixels.
  TTiffBlockRows(const TTiffBlockCoding& coding, std::vector<uint8_t>& data, int64_t rowBytes, int32_t width);
  ~TTiffBlockRows();
  TTiffBlockRows(const TTiffBlockRows&) = delete;
  TTiffBlockRows& operator=(const TTiffBlockRows&) = delete;

  // The next row (rowBytes bytes, which the caller may change; valid until
  // the next call). Past the end of the data the row is completed with
  // zeros and Ended() turns true. Null when the data are damaged (or the
  // compression is not one of rows).
  uint8_t* Next();
  // The data ended before the row last handed out was whole.
  bool Ended() const { return ended_; }
  // Fax codes were damaged: the rows handed out so far were mended (see
  // tifccitt.h), or the data ran out before them.
  bool Damaged() const { return damaged_; }

 private:
  uint8_t* NextStored();
  uint8_t* NextPackBits();
  uint8_t* NextDeflate();
  uint8_t* NextLzw();
  uint8_t* NextFax();

  TTiffBlockCoding coding_;
  std::vector<uint8_t>& data_;
  int64_t rowBytes_;
  int32_t width_;
  std::vector<uint8_t> row_;
  int64_t pos_ = 0;  // bytes of data used (bits for two-dimensional fax)
  bool ended_ = false;
  bool damaged_ = false;
  // PackBits: what is left of a run or literal that crossed a row's end.
  int64_t runLeft_ = 0;
  bool runIsLiteral_ = false;
  uint8_t runByte_ = 0;
  // Deflate
  struct TInflater;
  std::unique_ptr<TInflater> inflater_;
  // LZW
  void* lzwState_ = nullptr;
  // Fax: the row above, in decoded form; where the zero bits that end the
  // data begin (a byte and a bit offset), and the row every row from there
  // decodes to, once the decoder's state is seen to stay (see NextFax).
  std::vector<uint8_t> refRow_;
  int64_t zeroBytesFrom_ = 0, zeroBitsFrom_ = 0;
  std::vector<uint8_t> refBefore_;
  std::vector<uint8_t> zeroRow_;
};
