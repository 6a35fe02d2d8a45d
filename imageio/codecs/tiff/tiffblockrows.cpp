#include "imageio/codecs/tiff/tiffblockrows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

#include "imageio/boundedreader.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/tifccitt.h"
#include "imageio/codecs/tiff/tiffbounds.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"

int64_t TiffBytesPerDataByte(uint16_t compression, int64_t rowBytes) {
  switch (compression) {
    case kTiffNone:
      return kTiffStoredBytesPerDataByte;
    case kTiffPackBits:
      return kTiffPackBitsBytesPerDataByte;
    case kTiffLzw:
      return kTiffLzwBytesPerDataByte;
    case kTiffDeflate:
    case kTiffDeflateOld:
      return kTiffDeflateBytesPerDataByte;
    case kTiffJpeg:
    case kTiffOldJpeg:
      return kTiffJpegBytesPerDataByte;
    // A blank fax row costs a single bit.
    case kTiffCcittRle:
    case kTiffCcittG3:
    case kTiffCcittG4:
      return std::max<int64_t>(kTiffDeflateBytesPerDataByte, std::min(rowBytes, kTiffMaxFaxRowBytes) * 8);
    default:
      return kTiffStoredBytesPerDataByte;
  }
}

int64_t TiffMaxCodedBytes(uint16_t compression, int64_t rawBytes, int64_t rows) {
  if (rawBytes <= 0 || rows <= 0) return 0;
  // Far below the overflow of the products: a block's decoded bytes are
  // held to the picture's size long before.
  rawBytes = std::min<int64_t>(rawBytes, int64_t(1) << 40);
  rows = std::min<int64_t>(rows, int64_t(1) << 32);
  switch (compression) {
    case kTiffNone:
      return rawBytes;
    case kTiffPackBits:
      // A literal run of up to 128 bytes costs one byte more; runs never
      // cross rows.
      return rawBytes + rawBytes / 128 + rows;
    case kTiffLzw:
      // At worst a code of 12 bits a byte, a Clear now and then, the end.
      return rawBytes * 2 + 16;
    case kTiffDeflate:
    case kTiffDeflateOld:
      // Stored blocks: five bytes each 64 KB, and the stream's frame.
      return rawBytes * 2 + 64;
    case kTiffCcittRle:
    case kTiffCcittG3:
    case kTiffCcittG4:
      // A change of colour at every pixel costs at most 13 bits; rows add
      // their end-of-line codes and fill.
      return rawBytes * 16 + rows * 16;
    default:
      // JPEG at its finest quality of noise, and its tables and markers.
      return rawBytes * 4 + (int64_t(64) << 10);
  }
}

bool TiffDataJustifiesRows(uint16_t compression, int64_t rows, int64_t rowBytes, int64_t dataBytes) {
  if (rows < 0 || rowBytes < 0 || dataBytes < 0) return false;
  if (rows == 0 || rowBytes == 0) return true;
  if (rowBytes > INT64_MAX / rows) return false;
  const int64_t ratio = TiffBytesPerDataByte(compression, rowBytes);
  if (!IsTiffFax(compression)) return ClaimJustified(rows * rowBytes, dataBytes, ratio);
  // The data the rows need at least: the first rows at a bit each (or
  // their share of the fax ratio), the rest at the general coders' ratio.
  const int64_t cheap = std::min(rows, kTiffFaxRowsPaidByABit), dear = rows - cheap;
  const int64_t needed = (cheap * rowBytes) / ratio + (dear * rowBytes) / kTiffDeflateBytesPerDataByte;
  return needed <= dataBytes;
}

int64_t TiffJustifiedRows(uint16_t compression, int64_t rows, int64_t rowBytes, int64_t dataBytes) {
  if (rows <= 0 || rowBytes <= 0 || dataBytes <= 0) return 0;
  if (TiffDataJustifiesRows(compression, rows, rowBytes, dataBytes)) return rows;
  // The last count that fits, by bisection (what the rows need grows with
  // them).
  int64_t lo = 0, hi = rows;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (TiffDataJustifiesRows(compression, mid, rowBytes, dataBytes) ? lo : hi) = mid;
  }
  return lo;
}

