// The raw buffer record "TZIRERARAZED": a TIEBitmap with its palette,
// display settings and alpha channel in one flat little-endian record, the
// rows as the buffer holds them, top row first. It is the content of the
// private clipboard format, so a record may come from another process:
// the reader checks every size against the data before it changes the
// buffer.

#include <algorithm>
#include <cstring>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iebitmap.h"
#include "platform/stream.h"

namespace {

constexpr char kMagic[12] = {'T', 'Z', 'I', 'R', 'E', 'R', 'A', 'R', 'A', 'Z', 'E', 'D'};
constexpr int64_t kFixedSize = 75;  // every field but the palette and the rows, up to the rows

// Where the record's bytes go: a memory block, a stream or nowhere.
class RawSink {
 public:
  RawSink(uint8_t* buffer, TStream* stream) : buffer_(buffer), stream_(stream) {}
  void Put(const void* p, int64_t n) {
    if (n <= 0) return;
    if (buffer_) {
      std::memcpy(buffer_ + pos_, p, size_t(n));
      pos_ += n;
    } else if (stream_) {
      stream_->WriteBuffer(p, n);
    }
  }
  void Int32(int32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(uint32_t(v) >> (8 * i));
    Put(b, 4);
  }
  void Byte(uint8_t v) { Put(&v, 1); }
  void Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(bits >> (8 * i));
    Put(b, 8);
  }

 private:
  uint8_t* buffer_;
  TStream* stream_;
  int64_t pos_ = 0;
};

