/*
 * Inflates a data set piece by piece under two limits, one from its deflated size and one from the
 * load's budget. The caller's `enough` can walk what has arrived after each piece and end the
 * inflate early, with `place` and `elementsLeft` carrying the walk between calls.
 */
#include "imageio/codecs/dicom/dicomdeflate.h"

int64_t DeflatedElementAllowance(int64_t fileBytes) {
  return kDicomFreeElements + std::min(fileBytes, INT64_MAX / 4) * kDicomElementsPerFileByte;
}

TZInflated InflateDataSet(const std::vector<uint8_t>& in, TPieceStream& out, TIEResourceCharge& charge,
                          const TIOProgressRecord& progress, bool& unjustified, const std::function<bool()>& enough) {
  std::vector<uint8_t> piece(kDicomInflatePiece);
  const int64_t justified = std::max(kDicomFreeInflatedBytes, int64_t(in.size()) * kDicomMaxInflatedPerDeflatedByte);
  unjustified = false;
  return ZInflatePieces(
      in.data(), in.size(), true, piece,
      [&](const uint8_t* data, size_t count) {
        // Tested before the append, so `out` never grows past `justified`; the flag tells this
        // refusal from the budget's.
        if (out.GetSize() + int64_t(count) > justified) {
          unjustified = true;
          return TZPieceAnswer::Refuse;
        }
        // The new total, not the increment: storage rounded up to whole pieces, plus one for the
        // scratch `piece`. A first single byte is charged as two.
        const int64_t held = (out.GetSize() + int64_t(count) + int64_t(kDicomInflatePiece) - 1) /
                             int64_t(kDicomInflatePiece) * int64_t(kDicomInflatePiece);
        if (!charge.Charge(held + int64_t(kDicomInflatePiece))) return TZPieceAnswer::Refuse;
        out.Append(data, count);
        progress.ReportRow(0);  // an owner that polls its Cancel there
        return enough && enough() ? TZPieceAnswer::Enough : TZPieceAnswer::More;
      },
      progress.Aborting);
}

TWalk WalkOnInflated(TPieceStream& inflated, TDicomAttributes& a, int64_t& pixelLength,
                     const TIOProgressRecord& progress, bool untilFrames, TWalkPlace& place, int64_t& elementsLeft) {
  TElementList unlisted(nullptr);
  inflated.Seek(0, soBeginning);
  TIEBoundedReader r(inflated, -1, 8192);
  r.SeekTo(place.Offset);
  return WalkElements(r, a, unlisted, pixelLength, true, progress, untilFrames, &place, &elementsLeft);
}
