// DICOM reader. The data set is walked element by element through the
// bounded reader; the pixel data element ends the walk and one frame of it
// is decoded.
//
// Where this reader departs from older DICOM readers, it follows PS3.5:
// the sample size comes from Bits Allocated (Bits Stored only says how many
// of those bits hold the value, below High Bit + 1); every explicit VR with
// a 32-bit length (OB, OD, OF, OL, OV, OW, SQ, SV, UC, UN, UR, UT, UV) is
// read with it; an encapsulated frame is all of its fragments; the
// deflated data set is inflated.

#include "imageio/codecs/dicom/dicomfilt.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/dicom/dicombounds.h"
#include "imageio/codecs/dicom/dicomdictionary.h"
#include "imageio/codecs/dicom/losslessjpeg.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr std::string_view kBigEndianSyntax = "1.2.840.10008.1.2.2";
constexpr std::string_view kDeflatedSyntax = "1.2.840.10008.1.2.1.99";
constexpr std::string_view kJpegBaselineSyntax = "1.2.840.10008.1.2.4.50";
constexpr std::string_view kJpegLosslessSyntax = "1.2.840.10008.1.2.4.57";
constexpr std::string_view kJpegLosslessSv1Syntax = "1.2.840.10008.1.2.4.70";
constexpr std::string_view kRleSyntax = "1.2.840.10008.1.2.5";

// The encapsulated transfer syntaxes this reader does not decode, by the
// name a user knows them by (PS3.6 annex A).
struct TSyntaxName {
  std::string_view Uid;  // a UID, or a prefix of UIDs ending in "."
  std::string_view Name;
};
constexpr TSyntaxName kUndecodedSyntaxes[] = {
    {"1.2.840.10008.1.2.4.51", "JPEG Extended"},
    {"1.2.840.10008.1.2.4.80", "JPEG-LS"},
    {"1.2.840.10008.1.2.4.81", "JPEG-LS"},
    {"1.2.840.10008.1.2.4.90", "JPEG 2000"},
    {"1.2.840.10008.1.2.4.91", "JPEG 2000"},
    {"1.2.840.10008.1.2.4.92", "JPEG 2000"},
    {"1.2.840.10008.1.2.4.93", "JPEG 2000"},
    {"1.2.840.10008.1.2.4.94", "JPIP"},
    {"1.2.840.10008.1.2.4.95", "JPIP"},
    {"1.2.840.10008.1.2.4.100", "MPEG-2"},
    {"1.2.840.10008.1.2.4.101", "MPEG-2"},
    {"1.2.840.10008.1.2.4.102", "MPEG-4"},
    {"1.2.840.10008.1.2.4.103", "MPEG-4"},
    {"1.2.840.10008.1.2.4.104", "MPEG-4"},
    {"1.2.840.10008.1.2.4.105", "MPEG-4"},
    {"1.2.840.10008.1.2.4.106", "MPEG-4"},
    {"1.2.840.10008.1.2.4.107", "HEVC"},
    {"1.2.840.10008.1.2.4.108", "HEVC"},
    {"1.2.840.10008.1.2.4.110", "JPEG XL"},
    {"1.2.840.10008.1.2.4.111", "JPEG XL"},
    {"1.2.840.10008.1.2.4.112", "JPEG XL"},
    {"1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000"},
    {"1.2.840.10008.1.2.4.202", "High-Throughput JPEG 2000"},
    {"1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000"},
    // The other processes of JPEG, retired from the standard.
    {"1.2.840.10008.1.2.4.", "JPEG (a retired process)"},
};

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kSequenceDelimitation = 0xE0DD;

// At a band's start (row % kDicomBandRows == 0): reports `reported` rows done
// and answers whether the owner wants the work to go on. The owner's
// progress handler is where a thumbnail's cancel comes in.
bool GoOn(const TIOProgressRecord& progress, int32_t row, int64_t reported) {
  if (row % kDicomBandRows != 0) return true;
  progress.ReportRow(reported);
  return !progress.IsAborting();
}

enum class TPixelCoding : uint8_t { Native, Rle, JpegBaseline, JpegLossless, Other };

// One palette colour lookup table (PS3.3 C.7.6.3.1.5): the descriptor
// (entries, 0 meaning 65536; the first index mapped; bits per entry) and
// the entries' bytes as stored.
struct TPaletteLut {
  int64_t Entries = 0;
  int32_t First = 0;
  int32_t Bits = 0;
  std::vector<uint8_t> Data;
};

struct TDicomAttributes {
  bool LittleEndian = true;
  std::string TransferSyntax;
  int64_t MetaEnd = -1;  // offset where the meta group ends, from (0002,0000)
  int32_t SamplesPerPixel = 1;
  std::string Photometric;
  int32_t PlanarConfiguration = 0;
  int32_t Frames = 1;
  int32_t PixelRepresentation = 0;
  int32_t Columns = 0;
  int32_t Rows = 0;
  int32_t BitsAllocated = 0;
  int32_t BitsStored = 0;
  int32_t HighBit = -1;
  double WindowCenter = -1.0;
  double WindowWidth = -1.0;
  double RescaleIntercept = 0.0;
  double RescaleSlope = 1.0;
  std::array<TPaletteLut, 3> Palette;  // red, green, blue

  TPixelCoding Coding() const {
    if (TransferSyntax == kJpegBaselineSyntax) return TPixelCoding::JpegBaseline;
    if (TransferSyntax == kJpegLosslessSyntax || TransferSyntax == kJpegLosslessSv1Syntax)
      return TPixelCoding::JpegLossless;
    if (TransferSyntax == kRleSyntax) return TPixelCoding::Rle;
    return TPixelCoding::Native;
  }
  bool Monochrome1() const { return Photometric == "MONOCHROME1"; }
  bool PaletteColour() const { return Photometric == "PALETTE COLOR" && SamplesPerPixel == 1; }
  // Luma and chroma, every pixel (YBR_FULL) or chroma shared by two
  // pixels in a row (YBR_FULL_422, stored Y Y Cb Cr); 8-bit samples.
  bool FullYbr() const { return Photometric == "YBR_FULL" && SamplesPerPixel == 3 && BitsAllocated == 8; }
  bool Ybr422() const { return Photometric == "YBR_FULL_422" && SamplesPerPixel == 3 && BitsAllocated == 8; }
};

