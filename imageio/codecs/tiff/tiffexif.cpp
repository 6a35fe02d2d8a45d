#include "imageio/codecs/tiff/tiffexif.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/tiff/tiffbounds.h"
#include "imageio/codecs/tiff/tifftags.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

namespace {

enum class Kind : uint8_t {
  Text,            // ASCII, left out when empty
  ShortText,       // ASCII inline (count = length), also when empty
  Number,          // SHORT
  NumberOrNone,    // SHORT, -1 when absent
  Byte,            // one UNDEFINED byte (FileSource, SceneType)
  Dimension,       // SHORT, or LONG above 65535
  Version,         // four UNDEFINED bytes inline, left out when empty
  Rational,        // RATIONAL
  SRational,       // SRATIONAL: the APEX values that may be negative
  RationalOrNone,  // RATIONAL, -1 when absent
};

struct ExifTag {
  uint16_t tag;
  Kind kind;
  std::string TIOParamsVals::*text = nullptr;
  int32_t TIOParamsVals::*number = nullptr;
  double TIOParamsVals::*real = nullptr;
};

using P = TIOParamsVals;

// The EXIF directory, in the order the tags are written.
const ExifTag kExifTags[] = {
    {33434, Kind::Rational, nullptr, nullptr, &P::EXIF_ExposureTime},
    {33437, Kind::Rational, nullptr, nullptr, &P::EXIF_FNumber},
    {34850, Kind::Number, nullptr, &P::EXIF_ExposureProgram},
    {36864, Kind::Version, &P::EXIF_ExifVersion},
    {36867, Kind::Text, &P::EXIF_DateTimeOriginal},
    {36868, Kind::Text, &P::EXIF_DateTimeDigitized},
    {37121, Kind::Version, &P::EXIF_ComponentsConfiguration},
    {37122, Kind::Rational, nullptr, nullptr, &P::EXIF_CompressedBitsPerPixel},
    {37377, Kind::SRational, nullptr, nullptr, &P::EXIF_ShutterSpeedValue},
    {37378, Kind::Rational, nullptr, nullptr, &P::EXIF_ApertureValue},
    {37379, Kind::SRational, nullptr, nullptr, &P::EXIF_BrightnessValue},
    {37380, Kind::SRational, nullptr, nullptr, &P::EXIF_ExposureBiasValue},
    {37381, Kind::Rational, nullptr, nullptr, &P::EXIF_MaxApertureValue},
    {37382, Kind::Rational, nullptr, nullptr, &P::EXIF_SubjectDistance},
    {37383, Kind::Number, nullptr, &P::EXIF_MeteringMode},
    {37384, Kind::Number, nullptr, &P::EXIF_LightSource},
    {37385, Kind::Number, nullptr, &P::EXIF_Flash},
    {37386, Kind::Rational, nullptr, nullptr, &P::EXIF_FocalLength},
    {37520, Kind::Text, &P::EXIF_SubsecTime},
    {37521, Kind::Text, &P::EXIF_SubsecTimeOriginal},
    {37522, Kind::Text, &P::EXIF_SubsecTimeDigitized},
    {40961, Kind::Number, nullptr, &P::EXIF_ColorSpace},
    {40962, Kind::Dimension, nullptr, &P::EXIF_ExifImageWidth},
    {40963, Kind::Dimension, nullptr, &P::EXIF_ExifImageHeight},
    {40964, Kind::Text, &P::EXIF_RelatedSoundFile},
    {41486, Kind::Rational, nullptr, nullptr, &P::EXIF_FocalPlaneXResolution},
    {41487, Kind::Rational, nullptr, nullptr, &P::EXIF_FocalPlaneYResolution},
    {41488, Kind::Number, nullptr, &P::EXIF_FocalPlaneResolutionUnit},
    {41493, Kind::Rational, nullptr, nullptr, &P::EXIF_ExposureIndex},
    {41495, Kind::Number, nullptr, &P::EXIF_SensingMethod},
    {41728, Kind::Byte, nullptr, &P::EXIF_FileSource},
    {41729, Kind::Byte, nullptr, &P::EXIF_SceneType},
    {41986, Kind::NumberOrNone, nullptr, &P::EXIF_ExposureMode},
    {41987, Kind::NumberOrNone, nullptr, &P::EXIF_WhiteBalance},
    {41988, Kind::RationalOrNone, nullptr, nullptr, &P::EXIF_DigitalZoomRatio},
    {41989, Kind::NumberOrNone, nullptr, &P::EXIF_FocalLengthIn35mmFilm},
    {41990, Kind::NumberOrNone, nullptr, &P::EXIF_SceneCaptureType},
    {41991, Kind::NumberOrNone, nullptr, &P::EXIF_GainControl},
    {41992, Kind::NumberOrNone, nullptr, &P::EXIF_Contrast},
    {41993, Kind::NumberOrNone, nullptr, &P::EXIF_Saturation},
    {41994, Kind::NumberOrNone, nullptr, &P::EXIF_Sharpness},
    {41996, Kind::NumberOrNone, nullptr, &P::EXIF_SubjectDistanceRange},
    {42016, Kind::Text, &P::EXIF_ImageUniqueID},
};

// Descriptive tags of the page's directory.
const ExifTag kMainTags[] = {
    {270, Kind::Text, &P::EXIF_ImageDescription},
    {305, Kind::Text, &P::EXIF_Software},
    {315, Kind::Text, &P::EXIF_Artist},
    {316, Kind::Text, &P::EXIF_HostComputer},
    {271, Kind::Text, &P::EXIF_Make},
    {272, Kind::Text, &P::EXIF_Model},
    {306, Kind::Text, &P::EXIF_DateTime},
    {531, Kind::Number, nullptr, &P::EXIF_YCbCrPositioning},
    {33432, Kind::Text, &P::EXIF_Copyright},
};

std::u16string TIOParamsVals::*const kXPTags[] = {&P::EXIF_XPTitle, &P::EXIF_XPComment, &P::EXIF_XPAuthor,
                                                  &P::EXIF_XPKeywords, &P::EXIF_XPSubject};

// The GPS directory: short texts, texts and rationals by tag.
struct GpsTag {
  uint16_t tag;
  Kind kind;
  std::string TIOParamsVals::*text = nullptr;
  double TIOParamsVals::*reals[3] = {nullptr, nullptr, nullptr};
};

const GpsTag kGpsTags[] = {
    {1, Kind::ShortText, &P::GPS_LatitudeRef},
    {2, Kind::Rational, nullptr, {&P::GPS_LatitudeDegrees, &P::GPS_LatitudeMinutes, &P::GPS_LatitudeSeconds}},
    {3, Kind::ShortText, &P::GPS_LongitudeRef},
    {4, Kind::Rational, nullptr, {&P::GPS_LongitudeDegrees, &P::GPS_LongitudeMinutes, &P::GPS_LongitudeSeconds}},
    {6, Kind::Rational, nullptr, {&P::GPS_Altitude}},
    {7, Kind::Rational, nullptr, {&P::GPS_TimeStampHour, &P::GPS_TimeStampMinute, &P::GPS_TimeStampSecond}},
    {8, Kind::Text, &P::GPS_Satellites},
    {9, Kind::ShortText, &P::GPS_Status},
    {10, Kind::ShortText, &P::GPS_MeasureMode},
    {11, Kind::Rational, nullptr, {&P::GPS_DOP}},
    {12, Kind::ShortText, &P::GPS_SpeedRef},
    {13, Kind::Rational, nullptr, {&P::GPS_Speed}},
    {14, Kind::ShortText, &P::GPS_TrackRef},
    {15, Kind::Rational, nullptr, {&P::GPS_Track}},
    {16, Kind::ShortText, &P::GPS_ImgDirectionRef},
    {17, Kind::Rational, nullptr, {&P::GPS_ImgDirection}},
    {18, Kind::Text, &P::GPS_MapDatum},
    {19, Kind::ShortText, &P::GPS_DestLatitudeRef},
    {20,
     Kind::Rational,
     nullptr,
     {&P::GPS_DestLatitudeDegrees, &P::GPS_DestLatitudeMinutes, &P::GPS_DestLatitudeSeconds}},
    {21, Kind::ShortText, &P::GPS_DestLongitudeRef},
    {22,
     Kind::Rational,
     nullptr,
     {&P::GPS_DestLongitudeDegrees, &P::GPS_DestLongitudeMinutes, &P::GPS_DestLongitudeSeconds}},
    {23, Kind::ShortText, &P::GPS_DestBearingRef},
    {24, Kind::Rational, nullptr, {&P::GPS_DestBearing}},
    {25, Kind::ShortText, &P::GPS_DestDistanceRef},
    {26, Kind::Rational, nullptr, {&P::GPS_DestDistance}},
    {29, Kind::Text, &P::GPS_DateStamp},
};

// Tags of the EXIF directory that the fields hold or that the writer
// makes itself (the interoperability directory's pointer); and the padding
// one writer reserves for edits in place, with its offset, which mean
// nothing in another file.
bool ExifFieldsHold(uint16_t tag) {
  switch (tag) {
    case 34855:  // ISO speed ratings
    case 37500:  // maker note
    case 37510:  // user comment
    case 40960:  // Flashpix version
    case 40965:  // interoperability directory
    case 59932:  // padding
    case 59933:  // its offset
      return true;
    default:
      return std::any_of(std::begin(kExifTags), std::end(kExifTags), [tag](const ExifTag& t) { return t.tag == tag; });
  }
}

bool GpsFieldsHold(uint16_t tag) {
  return tag == 0 || tag == 5 ||
         std::any_of(std::begin(kGpsTags), std::end(kGpsTags), [tag](const GpsTag& t) { return t.tag == tag; });
}

bool NoFieldHolds(uint16_t) { return false; }

bool IsInteropIndex(uint16_t tag) { return tag == 1; }

// Kept tags larger than this are left out, and so are those past the
// second bound in all (entries counted with their values): a JPEG's EXIF
// block must fit one segment, no tag of the standard comes near the first,
// and no camera's directory near the second.
constexpr int64_t kMaxKeptTagBytes = 4096;
constexpr int64_t kMaxKeptBytes = 65536;

// The value bytes of an entry as a little-endian file holds them: each
// element of `type` turned around from a big-endian file.
void ToLittleEndian(std::vector<uint8_t>& bytes, uint16_t type, bool littleEndian) {
  if (littleEndian) return;
  const size_t element =
      type == ttShort || type == ttSShort                                                                 ? 2
      : type == ttLong || type == ttSLong || type == ttFloat || type == ttRational || type == ttSRational ? 4
      : type == ttDouble                                                                                  ? 8
                                                                                                          : 1;
  for (size_t at = 0; at + element <= bytes.size(); at += element)
    std::reverse(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + element));
}

