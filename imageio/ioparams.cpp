/*
 * Fills, clears, copies and describes the parameters of one image, and keeps its duplicated values
 * in step. Defaults, resets and copies each expand the field table with a different flag test,
 * then handle by hand what the table can't: the owned objects and the fields with setters. Those
 * setters write every copy of a value and, for the resolution, also inform the owner's view.
 * Writing such a field directly skips both, so the hand-written steps around each expansion depend
 * on their order. Annotations and ICC profiles stay absent until their getter is called.
 */
#include "imageio/ioparams.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

#include "imageio/formatregistry.h"

namespace {

template <class T, size_t N>
T Element(const std::array<T, N>& a, int index) {
  return index >= 0 && static_cast<size_t>(index) < N ? a[static_cast<size_t>(index)] : T{};
}

template <class T, size_t N>
void SetElement(std::array<T, N>& a, int index, T value) {
  if (index >= 0 && static_cast<size_t>(index) < N) a[static_cast<size_t>(index)] = value;
}

}  // namespace

// The binary search relies on Keys being sorted, which Mark keeps true; code that fills Keys
// directly must sort it too.
bool TIEExifPresence::Has(uint32_t key) const { return std::binary_search(Keys.begin(), Keys.end(), key); }

// One search gives both the duplicate test and the insertion point. With Keys {271, 306},
// Mark(282) inserts before 306, and marking 306 again changes nothing.
void TIEExifPresence::Mark(uint32_t key) {
  const auto at = std::lower_bound(Keys.begin(), Keys.end(), key);
  if (at == Keys.end() || *at != key) Keys.insert(at, key);
}

// An item already held for the key and index is overwritten in place, so Find can stop at its
// first match. Adding an item may move the vector's storage, so a pointer from an earlier Find
// must not be kept across this call.
void TIEExifRationals::Keep(uint32_t key, uint32_t index, int64_t numerator, int64_t denominator) {
  for (TItem& item : Items)
    if (item.Key == key && item.Index == index) {
      item.Numerator = numerator;
      item.Denominator = denominator;
      return;
    }
  Items.push_back({key, index, numerator, denominator});
}

// The comparison is exact on purpose: a kept 1/60 matches a field holding 1.0 / 60.0, but not one
// set to 0.0167. A zero denominator never matches, whatever the value.
const TIEExifRationals::TItem* TIEExifRationals::Find(uint32_t key, uint32_t index, double value) const {
  for (const TItem& item : Items)
    if (item.Key == key && item.Index == index)
      return item.Denominator != 0 && double(item.Numerator) / double(item.Denominator) == value ? &item : nullptr;
  return nullptr;
}

// The defaults call back into the owner for its bitmap and view resolution, so the owner must be
// able to answer these calls while this object is being built.
TIOParamsVals::TIOParamsVals(TIOParamsOwner* owner) : Owner(owner) { SetDefaultParams(); }

TIOParamsVals::~TIOParamsVals() = default;

double TIOParamsVals::CurrentDate() {
  // A date-time value: days since 30 December 1899, here the whole days of
  // the local date.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Splits the time in the local zone, so the day changes at local midnight rather than at UTC
  // midnight.
  localtime_r(&now, &local);
  const auto days = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                                                      std::chrono::month(unsigned(local.tm_mon + 1)),
                                                                      std::chrono::day(unsigned(local.tm_mday))));
  // Days from 30 December 1899 to 1 January 1970. For 2 January 1970 the day count is 1, and the
  // result is 25570.
  constexpr int kUnixEpochAsDateTime = 25569;
  return double(days.time_since_epoch().count() + kUnixEpochAsDateTime);
}

// Only the first of the 16 entries is filled; the others stay 0 x 0.
TIEIcoSizes TIOParamsVals::DefaultIcoSizes() {
  TIEIcoSizes sizes{};
  sizes[0] = {64, 64};
  return sizes;
}

TIEIcoBitCounts TIOParamsVals::DefaultIcoBitCounts() {
  TIEIcoBitCounts counts{};
  counts[0] = 8;
  return counts;
}