// The transfer syntax of a picture this reader does not decode, as the
// text of the refusal ("uses transfer syntax JPEG-LS"); empty when it
// decodes it, or when encapsulated data come with a syntax of native data
// (or none), which is damage rather than a variant.
std::string UndecodedSyntax(const TDicomAttributes& a, bool encapsulated) {
  if (a.Coding() != TPixelCoding::Native) return {};
  const std::string& uid = a.TransferSyntax;
  for (const TSyntaxName& s : kUndecodedSyntaxes) {
    const bool prefix = s.Uid.back() == '.';
    if (prefix ? uid.starts_with(s.Uid) : uid == s.Uid) return "uses transfer syntax " + std::string(s.Name);
  }
  const bool native = uid.empty() || uid == "1.2.840.10008.1.2" || uid == "1.2.840.10008.1.2.1" ||
                      uid == kBigEndianSyntax || uid == kDeflatedSyntax;
  if (encapsulated && !native) return "uses transfer syntax " + uid;
  return {};
}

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

// A text value up to its first zero byte, without its padding.
std::string TrimmedText(const std::vector<uint8_t>& value) {
  std::string s(value.begin(), std::find(value.begin(), value.end(), uint8_t(0)));
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

int32_t ClampToInt(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// A palette descriptor: three 16-bit values in the data set's byte order.
void TakePaletteDescriptor(const std::vector<uint8_t>& value, bool littleEndian, TPaletteLut& lut) {
  if (value.size() < 6) return;
  auto u16 = [&](size_t at) { return littleEndian ? GetLe16(&value[at]) : GetBe16(&value[at]); };
  lut.Entries = u16(0) == 0 ? 65536 : u16(0);
  lut.First = u16(2);
  lut.Bits = u16(4);
}

// Applies an element of groups 0002 and 0028 to the attributes.
void TakeAttribute(uint16_t group, uint16_t element, const std::vector<uint8_t>& value, bool single, int64_t number,
                   int64_t offsetAfter, TDicomAttributes& a) {
  if (group == 2) {
    if (element == 0x0000 && single) a.MetaEnd = offsetAfter + number;
    if (element == 0x0010) {
      a.TransferSyntax = std::string(value.begin(), std::find(value.begin(), value.end(), uint8_t(0)));
      // A UID is padded with a zero byte; some writers pad with a space.
      while (!a.TransferSyntax.empty() && a.TransferSyntax.back() == ' ') a.TransferSyntax.pop_back();
      if (a.TransferSyntax == kBigEndianSyntax) a.LittleEndian = false;
    }
    return;
  }
  if (group != 0x28) return;
  const int32_t n = single ? ClampToInt(number) : 0;
  switch (element) {
    case 0x0002:
      if (single) a.SamplesPerPixel = n;
      break;
    case 0x0004:
      a.Photometric = Upper(TrimmedText(value));
      break;
    case 0x0006:
      if (single) a.PlanarConfiguration = n;
      break;
    case 0x0008: {
      // Number of Frames is an integer string; anything else counts as one.
      const std::string t = TrimmedText(value);
      int32_t frames = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), frames);
      a.Frames = ec == std::errc() && end == t.data() + t.size() && frames > 0 ? frames : 1;
      break;
    }
    case 0x0010:
      if (single) a.Rows = n;
      break;
    case 0x0011:
      if (single) a.Columns = n;
      break;
    case 0x0100:
      if (single) {
        a.BitsAllocated = n;
        if (a.BitsStored == 0) a.BitsStored = n;
      }
      break;
    case 0x0101:
      if (single) {
        a.BitsStored = n;
        if (a.BitsAllocated == 0) a.BitsAllocated = n;
      }
      break;
    case 0x0102:
      if (single) a.HighBit = n;
      break;
    case 0x0103:
      if (single) a.PixelRepresentation = n;
      break;
    case 0x1050:
      a.WindowCenter = DicomStrToFloat(TrimmedText(value), -1.0);
      break;
    case 0x1051:
      a.WindowWidth = DicomStrToFloat(TrimmedText(value), -1.0);
      break;
    // A rescale that is no number leaves the samples as stored (a slope of
    // -1 would invert them).
    case 0x1052:
      a.RescaleIntercept = DicomStrToFloat(TrimmedText(value), 0.0);
      break;
    case 0x1053:
      a.RescaleSlope = DicomStrToFloat(TrimmedText(value), 1.0);
      break;
    case 0x1101:
    case 0x1102:
    case 0x1103:
      TakePaletteDescriptor(value, a.LittleEndian, a.Palette[element - 0x1101]);
      break;
    case 0x1201:
    case 0x1202:
    case 0x1203:
      a.Palette[element - 0x1201].Data = value;
      break;
    default:
      break;
  }
}

// The data set's element list as the walk fills it: at most
// kDicomMaxListedElements entries, and what they hold charged to the load's
// budget. Without tags (a count of frames) nothing is listed.
class TElementList {
 public:
  explicit TElementList(TIEDICOMTags* tags) : tags_(tags) {}

  // False when the budget refused the list (and has said so).
  bool Add(uint16_t group, uint16_t element, std::string_view vr, std::vector<uint8_t> value) {
    if (!tags_) return true;
    if (count_ >= kDicomMaxListedElements) {
      full_ = true;
      return true;
    }
    bytes_ += int64_t(sizeof(TIEDICOMTag)) + (value.empty() ? 0 : int64_t(value.size()) + 1);
    // Charged a megabyte ahead, not element by element.
    if (bytes_ > charge_.Bytes() && !charge_.Charge(bytes_ + (int64_t(1) << 20))) return false;
    tags_->AddTag(group, element, vr, std::move(value));
    ++count_;
    return true;
  }
  // Elements were left out.
  bool Full() const { return full_; }

 private:
  TIEDICOMTags* tags_;
  TIEResourceCharge charge_;
  int64_t bytes_ = 0;
  int64_t count_ = 0;
  bool full_ = false;
};

enum class TWalk : uint8_t { PixelData, End, Damaged, Inflate, Refused, Stopped, Counted, Crowded };

// The elements a walk of a deflated data set may take, from the file's
// bytes (kDicomFreeElements, kDicomElementsPerFileByte).
int64_t DeflatedElementAllowance(int64_t fileBytes) {
  return kDicomFreeElements + std::min(fileBytes, INT64_MAX / 4) * kDicomElementsPerFileByte;
}

// Whether an element of the data set itself comes after Number of Frames
// (0028,0008): elements are stored in the order of their tags, so the
// frames are known there.
bool PastNumberOfFrames(uint16_t group, uint16_t element) {
  return group > 0x28 || (group == 0x28 && element > 0x0008);
}