// The entries of `ctx` that `held` does not claim, with their values, as
// a little-endian directory in `kept` (a tag once, as its first entry
// gives it). Entries of no TIFF type, whose values the stream does not
// hold, larger than kMaxKeptTagBytes or past kMaxKeptBytes are left out.
void KeepOtherTags(const TIFDContext& ctx, bool (*held)(uint16_t), TIETagsHandler& kept) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;
  };
  std::vector<Entry> entries;
  std::vector<bool> seen(65536, false);
  int64_t total = 0;
  for (const TIFDEntry& e : ctx.Entries) {
    const int64_t size = int64_t(e.Count) * TiffTypeSize(e.Type);
    if (held(e.Tag) || seen[e.Tag] || TiffTypeSize(e.Type) == 0 || e.Count == 0 || size > kMaxKeptTagBytes ||
        total + 12 + size > kMaxKeptBytes)
      continue;
    seen[e.Tag] = true;
    std::vector<uint8_t> value = TiffGetRawData(ctx, e.Tag);
    if (int64_t(value.size()) != size) continue;
    ToLittleEndian(value, e.Type, ctx.LittleEndian);
    total += 12 + size;
    entries.push_back({e.Tag, e.Type, e.Count, std::move(value)});
  }
  std::vector<uint8_t>& d = kept.Data;
  d.assign(2 + 12 * entries.size(), 0);
  PutLe16(d.data(), uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& k = entries[i];
    uint8_t* e = d.data() + 2 + 12 * i;
    PutLe16(e, k.tag);
    PutLe16(e + 2, k.type);
    PutLe32(e + 4, k.count);
    if (k.value.size() <= 4) {
      std::copy(k.value.begin(), k.value.end(), e + 8);
    } else {
      PutLe32(e + 8, uint32_t(d.size()));
      d.insert(d.end(), k.value.begin(), k.value.end());
    }
  }
  if (entries.empty()) d.clear();
  kept.ReadTags();
}

