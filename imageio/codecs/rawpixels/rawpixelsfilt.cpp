#include "imageio/codecs/rawpixels/rawpixelsfilt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/ioparams.h"
#include "imagemodel/iehelpers.h"

namespace {

// Row alignments above this many bits are taken as damage.
constexpr int32_t kMaxRowAlign = 8 * 4096;

// Every pass over the rows looks at the owner's abort flag once a band of
// rows: the caller's picture may be large.
constexpr int32_t kBandRows = 16;

bool Stopped(const TIOProgressRecord& progress, int32_t row) { return row % kBandRows == 0 && progress.IsAborting(); }

void ZeroRows(TIEBitmap& bitmap, int32_t from, const TIOProgressRecord& progress) {
  for (int32_t y = from; y < bitmap.Height && !Stopped(progress, y - from); ++y)
    std::memset(bitmap.GetScanline(y), 0, size_t(bitmap.RowLen));
}

// Interleaved rows; false when the data ended early or the owner stopped
// the read.
bool ReadInterleaved(TIEBoundedReader& in, TIEBitmap& bitmap, int32_t align, TIOProgressRecord& progress) {
  const int64_t fileRowLen = CalcRowLen64(bitmap.Width, bitmap.BitCount, align);
  const int64_t take = std::min<int64_t>(fileRowLen, bitmap.RowLen);
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    if (Stopped(progress, y)) return false;
    auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    const int64_t got = in.ReadUpTo(row, take);
    if (got < take || (fileRowLen > take && y + 1 < bitmap.Height && !in.Skip(fileRowLen - take))) {
      std::memset(row + got, 0, size_t(bitmap.RowLen - got));
      ZeroRows(bitmap, y + 1, progress);
      return false;
    }
    progress.ReportRow(y);
  }
  return true;
}

// One plane per channel; sampleBytes 1 or 2.
bool ReadPlanar(TIEBoundedReader& in, TIEBitmap& bitmap, int32_t planes, int32_t sampleBytes, int32_t align,
                TIOProgressRecord& progress) {
  const int32_t width = bitmap.Width;
  const int64_t planeRowLen = CalcRowLen64(width, 8 * sampleBytes, align);
  const size_t pixelBytes = size_t(planes) * size_t(sampleBytes);
  std::vector<uint8_t> row(static_cast<size_t>(planeRowLen));
  ZeroRows(bitmap, 0, progress);
  progress.ReportRow(0);
  for (int32_t c = 0; c < planes; ++c) {
    for (int32_t y = 0; y < bitmap.Height; ++y) {
      if (Stopped(progress, y)) return false;
      const int64_t got = in.ReadUpTo(row.data(), planeRowLen);
      auto* dst = static_cast<uint8_t*>(bitmap.GetScanline(y)) + size_t(c) * size_t(sampleBytes);
      const int64_t samples = std::min<int64_t>(width, got / sampleBytes);
      for (int64_t x = 0; x < samples; ++x)
        std::memcpy(dst + size_t(x) * pixelBytes, row.data() + x * sampleBytes, size_t(sampleBytes));
      if (got < planeRowLen) return false;
    }
    if (progress.fOnProgress) progress.fOnProgress(progress.Sender, (c + 1) * 100 / planes);
  }
  return true;
}

// Why the caller's description of the data cannot be read (the text that
// completes "it ..."), or empty. The layout is the caller's, not the
// data's: one that cannot be read is a variant this reader does not take.
std::string UnreadableLayout(const TIEBitmap& bitmap, const TIOParamsVals& params) {
  const int32_t align = params.BMPRAW_RowAlign;
  const uint8_t planesMode = params.BMPRAW_Planes;
  const TIEPixelFormat pf = bitmap.PixelFormat;
  const bool interleavable = pf == ie1g || pf == ie8p || pf == ie8g || pf == ieGray16 || pf == ie32f || pf == ie24RGB ||
                             pf == ieCMYK || pf == ieRGB48;
  const bool planarable = pf == ie24RGB || pf == ieCMYK || pf == ieRGB48;
  if (bitmap.IsEmpty()) return "is to be read into a picture of no size";
  if (align <= 0 || align % 8 != 0 || align > kMaxRowAlign)
    return "has rows aligned to " + std::to_string(align) + " bits";
  if (params.BMPRAW_DataStart < 0) return "starts before the stream's position";
  if (planesMode > 1) return "is arranged in planes of kind " + std::to_string(planesMode);
  if (planesMode == 0 && !interleavable) return "is to be read in a pixel format without a raw layout";
  if (planesMode == 1 && !planarable) return "is arranged in planes for a pixel format without them";
  return {};
}

}  // namespace

void ReadRawPixels(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  const int32_t align = params.BMPRAW_RowAlign;
  const uint8_t planesMode = params.BMPRAW_Planes;
  const TIEPixelFormat pf = bitmap.PixelFormat;
  if (const std::string refused = UnreadableLayout(bitmap, params); !refused.empty()) {
    progress.Abort(iearUnsupported, refused);
    return;
  }
  TIEBoundedReader in(stream, -1, 64 * 1024);
  if (!in.Skip(params.BMPRAW_DataStart)) {
    progress.Abort(iearTruncated);  // the data ends before the pixels start
    return;
  }
  progress.PerUnit = 100.0 / bitmap.Height;
  const bool complete = planesMode == 0
                            ? ReadInterleaved(in, bitmap, align, progress)
                            : ReadPlanar(in, bitmap, pf == ieCMYK ? 4 : 3, pf == ieRGB48 ? 2 : 1, align, progress);
  if (progress.IsAborting()) {
    // Stopped by the owner: the data are not at fault.
    bitmap.ReleaseMappedRows();
    return;
  }
  if (params.BMPRAW_ChannelOrder == 0 && (pf == ie24RGB || pf == ieRGB48)) {
    for (int32_t y = 0; y < bitmap.Height && !Stopped(progress, y); ++y) {
      void* row = bitmap.GetScanline(y);
      if (pf == ie24RGB)
        SwapRBRow(static_cast<uint8_t*>(row), bitmap.Width);
      else
        SwapRBRow48(static_cast<uint16_t*>(row), bitmap.Width);
    }
  }
  if (!complete && !progress.IsAborting()) progress.Abort(iearTruncated);
  bitmap.ReleaseMappedRows();
}