// Where a walk stood at the start of the last element it began: a walk of
// data that grow (a data set as it is inflated) goes on from there.
struct TWalkPlace {
  int64_t Offset = 0;
  int32_t Depth = 0;
};

// Reads elements until the pixel data element of the data set itself (the
// reader then stands at its value and pixelLength holds its length, -1
// when undefined), or with untilFrames until the first element of the data
// set past Number of Frames (Counted). Elements inside sequences (an icon
// image, a referenced image) are entered in the list but do not describe
// the picture; their pixel data is passed over. Cancel is seen every few
// thousand elements: a data set may hold millions. With `place`, the walk
// starts at its depth and leaves it at the last element begun. With
// `elementsLeft`, each element begun takes one of them, and the walk ends
// as Crowded once none is left.
TWalk WalkElements(TIEBoundedReader& in, TDicomAttributes& a, TElementList& tags, int64_t& pixelLength, bool inflated,
                   const TIOProgressRecord& progress, bool untilFrames = false, TWalkPlace* place = nullptr,
                   int64_t* elementsLeft = nullptr) {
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

// The inflated data set, read through a stream over the pieces it was
// inflated into: joined into one block it would be held twice meanwhile.
class TPieceStream : public TStream {
 public:
  void Append(const uint8_t* data, size_t count) {
    while (count > 0) {
      if (pieces_.empty() || pieces_.back().size() == kDicomInflatePiece) {
        pieces_.emplace_back();
        pieces_.back().reserve(kDicomInflatePiece);
      }
      std::vector<uint8_t>& last = pieces_.back();
      const size_t n = std::min(count, kDicomInflatePiece - last.size());
      last.insert(last.end(), data, data + n);
      data += n;
      count -= n;
      size_ += int64_t(n);
    }
  }
  // Bytes the pieces take, the last one whole.
  int64_t Capacity() const { return int64_t(pieces_.size() * kDicomInflatePiece); }

  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override {}
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Read(void* buffer, int64_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && pos_ < size_) {
      const std::vector<uint8_t>& piece = pieces_[size_t(pos_) / kDicomInflatePiece];
      const size_t at = size_t(pos_) % kDicomInflatePiece;
      const size_t n = size_t(std::min<int64_t>(count - done, int64_t(piece.size() - at)));
      std::memcpy(out + done, piece.data() + at, n);
      done += int64_t(n);
      pos_ += int64_t(n);
    }
    return done;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t target = origin == soBeginning ? offset : origin == soCurrent ? pos_ + offset : size_ + offset;
    pos_ = std::max<int64_t>(target, 0);
    return pos_;
  }

 private:
  std::vector<std::vector<uint8_t>> pieces_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// Inflates the data set the deflated transfer syntax stores (raw deflate,
// RFC 1951) a piece at a time. What it holds is charged to the load's
// budget as it grows: the pixel data the inflated header will claim are
// unknown until it is inflated, so the budget is the bound, and its
// refusal (reported by the budget as too large) ends the inflate. Past
// kDicomFreeInflatedBytes the data set must also stay within
// kDicomMaxInflatedPerDeflatedByte of its deflated bytes. Cancel is seen
// between pieces. `enough`, when given, is asked after each piece whether
// what is inflated suffices (the inflate then ends as Whole).
TZInflated InflateDataSet(const std::vector<uint8_t>& in, TPieceStream& out, TIEResourceCharge& charge,
                          const TIOProgressRecord& progress, bool& unjustified,
                          const std::function<bool()>& enough = {}) {
  std::vector<uint8_t> piece(kDicomInflatePiece);
  const int64_t justified = std::max(kDicomFreeInflatedBytes, int64_t(in.size()) * kDicomMaxInflatedPerDeflatedByte);
  unjustified = false;
  return ZInflatePieces(
      in.data(), in.size(), true, piece,
      [&](const uint8_t* data, size_t count) {
        if (out.GetSize() + int64_t(count) > justified) {
          unjustified = true;
          return TZPieceAnswer::Refuse;
        }
        const int64_t held = (out.GetSize() + int64_t(count) + int64_t(kDicomInflatePiece) - 1) /
                             int64_t(kDicomInflatePiece) * int64_t(kDicomInflatePiece);
        if (!charge.Charge(held + int64_t(kDicomInflatePiece))) return TZPieceAnswer::Refuse;
        out.Append(data, count);
        progress.ReportRow(0);  // an owner that polls its Cancel there
        return enough && enough() ? TZPieceAnswer::Enough : TZPieceAnswer::More;
      },
      progress.Aborting);
}

// Walks on through what is inflated of a data set so far, from the element
// the last walk could not finish (`place`), listing nothing; each element
// begun takes one of `elementsLeft`.
TWalk WalkOnInflated(TPieceStream& inflated, TDicomAttributes& a, int64_t& pixelLength,
                     const TIOProgressRecord& progress, bool untilFrames, TWalkPlace& place, int64_t& elementsLeft) {
  TElementList unlisted(nullptr);
  inflated.Seek(0, soBeginning);
  TIEBoundedReader r(inflated, -1, 8192);
  r.SeekTo(place.Offset);
  return WalkElements(r, a, unlisted, pixelLength, true, progress, untilFrames, &place, &elementsLeft);
}

// --- samples ---

// Samples of Bits Allocated bits hold Bits Stored bits ending at High
// Bit; the other bits (overlays) are dropped and signed values extended.
struct TSampleBits {
  int32_t Shift = 0;
  uint32_t Mask = 0xFFFF;
  uint32_t SignBit = 0;

  explicit TSampleBits(const TDicomAttributes& a, int32_t containerBits) {
    const int32_t stored = std::clamp(a.BitsStored, 1, containerBits);
    const int32_t high = a.HighBit >= stored - 1 && a.HighBit < containerBits ? a.HighBit : stored - 1;
    Shift = high + 1 - stored;
    Mask = (1u << stored) - 1;
    SignBit = a.PixelRepresentation == 1 ? 1u << (stored - 1) : 0;
  }
};

void PrepareRow16(uint16_t* row, int32_t count, const TSampleBits& b) {
  for (int32_t i = 0; i < count; ++i) {
    uint32_t v = (uint32_t(row[i]) >> b.Shift) & b.Mask;
    if (v & b.SignBit) v |= ~b.Mask;
    row[i] = uint16_t(v);
  }
}

// 8-bit samples as stored values (signed ones extended to the byte).
void PrepareRow8(uint8_t* row, int32_t count, const TSampleBits& b) {
  for (int32_t i = 0; i < count; ++i) {
    uint32_t v = (uint32_t(row[i]) >> b.Shift) & b.Mask;
    if (v & b.SignBit) v |= ~b.Mask;
    row[i] = uint8_t(v);
  }
}

// 8-bit samples scaled from Bits Stored to the full byte.
void ScaleRow8(uint8_t* row, int32_t count, const TSampleBits& b, int32_t stored) {
  const int32_t up = 8 - std::clamp(stored, 1, 8);
  for (int32_t i = 0; i < count; ++i) row[i] = uint8_t((((uint32_t(row[i]) >> b.Shift) & b.Mask) << up));
}

// Rescale, window (PS3.3 C.11.2.1.2) and stretch of gray samples to
// 0..top. The values are monotonic in the sample, so the stretch takes the
// smallest and largest sample of the picture.
class TTone {
 public:
  TTone(const TDicomAttributes& a, int32_t bits, int32_t lo, int32_t hi)
      : a_(a),
        top_(double((1u << bits) - 1)),
        windowing_(a.WindowCenter != -1.0 && a.WindowWidth != -1.0 && a.WindowWidth >= 1.0) {
    const double v1 = Value(lo), v2 = Value(hi);
    vmin_ = std::min(v1, v2);
    vmax_ = std::max(v1, v2);
  }

  // The tone of a stored sample (sign extended where samples are signed).
  uint32_t operator()(int32_t stored) const {
    const double v = Value(stored);
    // All samples equal: nothing to stretch, the value stays (clamped).
    const double out = vmax_ > vmin_ ? (v - vmin_) * top_ / (vmax_ - vmin_) : std::clamp(v, 0.0, top_);
    return uint32_t(std::clamp(out, 0.0, top_));
  }

 private:
  // Windowing needs both values; a width below 1 is not a window.
  double Value(int32_t s) const {
    const double c = a_.WindowCenter, w = a_.WindowWidth;
    const double x = double(s) * a_.RescaleSlope + a_.RescaleIntercept;
    if (!windowing_) return x;
    if (x <= c - 0.5 - (w - 1) / 2) return 0.0;
    if (x > c - 0.5 + (w - 1) / 2) return top_;
    return ((x - (c - 0.5)) / (w - 1) + 0.5) * top_;  // w > 1 here
  }

  const TDicomAttributes& a_;
  const double top_;
  const bool windowing_;
  double vmin_ = 0, vmax_ = 0;
};

// The pixels of row y among the first `reached` of the picture (row by
// row from the top): the data of a cut file end there.
int32_t ReachedInRow(const TIEBitmap& bmp, int32_t y, int64_t reached) {
  return int32_t(std::clamp<int64_t>(reached - int64_t(y) * bmp.Width, 0, bmp.Width));
}

// The stretch takes the smallest and largest sample of the first `reached`
// pixels only: what a cut file never delivered has no say in it.
// False when the owner stopped it.
template <typename T>
bool DicomWindow(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress) {
  constexpr int32_t kBits = int32_t(sizeof(T)) * 8;
  const bool isSigned = a.PixelRepresentation == 1;
  const auto stored = [isSigned](T raw) { return isSigned ? int32_t(std::make_signed_t<T>(raw)) : int32_t(raw); };
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!GoOn(progress, y, bmp.Height)) return false;
    const T* row = static_cast<const T*>(bmp.GetScanline(y));
    const int32_t width = ReachedInRow(bmp, y, reached);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t s = stored(row[x]);
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  if (lo > hi) return true;
  const TTone tone(a, kBits, lo, hi);
  // A table over the samples from the smallest to the largest, unless the
  // picture has fewer pixels than that: then each pixel is worked out.
  const int64_t levels = int64_t(hi) - lo + 1;
  if (levels > int64_t(bmp.Width) * bmp.Height) {
    for (int32_t y = 0; y < bmp.Height; ++y) {
      if (!GoOn(progress, y, bmp.Height)) return false;
      T* row = static_cast<T*>(bmp.GetScanline(y));
      const int32_t width = ReachedInRow(bmp, y, reached);
      for (int32_t x = 0; x < width; ++x) row[x] = T(tone(stored(row[x])));
    }
    return true;
  }
  std::vector<uint32_t> table(static_cast<size_t>(levels));
  for (int64_t i = 0; i < levels; ++i) table[size_t(i)] = tone(int32_t(lo + i));
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!GoOn(progress, y, bmp.Height)) return false;
    T* row = static_cast<T*>(bmp.GetScanline(y));
    const int32_t width = ReachedInRow(bmp, y, reached);
    for (int32_t x = 0; x < width; ++x) row[x] = T(table[size_t(stored(row[x]) - lo)]);
  }
  return true;
}

