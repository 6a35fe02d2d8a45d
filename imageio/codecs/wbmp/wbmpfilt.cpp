/*
 * Converts between WBMP data and 1-bit bitmaps. Reading takes four multi-byte integers (type,
 * fixed header, width, height), fills the parameters, then reads packed rows straight into the
 * bitmap's scanlines; writing emits the same header and rows. Failures are reported through the
 * progress record's Abort rather than a return value, and both row loops also stop once that
 * record is aborting.
 */
#include "imageio/codecs/wbmp/wbmpfilt.h"

#include <cstring>
#include <memory>
#include <string>

#include "imageio/boundedreader.h"
#include "imageio/codecs/picturetoolarge.h"
#include "imageio/codecs/writercopy.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

namespace {

// A cut file still loads (its missing rows zero) when it holds at least
// 1/kMinDataFraction of its rows.
constexpr int64_t kMinDataFraction = 8;
// Header integers are read from at most four bytes (28 bits); a fifth
// continuation byte is damage, not a larger number.
constexpr int kMaxIntBytes = 4;

// Gathers seven bits a byte, high group first, until a byte with its top bit clear: 0x81 0x00
// gives 1 * 128 + 0 = 128. False while the reader is still Ok means four continuation bytes, which
// ReadWbmp relies on to word its message.
bool ReadMultiByteInt(TIEBoundedReader& in, uint32_t& value) {
  value = 0;
  for (int i = 0; i < kMaxIntBytes; ++i) {
    const uint8_t b = in.U8();
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return in.Ok();
  }
  return false;
}

}  // namespace

// Skips leading zero groups but always writes the last byte, so 0 becomes one zero byte. For 300
// the shift stops at 7, giving 0x82 (2 with the continuation bit) and 0x2C (44).
void AppendWbmpMultiByteInt(std::vector<uint8_t>& out, uint32_t value) {
  int shift = 28;
  while (shift > 0 && (value >> shift) == 0) shift -= 7;
  for (; shift > 0; shift -= 7) out.push_back(uint8_t(0x80 | ((value >> shift) & 0x7F)));
  out.push_back(uint8_t(value & 0x7F));
}

void ReadWbmp(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview) {
  TIEBoundedReader in(stream);
  uint32_t type = 0, fixedHeader = 0, width = 0, height = 0;
  const bool ok = ReadMultiByteInt(in, type) && ReadMultiByteInt(in, fixedHeader) && ReadMultiByteInt(in, width) &&
                  ReadMultiByteInt(in, height);
  if (!ok) {
    progress.Abort(in.FailureKind(), in.Ok() ? "has a header number longer than four bytes" : "");
    return;
  }
  // Type 0 (two colours, no extension headers) is the only type defined.
  if (type != 0 || fixedHeader != 0) {
    progress.Abort(iearDamaged, type != 0 ? "has type " + std::to_string(type) + ", where only type 0 is defined"
                                          : "has extension headers, which type 0 does not have");
    return;
  }
  if (width == 0 || height == 0) {
    progress.Abort(iearDamaged, "has a picture of no pixels");
    return;
  }
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  // Four bytes of seven bits keep both sizes below 2^28, so these casts cannot turn negative.
  params.Width = int32_t(width);
  params.Height = int32_t(height);
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  if (preview) return;

  const int64_t rowLen = (int64_t(width) + 7) / 8;
  // Checked before Allocate, so a tiny file claiming a huge picture is refused without allocating
  // its pixels.
  if (!in.Justifies(rowLen * height, kMinDataFraction)) {
    progress.Abort(iearTruncated);
    return;
  }
  if (!bitmap.Allocate(int32_t(width), int32_t(height), ie1g)) {
    AbortPictureTooLarge(progress, width, height);
    return;
  }
  progress.PerUnit = 100.0 / height;
  int32_t y = 0;
  for (; y < int32_t(height) && !progress.IsAborting(); ++y) {
    auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    const int64_t got = in.ReadUpTo(row, rowLen);
    if (got < rowLen) {
      std::memset(row + got, 0, size_t(rowLen - got));
      progress.Abort(iearTruncated);
      // The partly read row is kept; stepping past it lets the loop below zero only the untouched
      // ones.
      ++y;
      break;
    }
    progress.ReportRow(y);
  }
  for (; y < int32_t(height); ++y) std::memset(bitmap.GetScanline(y), 0, size_t(bitmap.RowLen));
  bitmap.ReleaseMappedRows();
}

void WriteWbmp(TStream& stream, TIEBitmap& bitmap, TIOProgressRecord& progress) {
  if (bitmap.IsEmpty()) {
    progress.Abort(iearDamaged);
    return;
  }
  // Owns any converted bitmap, so it must outlive `src`.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = BitmapInFormat(bitmap, ie1g, copy);
  // A conversion fails only for want of memory.
  if (!src) {
    progress.Abort(iearTooLarge);
    return;
  }
  // Multi-byte integers carry any size: the whole picture is written.
  std::vector<uint8_t> header{0, 0};
  AppendWbmpMultiByteInt(header, uint32_t(src->Width));
  AppendWbmpMultiByteInt(header, uint32_t(src->Height));
  WriteOrAbort(stream, progress, header.data(), int64_t(header.size()));
  const int64_t rowLen = (int64_t(src->Width) + 7) / 8;
  progress.PerUnit = 100.0 / src->Height;
  for (int32_t y = 0; y < src->Height && !progress.IsAborting(); ++y) {
    WriteOrAbort(stream, progress, src->GetScanline(y), rowLen);
    progress.ReportRow(y);
  }
  src->ReleaseMappedRows();
}
