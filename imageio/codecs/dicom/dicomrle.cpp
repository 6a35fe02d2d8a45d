// RLE frames (PS3.5 annex G): a segment for each byte of a sample.

#include <cstring>
#include <memory>
#include <span>

#include "imageio/byteorder.h"
#include "imageio/codecs/dicom/dicomfilt.h"
#include "imageio/codecs/dicom/dicomframe.h"

namespace {

// One RLE segment decoded into `out` a part at a time.
class TRleSegment {
 public:
  TRleSegment(std::span<const uint8_t> segment, std::span<uint8_t> out)
      : p_(segment.data()), end_(segment.data() + segment.size()), out_(out) {}
  // Decodes until `upTo` bytes of `out` are filled (a run may pass it) or
  // the segment ends; false once nothing more can come.
  bool DecodeUpTo(size_t upTo) {
    const size_t count = out_.size();
    upTo = std::min(upTo, count);
    while (n_ < upTo && p_ < end_) {
      const int8_t h = int8_t(*p_++);
      if (h >= 0) {
        const size_t run = std::min<size_t>({size_t(h) + 1, count - n_, size_t(end_ - p_)});
        std::memcpy(out_.data() + n_, p_, run);
        p_ += run;
        n_ += run;
      } else if (h != -128 && p_ < end_) {
        const size_t run = std::min<size_t>(size_t(1 - h), count - n_);
        std::memset(out_.data() + n_, *p_++, run);
        n_ += run;
      }
    }
    return n_ < count && p_ < end_;
  }
  // The bytes of `out` filled.
  size_t Filled() const { return n_; }

 private:
  const uint8_t* p_;
  const uint8_t* const end_;
  std::span<uint8_t> out_;
  size_t n_ = 0;
};

}  // namespace

bool DicomRleDecode(std::span<const uint8_t> segment, std::span<uint8_t> out) {
  TRleSegment s(segment, out);
  s.DecodeUpTo(out.size());
  return s.Filled() == out.size();
}

// The segments of an RLE frame: one per byte of a sample, most significant
// first, sample by sample (red, green, blue).
bool TFrameDecoder::Rle(const std::vector<uint8_t>& frame) {
  const TIEPixelFormat f = Format();
  const int32_t bps = BytesPerSample();
  const int32_t segments = A.SamplesPerPixel * bps;
  if (!SamplesReadable()) return false;
  // Luma and chroma shared by two pixels are no RLE photometry (PS3.5 G.2).
  if (A.Ybr422()) return Refuse(iearDamaged, "has YBR_FULL_422 pixels in RLE");
  if (frame.size() < 64) return Refuse(iearDamaged, "has an RLE frame without its header");
  if (!Allocate(f, int64_t(frame.size()), kDicomRleBytesPerDataByte)) return false;
  const uint32_t count = GetLe32(frame.data());
  if (count < uint32_t(segments) || count > 15)
    return Refuse(iearDamaged, "has an RLE frame with the wrong number of segments");
  const size_t plane = size_t(A.Columns) * size_t(A.Rows);
  // Each segment's bytes past its data are zero (written as the segments
  // end, not ahead: a large frame's pages are touched band by band).
  const auto planes = std::make_unique_for_overwrite<uint8_t[]>(plane * size_t(segments));
  // A pixel is there once every segment reached it.
  size_t reached = plane;
  for (int32_t s = 0; s < segments; ++s) {
    const size_t from = GetLe32(frame.data() + 4 + 4 * s);
    const size_t to = uint32_t(s + 1) < count ? GetLe32(frame.data() + 8 + 4 * s) : frame.size();
    if (from < 64 || from > to || to > frame.size()) return Refuse(iearDamaged, "has an RLE segment out of its frame");
    TRleSegment segment(std::span<const uint8_t>(frame.data() + from, to - from),
                        std::span<uint8_t>(planes.get() + plane * size_t(s), plane));
    // A band of rows at a time, the owner asked between two.
    const size_t band = size_t(A.Columns) * kDicomBandRows;
    for (size_t upTo = band; segment.DecodeUpTo(upTo); upTo += band)
      if (!DicomGoOn(Progress, 0, 0)) return false;
    std::memset(planes.get() + plane * size_t(s) + segment.Filled(), 0, plane - segment.Filled());
    reached = std::min(reached, segment.Filled());
  }
  const bool whole = reached == plane;
  if (!whole) Reached = int64_t(reached);
  // Sample k of pixel i from its segments.
  auto sample = [&](int32_t k, size_t i) -> uint32_t {
    const uint8_t* p = planes.get() + plane * size_t(k * bps) + i;
    return bps == 1 ? p[0] : uint32_t(p[0]) << 8 | p[plane];
  };
  for (int32_t y = 0; y < A.Rows; ++y) {
    if (!DicomGoOn(Progress, y, y)) return false;
    uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
    const size_t at = size_t(y) * size_t(A.Columns);
    if (f == ie24RGB) {
      const uint8_t* r = planes.get() + at;
      const uint8_t* g = r + plane;
      const uint8_t* b = g + plane;
      for (int32_t x = 0; x < A.Columns; ++x) {
        row[3 * x + 0] = b[x];
        row[3 * x + 1] = g[x];
        row[3 * x + 2] = r[x];
      }
    } else if (f == ieRGB48) {
      for (int32_t x = 0; x < A.Columns; ++x) {
        const size_t i = at + size_t(x);
        PutColour(row, f, x, sample(0, i), sample(1, i), sample(2, i));
      }
    } else if (f == ieGray16) {
      for (int32_t x = 0; x < A.Columns; ++x) reinterpret_cast<uint16_t*>(row)[x] = uint16_t(sample(0, at + size_t(x)));
    } else {
      std::memcpy(row, planes.get() + at, size_t(A.Columns));
    }
  }
  return whole;
}