// The pixels after the first `reached` (a cut file's) as zeros; false
// when the owner stopped it.
bool ClearUnreached(TIEBitmap& bmp, int64_t reached, const TIOProgressRecord& progress) {
  const int32_t bytesPerPixel = bmp.BitCount / 8;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!GoOn(progress, y, bmp.Height)) return false;
    const int32_t from = ReachedInRow(bmp, y, reached);
    if (from == bmp.Width) continue;
    auto* row = static_cast<uint8_t*>(bmp.GetScanline(y));
    std::memset(row + size_t(from) * size_t(bytesPerPixel), 0, size_t(bmp.Width - from) * size_t(bytesPerPixel));
  }
  return true;
}

bool DicomWindow8(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress) {
  return DicomWindow<uint8_t>(bmp, a, reached, progress);
}
bool DicomWindow16(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress) {
  return DicomWindow<uint16_t>(bmp, a, reached, progress);
}

// MONOCHROME1: every sample replaced by its complement. False when the
// owner stopped it.
template <typename T>
bool DicomInvert(TIEBitmap& bmp, const TIOProgressRecord& progress) {
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!GoOn(progress, y, bmp.Height)) return false;
    T* row = static_cast<T*>(bmp.GetScanline(y));
    for (int32_t x = 0; x < bmp.Width; ++x) row[x] = T(~row[x]);
  }
  return true;
}

bool DicomInvert8(TIEBitmap& bmp, const TIOProgressRecord& progress) { return DicomInvert<uint8_t>(bmp, progress); }
bool DicomInvert16(TIEBitmap& bmp, const TIOProgressRecord& progress) { return DicomInvert<uint16_t>(bmp, progress); }