// Fields marked pfNoDefault keep their values here unless set by hand below. The LZW fields copy
// the global hooks as they are at this moment, so an object built before ViruzIvIOInitialization
// does not get the coders installed there.
void TIOParamsVals::SetDefaultParams() {
#define LF_DEFAULT_FIELD(type, name, def, flags) \
  if (!((flags)&pfNoDefault)) name = def;
  LF_IOPARAMS_FIELDS(LF_DEFAULT_FIELD)
#undef LF_DEFAULT_FIELD
  // Size and resolution follow the owner; a free-standing object keeps its
  // own.
  if (Owner) {
    // An owner without a bitmap leaves Width and Height as they were.
    if (TIEBitmap* bitmap = Owner->GetBitmap()) {
      Width = bitmap->GetWidth();
      Height = bitmap->GetHeight();
    }
    SetDpiX(DefaultDpiX);
    SetDpiY(DefaultDpiY);
  }
  // Must follow the DPI setters, which also write the EXIF resolutions: this puts those back to 0
  // while DpiX and DpiY keep their defaults.
  ResetEXIF();
  ImagingAnnot.reset();
  InputICCProfile.reset();
  OutputICCProfile.reset();
  DefaultICCProfile.reset();
}

// The output and default profiles survive, since they say how to convert rather than what the last
// file held. Size, DPI and page numbers are not cleared either, as their rows lack pfInfo.
void TIOParamsVals::ResetInfo() {
#define LF_RESET_INFO_FIELD(type, name, def, flags) \
  if ((flags)&pfInfo) name = def;
  LF_IOPARAMS_FIELDS(LF_RESET_INFO_FIELD)
#undef LF_RESET_INFO_FIELD
  ImagingAnnot.reset();
  InputICCProfile.reset();
  ResetEXIF();
}

// The fields are written directly, not through setters, so TIFF_Orientation, DpiX and DpiY keep
// their values when their EXIF counterparts are cleared.
void TIOParamsVals::ResetEXIF() {
#define LF_RESET_EXIF_FIELD(type, name, def, flags) \
  if ((flags)&pfExif) name = def;
  LF_IOPARAMS_FIELDS(LF_RESET_EXIF_FIELD)
#undef LF_RESET_EXIF_FIELD
  EXIF_Bitmap.reset();
  // APP1 segments can also carry XMP, so the content is tested as well as the type. Deleting
  // shifts the later markers down, and the loop ends there instead of going on with a stale index.
  for (int32_t i = 0; i < JPEG_MarkerList.GetCount(); ++i) {
    if (JPEG_MarkerList.GetMarkerType(i) == kMarkerAPP1 &&
        IsEXIFMarkerData(JPEG_MarkerList.GetMarkerData(i), JPEG_MarkerList.GetMarkerLength(i))) {
      JPEG_MarkerList.DeleteMarker(i);
      break;
    }
  }
}

void TIOParamsVals::Assign(const TIOParamsVals& source) {
  if (&source == this) return;
  // The fields with setters go first: SetDpiX also writes EXIF_XResolution,
  // which the value loop then takes from the source, as declared later.
  SetDpiX(source.DpiX);
  SetDpiY(source.DpiY);
  // The index copies all end equal to the source's last one.
  SetImageIndex(source.CUR_ImageIndex);
  // Both flags end up as the source's JPEG_LoadEXIFThumbnail, even if its LoadEXIFThumbnail was
  // set differently.
  SetLoadEXIFThumbnail(source.JPEG_LoadEXIFThumbnail);
#define LF_ASSIGN_FIELD(type, name, def, flags) \
  if (!((flags)&pfNoAssign)) name = source.name;
  LF_IOPARAMS_FIELDS(LF_ASSIGN_FIELD)
#undef LF_ASSIGN_FIELD
  if (source.ImagingAnnot)
    GetImagingAnnot()->Assign(*source.ImagingAnnot);
  else
    ImagingAnnot.reset();
  // Each profile through its getter, then overwritten by the copy (so a new
  // output profile is briefly sRGB).
  if (source.InputICCProfile)
    GetInputICCProfile()->Assign(*source.InputICCProfile);
  else
    InputICCProfile.reset();
  if (source.OutputICCProfile)
    GetOutputICCProfile()->Assign(*source.OutputICCProfile);
  else
    OutputICCProfile.reset();
  if (source.DefaultICCProfile)
    GetDefaultICCProfile()->Assign(*source.DefaultICCProfile);
  else
    DefaultICCProfile.reset();
  // The thumbnail belongs to the picture: a source without one must not
  // leave this object's old thumbnail to be saved with another picture.
  if (source.EXIF_Bitmap) {
    if (!EXIF_Bitmap) EXIF_Bitmap = std::make_unique<TIEBitmap>();
    EXIF_Bitmap->Assign(source.EXIF_Bitmap.get());
  } else {
    EXIF_Bitmap.reset();
  }
}