struct TTiffBlockRows::TInflater {
  explicit TInflater(std::vector<uint8_t>& data) : source(data.data(), int64_t(data.size())), z(source) {}
  TIEMemStream source;
  TZDecompressionStream z;
};

TTiffBlockRows::TTiffBlockRows(const TTiffBlockCoding& coding, std::vector<uint8_t>& data, int64_t rowBytes,
                               int32_t width)
    : coding_(coding), data_(data), rowBytes_(rowBytes), width_(width) {
  row_.assign(size_t(std::max<int64_t>(rowBytes, 0)), 0);
  // Fill order is the bit order within every byte of the data, whatever
  // the samples' size and the coding; the fax decoders read the bits in
  // either order themselves.
  if (coding_.FillOrder == 2 && !IsTiffFax(coding_.Compression))
    for (uint8_t& b : data_) ReverseBitsByte(b);
  if (IsTiffFax(coding_.Compression)) {
    refRow_.assign(row_.size(), 0xFF);
    int64_t k = int64_t(data_.size());
    while (k > 0 && data_[size_t(k - 1)] == 0) --k;
    zeroBytesFrom_ = k;
    // The bit after the last 1, in the order the decoder reads the bits.
    if (k > 0) {
      uint8_t last = data_[size_t(k - 1)];
      if (coding_.FillOrder == 2) ReverseBitsByte(last);
      zeroBitsFrom_ = (k - 1) * 8 + 8 - std::countr_zero(last);
    }
  }
  if (coding_.Compression == kTiffDeflate || coding_.Compression == kTiffDeflateOld) {
    try {
      inflater_ = std::make_unique<TInflater>(data_);
    } catch (const std::exception&) {
      ended_ = true;
    }
  }
}

TTiffBlockRows::~TTiffBlockRows() {
  if (lzwState_) coding_.Lzw(nullptr, 0, 0, &lzwState_, nullptr);
}

uint8_t* TTiffBlockRows::Next() {
  if (rowBytes_ <= 0) return nullptr;
  switch (coding_.Compression) {
    case kTiffNone:
      return NextStored();
    case kTiffPackBits:
      return NextPackBits();
    case kTiffDeflate:
    case kTiffDeflateOld:
      return NextDeflate();
    case kTiffLzw:
      return coding_.Lzw ? NextLzw() : nullptr;
    case kTiffCcittRle:
    case kTiffCcittG3:
    case kTiffCcittG4:
      return NextFax();
    default:
      return nullptr;
  }
}

// Stored rows are the block's bytes themselves, where whole.
uint8_t* TTiffBlockRows::NextStored() {
  const int64_t left = int64_t(data_.size()) - pos_;
  if (!ended_ && left >= rowBytes_) {
    uint8_t* row = data_.data() + pos_;
    pos_ += rowBytes_;
    return row;
  }
  const int64_t n = ended_ ? 0 : std::max<int64_t>(left, 0);
  if (n > 0) std::memcpy(row_.data(), data_.data() + pos_, size_t(n));
  std::memset(row_.data() + n, 0, size_t(rowBytes_ - n));
  pos_ += n;
  ended_ = true;
  return row_.data();
}

// Runs may cross the end of a row (writers code a strip as one run of
// bytes): what is left of one starts the next row.
uint8_t* TTiffBlockRows::NextPackBits() {
  const uint8_t* in = data_.data();
  const int64_t inSize = int64_t(data_.size());
  uint8_t* out = row_.data();
  int64_t o = 0;
  // Headers: 0..127 a literal of n + 1 bytes, -127..-1 the next byte 1 - n
  // times, -128 nothing.
  while (o < rowBytes_) {
    if (runLeft_ > 0) {
      const int64_t c = std::min(runLeft_, rowBytes_ - o);
      if (runIsLiteral_) {
        const int64_t have = std::min(c, inSize - pos_);
        std::memcpy(out + o, in + pos_, size_t(have));
        pos_ += have;
        o += have;
        if (have < c) break;
      } else {
        std::memset(out + o, runByte_, size_t(c));
        o += c;
      }
      runLeft_ -= c;
      continue;
    }
    if (pos_ >= inSize) break;
    const int64_t n = int8_t(in[pos_++]);
    if (n >= 0) {
      runLeft_ = n + 1;
      runIsLiteral_ = true;
    } else if (n != -128) {
      if (pos_ >= inSize) break;
      runLeft_ = 1 - n;
      runIsLiteral_ = false;
      runByte_ = in[pos_++];
    }
  }
  if (o < rowBytes_) {
    std::memset(out + o, 0, size_t(rowBytes_ - o));
    ended_ = true;
    runLeft_ = 0;
  }
  return out;
}

