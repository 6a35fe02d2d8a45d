// The parameters object: defaults, resets, deep copies, setters that keep
// copies in step, and the format description line.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>

#include "imageio/ioparams.h"

namespace {

// An owner with a bitmap of its own that records what reaches its view.
class FakeOwner : public TIOParamsOwner {
 public:
  // Width and height differ, so a test that reads both would also notice if they were swapped.
  FakeOwner() : bitmap(40, 30, ie24RGB) {}
  // With hasBitmap off this returns null although the bitmap object lives on, so one owner can
  // play both cases in turn.
  TIEBitmap* GetBitmap() override { return hasBitmap ? &bitmap : nullptr; }
  void SetViewDpiX(int32_t dpi) override { viewDpiX = dpi; }
  void SetViewDpiY(int32_t dpi) override { viewDpiY = dpi; }

  TIEBitmap bitmap;
  bool hasBitmap = true;
  // Both stay 0 until a setter runs, so a value such as 299 found here must have been passed on by
  // the parameters object.
  int32_t viewDpiX = 0, viewDpiY = 0;
};

// Takes the characters without a terminating zero: "Doe" gives 3 bytes, which is the tag length
// the deep copy test expects.
std::vector<uint8_t> Payload(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The length comes from the string object, so zero bytes inside the payload are kept. It passes
// through uint16_t, so a payload must not exceed 65535 bytes.
void AddMarker(TIEMarkerList& list, uint8_t code, const std::string& payload) {
  list.AddMarker(code, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint16_t>(payload.size()));
}

// Built from pointer and length, not as a C string, so a payload such as "Exif\0\0first" compares
// over all its 11 bytes.
std::string MarkerText(const TIEMarkerList& list, int32_t i) {
  return std::string(reinterpret_cast<const char*>(list.GetMarkerData(i)), list.GetMarkerLength(i));
}

// Goes row by row and sets GetRowLen() bytes in each, so a test can look at a single byte of a row
// to learn which fill it holds.
void FillBitmap(TIEBitmap& b, uint8_t value) {
  for (int32_t y = 0; y < b.GetHeight(); ++y) std::memset(b.GetScanline(y), value, b.GetRowLen());
}

// Only its address matters: the hook test compares pointers and decodes nothing.
void FakeGifDecoder(TStream&, int32_t, int32_t, bool, TGifRowSink&) {}

// Every plain field of the parameters object, changed and compared one by
// one through its field list, so that a rule tested over all of them holds
// for a field added later too.
void Change(TRGB& v) { v.r ^= 0x5A; }
// One member is enough to make the sizes unequal: the default 64 x 64 becomes 80 x 64.
void Change(TIEIcoSize& v) { v.Width += 16; }
void Change(TIEMarkerList& v) { AddMarker(v, kMarkerCOM, "changed"); }
void Change(TIEIPTCInfoList& v) { v.AddStringItem(2, 5, "changed"); }
void Change(TIEDICOMTags& v) { v.AddTag(8, 16, "CS", Payload("A")); }
// Marks one key above the last, so the list gains an entry: keys ending in 7 gain 8, and an empty
// list gains 1.
void Change(TIEExifPresence& v) { v.Mark(v.Keys.empty() ? 1 : v.Keys.back() + 1); }
void Change(TIEExifRationals& v) { v.Keep(uint32_t(v.Items.size()) + 1, 0, 1, 60); }
// ReadTags has to follow the assignment, because the entries are read from Data. Same compares
// Data alone, while other tests check the entry count.
void Change(TIETagsHandler& v) {
  v.Data = {1, 0, 0x01, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  v.ReadTags();
}
template <class T>
void Change(T& v) {
  // The order of the branches matters. A bool is arithmetic too, and true + 1 converts back to
  // true, so it has to be caught first and negated. An enum is not arithmetic and goes through
  // int. Whatever is left must have push_back; one more empty element changes its length and so
  // makes it unequal.
  if constexpr (std::is_same_v<T, bool>)
    v = !v;
  else if constexpr (std::is_enum_v<T>)
    v = static_cast<T>(static_cast<int>(v) + 1);
  else if constexpr (std::is_arithmetic_v<T>)
    v = static_cast<T>(v + 1);
  else
    v.push_back({});  // strings and lists
}
// A hook: cleared, or pointed at a routine that does nothing.
template <class R, class... A>
void Change(R (*&hook)(A...)) {
  // The unary plus turns the captureless lambda into a plain function pointer. `return R()` also
  // compiles when R is void, so one template serves hooks of any signature.
  hook = hook ? nullptr : +[](A...) -> R { return R(); };
}
// More specialised than the general template, so arrays land here and not at push_back, which
// std::array lacks. Each element then goes to the overload for its own type.
template <class T, size_t N>
void Change(std::array<T, N>& a) {
  for (T& v : a) Change(v);
}

// The fallback for types with an operator==. For the types named in the overloads below, overload
// resolution prefers the non-template function.
template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
// Counts are compared first, so the loop can index both lists safely up to the same end. Only
// payloads are compared, not marker codes.
bool Same(const TIEMarkerList& a, const TIEMarkerList& b) {
  if (a.GetCount() != b.GetCount()) return false;
  for (int32_t i = 0; i < a.GetCount(); ++i) {
    if (MarkerText(a, i) != MarkerText(b, i)) return false;
  }
  return true;
}
// Counts are enough here because Change adds an item. An item edited in place would not show, so
// tests that care about the content read the item itself.
bool Same(const TIEIPTCInfoList& a, const TIEIPTCInfoList& b) { return a.GetCount() == b.GetCount(); }
bool Same(const TIEDICOMTags& a, const TIEDICOMTags& b) { return a.GetCount() == b.GetCount(); }
bool Same(const TIETagsHandler& a, const TIETagsHandler& b) { return a.Data == b.Data; }

// The field list macro expands to one Change call per field, and the field's type picks the
// overload. The owned objects set after it are not reached by the list, so the tests compare those
// pointers with nullptr one by one.
void ChangeEveryField(TIOParamsVals& p) {
#define LF_CHANGE_FIELD(type, name, def, flags) Change(p.name);
  LF_IOPARAMS_FIELDS(LF_CHANGE_FIELD)
#undef LF_CHANGE_FIELD
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(2, 2, ie8g);
  p.GetImagingAnnot()->Objects.emplace_back();
  // Called for their side effect: each getter creates its profile on first use, which gives a
  // later reset or Assign something to remove.
  p.GetInputICCProfile();
  p.GetOutputICCProfile();
  p.GetDefaultICCProfile();
}

// The names of the fields of P that differ from those of Fresh.
std::set<std::string> FieldsUnlike(const TIOParamsVals& p, const TIOParamsVals& fresh) {
  // Collects names, not a count, so that a failed comparison prints which fields are wrong.
  std::set<std::string> unlike;
#define LF_COMPARE_FIELD(type, name, def, flags) \
  if (!Same(p.name, fresh.name)) unlike.insert(#name);
  LF_IOPARAMS_FIELDS(LF_COMPARE_FIELD)
#undef LF_COMPARE_FIELD
  return unlike;
}

// Expands the same list to one increment per field, so the total follows the list when a field is
// added.
size_t FieldCount() {
  size_t count = 0;
#define LF_COUNT_FIELD(type, name, def, flags) ++count;
  LF_IOPARAMS_FIELDS(LF_COUNT_FIELD)
#undef LF_COUNT_FIELD
  return count;
}

TEST(IOParams, SetDefaultParamsUndoesEveryChangeButTheRunCounts) {
  const TIOParamsVals fresh;
  TIOParamsVals p;
  ChangeEveryField(p);
  // Guards the test itself: a field that Change left at its default would look properly reset
  // afterwards without proving anything.
  ASSERT_EQ(FieldsUnlike(p, fresh).size(), FieldCount());  // every field was changed
  p.SetDefaultParams();
  // Without an owner, size and resolution stay; the video and warning
  // counts belong to the last run, not to the options.
  const std::set<std::string> kept = {"Width",
                                      "Height",
                                      "DpiX",
                                      "DpiY",
                                      "JPEG_WarningTot",
                                      "JPEG_WarningCode",
                                      "MediaFile_FrameCount",
                                      "MediaFile_FrameDelayTime"};
  // The sets must match exactly, so the test fails both for a field that was not reset and for a
  // kept field that was.
  EXPECT_EQ(FieldsUnlike(p, fresh), kept);
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_EQ(p.ImagingAnnot, nullptr);
  EXPECT_EQ(p.InputICCProfile, nullptr);
  EXPECT_EQ(p.OutputICCProfile, nullptr);
  EXPECT_EQ(p.DefaultICCProfile, nullptr);
}

TEST(IOParams, AssignOfDefaultsUndoesEveryChangeButTheRunState) {
  const TIOParamsVals fresh;
  TIOParamsVals p;
  ChangeEveryField(p);
  p.Assign(fresh);
  // Only the state of the last run is not copied.
  const std::set<std::string> kept = {"JPEG_WarningTot", "JPEG_WarningCode", "MediaFile_FrameCount",
                                      "MediaFile_FrameDelayTime", "IsNativePixelFormat"};
  // The set differs from the one for SetDefaultParams in two ways. Size and resolution are missing
  // because Assign copies the source's values over them. IsNativePixelFormat is added because
  // Assign leaves it alone, while a reset restores it.
  EXPECT_EQ(FieldsUnlike(p, fresh), kept);
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_EQ(p.ImagingAnnot, nullptr);
}

// The defaults the rest of the program relies on by name.
TEST(IOParams, NamedDefaults) {
  TIOParamsVals p;
  EXPECT_EQ(p.Owner, nullptr);
  // A free-standing object has no size or resolution of its own.
  EXPECT_EQ(p.Width, 0);
  EXPECT_EQ(p.Height, 0);
  EXPECT_EQ(p.DpiX, 0);
  EXPECT_EQ(p.DpiY, 0);
  EXPECT_EQ(p.FileType, ioUnknown);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.TIFF_Orientation, 1);
  EXPECT_EQ(p.CUR_XHotSpot, 0);
  EXPECT_EQ(p.CUR_YHotSpot, 0);
  EXPECT_FALSE(p.PSD_LoadLayers);
  EXPECT_TRUE(p.PSD_ReplaceLayers);
  // One icon image of 64 x 64 at 8 bits, the other entries unused.
  EXPECT_EQ(p.ICO_Sizes, (TIEIcoSizes{TIEIcoSize{64, 64}}));
  // As with the sizes, the braces name only the first entry and the rest are zero, so the
  // comparison also checks that the unused entries are 0.
  EXPECT_EQ(p.ICO_BitCount, (TIEIcoBitCounts{8}));
  // EXIF values that the file may lack read as unknown, not as zero.
  EXPECT_EQ(p.EXIF_ExposureMode, -1);
  EXPECT_EQ(p.EXIF_DigitalZoomRatio, -1.0);
  // The date field holds today as whole days since 30 December 1899.
  const double today =
      std::chrono::duration_cast<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch()).count() +
      25569.0;
  // 25569 days lie between 30 December 1899 and 1 January 1970, where the system clock starts. For
  // 1 January 2000 the sum is 10957 + 25569 = 36526. The tolerance of one day allows for a time
  // zone, or for midnight passing between the two readings.
  EXPECT_NEAR(p.TGA_Date, today, 1.0);
  // A fraction would be a time of day, which this field must not carry.
  EXPECT_EQ(p.TGA_Date, std::trunc(p.TGA_Date));
}

TEST(IOParams, OwnerGivesSizeAndResolution) {
  FakeOwner owner;
  TIOParamsVals p(&owner);
  EXPECT_EQ(p.Width, 40);
  EXPECT_EQ(p.Height, 30);
  EXPECT_EQ(p.DpiX, DefaultDpiX);
  EXPECT_EQ(p.DpiY, DefaultDpiY);
  // The defaults do not stop at the parameters object: setting them also passes the resolution on
  // to the owner's view.
  EXPECT_EQ(owner.viewDpiX, DefaultDpiX);
  EXPECT_EQ(owner.viewDpiY, DefaultDpiY);
  // SetDefaultParams clears EXIF after the resolution setters ran.
  EXPECT_EQ(p.EXIF_XResolution, 0.0);

  // From here GetBitmap returns null. The 7 below is neither the bitmap's 40 nor the free-standing
  // default 0, so it can only be there because the reset did not touch it.
  owner.hasBitmap = false;
  p.Width = 7;
  p.SetDefaultParams();
  EXPECT_EQ(p.Width, 7);  // no bitmap: the size stays
}

TEST(IOParams, LzwHooksAreCopiedFromTheProcessWideOnes) {
  // The hook is shared by the whole process, so it must be put back for other tests. The check in
  // between is an EXPECT, since a failing ASSERT would return before the restore.
  const TGifLzwDecoder saved = GifLzwDecoder;
  GifLzwDecoder = &FakeGifDecoder;
  TIOParamsVals p;
  EXPECT_EQ(p.GIF_LZWDecompress, &FakeGifDecoder);
  // Restored before the reset, while p still holds the fake. The last check thus shows that
  // SetDefaultParams reads the process-wide hook again and does not keep the one found at
  // construction.
  GifLzwDecoder = saved;
  p.SetDefaultParams();
  EXPECT_EQ(p.GIF_LZWDecompress, saved);
}

TEST(IOParams, ResetInfoClearsImageInformationAndKeepsOptions) {
  TIOParamsVals p;
  // Not the default: an untouched object has a quality of 80, so finding 95 after ResetInfo means
  // that the option was left alone.
  p.JPEG_Quality = 95;
  p.BMP_Compression = 1;
  p.TIFF_DocumentName = "doc";
  p.TGA_Author = "me";
  p.XMP_Info = "<x/>";
  p.PNG_TextKeys = {"Title"};
  p.PNG_TextValues = {"A"};
  p.PXM_Comments = {"c"};
  p.IPTC_Info.AddStringItem(2, 5, "title");
  p.DICOM_Tags.AddTag(8, 16, "CS", Payload("A"));
  AddMarker(p.JPEG_MarkerList, kMarkerCOM, "comment");
  p.GetImagingAnnot()->Objects.emplace_back();
  p.EXIF_Make = "Maker";
  p.EXIF_HasEXIFData = true;
  p.GPS_VersionID = "2.2.0.0";
  p.FileName = "kept";
  p.ResetInfo();
  EXPECT_EQ(p.JPEG_Quality, 95);
  EXPECT_EQ(p.BMP_Compression, 1);
  EXPECT_EQ(p.FileName, "kept");
  EXPECT_TRUE(p.TIFF_DocumentName.empty());
  EXPECT_TRUE(p.TGA_Author.empty());
  EXPECT_TRUE(p.XMP_Info.empty());
  EXPECT_TRUE(p.PNG_TextKeys.empty());
  EXPECT_TRUE(p.PNG_TextValues.empty());
  EXPECT_TRUE(p.PXM_Comments.empty());
  EXPECT_EQ(p.IPTC_Info.GetCount(), 0);
  EXPECT_EQ(p.DICOM_Tags.GetCount(), 0);
  EXPECT_EQ(p.JPEG_MarkerList.GetCount(), 0);
  EXPECT_EQ(p.ImagingAnnot, nullptr);
  EXPECT_TRUE(p.EXIF_Make.empty());
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.GPS_VersionID.empty());
}

TEST(IOParams, ResetEXIFDropsOnlyTheFirstExifMarker) {
  TIOParamsVals p;
  // This marker shares the APP1 code but not the Exif prefix. It must survive, so ResetEXIF has to
  // look at the payload and not only at the code.
  AddMarker(p.JPEG_MarkerList, kMarkerAPP1, "http://ns.adobe.com/xap/1.0/");
  // The length is given because the literal contains zeros, at which the plain constructor would
  // stop after "Exif". It is 4 + 2 + 5 = 11 here, and 4 + 2 + 6 = 12 for the second one.
  AddMarker(p.JPEG_MarkerList, kMarkerAPP1, std::string("Exif\0\0first", 11));
  AddMarker(p.JPEG_MarkerList, kMarkerAPP1, std::string("Exif\0\0second", 12));
  p.EXIF_MakerNote.Data = {1, 0, 0x01, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  p.EXIF_MakerNote.ReadTags();
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(2, 2, ie24RGB);
  p.SetEXIF_ISOSpeedRatings(0, 100);
  p.EXIF_XPTitle = u"title";
  p.ResetEXIF();
  // An ASSERT, because the next lines index the list. With the first Exif marker gone, the second
  // moves from index 2 to index 1.
  ASSERT_EQ(p.JPEG_MarkerList.GetCount(), 2);
  EXPECT_EQ(MarkerText(p.JPEG_MarkerList, 0), "http://ns.adobe.com/xap/1.0/");
  EXPECT_EQ(MarkerText(p.JPEG_MarkerList, 1), std::string("Exif\0\0second", 12));
  EXPECT_TRUE(p.EXIF_MakerNote.Data.empty());
  EXPECT_EQ(p.EXIF_MakerNote.EntryCount(), 0);
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_EQ(p.GetEXIF_ISOSpeedRatings(0), 0);
  EXPECT_TRUE(p.EXIF_XPTitle.empty());
}

TEST(IOParams, AssignIsADeepCopy) {
  TIOParamsVals src;
  src.FileName = "/pictures/a.tif";
  src.FileType = ioTIFF;
  src.Width = 640;
  src.JPEG_Quality = 91;
  src.J2000_Rate = 0.25;
  src.GIF_Comments = {"one", "two"};
  src.ColorMap = {TRGB{1, 2, 3}, TRGB{4, 5, 6}};
  src.ColorMapCount = 2;
  src.ICO_Sizes[1] = {32, 32};
  AddMarker(src.JPEG_MarkerList, kMarkerCOM, "hello");
  src.IPTC_Info.AddStringItem(2, 120, "caption");
  src.DICOM_Tags.AddTag(0x10, 0x10, "PN", Payload("Doe"));
  src.EXIF_MakerNote.Data = {1, 0, 0x01, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  src.EXIF_MakerNote.ReadTags();
  src.SetEXIF_ISOSpeedRatings(1, 400);
  src.SetEXIF_PrimaryChromaticities(5, 0.06);
  src.EXIF_XPComment = u"w";
  src.GPS_DestLatitudeRef = "N";
  src.GPS_DestLongitudeRef = "E";
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 2, ie24RGB);
  FillBitmap(*src.EXIF_Bitmap, 0x40);
  TIEImagingObject mark;
  mark.Attributes[0] = ieaoFreehandLine;
  mark.Points = {{1, 2}, {3, 4}};
  mark.Bitmap = std::make_unique<TIEBitmap>(1, 1, ie8g);
  // The list stores a copy of mark, so the changes made to the source further down go through
  // Objects[0] and not through the local variable.
  src.GetImagingAnnot()->Objects.push_back(mark);

  TIOParamsVals dst;
  dst.Assign(src);
  // Change everything in the source: the copy must not follow.
  src.GIF_Comments.clear();
  src.ColorMap[0] = TRGB{9, 9, 9};
  src.JPEG_MarkerList.Clear();
  src.IPTC_Info.SetStringItem(0, "changed");
  src.DICOM_Tags.Clear();
  src.EXIF_MakerNote.Clear();
  FillBitmap(*src.EXIF_Bitmap, 0x99);
  src.ImagingAnnot->Objects[0].Points.clear();
  FillBitmap(*src.ImagingAnnot->Objects[0].Bitmap, 7);

  EXPECT_EQ(dst.FileName, "/pictures/a.tif");
  EXPECT_EQ(dst.FileType, ioTIFF);
  EXPECT_EQ(dst.Width, 640);
  EXPECT_EQ(dst.JPEG_Quality, 91);
  EXPECT_EQ(dst.J2000_Rate, 0.25);
  EXPECT_EQ(dst.GIF_Comments, (TIEStringList{"one", "two"}));
  EXPECT_EQ(dst.ColorMapCount, 2);
  EXPECT_EQ(dst.ColorMap[0], (TRGB{1, 2, 3}));
  EXPECT_EQ(dst.ICO_Sizes[1], (TIEIcoSize{32, 32}));
  EXPECT_EQ(MarkerText(dst.JPEG_MarkerList, 0), "hello");
  EXPECT_EQ(dst.IPTC_Info.GetStringItem(0), "caption");
  ASSERT_EQ(dst.DICOM_Tags.GetCount(), 1);
  EXPECT_EQ(dst.DICOM_Tags.GetTag(0).Length, 3);
  EXPECT_EQ(dst.EXIF_MakerNote.EntryCount(), 1);
  EXPECT_EQ(dst.GetEXIF_ISOSpeedRatings(1), 400);
  EXPECT_EQ(dst.GetEXIF_PrimaryChromaticities(5), 0.06);
  EXPECT_EQ(dst.EXIF_XPComment, u"w");
  EXPECT_EQ(dst.GPS_DestLatitudeRef, "N");
  EXPECT_EQ(dst.GPS_DestLongitudeRef, "E");
  ASSERT_NE(dst.EXIF_Bitmap, nullptr);
  EXPECT_EQ(dst.EXIF_Bitmap->GetWidth(), 3);
  // Any byte of the picture would do: the source now holds 0x99 throughout, so 0x40 means that the
  // pixels were copied and not shared.
  EXPECT_EQ(static_cast<uint8_t*>(dst.EXIF_Bitmap->GetScanline(1))[2], 0x40);
  ASSERT_NE(dst.ImagingAnnot, nullptr);
  // The annotations point back at the parameters object they belong to. A plain member copy would
  // leave this pointing at src and dangling once src is gone.
  EXPECT_EQ(dst.ImagingAnnot->Params, &dst);
  ASSERT_EQ(dst.ImagingAnnot->GetObjectsCount(), 1);
  EXPECT_EQ(dst.ImagingAnnot->Objects[0].PointCount(), 2);
  EXPECT_EQ(dst.ImagingAnnot->Objects[0].MarkType(), ieaoFreehandLine);
  ASSERT_NE(dst.ImagingAnnot->Objects[0].Bitmap, nullptr);
  EXPECT_NE(dst.ImagingAnnot->Objects[0].Bitmap.get(), src.ImagingAnnot->Objects[0].Bitmap.get());
}

TEST(IOParams, AssignSettlesTheCopiesAndSkipsOwnerAndRunState) {
  FakeOwner srcOwner, dstOwner;
  TIOParamsVals src(&srcOwner), dst(&dstOwner);
  // The source's copies of the index are made to disagree on purpose: 2 for GIF and 5 for CUR
  // after a common 1. Assign ends with all six at 5, so the CUR value is the one that settles
  // them.
  src.SetImageIndex(1);
  src.GIF_ImageIndex = 2;
  src.CUR_ImageIndex = 5;
  src.LoadEXIFThumbnail = false;
  // The two thumbnail flags disagree as well, and the JPEG one decides: both are true after
  // Assign.
  src.JPEG_LoadEXIFThumbnail = true;
  src.SetEXIF_XResolution(299.9);
  src.SetDpiY(150);
  src.MediaFile_FrameCount = 12;
  src.JPEG_WarningTot = 4;
  src.IsNativePixelFormat = true;
  dst.Assign(src);
  for (int32_t index : {dst.ImageIndex, dst.TIFF_ImageIndex, dst.DCX_ImageIndex, dst.GIF_ImageIndex, dst.ICO_ImageIndex,
                        dst.CUR_ImageIndex}) {
    EXPECT_EQ(index, 5);
  }
  EXPECT_TRUE(dst.LoadEXIFThumbnail);
  EXPECT_TRUE(dst.JPEG_LoadEXIFThumbnail);
  EXPECT_EQ(dst.DpiX, 299);
  // DpiX holds the truncated 299 while the EXIF value keeps its fraction. If DpiX were set through
  // its setter last, the EXIF value would be overwritten with 299.0.
  EXPECT_EQ(dst.EXIF_XResolution, 299.9);
  EXPECT_EQ(dst.DpiY, 150);
  EXPECT_EQ(dstOwner.viewDpiX, 299);  // the destination's view follows
  EXPECT_EQ(dstOwner.viewDpiY, 150);
  EXPECT_EQ(dst.Owner, &dstOwner);
  EXPECT_EQ(dst.MediaFile_FrameCount, 0);
  EXPECT_EQ(dst.JPEG_WarningTot, 0);
  EXPECT_FALSE(dst.IsNativePixelFormat);
}

TEST(IOParams, AssignFromSourceWithoutThumbnailOrAnnotations) {
  TIOParamsVals src, dst;
  dst.EXIF_Bitmap = std::make_unique<TIEBitmap>(2, 2, ie8g);
  TIEBitmap* kept = dst.EXIF_Bitmap.get();
  // Releasing the old thumbnail before copying would destroy the very object to be copied. The
  // unchanged pointer shows that nothing was released or rebuilt.
  dst.Assign(dst);  // assigning to itself changes nothing
  EXPECT_EQ(dst.EXIF_Bitmap.get(), kept);
  // Another picture's thumbnail must not stay behind to be saved with
  // this one.
  dst.GetImagingAnnot()->Objects.emplace_back();
  dst.Assign(src);
  EXPECT_EQ(dst.EXIF_Bitmap, nullptr);
  EXPECT_EQ(dst.ImagingAnnot, nullptr);
}

TEST(IOParams, ProfilesAreCreatedOnDemandCopiedAndReset) {
  TIOParamsVals src, dst;
  EXPECT_EQ(src.InputICCProfile, nullptr);
  EXPECT_TRUE(src.GetOutputICCProfile()->IsValid());  // opened as sRGB
  EXPECT_FALSE(src.GetInputICCProfile()->IsValid());
  const std::vector<uint8_t> notAProfile = {1, 2, 3, 4};
  // Four arbitrary bytes do not form a profile, yet ProfileData keeps them, so the copy can be
  // compared byte for byte.
  src.GetInputICCProfile()->LoadFromBuffer(notAProfile.data(), 4);
  // Gives the destination a profile that the source lacks, so Assign has to remove it and not
  // merely skip a missing one.
  dst.GetDefaultICCProfile();
  dst.Assign(src);
  ASSERT_NE(dst.InputICCProfile, nullptr);
  EXPECT_NE(dst.InputICCProfile.get(), src.InputICCProfile.get());
  EXPECT_EQ(dst.InputICCProfile->ProfileData, notAProfile);
  ASSERT_NE(dst.OutputICCProfile, nullptr);
  EXPECT_TRUE(dst.OutputICCProfile->IsValid());
  EXPECT_EQ(dst.DefaultICCProfile, nullptr);  // the source has none
  dst.ResetInfo();
  EXPECT_EQ(dst.InputICCProfile, nullptr);
  EXPECT_NE(dst.OutputICCProfile, nullptr);  // only the input profile is per image
  dst.SetDefaultParams();
  EXPECT_EQ(dst.OutputICCProfile, nullptr);
}

TEST(IOParams, AssignCompressionParamsCopiesOnlySavingOptions) {
  TIOParamsVals src, dst;
  src.BitsPerSample = 1;
  src.SamplesPerPixel = 1;
  src.TIFF_Compression = 4;
  src.SetTIFF_Orientation(6);
  src.JPEG_Progressive = true;
  src.PNG_Filter = 2;
  src.TGA_GrayLevel = true;
  src.BMP_UseAlpha = true;
  // From here on the fields describe the picture or the file and not how to save it; the second
  // half of the checks expects them at their defaults in dst.
  src.Width = 99;
  src.SetImageIndex(3);
  src.FileName = "x";
  src.EXIF_Make = "m";
  src.GIF_Comments = {"c"};
  src.PS_Title = "t";
  dst.AssignCompressionParams(src);
  EXPECT_EQ(dst.BitsPerSample, 1);
  EXPECT_EQ(dst.SamplesPerPixel, 1);
  EXPECT_EQ(dst.TIFF_Compression, 4);
  EXPECT_EQ(dst.TIFF_Orientation, 6);
  // The one EXIF field that changes, since orientation is held twice and both copies must agree.
  // EXIF_Make below stays empty.
  EXPECT_EQ(dst.EXIF_Orientation, 6);
  EXPECT_TRUE(dst.JPEG_Progressive);
  EXPECT_EQ(dst.PNG_Filter, 2);
  EXPECT_TRUE(dst.TGA_GrayLevel);
  EXPECT_TRUE(dst.BMP_UseAlpha);
  EXPECT_EQ(dst.Width, 0);
  EXPECT_EQ(dst.ImageIndex, 0);
  EXPECT_TRUE(dst.FileName.empty());
  EXPECT_TRUE(dst.EXIF_Make.empty());
  EXPECT_TRUE(dst.GIF_Comments.empty());
  // The default title is not an empty string, so the check has to name it.
  EXPECT_EQ(dst.PS_Title, "No Title");
}

TEST(IOParams, CopyEXIFDataCopiesEveryExifAndGpsField) {
  TIOParamsVals src, dst;
  src.EXIF_HasEXIFData = true;
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(1, 1, ie8g);
  src.EXIF_Model = "Model";
  src.SetEXIF_Orientation(3);
  src.SetEXIF_XResolution(72.5);
  src.SetEXIF_YResolution(96.0);
  src.EXIF_Sharpness = 2;
  src.SetEXIF_WhitePoint(1, 0.329);
  src.EXIF_XPSubject = u"subject";
  src.EXIF_MakerNote.Data = {1, 0, 0x01, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  src.EXIF_MakerNote.ReadTags();
  src.GPS_DestLatitudeRef = "S";
  src.GPS_DestLongitudeRef = "W";
  src.GPS_DestLongitudeSeconds = 12.5;
  src.GPS_DateStamp = "2024:01:02";
  src.JPEG_Quality = 12;  // not EXIF: stays
  CopyEXIFData(src, dst);
  // The flag and the thumbnail were set in the source but do not travel: the copy covers the data
  // fields, not the thumbnail or the statement that EXIF data is present.
  EXPECT_FALSE(dst.EXIF_HasEXIFData);
  EXPECT_EQ(dst.EXIF_Bitmap, nullptr);
  EXPECT_EQ(dst.EXIF_Model, "Model");
  EXPECT_EQ(dst.TIFF_Orientation, 3);
  EXPECT_EQ(dst.EXIF_XResolution, 72.5);
  // Derived from the copied EXIF resolution: 72.5 is cut to 72, while the EXIF field above keeps
  // the fraction.
  EXPECT_EQ(dst.DpiX, 72);
  EXPECT_EQ(dst.DpiY, 96);
  EXPECT_EQ(dst.EXIF_Sharpness, 2);
  EXPECT_EQ(dst.GetEXIF_WhitePoint(1), 0.329);
  EXPECT_EQ(dst.EXIF_XPSubject, u"subject");
  EXPECT_EQ(dst.EXIF_MakerNote.EntryCount(), 1);
  EXPECT_EQ(dst.GPS_DestLatitudeRef, "S");
  EXPECT_EQ(dst.GPS_DestLongitudeRef, "W");
  EXPECT_EQ(dst.GPS_DestLongitudeSeconds, 12.5);
  EXPECT_EQ(dst.GPS_DateStamp, "2024:01:02");
  EXPECT_EQ(dst.JPEG_Quality, 80);
}

TEST(IOParams, SettersKeepCopiesInStep) {
  TIOParamsVals p;
  p.SetEXIF_XResolution(299.9);
  // The fraction is cut off, not rounded, or this would be 300.
  EXPECT_EQ(p.DpiX, 299);
  EXPECT_EQ(p.EXIF_XResolution, 299.9);
  // The other direction: setting the whole-number resolution also writes the EXIF value.
  p.SetDpiY(72);
  EXPECT_EQ(p.EXIF_YResolution, 72.0);
  p.SetEXIF_YResolution(-1e300);  // out of range: limited, not undefined
  EXPECT_EQ(p.DpiY, INT32_MIN);
  p.SetImageCount(7);
  for (int32_t count : {p.ImageCount, p.TIFF_ImageCount, p.AVI_FrameCount, p.GIF_ImageCount, p.MediaFile_FrameCount}) {
    EXPECT_EQ(count, 7);
  }
  p.SetEXIF_Orientation(8);
  EXPECT_EQ(p.TIFF_Orientation, 8);
  p.SetLoadEXIFThumbnail(true);
  EXPECT_TRUE(p.LoadEXIFThumbnail && p.JPEG_LoadEXIFThumbnail);
  // Indexed accessors ignore indices outside their arrays.
  p.SetEXIF_WhitePoint(2, 5.0);
  p.SetEXIF_YCbCrCoefficients(-1, 5.0);
  EXPECT_EQ(p.GetEXIF_WhitePoint(2), 0.0);
  EXPECT_EQ(p.GetEXIF_ReferenceBlackWhite(6), 0.0);
  // Index 5 is the last valid one of six, which marks the boundary against the read at 6 just
  // above.
  p.SetEXIF_ReferenceBlackWhite(5, 255.0);
  EXPECT_EQ(p.GetEXIF_ReferenceBlackWhite(5), 255.0);
}

TEST(IOParams, FormatInfoText) {
  TIOParamsVals p;
  struct Case {
    TIOFileType type;
    void (*set)(TIOParamsVals&);
    const char* text;
  };
  // The pairs show both outcomes: a known value adds its name, as compression 5 adds LZW, and one
  // without a name, such as 11, leaves only the format's own text. Types without a description
  // give an empty string.
  const Case cases[] = {
      {ioJPEG, [](TIOParamsVals& q) { q.JPEG_ColorSpace = 2; }, "JPEG Bitmap (JPG) YCbCr"},
      {ioJPEG, [](TIOParamsVals& q) { q.JPEG_ColorSpace = 0; }, "JPEG Bitmap (JPG)"},
      {ioTIFF, [](TIOParamsVals& q) { q.TIFF_Compression = 5; }, "TIFF Bitmap (TIF) LZW"},
      {ioTIFF, [](TIOParamsVals& q) { q.TIFF_Compression = 11; }, "TIFF Bitmap (TIF)"},
      {ioBMP, [](TIOParamsVals& q) { q.BMP_Version = 3; }, "Windows Bitmap (BMP) OS/2 v.2"},
      {ioGIF, [](TIOParamsVals& q) { q.GIF_Interlaced = true; }, "CompuServe Bitmap (GIF) Interlaced"},
      {ioPCX, [](TIOParamsVals& q) { q.PCX_Compression = 0; }, "PaintBrush (PCX) Uncompressed"},
      {ioTGA, [](TIOParamsVals& q) { q.TGA_Compressed = false; }, "Targa Bitmap (TGA) Uncompressed"},
      {ioJ2K, [](TIOParamsVals& q) { q.J2000_ColorSpace = 0; }, "JPEG2000 Code Stream (J2K) Gray level"},
      {ioRAW, [](TIOParamsVals& q) { q.RAW_Camera = "Canon EOS"; }, "Camera RAW (CRW) (Canon EOS)"},
      {ioPSD, [](TIOParamsVals&) {}, "Photoshop PSD (PSD)"},
      {ioAVI, [](TIOParamsVals&) {}, ""},
      {ioBMPRAW, [](TIOParamsVals&) {}, ""},
  };
  for (const Case& c : cases) {
    // One object serves all cases, so it is reset first to keep one case's options out of the
    // next. The file type must be set afterwards, because the reset puts it back to ioUnknown.
    p.SetDefaultParams();
    p.FileType = c.type;
    c.set(p);
    EXPECT_EQ(p.GetFormatInfoText(), c.text) << c.type;
  }
}

}  // namespace