// Adds the kept entries to a directory being written, but those
// `leftOut` names.
void AddKeptTags(TTIFFTagList& list, TStream& s, const TIETagsHandler& kept, std::atomic<bool>& ab,
                 bool (*leftOut)(uint16_t) = nullptr) {
  const std::vector<uint8_t>& d = kept.Data;
  const std::vector<uint8_t>& entries = kept.Entries();
  for (size_t at = 0; at + 12 <= entries.size(); at += 12) {
    const uint8_t* e = entries.data() + at;
    if (leftOut && leftOut(GetLe16(e))) continue;
    const uint16_t type = GetLe16(e + 2);
    const uint32_t count = GetLe32(e + 4);
    const int64_t size = int64_t(count) * TiffTypeSize(type);
    const uint8_t* value = e + 8;
    if (size > 4) {
      const uint32_t offset = GetLe32(e + 8);
      if (offset > d.size() || size > int64_t(d.size() - offset)) continue;
      value = d.data() + offset;
    }
    TiffAddData(list, s, GetLe16(e), type, count, value, size, ab);
  }
}

// Keeps item `i` of a rational tag as the file gave it (see
// TIEExifRationals).
void KeepRational(const TIFDContext& ctx, uint16_t tag, uint32_t key, int32_t i, TIOParamsVals& p) {
  int64_t num = 0, den = 1;
  if (TiffGetRationalPair(ctx, tag, i, num, den)) p.EXIF_Rationals.Keep(key, uint32_t(i), num, den);
}