// Where the record's bytes come from; it knows how many are left, so every
// size is checked before it is used and a short record is a false answer.
class RawSource {
 public:
  RawSource(const uint8_t* buffer, int64_t length, TStream* stream) : buffer_(buffer), stream_(stream) {
    if (buffer)
      left_ = std::max<int64_t>(length, 0);
    else if (stream)
      left_ = std::max<int64_t>(stream->Size() - stream->Position(), 0);
  }
  int64_t Left() const { return left_; }
  bool Get(void* p, int64_t n) {
    if (n < 0 || n > left_) return false;
    if (n == 0) return true;
    if (buffer_) {
      std::memcpy(p, buffer_, size_t(n));
      buffer_ += n;
    } else if (!stream_ || stream_->Read(p, n) != n) {
      left_ = 0;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool Int32(int32_t& v) {
    uint8_t b[4];
    if (!Get(b, 4)) return false;
    v = int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
    return true;
  }
  bool Byte(uint8_t& v) { return Get(&v, 1); }
  bool Double(double& v) {
    uint8_t b[8];
    if (!Get(b, 8)) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(b[i]) << (8 * i);
    std::memcpy(&v, &bits, 8);
    return true;
  }

 private:
  const uint8_t* buffer_;
  TStream* stream_;
  int64_t left_ = 0;
};

// Bytes of a row that hold pixels; the rest is padding.
int64_t UsedRowBytes(int64_t width, int32_t bits) { return (width * bits + 7) / 8; }

// Writes `height` rows of `rowLen` bytes, top first, with the padding
// zeroed: the record leaves the process.
void PutRows(RawSink& sink, TIEBitmap& b, int64_t rowLen) {
  TIEAccessScope scope(b, ieaRead);
  const int64_t used = std::min(UsedRowBytes(b.Width, b.BitCount), rowLen);
  std::vector<uint8_t> row(static_cast<size_t>(rowLen), 0);
  for (int32_t r = 0; r < b.Height; ++r) {
    const uint8_t* s = static_cast<const uint8_t*>(b.GetScanline(r));
    if (s)
      std::memcpy(row.data(), s, size_t(used));
    else
      std::fill(row.begin(), row.end(), 0);
    // A 1-bit row's bits past the width are padding too.
    if (b.BitCount == 1 && (b.Width & 7)) row[size_t(used - 1)] &= uint8_t(0xFF00 >> (b.Width & 7));
    sink.Put(row.data(), rowLen);
  }
}

bool GetRows(RawSource& source, TIEBitmap& b, int64_t rowLen) {
  TIEAccessScope scope(b, ieaWrite);
  const int64_t n = std::min<int64_t>(rowLen, b.RowLen);
  std::vector<uint8_t> row(static_cast<size_t>(rowLen));
  for (int32_t r = 0; r < b.Height; ++r) {
    if (!source.Get(row.data(), rowLen)) return false;
    uint8_t* d = static_cast<uint8_t*>(b.GetScanlineForWrite(r));
    if (!d) return false;
    std::memcpy(d, row.data(), size_t(n));
  }
  return true;
}

}  // namespace

int64_t TIEBitmap::GetRawFormatSize() {
  const int64_t palette = Palette ? 3 * int64_t(PaletteLength) : 0;
  int64_t size = kFixedSize + palette + int64_t(GetRowLen()) * GetHeight() + 1;
  if (AlphaChannel) size += int64_t(AlphaChannel->RowLen) * AlphaChannel->Height + 1;
  return size;
}

void TIEBitmap::SaveRawToBuffer(uint8_t* buffer, TStream* stream) {
  if (!buffer && !stream) return;
  RawSink sink(buffer, stream);
  const int32_t paletteLength = Palette ? PaletteLength : 0;
  const int32_t width = GetWidth(), height = GetHeight();
  sink.Put(kMagic, sizeof kMagic);
  sink.Int32(0);
  sink.Int32(paletteLength);
  for (int32_t i = 0; i < paletteLength; ++i) {
    const TRGB& c = Palette[size_t(i)];
    const uint8_t bgr[3] = {c.b, c.g, c.r};
    sink.Put(bgr, 3);
  }
  sink.Int32(width);
  sink.Int32(height);
  sink.Byte(PixelFormat);
  sink.Byte(Full ? 1 : 0);
  sink.Int32(QuantizerColors);
  sink.Double(DisplayRangeMin);
  sink.Double(DisplayRangeMax);
  for (int32_t offset : ChannelOffsets) sink.Int32(offset);
  sink.Byte(DisplayAdjust ? 1 : 0);
  sink.Int32(Contrast);
  sink.Int32(RowAlign);
  PutRows(sink, *this, RowLen);
  sink.Byte(AlphaChannel ? 1 : 0);
  if (AlphaChannel) {
    PutRows(sink, *AlphaChannel, AlphaChannel->RowLen);
    sink.Byte(AlphaChannel->Full ? 1 : 0);
  }
}

bool TIEBitmap::LoadRawFromBuffer(const uint8_t* buffer, int64_t length, TStream* stream) {
  RawSource source(buffer, length, stream);
  char magic[12];
  if (!source.Get(magic, 12) || std::memcmp(magic, kMagic, 12) != 0) return false;
  int32_t version = 0, paletteLength = 0;
  if (!source.Int32(version) || version < 0) return false;
  if (!source.Int32(paletteLength) || paletteLength < 0 || int64_t(paletteLength) * 3 > source.Left()) return false;
  std::vector<uint8_t> palette(size_t(paletteLength) * 3);
  if (!source.Get(palette.data(), int64_t(palette.size()))) return false;
  int32_t width = 0, height = 0, quantizerColors = 0, contrast = 0, rowAlign = 0;
  int32_t offsets[4] = {0, 0, 0, 0};
  uint8_t pf = 0, full = 0, adjust = 0;
  double rangeMin = 0, rangeMax = 0;
  if (!source.Int32(width) || !source.Int32(height) || !source.Byte(pf) || !source.Byte(full) ||
      !source.Int32(quantizerColors) || !source.Double(rangeMin) || !source.Double(rangeMax))
    return false;
  for (int32_t& o : offsets)
    if (!source.Int32(o)) return false;
  if (!source.Byte(adjust) || !source.Int32(contrast) || !source.Int32(rowAlign)) return false;

  // The geometry must describe rows that the record holds in full.
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
  if (pf == ieNoFormat || pf >= kPixelFormatCount) return false;
  if (rowAlign != 8 && rowAlign != 16 && rowAlign != 32 && rowAlign != 64) return false;
  const int32_t bits = PixelFormatBits(TIEPixelFormat(pf));
  const int64_t rowLen = CalcRowLen64(width, bits, rowAlign);
  const int64_t rowsBytes = CheckedMul(rowLen, height);
  if (rowsBytes < 0 || rowsBytes + 1 > source.Left()) return false;

  TIEBitmap b;
  b.MemoryThreshold = MemoryThreshold;
  b.RowAlign = rowAlign;
  if (!b.Allocate(width, height, TIEPixelFormat(pf)) || b.RowLen != rowLen) return false;
  if (b.Palette) {
    const int32_t n = std::min(paletteLength, b.PaletteLength);
    for (int32_t i = 0; i < n; ++i)
      b.Palette[size_t(i)] = TRGB{palette[size_t(3 * i)], palette[size_t(3 * i + 1)], palette[size_t(3 * i + 2)]};
  }
  if (!GetRows(source, b, rowLen)) return false;
  // A record's Full flag is a claim about its rows: one that says full is
  // checked against them, so that no damaged record marks pixels below
  // the maximum as full.
  if (full != 0) b.SyncFull();
  uint8_t hasAlpha = 0;
  if (!source.Byte(hasAlpha)) return false;
  if (hasAlpha) {
    const int64_t alphaRowLen = CalcRowLen64(width, 8, 32);
    const int64_t alphaBytes = CheckedMul(alphaRowLen, height);
    if (alphaBytes < 0 || alphaBytes + 1 > source.Left()) return false;
    TIEBitmap* alpha = b.GetAlphaChannel();
    if (!alpha || !GetRows(source, *alpha, alphaRowLen)) return false;
    uint8_t f = 0;
    if (!source.Byte(f)) return false;
    if (f != 0) alpha->SyncFull();
  }

  // The record is whole: it becomes this buffer. Storage held in memory
  // moves over; a system bitmap or a caller's block is written in place.
  if (Location == ieTBitmap || store_.ExternalBits || store_.ExternalVclBitmap) {
    if (!Assign(b)) return false;
  } else {
    b.MoveStorageTo(*this);
  }
  QuantizerColors = quantizerColors;
  DisplayRangeMin = rangeMin;
  DisplayRangeMax = rangeMax;
  std::copy(std::begin(offsets), std::end(offsets), std::begin(ChannelOffsets));
  DisplayAdjust = adjust != 0;
  Contrast = contrast;
  return true;
}