// Full-range luma and chroma (PS3.3 C.7.6.3.1.2) to red, green, blue.
TRGB FullYbrToRgb(int32_t y, int32_t cb, int32_t cr) {
  const double b = cb - 128.0, r = cr - 128.0;
  auto clamp = [](double v) { return uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
  return TRGB{clamp(y + 1.772 * b), clamp(y - 0.344136 * b - 0.714136 * r), clamp(y + 1.402 * r)};
}

// An ie24RGB row whose bytes hold Cr, Cb, Y (as decoded into B, G, R).
void YbrRowToRgb(uint8_t* row, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = row + 3 * x;
    const TRGB c = FullYbrToRgb(p[2], p[1], p[0]);
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  }
}

// One palette entry as a byte: 16-bit entries by their high byte, 8-bit
// ones as stored (packed two a word, or one a word in older files).
uint8_t PaletteByte(const TPaletteLut& lut, int64_t i, bool littleEndian) {
  const std::vector<uint8_t>& d = lut.Data;
  if (lut.Bits > 8) {
    const size_t at = size_t(i) * 2;
    return at + 1 < d.size() ? (littleEndian ? d[at + 1] : d[at]) : 0;
  }
  if (int64_t(d.size()) >= 2 * lut.Entries) {
    const size_t at = size_t(i) * 2;
    return littleEndian ? d[at] : d[at + 1];
  }
  return size_t(i) < d.size() ? d[size_t(i)] : 0;
}

// Indices through the red, green and blue tables: below the first mapped
// index the first entry, past the last the last entry. False for broken
// tables, a picture that cannot be made, or the owner's stop.
bool ApplyPalette(TIEBitmap& bmp, const TDicomAttributes& a, const TIOProgressRecord& progress) {
  for (const TPaletteLut& lut : a.Palette)
    if (lut.Entries <= 0 ||
        (lut.Bits > 8 ? int64_t(lut.Data.size()) < 2 * lut.Entries : int64_t(lut.Data.size()) < lut.Entries))
      return false;
  const bool wide = bmp.PixelFormat == ieGray16;
  const bool isSigned = a.PixelRepresentation == 1;
  const uint32_t count = wide ? 65536 : 256;
  std::array<std::vector<uint8_t>, 3> maps;
  for (size_t k = 0; k < 3; ++k) {
    const TPaletteLut& lut = a.Palette[k];
    // The first mapped index is signed for signed samples.
    const int64_t first = isSigned ? int64_t(int16_t(lut.First)) : lut.First;
    maps[k].resize(count);
    for (uint32_t s = 0; s < count; ++s) {
      const int64_t index = isSigned ? (wide ? int64_t(int16_t(s)) : int64_t(int8_t(s))) : int64_t(s);
      const int64_t i = std::clamp<int64_t>(index - first, 0, lut.Entries - 1);
      maps[k][s] = PaletteByte(lut, i, a.LittleEndian);
    }
  }
  TIEBitmap rgb;
  if (!rgb.Allocate(bmp.Width, bmp.Height, ie24RGB)) return false;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!GoOn(progress, y, bmp.Height)) return false;
    const void* src = bmp.GetScanline(y);
    uint8_t* dst = static_cast<uint8_t*>(rgb.GetScanline(y));
    for (int32_t x = 0; x < bmp.Width; ++x) {
      const uint32_t s = wide ? static_cast<const uint16_t*>(src)[x] : static_cast<const uint8_t*>(src)[x];
      dst[3 * x + 0] = maps[2][s];
      dst[3 * x + 1] = maps[1][s];
      dst[3 * x + 2] = maps[0][s];
    }
  }
  return bmp.Assign(rgb);
}

// --- frames ---

struct TFrameDecoder {
  TIEBoundedReader& In;  // at the pixel data value, limited to it
  TDicomAttributes& A;
  TIEBitmap& Bmp;
  TIOProgressRecord& Progress;
  int32_t Index;  // frame
  // The pixel data element's stated length; -1 (undefined) for
  // encapsulated data.
  int64_t Stated;
  bool Decoded = false;  // the bitmap holds this frame's buffer
  // The pixels the data delivered, row by row from the top: fewer than
  // the picture's in a cut file.
  int64_t Reached = INT64_MAX;
  // The encapsulated data end inside a fragment or before the sequence's
  // end: a cut file, whatever the frame's decoder makes of what is there.
  bool Cut = false;
  // Why decoding stopped, when the decoder knows better than the reader's
  // position (a variant not read, an attribute missing); the text
  // completes "it ...".
  TIEAbortKind Refusal = iearNone;
  std::string RefusalText{};

  bool Refuse(TIEAbortKind kind, std::string text = {}) {
    if (Refusal == iearNone) {
      Refusal = kind;
      RefusalText = std::move(text);
    }
    return false;
  }
  // The file ends before the pixel data do: before the native element's
  // stated end, or inside the encapsulated sequence.
  bool FileCut() const { return Stated >= 0 ? In.Size() < Stated : Cut; }
  // Data that end before the frame does: in a cut file the reader's
  // position tells it (incomplete); whole pixel data too short for Rows
  // and Columns contradict them. False.
  bool DataShort() {
    if (!FileCut()) Refuse(iearDamaged, "has too little pixel data for its Rows and Columns");
    return false;
  }
  // The attributes a native or RLE frame is decoded from.
  bool SamplesReadable() {
    if (A.Rows <= 0) return Refuse(iearDamaged, "has no Rows attribute");
    if (A.Columns <= 0) return Refuse(iearDamaged, "has no Columns attribute");
    if (A.BitsAllocated <= 0) return Refuse(iearDamaged, "has no Bits Allocated attribute");
    if (A.BitsAllocated != 8 && A.BitsAllocated != 16)
      return Refuse(iearUnsupported, "uses " + std::to_string(A.BitsAllocated) + "-bit samples");
    if (A.SamplesPerPixel != 1 && A.SamplesPerPixel != 3)
      return Refuse(iearUnsupported, "has " + std::to_string(A.SamplesPerPixel) + " samples a pixel");
    return true;
  }