// A tag the directory does not hold leaves its field cleared (the "none"
// kinds at -1) and unmarked.
void ReadTag(const TIFDContext& ctx, const ExifTag& t, TIOParamsVals& p) {
  const bool present = TiffEntry(ctx, t.tag) != nullptr;
  if (present) p.EXIF_Present.Mark(t.tag);
  const bool none = t.kind == Kind::NumberOrNone || t.kind == Kind::RationalOrNone;
  if (t.text) p.*t.text = t.kind == Kind::Text ? TiffGetString(ctx, t.tag) : TiffGetInlineString(ctx, t.tag);
  if (t.number) p.*t.number = present ? int32_t(TiffGetValue(ctx, t.tag, 0)) : none ? -1 : 0;
  if (t.real) p.*t.real = present ? TiffGetRational(ctx, t.tag) : none ? -1.0 : 0.0;
  if (t.real && present) KeepRational(ctx, t.tag, t.tag, 0, p);
}

// A field is written when the file gave it, it was set, or it holds more
// than its cleared value.
bool Wanted(const TIOParamsVals& p, uint32_t key, bool cleared) { return !cleared || p.EXIF_Present.Has(key); }

// Item `index` of a rational tag into `pairs`: as the file gave it while
// the field still holds that value (and the pair fits the type written),
// else from the number; an unsigned RATIONAL cannot hold a negative value,
// so it is stored as 0.
void AddPair(std::vector<int64_t>& pairs, const TIOParamsVals& p, uint32_t key, uint32_t index, double value,
             bool isSigned) {
  if (const TIEExifRationals::TItem* kept = p.EXIF_Rationals.Find(key, index, value)) {
    const int64_t lo = isSigned ? INT32_MIN : 0, hi = isSigned ? INT32_MAX : UINT32_MAX;
    if (kept->Numerator >= lo && kept->Numerator <= hi && kept->Denominator >= lo && kept->Denominator <= hi) {
      pairs.push_back(kept->Numerator);
      pairs.push_back(kept->Denominator);
      return;
    }
  }
  int64_t den = 1;
  const int64_t num = FloatToRational(isSigned ? value : std::max(0.0, value), den);
  pairs.push_back(num);
  pairs.push_back(den);
}

std::vector<int64_t> Pair(const TIOParamsVals& p, uint32_t key, double value, bool isSigned) {
  std::vector<int64_t> pairs;
  AddPair(pairs, p, key, 0, value, isSigned);
  return pairs;
}

void WriteTag(TTIFFTagList& list, TStream& s, const ExifTag& t, const TIOParamsVals& p, std::atomic<bool>& ab) {
  switch (t.kind) {
    case Kind::Text:
      TiffAddAscii(list, s, t.tag, p.*t.text, ab);
      break;
    case Kind::ShortText:
      // Read back inline: three characters and the NUL at most.
      TiffAddAscii(list, s, t.tag, (p.*t.text).substr(0, 3), ab);
      break;
    case Kind::Version:
      if (!(p.*t.text).empty()) TiffAddUndefinedInline(list, t.tag, (p.*t.text).substr(0, 4));
      break;
    case Kind::Number:
      if (Wanted(p, t.tag, p.*t.number == 0)) TiffAddShort(list, t.tag, uint32_t(p.*t.number));
      break;
    case Kind::NumberOrNone:
      if (p.*t.number != -1) TiffAddShort(list, t.tag, uint32_t(p.*t.number));
      break;
    case Kind::Byte:
      if (Wanted(p, t.tag, p.*t.number == 0))
        TiffAddUndefinedInline(list, t.tag, std::string(1, char(uint8_t(p.*t.number))));
      break;
    case Kind::Dimension:
      if (!Wanted(p, t.tag, p.*t.number == 0)) break;
      // Pixel dimensions beyond 16 bits need a LONG.
      if (p.*t.number > 65535 || p.*t.number < 0)
        TiffAddLong(list, t.tag, uint32_t(p.*t.number));
      else
        TiffAddShort(list, t.tag, uint32_t(p.*t.number));
      break;
    case Kind::Rational:
      if (Wanted(p, t.tag, p.*t.real == 0.0))
        TiffAddRationals(list, s, t.tag, Pair(p, t.tag, p.*t.real, false), false, ab);
      break;
    case Kind::SRational:
      if (Wanted(p, t.tag, p.*t.real == 0.0))
        TiffAddRationals(list, s, t.tag, Pair(p, t.tag, p.*t.real, true), true, ab);
      break;
    case Kind::RationalOrNone:
      if (p.*t.real != -1.0) TiffAddRationals(list, s, t.tag, Pair(p, t.tag, p.*t.real, false), false, ab);
      break;
  }
}

