// Encapsulated pixel data: the fragments of the wanted frame found and
// joined, then handed to the decoder of the transfer syntax.

#include <algorithm>

#include "imageio/codecs/dicom/dicomframe.h"
#include "imageio/codecs/dicom/dicomwalk.h"

// The fragments of frame Index, concatenated. The basic offset table
// gives each frame's first fragment; without one (or when it does not
// point at the items), one fragment per frame when the counts agree, else
// JPEG frames start at the fragments that begin with a start of image.
bool TFrameDecoder::ReadFragments(std::vector<uint8_t>& frame) {
  struct TFragment {
    int64_t ItemOffset;  // from the first fragment's item tag
    int64_t DataOffset;  // reader offset of the data
    int64_t Length;
  };
  if (In.Le16() != kItemGroup || In.Le16() != kItem) return false;
  const uint32_t tableBytes = In.Le32();
  if (!In.Ok() || tableBytes % 4 != 0 || !In.Justifies(tableBytes)) return false;
  std::vector<uint32_t> table(tableBytes / 4);
  for (uint32_t& o : table) o = In.Le32();
  const int64_t first = In.Offset();
  std::vector<TFragment> fragments;
  Cut = true;  // until an item other than a fragment ends the walk
  while (In.Remaining() >= 8) {
    if (fragments.size() % kDicomItemsBetweenLooks == 0 && !DicomGoOn(Progress, 0, 0)) return false;
    const int64_t at = In.Offset();
    const uint16_t g = In.Le16(), e = In.Le16();
    const uint32_t len = In.Le32();
    if (g != kItemGroup || e != kItem) {  // the sequence delimitation, or damage
      Cut = false;
      break;
    }
    const int64_t take = std::min<int64_t>(len, In.Remaining());
    fragments.push_back({at - first, In.Offset(), take});
    In.Skip(take);
    if (take < int64_t(len)) break;
  }
  if (fragments.empty()) return false;
  size_t begin = 0, end = fragments.size();
  auto startsJpeg = [&](const TFragment& f) {
    uint8_t soi[2] = {};
    return f.Length >= 2 && In.SeekTo(f.DataOffset) && In.Read(soi, 2) && soi[0] == 0xFF && soi[1] == 0xD8;
  };
  if (A.Frames > 1) {
    std::vector<size_t> starts;
    if (table.size() >= size_t(A.Frames)) {
      // The fragments stand in the order of their offsets: each frame's
      // first is found by a binary search, not by a walk over them all (a
      // table of many frames over many fragments made that a walk of
      // frames x fragments).
      for (int32_t i = 0; i < A.Frames; ++i) {
        if (size_t(i) % kDicomItemsBetweenLooks == 0 && !DicomGoOn(Progress, 0, 0)) return false;
        const int64_t offset = table[size_t(i)];
        const auto k = std::lower_bound(fragments.begin(), fragments.end(), offset,
                                        [](const TFragment& f, int64_t o) { return f.ItemOffset < o; });
        if (k == fragments.end() || k->ItemOffset != offset) break;
        starts.push_back(size_t(k - fragments.begin()));
      }
      // A table that misses the items (offsets counted as if an item of
      // odd length were padded) says nothing: the fragments do, as they
      // do without one.
      if (starts.size() != size_t(A.Frames)) starts.clear();
    }
    if (!starts.empty()) {
      // The table's frames.
    } else if (fragments.size() == size_t(A.Frames)) {
      for (size_t k = 0; k < fragments.size(); ++k) starts.push_back(k);
    } else if (A.Coding() != TPixelCoding::Rle) {
      for (size_t k = 0; k < fragments.size(); ++k) {
        if (k % kDicomItemsBetweenLooks == 0 && !DicomGoOn(Progress, 0, 0)) return false;
        if (startsJpeg(fragments[k])) starts.push_back(k);
      }
    }
    if (size_t(Index) >= starts.size()) return false;
    begin = starts[size_t(Index)];
    end = size_t(Index) + 1 < starts.size() ? starts[size_t(Index) + 1] : fragments.size();
    if (end <= begin) return false;
  }
  int64_t total = 0;
  for (size_t k = begin; k < end; ++k) total += fragments[k].Length;
  frame.clear();
  frame.reserve(size_t(total));
  for (size_t k = begin; k < end; ++k) {
    if (!In.SeekTo(fragments[k].DataOffset)) return false;
    // A piece at a time: the owner may stop the read of a large frame.
    for (int64_t left = fragments[k].Length; left > 0;) {
      if (!DicomGoOn(Progress, 0, 0)) return false;
      const int64_t n = std::min<int64_t>(left, kDicomFrameReadPiece);
      const size_t at = frame.size();
      frame.resize(at + size_t(n));
      if (!In.Read(frame.data() + at, n)) return false;
      left -= n;
    }
  }
  return true;
}

bool TFrameDecoder::Encapsulated() {
  const TPixelCoding coding = A.Coding();
  // Syntaxes not decoded here were refused before; these are native.
  if (coding == TPixelCoding::Native)
    return Refuse(iearDamaged, "has encapsulated pixel data though its transfer syntax is native");
  std::vector<uint8_t> frame;
  // A cut file is told by the reader's position, or by a sequence that
  // ends before its delimiter with the frame not reached.
  if (!ReadFragments(frame))
    return !Progress.IsAborting() && In.Ok() &&
           (Cut ? Refuse(iearTruncated) : Refuse(iearDamaged, "has no frame in its encapsulated pixel data"));
  switch (coding) {
    case TPixelCoding::Rle:
      return Rle(frame);
    case TPixelCoding::JpegLossless:
      return Lossless(frame);
    case TPixelCoding::JpegBaseline:
      return Baseline(frame);
    default:
      return false;
  }
}