  int32_t BytesPerSample() const { return A.BitsAllocated <= 8 ? 1 : 2; }
  TIEPixelFormat Format() const {
    if (A.SamplesPerPixel == 3 && A.BitsAllocated == 8) return ie24RGB;
    if (A.SamplesPerPixel == 3 && A.BitsAllocated == 16) return ieRGB48;
    if (A.SamplesPerPixel == 1 && A.BitsAllocated == 8) return ie8g;
    if (A.SamplesPerPixel == 1 && A.BitsAllocated == 16) return ieGray16;
    return ieNoFormat;
  }
  // Stored values of one frame: YBR_FULL_422 keeps two per pixel.
  int64_t FrameBytes() const {
    const int64_t values = A.Ybr422() ? 2 : A.SamplesPerPixel;
    return int64_t(A.Columns) * A.Rows * values * BytesPerSample();
  }
  bool Allocate(TIEPixelFormat f, int64_t dataBytes, int64_t ratio) {
    if (f == ieNoFormat || A.Columns <= 0 || A.Rows <= 0) return false;
    // Data far shorter than the frame they claim: most of it is missing.
    if (!ClaimJustified(FrameBytes(), dataBytes, ratio)) return FileCut() ? Refuse(iearTruncated) : DataShort();
    Progress.PerUnit = 100.0 / A.Rows;
    Decoded = Bmp.Allocate(A.Columns, A.Rows, f);
    return Decoded || Refuse(iearTooLarge);
  }
  // The post-processing of a decoded bitmap. Native 8-bit gray is scaled
  // from Bits Stored; gray of the coded transfer syntaxes and every 16-bit
  // gray picture is rescaled, windowed and stretched. Colour pictures keep
  // their samples: rescale and window apply to monochrome pictures only.
  // False for broken palette tables and when the owner stopped it.
  bool Finish(bool coded) {
    if (!Tone(coded)) return false;
    // Pixels the data never reached are black, whatever the memory held
    // and whatever the tone made of them.
    return Reached >= int64_t(Bmp.Width) * Bmp.Height || ClearUnreached(Bmp, Reached, Progress);
  }
  // Between two rows of a pass after the decoding (which reported every
  // row already).
  bool GoOnAfter(int32_t y) const { return GoOn(Progress, y, Bmp.Height); }
  // Finish's steps for the samples' meaning: palette, bits, window.
  bool Tone(bool coded) {
    if (A.PaletteColour() && (Bmp.PixelFormat == ieGray16 || Bmp.PixelFormat == ie8g)) {
      const bool wide = Bmp.PixelFormat == ieGray16;
      const TSampleBits bits(A, wide ? 16 : 8);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        if (wide)
          PrepareRow16(static_cast<uint16_t*>(Bmp.GetScanline(y)), Bmp.Width, bits);
        else
          PrepareRow8(static_cast<uint8_t*>(Bmp.GetScanline(y)), Bmp.Width, bits);
      }
      return ApplyPalette(Bmp, A, Progress);
    }
    if (Bmp.PixelFormat == ieGray16) {
      const TSampleBits bits(A, 16);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        PrepareRow16(static_cast<uint16_t*>(Bmp.GetScanline(y)), Bmp.Width, bits);
      }
      return DicomWindow16(Bmp, A, Reached, Progress) && (!A.Monochrome1() || DicomInvert16(Bmp, Progress));
    }
    if (Bmp.PixelFormat == ie8g) {
      const TSampleBits bits(A, 8);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
        if (coded)
          PrepareRow8(row, Bmp.Width, bits);
        else
          ScaleRow8(row, Bmp.Width, bits, A.BitsStored);
      }
      if (coded && !DicomWindow8(Bmp, A, Reached, Progress)) return false;
      return !A.Monochrome1() || DicomInvert8(Bmp, Progress);
    }
    if (Bmp.PixelFormat == ieRGB48) {
      // Samples of fewer than 16 bits fill the word.
      const TSampleBits bits(A, 16);
      const int32_t up = 16 - std::clamp(A.BitsStored, 1, 16);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        uint16_t* row = static_cast<uint16_t*>(Bmp.GetScanline(y));
        for (int32_t i = 0; i < Bmp.Width * 3; ++i) row[i] = uint16_t(((row[i] >> bits.Shift) & bits.Mask) << up);
      }
    } else if (Bmp.PixelFormat == ie24RGB && A.FullYbr() && A.Coding() != TPixelCoding::JpegBaseline) {
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        YbrRowToRgb(static_cast<uint8_t*>(Bmp.GetScanline(y)), Bmp.Width);
      }
    }
    return true;
  }

  bool Native();
  bool Encapsulated();
  bool ReadFragments(std::vector<uint8_t>& frame);
  bool Rle(const std::vector<uint8_t>& frame);
  bool Lossless(const std::vector<uint8_t>& frame);
  bool Baseline(std::vector<uint8_t>& frame);
};

// Stores pixel x of a decoded row from its samples (red, green, blue).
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
      if (!GoOn(Progress, 0, 0)) return false;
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
      if (!GoOn(Progress, y, y)) return false;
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
    if (fragments.size() % kDicomItemsBetweenLooks == 0 && !GoOn(Progress, 0, 0)) return false;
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
        if (size_t(i) % kDicomItemsBetweenLooks == 0 && !GoOn(Progress, 0, 0)) return false;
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
        if (k % kDicomItemsBetweenLooks == 0 && !GoOn(Progress, 0, 0)) return false;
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
      if (!GoOn(Progress, 0, 0)) return false;
      const int64_t n = std::min<int64_t>(left, kDicomFrameReadPiece);
      const size_t at = frame.size();
      frame.resize(at + size_t(n));
      if (!In.Read(frame.data() + at, n)) return false;
      left -= n;
    }
  }
  return true;
}

}  // namespace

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