// Tags the Exif standard records for a compressed picture only (a JPEG's
// block): its components, its bits per pixel and its pixel dimensions.
bool OfACompressedPictureOnly(uint16_t tag) { return tag == 37121 || tag == 37122 || tag == 40962 || tag == 40963; }

// What every EXIF directory must hold, written where the fields lack it:
// the versions of the standard and of Flashpix this writer follows, and
// the colour space (sRGB).
constexpr const char* kExifVersion = "0230";
constexpr const char* kFlashpixVersion = "0100";
constexpr uint32_t kSRGB = 1;

template <size_t N>
void ReadRationalArray(const TIFDContext& ctx, uint16_t tag, std::array<double, N>& out, TIOParamsVals& p) {
  if (TiffEntry(ctx, tag)) p.EXIF_Present.Mark(tag);
  for (size_t i = 0; i < N; ++i) {
    out[i] = TiffGetRationalItem(ctx, tag, int32_t(i));
    KeepRational(ctx, tag, tag, int32_t(i), p);
  }
}

template <size_t N>
void WriteRationalArray(TTIFFTagList& list, TStream& s, uint16_t tag, const std::array<double, N>& values,
                        const TIOParamsVals& p, std::atomic<bool>& ab) {
  if (!Wanted(p, tag, std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0; }))) return;
  std::vector<int64_t> pairs;
  for (size_t i = 0; i < N; ++i) AddPair(pairs, p, tag, uint32_t(i), values[i], false);
  TiffAddRationals(list, s, tag, pairs, false, ab);
}

uint32_t WriteGpsIFD(TStream& s, const TIOParamsVals& p, std::atomic<bool>& ab) {
  TTIFFTagList gps;
  TiffAddBytesInline(gps, 0, DottedToBytes(p.GPS_VersionID).substr(0, 4));
  for (const GpsTag& t : kGpsTags) {
    if (t.tag == 6 && !p.GPS_AltitudeRef.empty()) {
      unsigned ref = 0;
      const auto r =
          std::from_chars(p.GPS_AltitudeRef.data(), p.GPS_AltitudeRef.data() + p.GPS_AltitudeRef.size(), ref);
      TiffAddByte(gps, 5, r.ec == std::errc() ? ref : 0);
    }
    if (t.kind == Kind::ShortText) {
      TiffAddAscii(gps, s, t.tag, (p.*t.text).substr(0, 3), ab);
    } else if (t.kind == Kind::Text) {
      TiffAddAscii(gps, s, t.tag, p.*t.text, ab);
    } else {
      std::vector<int64_t> pairs;
      bool cleared = true;
      for (uint32_t i = 0; i < 3 && t.reals[i]; ++i) {
        cleared = cleared && p.*t.reals[i] == 0.0;
        AddPair(pairs, p, TIEExifPresence::kGps + t.tag, i, p.*t.reals[i], false);
      }
      if (Wanted(p, TIEExifPresence::kGps + t.tag, cleared)) TiffAddRationals(gps, s, t.tag, pairs, false, ab);
    }
  }
  AddKeptTags(gps, s, p.GPS_OtherTags, ab);
  return TiffWriteIFD(s, gps, 0, ab);
}

}  // namespace