// Inflated a row at a time; a block that would give more (a bomb) is never
// asked for more than its rows, and damage keeps what came before.
uint8_t* TTiffBlockRows::NextDeflate() {
  int64_t got = 0;
  if (!ended_ && inflater_) {
    try {
      while (got < rowBytes_) {
        const int64_t n = inflater_->z.Read(row_.data() + got, rowBytes_ - got);
        if (n <= 0) break;
        got += n;
      }
    } catch (const std::exception&) {
    }
  }
  if (got < rowBytes_) {
    std::memset(row_.data() + got, 0, size_t(rowBytes_ - got));
    ended_ = true;
  }
  return row_.data();
}

uint8_t* TTiffBlockRows::NextLzw() {
  bool ended = false;
  const uint8_t* row = coding_.Lzw(data_.data(), int64_t(data_.size()), int32_t(rowBytes_), &lzwState_, &ended);
  if (!row) return nullptr;
  if (ended) ended_ = true;
  std::memcpy(row_.data(), row, size_t(rowBytes_));
  return row_.data();
}

// The coder marks white runs with set bits; the file's sample bits mark
// black runs with them (what the photometric tag then reads).
uint8_t* TTiffBlockRows::NextFax() {
  const int64_t n = int64_t(data_.size());
  uint8_t* row = row_.data();
  const bool bits = coding_.Compression != kTiffCcittRle;
  if (ended_ || (bits ? pos_ >= n * 8 : pos_ >= n)) {
    ended_ = damaged_ = true;
    std::memset(row, 0, row_.size());
    return row;
  }
  // Where the rest of the data is zero bits, the decoder finds no code and
  // looks over all of those zeros for each row (a long run of them after
  // the codes made a page of many rows quadratic in it). Once a row from
  // there leaves the decoder as it found it (its position, moved a byte in
  // MH, and its reference row), every later row is that row: it is
  // repeated instead.
  const bool restIsZero = bits ? pos_ >= zeroBitsFrom_ : pos_ >= zeroBytesFrom_;
  if (restIsZero && !zeroRow_.empty()) {
    std::memcpy(row, zeroRow_.data(), row_.size());
    if (!bits) ++pos_;
    return row;
  }
  const int64_t before = pos_;
  if (restIsZero) refBefore_ = refRow_;
  switch (coding_.Compression) {
    case kTiffCcittRle:
      pos_ += std::max<int64_t>(
          1, CcittDecodeRowMH(row, data_.data() + pos_, n - pos_, coding_.FillOrder, width_, &damaged_));
      break;
    case kTiffCcittG3:
      pos_ =
          (coding_.T4Options & 1)
              ? CcittDecodeRow2D(row, data_.data(), n, true, coding_.FillOrder, pos_, refRow_.data(), width_, &damaged_)
              : CcittDecodeRow1D(row, data_.data(), n, coding_.FillOrder, pos_, width_, &damaged_);
      break;
    default:
      pos_ = CcittDecodeRow2D(row, data_.data(), n, false, coding_.FillOrder, pos_, refRow_.data(), width_, &damaged_);
      break;
  }
  for (uint8_t& b : row_) b = uint8_t(~b);
  if (restIsZero && pos_ == before + (bits ? 0 : 1) && refRow_ == refBefore_) zeroRow_ = row_;
  return row;
}