namespace {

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
      if (!GoOn(Progress, 0, 0)) return false;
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
    if (!GoOn(Progress, y, y)) return false;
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

// The outcome of the lossless decoder as a refusal.
bool LosslessRefusal(TFrameDecoder& d, TLosslessJpegResult r) {
  switch (r) {
    case TLosslessJpegResult::Ok:
      return true;
    case TLosslessJpegResult::Truncated:
      return d.Refuse(iearTruncated);
    case TLosslessJpegResult::NotLossless:
      return d.Refuse(iearDamaged, "holds a JPEG frame that is not lossless");
    case TLosslessJpegResult::Unsupported:
      return d.Refuse(iearUnsupported, "uses a lossless JPEG variant (subsampling, several scans or a DNL height)");
    case TLosslessJpegResult::DecodedDamaged:
      // The picture is whole, but not what the file meant to hold.
      d.Progress.Warn(iearDamaged, "has damaged lossless JPEG data");
      return true;
    default:
      return d.Refuse(iearDamaged, "has a damaged lossless JPEG frame");
  }
}

bool TFrameDecoder::Lossless(const std::vector<uint8_t>& frame) {
  TLosslessJpegFrame header;
  if (!LosslessRefusal(*this, ReadLosslessJpegFrame(frame, header))) return false;
  // The frame header must describe the picture the attributes describe.
  if (header.Width != A.Columns || header.Height != A.Rows || header.Components != A.SamplesPerPixel)
    return Refuse(iearDamaged, "has a JPEG frame of another size than Rows and Columns state");
  const bool bytes = header.Precision <= 8;
  if (A.SamplesPerPixel != 1 && A.SamplesPerPixel != 3)
    return Refuse(iearUnsupported, "has " + std::to_string(A.SamplesPerPixel) + " samples a pixel");
  if (A.SamplesPerPixel == 3 && !bytes)
    return Refuse(iearUnsupported, "uses " + std::to_string(header.Precision) + "-bit colour samples in lossless JPEG");
  const TIEPixelFormat f = A.SamplesPerPixel == 3 ? ie24RGB : (bytes ? ie8g : ieGray16);
  if (!Allocate(f, int64_t(frame.size()), kDicomLosslessBytesPerDataByte)) return false;
  const size_t rowValues = size_t(A.Columns) * size_t(A.SamplesPerPixel);
  const size_t values = rowValues * size_t(A.Rows);
  TLosslessJpegResult r;
  // The decoder tells each row it finished; the owner may stop it there.
  const TLosslessJpegRows rowsDone = [this](int32_t rows) { return GoOn(Progress, rows, rows); };
  if (bytes) {
    std::vector<uint8_t> out(values);
    r = DecodeLosslessJpeg(frame, std::span<uint8_t>(out), rowsDone);
    if (r == TLosslessJpegResult::Stopped) return false;
    for (int32_t y = 0; y < A.Rows; ++y) {
      if (!GoOnAfter(y)) return false;
      uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
      const uint8_t* src = out.data() + size_t(y) * rowValues;
      if (f == ie24RGB) {
        for (int32_t x = 0; x < A.Columns; ++x) {
          row[3 * x + 0] = src[3 * x + 2];
          row[3 * x + 1] = src[3 * x + 1];
          row[3 * x + 2] = src[3 * x + 0];
        }
      } else {
        std::memcpy(row, src, rowValues);
      }
    }
  } else {
    std::vector<uint16_t> out(values);
    r = DecodeLosslessJpeg(frame, std::span<uint16_t>(out), rowsDone);
    if (r == TLosslessJpegResult::Stopped) return false;
    for (int32_t y = 0; y < A.Rows; ++y) {
      if (!GoOnAfter(y)) return false;
      std::memcpy(Bmp.GetScanline(y), out.data() + size_t(y) * rowValues, rowValues * 2);
    }
  }
  return LosslessRefusal(*this, r);
}

bool TFrameDecoder::Baseline(std::vector<uint8_t>& frame) {
  TIEMemStream s(frame.data(), int64_t(frame.size()));
  TIOParamsVals scratch;
  std::atomic<bool> aborting{false};
  TIEAbortReason why;
  TIOProgressRecord jpegProgress;
  jpegProgress.Aborting = &aborting;
  jpegProgress.Reason = &why;
  // Its rows are the load's: the owner hears of them (a thumbnail's
  // cancel comes through its progress handler).
  jpegProgress.fOnProgress = Progress.fOnProgress;
  jpegProgress.Sender = Progress.Sender;
  TJpegReadOptions options;
  options.keepNativeFormat = true;
  options.readMetadata = false;
  options.ownerAborting = Progress.Aborting;  // the load's Cancel stops the frame's decode
  // The photometric interpretation says what the components hold unless
  // the stream's own JFIF or Adobe marker does.
  if (A.Photometric == "RGB") options.untaggedColour = TJpegUntaggedColour::Rgb;
  if (A.Photometric.rfind("YBR", 0) == 0) options.untaggedColour = TJpegUntaggedColour::YCbCr;
  ReadJpegStream(s, Bmp, scratch, jpegProgress, options);
  Decoded = !Bmp.IsEmpty();
  // The JPEG reader's reason is the file's ("uses 12-bit samples").
  if (aborting.load()) return Refuse(why.Kind() != iearNone ? why.Kind() : iearDamaged, why.Text());
  // A cut frame that the decoder completed loads with its warning.
  if (why.Kind() != iearNone) Progress.Warn(why.Kind(), why.Text());
  return Decoded;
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

}  // namespace

double DicomStrToFloat(std::string_view text, double def) {
  std::string first(text.substr(0, text.find('\\')));
  const size_t b = first.find_first_not_of(' ');
  if (b == std::string::npos) return def;
  first = first.substr(b, first.find_last_not_of(' ') - b + 1);
  const long double v = IEStrToFloatDef(first, def);
  return std::isfinite(double(v)) ? double(v) : def;
}

namespace {

// Passes over the preamble and "DICM"; a bare data set starts at once.
void SkipPreamble(TIEBoundedReader& in) {
  if (in.Remaining() < 132) return;
  uint8_t head[132];
  in.Read(head, 132);
  if (std::memcmp(head + 128, "DICM", 4) != 0) in.SeekTo(0);
}

}  // namespace

void ReadDicom(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
               bool paramsOnly) {
  TIEBoundedReader in(stream, -1, 8192);
  if (in.Size() == 0) {
    progress.Abort(iearTruncated);  // nothing of the file came
    return;
  }
  SkipPreamble(in);
  TDicomAttributes a;
  int64_t pixelLength = 0;
  TElementList elements(&params.DICOM_Tags);
  TWalk walk = WalkElements(in, a, elements, pixelLength, false, progress);
  TStream* source = &stream;
  TIEBoundedReader* reader = &in;
  TIEResourceCharge inflatedCharge;
  std::unique_ptr<TPieceStream> inflatedStream;
  std::unique_ptr<TIEBoundedReader> inflatedReader;
  if (walk == TWalk::Inflate) {
    inflatedStream = std::make_unique<TPieceStream>();
    bool unjustified = false;
    // Its elements are walked (and weighed against the file's bytes) as it
    // is inflated, up to the pixel data: a data set of far more of them
    // than the file justifies is refused before it is inflated whole.
    TDicomAttributes ahead = a;
    TWalkPlace place;
    int64_t elementsLeft = DeflatedElementAllowance(in.Size());
    bool crowded = false, walked = false;
    const auto walkAhead = [&] {
      int64_t length = 0;
      const TWalk w = walked ? TWalk::PixelData
                             : WalkOnInflated(*inflatedStream, ahead, length, progress, false, place, elementsLeft);
      crowded = w == TWalk::Crowded;
      walked = w != TWalk::End && w != TWalk::Damaged;
      return crowded;
    };
    switch (InflateDataSet(in.ReadBytes(in.Remaining()), *inflatedStream, inflatedCharge, progress, unjustified,
                           walkAhead)) {
      case TZInflated::Whole:
        if (crowded) {
          progress.Abort(iearDamaged, "has a deflated data set of far more elements than its data can justify");
          return;
        }
        break;
      case TZInflated::Damaged:
        progress.Abort(iearDamaged, "has a deflated data set that does not inflate");
        return;
      case TZInflated::Refused:
        if (unjustified)
          progress.Abort(iearDamaged, "has a deflated data set that inflates to more than " +
                                          std::to_string(kDicomMaxInflatedPerDeflatedByte) + " times its size");
        else
          progress.Abort(iearTooLarge);  // the budget gave the reason
        return;
      case TZInflated::Stopped:
        return;
    }
    inflatedStream->Seek(0, soBeginning);
    inflatedReader = std::make_unique<TIEBoundedReader>(*inflatedStream, -1, 8192);
    source = inflatedStream.get();
    reader = inflatedReader.get();
    walk = WalkElements(*reader, a, elements, pixelLength, true, progress);
  }
  if (walk == TWalk::Refused) {
    progress.Abort(iearTooLarge);  // the budget gave the reason
    return;
  }
  if (walk == TWalk::Stopped) return;
  // Told once the picture loads: a refusal's reason comes first.
  auto warnUnlisted = [&] {
    if (elements.Full() && !progress.IsAborting())
      progress.Warn(iearUnsupported,
                    "has more than " + std::to_string(kDicomMaxListedElements) + " elements; the rest are not listed");
  };
  params.BitsPerSample = a.BitsStored;
  params.SamplesPerPixel = a.SamplesPerPixel;
  params.Width = a.Columns;
  params.Height = a.Rows;
  params.ImageCount = a.Frames;
  params.SetImageIndex(std::clamp(params.ImageIndex, 0, a.Frames - 1));
  if (walk != TWalk::PixelData) {
    // A data set without pixel data holds no picture (or was cut before
    // them, at the end of an element).
    if (walk == TWalk::Damaged)
      progress.Abort(reader->FailureKind());
    else if (!paramsOnly)
      progress.Abort(iearDamaged, "has no pixel data");
    return;
  }
  if (paramsOnly || !bitmap) {
    warnUnlisted();
    return;
  }
  const bool coded = pixelLength < 0;
  if (const std::string syntax = UndecodedSyntax(a, coded); !syntax.empty()) {
    progress.Abort(iearUnsupported, syntax);
    return;
  }
  const int64_t pixelStart = reader->StartPosition() + reader->Offset();
  reader->Release();
  source->Seek(pixelStart, soBeginning);
  TIEBoundedReader pixels(*source, pixelLength, 65536);
  TFrameDecoder decoder{pixels, a, *bitmap, progress, params.ImageIndex, pixelLength};
  bool ok = coded ? decoder.Encapsulated()
            : a.Coding() == TPixelCoding::Native
                ? decoder.Native()
                : decoder.Refuse(iearDamaged, "has pixel data not encapsulated as its transfer syntax asks");
  // A load stopped by its owner is not finished: the tone of a large
  // picture is a pass of its own.
  if (decoder.Decoded && !progress.IsAborting() && !decoder.Finish(coded))
    ok = !progress.IsAborting() && decoder.Refuse(iearDamaged, "has missing or broken palette tables");
  if (!ok) {
    if (decoder.Refusal != iearNone)
      progress.Abort(decoder.Refusal, decoder.RefusalText);
    else if (!progress.IsAborting())  // stopped by its owner: no fault of the file
      progress.Abort(decoder.Cut ? iearTruncated : pixels.FailureKind());
  } else if (decoder.Cut) {
    progress.Warn(iearTruncated);  // the frame is whole, the file is not
  }
  warnUnlisted();
}

namespace {

// The frames of the data set `in` reads (0 when it is damaged before they
// are known, or refused, or stopped). Only the elements up to Number of
// Frames are read, none listed; a deflated data set is inflated only that
// far, its walk going on after each piece from the element the last one
// could not finish.
int32_t CountFrames(TIEBoundedReader& in, const TIOProgressRecord& progress) {
  if (in.Size() == 0) return 0;
  SkipPreamble(in);
  TDicomAttributes a;
  int64_t pixelLength = 0;
  TElementList unlisted(nullptr);
  TWalk walk = WalkElements(in, a, unlisted, pixelLength, false, progress, true);
  if (walk == TWalk::Inflate) {
    TPieceStream inflated;
    TIEResourceCharge charge;
    TWalkPlace place;
    int64_t elementsLeft = DeflatedElementAllowance(in.Size());
    auto walkOn = [&] { return WalkOnInflated(inflated, a, pixelLength, progress, true, place, elementsLeft); };
    bool known = false;
    bool unjustified = false;
    const TZInflated z = InflateDataSet(in.ReadBytes(in.Remaining()), inflated, charge, progress, unjustified, [&] {
      walk = walkOn();
      known = walk != TWalk::End && walk != TWalk::Damaged;
      return known;
    });
    if (z != TZInflated::Whole) return 0;
    if (!known) walk = walkOn();  // the end of the data set
  }
  return walk == TWalk::Counted || walk == TWalk::PixelData || walk == TWalk::End ? a.Frames : 0;
}

}  // namespace

int32_t DicomImageCount(TStream& stream, const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_relaxed)) return 0;
  const int64_t position = stream.Position();
  // A damaged file ends the count, not the owner's work: the count has an
  // abort flag of its own, raised too when the owner's stop is seen at a
  // progress report (every few thousand elements, every inflated piece).
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  if (stop)
    progress.fOnProgress = [&](void*, int32_t) {
      if (stop->load(std::memory_order_relaxed)) aborting = true;
    };
  int32_t frames = 0;
  {
    TIEBoundedReader in(stream, -1, 8192);
    frames = CountFrames(in, progress);
  }
  stream.Seek(position, soBeginning);
  return aborting.load() ? 0 : frames;
}

int32_t DicomImageCountOfFile(const std::string& fileName) {
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    return DicomImageCount(file, nullptr);
  } catch (const std::exception&) {
    return 0;
  }
}