// The LZW coder functions, sample layout and bit depth count as saving options and are copied too.
// The TIFF orientation has no pfSaving flag, so it is copied separately, through the setter that
// also updates EXIF_Orientation.
void TIOParamsVals::AssignCompressionParams(const TIOParamsVals& source) {
  if (&source == this) return;
#define LF_ASSIGN_SAVING_FIELD(type, name, def, flags) \
  if ((flags)&pfSaving) name = source.name;
  LF_IOPARAMS_FIELDS(LF_ASSIGN_SAVING_FIELD)
#undef LF_ASSIGN_SAVING_FIELD
  SetTIFF_Orientation(source.TIFF_Orientation);
}

// EXIF_HasEXIFData carries pfExif and is overwritten by the loop, hence the saved value restored
// after it. The loop copies the resolutions without touching the DPI; the setters at the end do
// that, so a source value of 72.5 leaves Dest with DpiX 72 and EXIF_XResolution 72.5.
void CopyEXIFData(const TIOParamsVals& source, TIOParamsVals& dest) {
  if (&source == &dest) return;
  const bool hadExifData = dest.EXIF_HasEXIFData;
#define LF_COPY_EXIF_FIELD(type, name, def, flags) \
  if ((flags)&pfExif) dest.name = source.name;
  LF_IOPARAMS_FIELDS(LF_COPY_EXIF_FIELD)
#undef LF_COPY_EXIF_FIELD
  dest.EXIF_HasEXIFData = hadExifData;
  dest.SetEXIF_Orientation(source.EXIF_Orientation);
  dest.SetEXIF_XResolution(source.EXIF_XResolution);
  dest.SetEXIF_YResolution(source.EXIF_YResolution);
}

void TIOParamsVals::SetDpiX(int32_t value) {
  DpiX = value;
  EXIF_XResolution = value;
  if (Owner) Owner->SetViewDpiX(value);
}

void TIOParamsVals::SetDpiY(int32_t value) {
  DpiY = value;
  EXIF_YResolution = value;
  if (Owner) Owner->SetViewDpiY(value);
}

