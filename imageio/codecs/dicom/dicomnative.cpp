// Native pixel data: the stored samples of one frame, by pixel or by
// plane, into the picture.

#include <cstring>
#include <memory>

#include "imageio/byteorder.h"
#include "imageio/codecs/dicom/dicomframe.h"

void PutColour(uint8_t* row, TIEPixelFormat f, int32_t x, uint32_t r, uint32_t g, uint32_t b) {
  if (f == ieRGB48) {
    uint16_t* p = reinterpret_cast<uint16_t*>(row) + 3 * size_t(x);
    p[0] = uint16_t(r);
    p[1] = uint16_t(g);
    p[2] = uint16_t(b);
  } else {
    row[3 * x + 0] = uint8_t(b);
    row[3 * x + 1] = uint8_t(g);
    row[3 * x + 2] = uint8_t(r);
  }
}

bool TFrameDecoder::Native() {
  const TIEPixelFormat f = Format();
  const int64_t frameBytes = FrameBytes();
  if (!SamplesReadable()) return false;
  // Frames follow each other; the wanted one is skipped to.
  if (!In.Skip(int64_t(Index) * frameBytes)) return DataShort();
  if ((f == ie24RGB || f == ieRGB48) && (A.PlanarConfiguration > 1 || (A.Ybr422() && A.PlanarConfiguration != 0)))
    return Refuse(iearDamaged, "states planar configuration " + std::to_string(A.PlanarConfiguration));
  // Pixels come in pairs.
  if (A.Ybr422() && A.Columns % 2 != 0) return Refuse(iearDamaged, "has an odd number of Columns for YBR_FULL_422");
  // Stored samples; a cut file keeps the rows it has.
  if (!Allocate(f, In.Remaining(), kDicomNativeBytesPerDataByte)) return false;
  const int32_t cols = A.Columns;
  const int32_t bps = BytesPerSample();
  auto sample = [&](const uint8_t* p) -> uint32_t {
    if (bps == 1) return *p;
    return A.LittleEndian ? GetLe16(p) : GetBe16(p);
  };
  if ((f == ie24RGB || f == ieRGB48) && A.PlanarConfiguration == 1) {
    // Colour by plane: all red samples, then green, then blue. They are
    // read a band of rows at a time (the owner may stop the read between
    // two), and the part a cut file lacks is zero.
    const auto planes = std::make_unique_for_overwrite<uint8_t[]>(size_t(frameBytes));
    const int64_t band = int64_t(cols) * bps * kDicomBandRows;
    int64_t got = 0;
    while (got < frameBytes) {
      if (!DicomGoOn(Progress, 0, 0)) return false;
      const int64_t want = std::min(band, frameBytes - got);
      const int64_t n = In.ReadUpTo(planes.get() + got, want);
      got += n;
      if (n < want) break;
    }
    std::memset(planes.get() + got, 0, size_t(frameBytes - got));
    const bool whole = got == frameBytes;
    const size_t plane = size_t(cols) * size_t(A.Rows) * size_t(bps);
    // A pixel is there once its blue sample is.
    if (!whole) Reached = std::max<int64_t>(got - 2 * int64_t(plane), 0) / bps;
    for (int32_t y = 0; y < A.Rows; ++y) {
      if (!DicomGoOn(Progress, y, y)) return false;
      uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
      const size_t at = size_t(y) * size_t(cols) * size_t(bps);
      for (int32_t x = 0; x < cols; ++x) {
        const size_t i = at + size_t(x) * size_t(bps);
        PutColour(row, f, x, sample(&planes[i]), sample(&planes[plane + i]), sample(&planes[2 * plane + i]));
      }
    }
    return whole || DataShort();
  }
  const int64_t rowBytes = frameBytes / A.Rows;
  std::vector<uint8_t> buf(static_cast<size_t>(rowBytes));
  for (int32_t y = 0; y < A.Rows; ++y) {
    const int64_t got = In.ReadUpTo(buf.data(), rowBytes);
    const bool whole = got == rowBytes;
    if (!whole) {
      // The data end in this row: its pixels so far are there (in pairs
      // where two share their chroma).
      std::fill(buf.begin() + got, buf.end(), uint8_t(0));
      const int64_t pixels = A.Ybr422() ? got / 4 * 2 : got / (rowBytes / cols);
      Reached = int64_t(y) * cols + pixels;
    }
    uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
    if (A.Ybr422()) {
      // Y Y Cb Cr for each pair of pixels; an odd last pixel has its own.
      for (int32_t x = 0; x < cols; ++x) {
        const uint8_t* p = &buf[size_t(x / 2) * 4];
        const TRGB c = FullYbrToRgb(p[x & 1], p[2], p[3]);
        PutColour(row, f, x, c.r, c.g, c.b);
      }
    } else if (f == ie24RGB || f == ieRGB48) {
      for (int32_t x = 0; x < cols; ++x) {
        const uint8_t* p = &buf[3 * size_t(x) * size_t(bps)];
        PutColour(row, f, x, sample(p), sample(p + bps), sample(p + 2 * bps));
      }
    } else if (f == ieGray16) {
      for (int32_t x = 0; x < cols; ++x) reinterpret_cast<uint16_t*>(row)[x] = uint16_t(sample(&buf[2 * size_t(x)]));
    } else {
      std::memcpy(row, buf.data(), size_t(cols));
    }
    if (!whole) return DataShort();
    Progress.ReportRow(y);
    if (Progress.IsAborting()) return false;
  }
  return true;
}