void TiffReadEXIF(const TIFDContext& main, const TIFDContext* exif, const TIFDContext* gps, TIOParamsVals& p) {
  p.EXIF_OtherTags.Clear();
  p.EXIF_InteropTags.Clear();
  p.GPS_OtherTags.Clear();
  for (const ExifTag& t : kMainTags) ReadTag(main, t, p);
  for (int i = 0; i < 5; ++i) p.*kXPTags[i] = TiffGetWideString(main, uint16_t(40091 + i));
  p.EXIF_ResolutionUnit = int32_t(TiffGetValue(main, TiffTag::ResolutionUnit, 2));
  ReadRationalArray(main, TiffTag::WhitePoint, p.EXIF_WhitePoint, p);
  ReadRationalArray(main, TiffTag::PrimaryChromaticities, p.EXIF_PrimaryChromaticities, p);
  ReadRationalArray(main, TiffTag::YCbCrCoefficients, p.EXIF_YCbCrCoefficients, p);
  ReadRationalArray(main, TiffTag::ReferenceBlackWhite, p.EXIF_ReferenceBlackWhite, p);
  if (exif) {
    for (const ExifTag& t : kExifTags) ReadTag(*exif, t, p);
    p.EXIF_FlashPixVersion = TiffGetInlineString(*exif, 40960);
    if (TiffEntry(*exif, 34855)) p.EXIF_Present.Mark(34855);
    p.EXIF_ISOSpeedRatings[0] = int32_t(TiffGetIndexedValue(*exif, 34855, 0));
    p.EXIF_ISOSpeedRatings[1] = int32_t(TiffGetIndexedValue(*exif, 34855, 1));
    // UserComment: an 8-byte character code, then the text.
    const std::vector<uint8_t> uc = TiffGetRawData(*exif, 37510);
    const std::string s(uc.begin(), uc.end());
    p.EXIF_UserCommentCode = s.substr(0, std::min<size_t>(8, s.size()));
    p.EXIF_UserComment = s.size() > 8 ? s.substr(8) : std::string();
    while (!p.EXIF_UserComment.empty() && p.EXIF_UserComment.back() == '\0') p.EXIF_UserComment.pop_back();
    TiffReadMakerNote(*exif, 37500, p.EXIF_MakerNote);
    KeepOtherTags(*exif, ExifFieldsHold, p.EXIF_OtherTags);
    TIFDContext interop{exif->LittleEndian, exif->Stream, {}, exif->Base};
    int32_t unused = 0;
    if (const uint32_t off = TiffGetOffset(*exif, 40965); off > 0 && TiffWalkIFDs(0, off, interop, unused))
      KeepOtherTags(interop, NoFieldHolds, p.EXIF_InteropTags);
  }
  if (gps) {
    std::string version;
    if (const TIFDEntry* e = TiffEntry(*gps, 0); e && e->Count <= 4)
      version.assign(reinterpret_cast<const char*>(e->Value), e->Count);
    p.GPS_VersionID = BytesToDotted(version);
    p.GPS_AltitudeRef = TiffEntry(*gps, 5) ? std::to_string(TiffGetValue(*gps, 5, 0)) : std::string();
    for (const GpsTag& t : kGpsTags) {
      if (TiffEntry(*gps, t.tag)) p.EXIF_Present.Mark(TIEExifPresence::kGps + t.tag);
      if (t.text) p.*t.text = t.kind == Kind::ShortText ? TiffGetInlineString(*gps, t.tag) : TiffGetString(*gps, t.tag);
      for (int i = 0; i < 3; ++i)
        if (t.reals[i]) {
          p.*t.reals[i] = TiffGetRationalItem(*gps, t.tag, i);
          KeepRational(*gps, t.tag, TIEExifPresence::kGps + t.tag, i, p);
        }
    }
    KeepOtherTags(*gps, GpsFieldsHold, p.GPS_OtherTags);
  }
}

void TiffWriteDescription(TTIFFTagList& list, TStream& s, const TIOParamsVals& p, std::atomic<bool>& ab) {
  for (int i = 0; i < 5; ++i) TiffAddWideString(list, s, uint16_t(40091 + i), p.*kXPTags[i], ab);
  for (const ExifTag& t : kMainTags)
    if (t.kind == Kind::Text && t.tag != TiffTag::ImageDescription) WriteTag(list, s, t, p, ab);
  WriteRationalArray(list, s, TiffTag::WhitePoint, p.EXIF_WhitePoint, p, ab);
  WriteRationalArray(list, s, TiffTag::PrimaryChromaticities, p.EXIF_PrimaryChromaticities, p, ab);
}

