/*
 * Turns the group 0002 and 0028 elements of a data set into the fields of a TDicomAttributes, one
 * call of TakeAttribute per element, and puts a name to the codings that are refused. The record
 * carries state from call to call: the transfer syntax sets the byte order that later palette
 * descriptors are read with, so elements have to arrive in data set order. UndecodedSyntax reads
 * the finished transfer syntax and changes nothing.
 */
#include "imageio/codecs/dicom/dicomattributes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "imageio/byteorder.h"
#include "imageio/codecs/dicom/dicomfilt.h"
#include "imagemodel/iebitmap.h"

namespace {

// The encapsulated transfer syntaxes this reader does not decode, by the
// name a user knows them by (PS3.6 annex A).
struct TSyntaxName {
  std::string_view Uid;  // a UID, or a prefix of UIDs ending in "."
  std::string_view Name;
};
// The first match wins, so the prefix row has to stay last: further up it would also catch
// 1.2.840.10008.1.2.4.90 and report JPEG 2000 as a retired process.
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

// A text value up to its first zero byte, without its padding.
std::string TrimmedText(const std::vector<uint8_t>& value) {
  std::string s(value.begin(), std::find(value.begin(), value.end(), uint8_t(0)));
  const size_t b = s.find_first_not_of(" \t\r\n");
  // A value of padding alone ends here; substr would throw with b at npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string Upper(std::string s) {
  // The cast keeps bytes above 127 from reaching toupper as negative numbers, which is undefined.
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

int32_t ClampToInt(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// A palette descriptor: three 16-bit values in the data set's byte order.
void TakePaletteDescriptor(const std::vector<uint8_t>& value, bool littleEndian, TPaletteLut& lut) {
  // A value too short for three numbers leaves the table's descriptor as it was.
  if (value.size() < 6) return;
  auto u16 = [&](size_t at) { return littleEndian ? GetLe16(&value[at]) : GetBe16(&value[at]); };
  // Little-endian bytes 00 00 00 00 10 00 give 65536 entries, first index 0 and 16 bits.
  lut.Entries = u16(0) == 0 ? 65536 : u16(0);
  lut.First = u16(2);
  lut.Bits = u16(4);
}

}  // namespace

std::string UndecodedSyntax(const TDicomAttributes& a, bool encapsulated) {
  // Coding() also answers Native for a syntax it does not know, so getting past this line does not
  // yet mean the data are native.
  if (a.Coding() != TPixelCoding::Native) return {};
  const std::string& uid = a.TransferSyntax;
  for (const TSyntaxName& s : kUndecodedSyntaxes) {
    const bool prefix = s.Uid.back() == '.';
    if (prefix ? uid.starts_with(s.Uid) : uid == s.Uid) return "uses transfer syntax " + std::string(s.Name);
  }
  const bool native = uid.empty() || uid == "1.2.840.10008.1.2" || uid == "1.2.840.10008.1.2.1" ||
                      uid == kBigEndianSyntax || uid == kDeflatedSyntax;
  // An unlisted UID is refused only when the pixel data are encapsulated; otherwise the result is
  // empty.
  if (encapsulated && !native) return "uses transfer syntax " + uid;
  return {};
}

void TakeAttribute(uint16_t group, uint16_t element, const std::vector<uint8_t>& value, bool single, int64_t number,
                   int64_t offsetAfter, TDicomAttributes& a) {
  if (group == 2) {
    // The group length counts from the end of its own element: ending at offset 144 with the
    // number 190, it puts MetaEnd at 334.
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
  // The 0 for a value that is not a single number is never stored, as each case using n tests
  // `single` first and so keeps the earlier value.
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
      // The whole text must be a positive number that fits: "10" gives 10, while "10a", "0", an
      // empty text or an overflow gives 1.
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
        // Whichever of the two sizes comes first stands in for the other until that one arrives:
        // 16 allocated alone means 16 stored, and a later 12 replaces it.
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
      // The bytes are kept in the data set's own order, and the descriptor is not needed yet, so
      // the two elements may come either way round.
      a.Palette[element - 0x1201].Data = value;
      break;
    default:
      break;
  }
}

double DicomStrToFloat(std::string_view text, double def) {
  // Of several values parted by backslashes only the first counts: "40\400" gives 40.
  std::string first(text.substr(0, text.find('\\')));
  const size_t b = first.find_first_not_of(' ');
  if (b == std::string::npos) return def;
  first = first.substr(b, first.find_last_not_of(' ') - b + 1);
  const long double v = IEStrToFloatDef(first, def);
  // Tested after narrowing, since a finite long double can still become infinite as a double.
  return std::isfinite(double(v)) ? double(v) : def;
}