namespace {

// Trunc toward zero, limited to the 32-bit range (a NaN gives 0).
int32_t TruncToInt32(double value) {
  // Only a NaN differs from itself. The range tests below come before the cast because converting
  // an out-of-range double to an integer is undefined: 3e9 gives INT32_MAX, and -72.9 gives -72.
  if (!(value == value)) return 0;
  const double t = std::trunc(value);
  if (t >= 2147483647.0) return INT32_MAX;
  if (t <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(t);
}

}  // namespace

// SetDpiX stores the whole number in EXIF_XResolution as well, so the exact value is written after
// it. For 300.5, DpiX and the view get 300 and EXIF_XResolution ends at 300.5.
void TIOParamsVals::SetEXIF_XResolution(double value) {
  SetDpiX(TruncToInt32(value));
  EXIF_XResolution = value;
}

void TIOParamsVals::SetEXIF_YResolution(double value) {
  SetDpiY(TruncToInt32(value));
  EXIF_YResolution = value;
}

// Assign reads only CUR_ImageIndex, so an index written directly to one of the other fields is
// lost in a copy.
void TIOParamsVals::SetImageIndex(int32_t value) {
  ImageIndex = TIFF_ImageIndex = DCX_ImageIndex = GIF_ImageIndex = ICO_ImageIndex = CUR_ImageIndex = value;
}

void TIOParamsVals::SetImageCount(int32_t value) {
  ImageCount = TIFF_ImageCount = AVI_FrameCount = GIF_ImageCount = MediaFile_FrameCount = value;
}

// RAW_LoadEXIFThumbnail is independent of this pair and has its own setter.
void TIOParamsVals::SetLoadEXIFThumbnail(bool value) { LoadEXIFThumbnail = JPEG_LoadEXIFThumbnail = value; }

void TIOParamsVals::SetTIFF_Orientation(int32_t value) { TIFF_Orientation = EXIF_Orientation = value; }

int32_t TIOParamsVals::GetEXIF_ISOSpeedRatings(int index) const { return Element(EXIF_ISOSpeedRatings, index); }
void TIOParamsVals::SetEXIF_ISOSpeedRatings(int index, int32_t value) {
  SetElement(EXIF_ISOSpeedRatings, index, value);
}
double TIOParamsVals::GetEXIF_WhitePoint(int index) const { return Element(EXIF_WhitePoint, index); }
void TIOParamsVals::SetEXIF_WhitePoint(int index, double value) { SetElement(EXIF_WhitePoint, index, value); }
double TIOParamsVals::GetEXIF_PrimaryChromaticities(int index) const {
  return Element(EXIF_PrimaryChromaticities, index);
}
void TIOParamsVals::SetEXIF_PrimaryChromaticities(int index, double value) {
  SetElement(EXIF_PrimaryChromaticities, index, value);
}
double TIOParamsVals::GetEXIF_YCbCrCoefficients(int index) const { return Element(EXIF_YCbCrCoefficients, index); }
void TIOParamsVals::SetEXIF_YCbCrCoefficients(int index, double value) {
  SetElement(EXIF_YCbCrCoefficients, index, value);
}
double TIOParamsVals::GetEXIF_ReferenceBlackWhite(int index) const { return Element(EXIF_ReferenceBlackWhite, index); }
void TIOParamsVals::SetEXIF_ReferenceBlackWhite(int index, double value) {
  SetElement(EXIF_ReferenceBlackWhite, index, value);
}

// Calling this turns "no annotations" into an empty list, so test the ImagingAnnot member to learn
// whether there are some. The object stays owned here, and the pointer dies with the next reset.
TIEImagingAnnot* TIOParamsVals::GetImagingAnnot() {
  if (!ImagingAnnot) ImagingAnnot = std::make_unique<TIEImagingAnnot>(this);
  return ImagingAnnot.get();
}

TIEICC* TIOParamsVals::GetInputICCProfile() {
  if (!InputICCProfile) InputICCProfile = std::make_unique<TIEICC>();
  return InputICCProfile.get();
}

// sRGB is loaded only on creation, so a profile assigned later is kept. After SetDefaultParams has
// dropped it, the next call starts again from sRGB.
TIEICC* TIOParamsVals::GetOutputICCProfile() {
  if (!OutputICCProfile) {
    OutputICCProfile = std::make_unique<TIEICC>();
    OutputICCProfile->LoadSRGB();
  }
  return OutputICCProfile.get();
}

TIEICC* TIOParamsVals::GetDefaultICCProfile() {
  if (!DefaultICCProfile) DefaultICCProfile = std::make_unique<TIEICC>();
  return DefaultICCProfile.get();
}

// Each option word brings its own leading space, so it can follow the name directly. A type not
// found in the registry contributes no name, and the text is then just the option word or empty.
std::string TIOParamsVals::GetFormatInfoText() const {
  std::string text;
  if (const TIEFileFormatInfo* info = FindFileFormatInfo(FileType)) {
    std::string first, rest = info->Extensions;
    SplitFirstExtension(first, rest);
    // The cast to unsigned char is needed because toupper is undefined for negative character
    // values.
    for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text = info->FullName + " (" + first + ")";
  }
  // The position in each table is the field's value, so the order must not change:
  // TIFF_Compression 5 gives " LZW". The fields are unsigned, so the size test alone guards the
  // lookup, and a value past the end adds nothing.
  static constexpr const char* kTiffCompressionWords[] = {
      " Uncompressed", " Huffman",      " Group 3 Fax", " Group 3 Fax 2D", " Group 4 Fax", " LZW", " Jpeg v.5",
      " Jpeg",         " PackBits RLE", " ZIP",         " Deflate"};
  static constexpr const char* kJpegColorSpaceWords[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
  static constexpr const char* kBmpVersionWords[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
  static constexpr const char* kJ2000ColorSpaceWords[] = {" Gray level", " RGB", " YCbCr"};
  switch (FileType) {
    case ioTIFF:
      if (TIFF_Compression < std::size(kTiffCompressionWords)) text += kTiffCompressionWords[TIFF_Compression];
      break;
    case ioGIF:
      if (GIF_Interlaced) text += " Interlaced";
      break;
    case ioJPEG:
      if (JPEG_ColorSpace < std::size(kJpegColorSpaceWords)) text += kJpegColorSpaceWords[JPEG_ColorSpace];
      break;
    case ioPCX:
      if (PCX_Compression == 0) text += " Uncompressed";
      break;
    case ioBMP:
      if (BMP_Version < std::size(kBmpVersionWords)) text += kBmpVersionWords[BMP_Version];
      break;
    case ioPNG:
      if (PNG_Interlaced) text += " Interlaced";
      break;
    case ioTGA:
      text += TGA_Compressed ? " Compressed" : " Uncompressed";
      break;
    case ioJP2:
    case ioJ2K:
      if (J2000_ColorSpace < std::size(kJ2000ColorSpaceWords)) text += kJ2000ColorSpaceWords[J2000_ColorSpace];
      break;
    case ioRAW:
      text += " (" + RAW_Camera + ")";
      break;
    default:
      break;
  }
  return text;
}