void TiffWriteEXIF(TTIFFTagList& list, TStream& s, TIOParamsVals& p, TExifHolder holder, std::atomic<bool>& ab) {
  TiffAddAscii(list, s, TiffTag::ImageDescription, p.EXIF_ImageDescription, ab);
  if (TruncToInt32(p.EXIF_XResolution) != 0)
    TiffAddRationals(list, s, TiffTag::XResolution, {int64_t(TruncToInt32(p.EXIF_XResolution)), 1}, false, ab);
  if (TruncToInt32(p.EXIF_YResolution) != 0)
    TiffAddRationals(list, s, TiffTag::YResolution, {int64_t(TruncToInt32(p.EXIF_YResolution)), 1}, false, ab);
  TiffAddShort(list, TiffTag::Orientation, uint32_t(p.TIFF_Orientation));
  TiffAddShort(list, TiffTag::ResolutionUnit, 2);
  for (int i = 0; i < 5; ++i) TiffAddWideString(list, s, uint16_t(40091 + i), p.*kXPTags[i], ab);
  for (const ExifTag& t : kMainTags)
    if (t.tag != TiffTag::ImageDescription) WriteTag(list, s, t, p, ab);
  WriteRationalArray(list, s, TiffTag::WhitePoint, p.EXIF_WhitePoint, p, ab);
  WriteRationalArray(list, s, TiffTag::PrimaryChromaticities, p.EXIF_PrimaryChromaticities, p, ab);
  WriteRationalArray(list, s, TiffTag::YCbCrCoefficients, p.EXIF_YCbCrCoefficients, p, ab);
  WriteRationalArray(list, s, TiffTag::ReferenceBlackWhite, p.EXIF_ReferenceBlackWhite, p, ab);

  TTIFFTagList exif;
  for (const ExifTag& t : kExifTags) {
    if (holder == TExifHolder::TiffPage && OfACompressedPictureOnly(t.tag)) continue;
    if (t.tag == 36864 && p.EXIF_ExifVersion.empty())
      TiffAddUndefinedInline(exif, t.tag, kExifVersion);
    else if (t.tag == 40961 && !Wanted(p, t.tag, p.EXIF_ColorSpace == 0))
      TiffAddShort(exif, t.tag, kSRGB);
    else
      WriteTag(exif, s, t, p, ab);
    const auto& iso = p.EXIF_ISOSpeedRatings;
    if (t.tag == 34850 && Wanted(p, 34855, iso[0] == 0 && iso[1] == 0)) {
      // One speed, or two where the second was given.
      std::vector<uint16_t> speeds{uint16_t(iso[0])};
      if (iso[1] != 0) speeds.push_back(uint16_t(iso[1]));
      TiffAddShorts(exif, s, 34855, speeds, ab);
    }
  }
  TiffAddUndefinedInline(exif, 40960,
                         p.EXIF_FlashPixVersion.empty() ? kFlashpixVersion : p.EXIF_FlashPixVersion.substr(0, 4));
  if (!p.EXIF_UserComment.empty() || !p.EXIF_UserCommentCode.empty()) {
    // UserComment is UNDEFINED: the 8-byte code holds NULs ("ASCII\0\0\0").
    std::string code = p.EXIF_UserCommentCode;
    code.resize(8, '\0');
    const std::string uc = code + p.EXIF_UserComment;
    TiffAddData(exif, s, 37510, ttUndefined, uint32_t(uc.size()), uc.data(), int64_t(uc.size()), ab);
  }
  TiffWriteMakerNote(exif, s, 37500, p.EXIF_MakerNote, ab, 1024);
  AddKeptTags(exif, s, p.EXIF_OtherTags, ab);
  // The interoperability rule a JPEG's block states (DCF's "R98", tag 1)
  // is the Exif standard's for compressed pictures only.
  TTIFFTagList interop;
  AddKeptTags(interop, s, p.EXIF_InteropTags, ab, holder == TExifHolder::TiffPage ? IsInteropIndex : nullptr);
  if (!interop.empty()) TiffAddLong(exif, 40965, TiffWriteIFD(s, interop, 0, ab));
  TiffAddLong(list, TiffTag::ExifIFD, TiffWriteIFD(s, exif, 0, ab));
  if (!p.GPS_VersionID.empty()) TiffAddLong(list, TiffTag::GpsIFD, WriteGpsIFD(s, p, ab));
}

