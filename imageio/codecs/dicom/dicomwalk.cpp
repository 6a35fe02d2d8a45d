#include "imageio/codecs/dicom/dicomwalk.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "imageio/byteorder.h"
#include "imageio/codecs/dicom/dicomdictionary.h"

namespace {

bool IsUpperLetter(uint8_t c) { return c >= 'A' && c <= 'Z'; }

bool HasLongLength(const char* vr) {
  static constexpr std::array<const char*, 13> kLong = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                        "SV", "UC", "UN", "UR", "UT", "UV"};
  return std::any_of(kLong.begin(), kLong.end(), [&](const char* v) { return v[0] == vr[0] && v[1] == vr[1]; });
}

int32_t ElementSize(const char* vr) {
  const std::string_view v(vr, 2);
  if (v == "SS" || v == "US") return 2;
  if (v == "UL" || v == "SL" || v == "FL") return 4;
  if (v == "FD") return 8;
  return 1;
}

// Whether an element of the data set itself comes after Number of Frames
// (0028,0008): elements are stored in the order of their tags, so the
// frames are known there.
bool PastNumberOfFrames(uint16_t group, uint16_t element) {
  return group > 0x28 || (group == 0x28 && element > 0x0008);
}

}  // namespace

TWalk WalkElements(TIEBoundedReader& in, TDicomAttributes& a, TElementList& tags, int64_t& pixelLength, bool inflated,
                   const TIOProgressRecord& progress, bool untilFrames, TWalkPlace* place, int64_t* elementsLeft) {
  int32_t depth = place ? place->Depth : 0;  // sequences of undefined length open around the element
  for (uint32_t count = 1; in.Remaining() > 0; ++count) {
    if (place) *place = {in.Offset(), depth};
    if (elementsLeft && --*elementsLeft < 0) return TWalk::Crowded;
    if (count % kDicomElementsBetweenLooks == 0) {
      progress.ReportRow(0);  // an owner that polls its Cancel there
      if (progress.IsAborting()) return TWalk::Stopped;
    }
    if (!inflated && a.TransferSyntax == kDeflatedSyntax) {
      // The data set after the meta group is deflated: its end is known only
      // from the meta group's length.
      if (a.MetaEnd < 0) return TWalk::Damaged;
      if (in.Offset() >= a.MetaEnd) return TWalk::Inflate;
    }
    // Data that end inside an element (its header or its value) are a cut
    // file: the reads fail as the end of the data.
    uint8_t head[8];
    if (!in.Read(head, 8)) return TWalk::Damaged;
    uint16_t group = GetLe16(head);
    uint16_t element = GetLe16(head + 2);
    const bool swap = !a.LittleEndian && group != 2;
    auto u16 = [&](const uint8_t* p) { return swap ? GetBe16(p) : GetLe16(p); };
    auto u32 = [&](const uint8_t* p) { return swap ? GetBe32(p) : GetLe32(p); };
    if (swap) {
      group = GetBe16(head);
      element = GetBe16(head + 2);
    }
    const char* dict = DicomDictionaryVR(group, element);
    char vr[2] = {dict[0], dict[1]};
    int64_t length;
    if (dict[0] == '!') {
      length = int32_t(u32(head + 4));
    } else if (group == 2 || (IsUpperLetter(head[4]) && IsUpperLetter(head[5]))) {
      const char stated[2] = {char(head[4]), char(head[5])};
      if (vr[0] == 'x') std::memcpy(vr, stated, 2);
      if (HasLongLength(stated)) {
        uint8_t l[4];
        in.Read(l, 4);
        length = int32_t(u32(l));
      } else {
        length = u16(head + 6);
      }
    } else {
      length = int32_t(u32(head + 4));
    }
    if (!in.Ok() || length < -1) return TWalk::Damaged;
    if (group == kItemGroup && element == kSequenceDelimitation && depth > 0) --depth;
    // Only an element the data hold can end the count: bytes of no data
    // set at all end in damage.
    if (untilFrames && depth == 0 && PastNumberOfFrames(group, element) && length <= in.Remaining())
      return TWalk::Counted;
    const bool pixelData = group == 0x7FE0 && element == 0x0010;
    if (pixelData && depth == 0) {
      pixelLength = length;
      return TWalk::PixelData;
    }
    if (length == -1 && group != kItemGroup) {
      // A sequence (or encapsulated pixel data) of undefined length: its
      // items follow up to its delimitation.
      if (++depth > kDicomMaxSequenceDepth) return TWalk::Damaged;
      if (!tags.Add(group, element, std::string_view(vr, 2), {})) return TWalk::Refused;
      continue;
    }
    if (pixelData) {
      if (!in.Skip(length)) return TWalk::Damaged;
      continue;
    }
    std::vector<uint8_t> value;
    if (length > 0) {
      // A value longer than the data that remain is not a reason to
      // allocate what the length claims: the file ends inside it.
      if (length > in.Remaining()) {
        in.Skip(length);
        return TWalk::Damaged;
      }
      value = in.ReadBytes(length);
      const int32_t size = ElementSize(vr);
      const bool single = length / size == 1 && size <= 4;
      int64_t number = 0;
      if (single) number = size == 1 ? value[0] : size == 2 ? u16(value.data()) : u32(value.data());
      if (depth == 0) TakeAttribute(group, element, value, single, number, in.Offset(), a);
    }
    if (!tags.Add(group, element, std::string_view(vr, 2), std::move(value))) return TWalk::Refused;
  }
  return TWalk::End;
}

void SkipPreamble(TIEBoundedReader& in) {
  if (in.Remaining() < 132) return;
  uint8_t head[132];
  in.Read(head, 132);
  if (std::memcmp(head + 128, "DICM", 4) != 0) in.SeekTo(0);
}