void TiffReadMakerNote(const TIFDContext& ctx, uint16_t tag, TIETagsHandler& handler) {
  handler.Data.clear();
  handler.ReadTags();
  const std::vector<uint8_t> block = TiffGetRawData(ctx, tag);
  if (block.size() < 2) return;
  const uint32_t n = TiffGet16(ctx, block.data());
  if (n > kTiffMaxMakerNoteEntries || block.size() < 2 + 12 * size_t(n)) return;
  const int64_t streamSize = ctx.Stream ? ctx.Stream->Size() : 0;
  std::vector<uint8_t> entries, data;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = block.data() + 2 + 12 * size_t(i);
    const uint16_t etag = TiffGet16(ctx, e), type = TiffGet16(ctx, e + 2);
    const uint32_t count = TiffGet32(ctx, e + 4);
    const int32_t tsize = TiffTypeSize(type);
    if (tsize == 0) return;  // not a TIFF type: the note is not a directory
    const int64_t size = int64_t(count) * tsize;
    uint8_t value[4];
    if (size <= 4) {
      // Inline values are turned into little-endian element by element.
      std::fill_n(value, 4, 0);
      if (tsize == 4) {
        PutLe32(value, TiffGet32(ctx, e + 8));
      } else if (tsize == 2) {
        PutLe16(value, TiffGet16(ctx, e + 8));
        if (size == 4) PutLe16(value + 2, TiffGet16(ctx, e + 10));
      } else {
        std::copy_n(e + 8, size, value);
      }
      if (GetLe32(value) == 0) continue;
    } else {
      const uint32_t off = TiffGet32(ctx, e + 8);
      if (off == 0 || int64_t(count) >= streamSize || ctx.Base + int64_t(off) + size > streamSize) continue;
      // Entries that each point at much of the file would copy it once
      // for every entry: all of them together copy at most the file.
      if (int64_t(data.size()) + size > streamSize) continue;
      TIFDContext sub = ctx;
      sub.Entries = {TIFDEntry{1, ttUndefined, uint32_t(size), {}}};
      PutLe32(sub.Entries[0].Value, off);
      sub.LittleEndian = true;  // the offset was put little-endian just above
      std::vector<uint8_t> bytes = TiffGetRawData(sub, 1);
      if (bytes.size() != size_t(size)) continue;
      data.insert(data.end(), bytes.begin(), bytes.end());
      if (data.size() & 1) data.push_back(0);
      // The place is fixed below, once the number of entries is known.
      PutLe32(value, uint32_t(data.size() - bytes.size() - (bytes.size() & 1)));
    }
    uint8_t out[12];
    PutLe16(out, etag);
    PutLe16(out + 2, type);
    PutLe32(out + 4, count);
    std::copy_n(value, 4, out + 8);
    entries.insert(entries.end(), out, out + 12);
    ++kept;
  }
  const uint32_t dataStart = 2 + 12 * kept;
  for (uint32_t i = 0; i < kept; ++i) {
    uint8_t* e = entries.data() + 12 * size_t(i);
    if (int64_t(GetLe32(e + 4)) * TiffTypeSize(GetLe16(e + 2)) > 4) PutLe32(e + 8, GetLe32(e + 8) + dataStart);
  }
  handler.Data.resize(2);
  PutLe16(handler.Data.data(), uint16_t(kept));
  handler.Data.insert(handler.Data.end(), entries.begin(), entries.end());
  handler.Data.insert(handler.Data.end(), data.begin(), data.end());
  handler.ReadTags();
}

void TiffWriteMakerNote(TTIFFTagList& list, TStream& stream, uint16_t tag, const TIETagsHandler& handler,
                        std::atomic<bool>& aborting, int64_t sizeLimit) {
  const std::vector<uint8_t>& d = handler.Data;
  if (d.size() < 12) return;
  const size_t n = std::min<size_t>(GetLe16(d.data()), (d.size() - 2) / 12);
  struct Kept {
    const uint8_t* entry;
    int64_t size;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = d.data() + 2 + 12 * i;
    const int64_t size = int64_t(GetLe32(e + 4)) * TiffTypeSize(GetLe16(e + 2));
    if (TiffTypeSize(GetLe16(e + 2)) == 0 || size >= sizeLimit) continue;
    if (size > 4 && int64_t(GetLe32(e + 8)) + size > int64_t(d.size())) continue;
    kept.push_back({e, size});
  }
  const int64_t at = TiffEvenPosition(stream, aborting);
  std::vector<uint8_t> note(2 + 12 * kept.size());
  PutLe16(note.data(), uint16_t(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) {
    uint8_t* e = note.data() + 2 + 12 * i;
    std::copy_n(kept[i].entry, 12, e);
    if (kept[i].size > 4) {
      if (note.size() & 1) note.push_back(0);
      e = note.data() + 2 + 12 * i;  // the vector may have moved
      PutLe32(e + 8, uint32_t(at + int64_t(note.size())));
      const uint8_t* src = d.data() + GetLe32(kept[i].entry + 8);
      note.insert(note.end(), src, src + kept[i].size);
    }
  }
  TiffAddData(list, stream, tag, ttUndefined, uint32_t(note.size()), note.data(), int64_t(note.size()), aborting);
}
