// The EXIF block: fields and types as exiftool reads them from our JPEG
// saves, a JPEG saved unchanged keeps its EXIF block byte for byte, edits
// rebuild it, damaged blocks are read as far as they go, a block inside a
// larger stream is read where it stands, and the maker note's single tags
// are read through the TIFF tag readers.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tiff/exifblock.h"
#include "imageio/codecs/tiff/tiffdir.h"
#include "imageio/ioparams.h"
#include "imageio/ioparams_fields.h"
#include "imageio/metadata_markers.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

using iotest::Output;

class ExifBlock : public ::testing::Test {
 protected:
  void SetUp() override { JpegExifLoader = &LoadEXIFFromBuffer; }
  void TearDown() override { JpegExifLoader = nullptr; }
  lftest::ScratchDir dir;
};

void FillFields(TIOParamsVals& p) {
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Lumx";
  p.EXIF_Model = "Model Five";
  p.EXIF_Artist = "A. Person";
  p.EXIF_FNumber = 2.8;
  p.EXIF_ExposureTime = 0.004;
  p.EXIF_ExposureBiasValue = -0.7;
  p.EXIF_ShutterSpeedValue = -1.5;
  p.EXIF_BrightnessValue = -2.25;
  p.EXIF_ExifVersion = "0230";
  p.EXIF_ExifImageWidth = 70000;
  p.EXIF_ExifImageHeight = 300;
  p.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
  p.EXIF_UserComment = "hello there";
  p.EXIF_XResolution = 72;
  p.EXIF_YResolution = 72;
  p.SetEXIF_Orientation(1);
  p.GPS_VersionID = "2.2.0.0";
  p.GPS_LatitudeRef = "N";
  p.GPS_LatitudeDegrees = 48;
  p.GPS_LatitudeMinutes = 8;
  p.GPS_LatitudeSeconds = 30.5;
  p.GPS_DestLatitudeRef = "S";
  p.GPS_DestLongitudeRef = "W";
}

TEST_F(ExifBlock, FieldsRoundTripThroughOurReader) {
  TIOParamsVals p;
  FillFields(p);
  p.EXIF_Bitmap = iotest::Gradient(40, 30);
  const std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  TIOParamsVals back;
  ASSERT_TRUE(LoadEXIFFromBuffer(block.data(), int32_t(block.size()), back));
  EXPECT_TRUE(back.EXIF_HasEXIFData);
  EXPECT_EQ(back.EXIF_Make, "Lumx");
  EXPECT_EQ(back.EXIF_Model, "Model Five");
  EXPECT_DOUBLE_EQ(back.EXIF_FNumber, 2.8);
  EXPECT_DOUBLE_EQ(back.EXIF_ExposureBiasValue, -0.7);
  EXPECT_DOUBLE_EQ(back.EXIF_BrightnessValue, -2.25);
  EXPECT_EQ(back.EXIF_ExifImageWidth, 70000);
  EXPECT_EQ(back.EXIF_UserComment, "hello there");
  EXPECT_EQ(back.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(back.GPS_VersionID, "2.2.0.0");
  EXPECT_EQ(back.GPS_DestLatitudeRef, "S");
  EXPECT_EQ(back.GPS_DestLongitudeRef, "W");
  EXPECT_DOUBLE_EQ(back.GPS_LatitudeSeconds, 30.5);
  ASSERT_TRUE(back.EXIF_Bitmap);
  EXPECT_EQ(back.EXIF_Bitmap->GetWidth(), 40);
  EXPECT_EQ(back.EXIF_Bitmap->GetHeight(), 30);
  // ExposureMode at -1 is no tag, and a block without it reads as none
  // again (not as 0, "auto", which a save would then write).
  EXPECT_EQ(back.EXIF_ExposureMode, -1);
}

// Rationals keep the numerator and denominator they were read with while
// their fields hold the value read (10/600 is not written 16667/1000000);
// a field set since is written from its new value.
TEST_F(ExifBlock, RationalsKeepTheirNumeratorAndDenominator) {
  struct Item {
    uint32_t key, index;
    int64_t num, den;
  } const asRead[] = {
      {33434, 0, 10, 600},                        // ExposureTime
      {33437, 0, 28, 10},                         // FNumber, edited below
      {37380, 0, -1, 3},                          // ExposureBiasValue, signed
      {TIEExifPresence::kGps + 2, 2, 3050, 100},  // GPSLatitude's seconds
      {532, 1, 2550, 10},                         // ReferenceBlackWhite's second item
  };
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_ExposureTime = 10.0 / 600.0;
  p.EXIF_FNumber = 28.0 / 10.0;
  p.EXIF_ExposureBiasValue = -1.0 / 3.0;
  p.GPS_VersionID = "2.2.0.0";
  p.GPS_LatitudeSeconds = 3050.0 / 100.0;
  p.EXIF_ReferenceBlackWhite = {0, 2550.0 / 10.0, 128, 255, 128, 255};
  for (const Item& i : asRead) p.EXIF_Rationals.Keep(i.key, i.index, i.num, i.den);
  p.EXIF_FNumber = 4.0;
  const std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  TIOParamsVals back;
  ASSERT_TRUE(LoadEXIFFromBuffer(block.data(), int32_t(block.size()), back));
  EXPECT_EQ(back.EXIF_ExposureTime, 10.0 / 600.0);
  EXPECT_EQ(back.EXIF_FNumber, 4.0);
  for (const Item& i : asRead) {
    SCOPED_TRACE(i.key);
    const double value = i.key == 33437 ? 4.0 : double(i.num) / double(i.den);
    const TIEExifRationals::TItem* got = back.EXIF_Rationals.Find(i.key, i.index, value);
    ASSERT_NE(got, nullptr);
    if (i.key == 33437) continue;  // edited: from the number
    EXPECT_EQ(got->Numerator, i.num);
    EXPECT_EQ(got->Denominator, i.den);
  }
  // Read and written again, the block is the same bytes.
  EXPECT_EQ(SaveEXIFToBuffer(back), block);
}

// The EXIF block a JPEG's parameters keep from its file.
std::vector<uint8_t> ExifMarker(const TIOParamsVals& p) {
  const TIEMarkerList& list = p.JPEG_MarkerList;
  for (int32_t i = 0; i < list.GetCount(); ++i)
    if (list.GetMarkerType(i) == kMarkerAPP1 && IsEXIFMarkerData(list.GetMarkerData(i), list.GetMarkerLength(i)))
      return {list.GetMarkerData(i), list.GetMarkerData(i) + list.GetMarkerLength(i)};
  return {};
}

// The picture's top-left `width` x `height` in its place: a cut, or for a
// larger size (the rest black) the new size a resize gives.
void ChangeSize(TIEBitmap& picture, int32_t width, int32_t height) {
  TIEBitmap changed(width, height, ie24RGB);
  ASSERT_FALSE(changed.IsEmpty());
  changed.Fill(0);
  picture.CopyRegionTo(changed, 0, 0, 0, 0, width, height);
  ASSERT_TRUE(picture.Assign(changed));
}

// A picture cut or resized since it was read saves its own size as the
// EXIF pixel dimensions, never the camera's: in the camera's block where
// it is kept (only the two values change), in a rebuilt block where a
// field was edited. A TIFF page states its size in its own directory and
// has none.
TEST_F(ExifBlock, APictureCutOrResizedSavesItsOwnSize) {
  const auto camera = dir / "camera.jpg";
  {
    auto pic = iotest::Gradient(640, 480);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(pic.get());
    FillFields(*io.Params);
    io.Params->EXIF_ExifImageWidth = 640;
    io.Params->EXIF_ExifImageHeight = 480;
    // The resolution the block states: a save writes the picture's own.
    io.Params->SetDpiX(72);
    io.Params->SetDpiY(72);
    io.SaveToFile(camera.string());
    ASSERT_FALSE(io.Aborting);
  }
  struct Case {
    const char* name;
    int32_t width, height;
    bool edited;
    bool blockKept;
  } const cases[] = {
      {"cut", 320, 240, false, true},
      {"cut, a field edited", 320, 240, true, false},
      {"resized larger", 1280, 960, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    io.LoadFromFile(camera.string());
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(io.Params->EXIF_ExifImageWidth, 640);
    const std::vector<uint8_t> original = ExifMarker(*io.Params);
    ASSERT_FALSE(original.empty());
    ChangeSize(*io.GetIEBitmap(), c.width, c.height);
    if (c.edited) io.Params->EXIF_Artist = "Someone Else";
    for (const std::string ext : {"jpg", "tif"}) {
      SCOPED_TRACE(ext);
      const bool jpeg = ext == "jpg";
      const auto saved = dir / ("saved." + ext);
      io.SaveToFile(saved.string());
      ASSERT_FALSE(io.Aborting);
      TViruzIvIO back;
      back.LoadFromFile(saved.string());
      ASSERT_FALSE(back.Aborting);
      EXPECT_EQ(back.Params->EXIF_Model, "Model Five");
      EXPECT_EQ(back.Params->EXIF_Artist, c.edited ? "Someone Else" : "A. Person");
      EXPECT_EQ(back.Params->EXIF_ExifImageWidth, jpeg ? c.width : 0);
      EXPECT_EQ(back.Params->EXIF_ExifImageHeight, jpeg ? c.height : 0);
      EXPECT_EQ(back.Params->EXIF_Present.Has(40962), jpeg);
      if (!jpeg || !c.blockKept) continue;
      const std::vector<uint8_t> block = ExifMarker(*back.Params);
      ASSERT_EQ(block.size(), original.size());
      size_t changed = 0;
      for (size_t i = 0; i < block.size(); ++i) changed += block[i] != original[i] ? 1 : 0;
      EXPECT_LE(changed, 4u);  // two SHORT values
    }
  }
}

// The cases that run outside tools.
using ExifBlockTools = ExifBlock;

// Saves the picture as a JPEG of ours, without an EXIF block.
void SaveJpeg(TIEBitmap& picture, const std::filesystem::path& file) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&picture);
  io.SaveToFile(file.string());
  ASSERT_FALSE(io.Aborting) << file;
}

TEST_F(ExifBlockTools, ExiftoolReadsOurTypes) {
  IOTEST_REQUIRE_TOOL("exiftool");
  auto pic = iotest::Gradient(64, 48);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(pic.get());
  FillFields(*io.Params);
  io.Params->EXIF_Bitmap = iotest::Gradient(32, 24);
  const auto file = dir / "ours.jpg";
  io.SaveToFile(file.string());
  ASSERT_FALSE(io.Aborting);
  const std::string v = Output("exiftool -v3 '" + file.string() + "'");
  auto line = [&](const std::string& name) {
    const size_t at = v.find(name + " = ");
    return at == std::string::npos ? std::string() : v.substr(at, v.find('\n', v.find("- Tag", at)) - at);
  };
  EXPECT_NE(line("ExposureCompensation").find("rational64s"), std::string::npos) << line("ExposureCompensation");
  EXPECT_NE(line("ShutterSpeedValue").find("rational64s"), std::string::npos);
  EXPECT_NE(line("BrightnessValue").find("rational64s"), std::string::npos);
  EXPECT_NE(line("FNumber").find("rational64u"), std::string::npos);
  EXPECT_NE(line("UserComment").find("undef"), std::string::npos) << line("UserComment");
  // The picture's own width, not the field's 70000: a JPEG's sides fit a SHORT.
  EXPECT_NE(line("ExifImageWidth").find("int16u"), std::string::npos) << line("ExifImageWidth");
  EXPECT_NE(line("ExifVersion").find("undef"), std::string::npos);
  const std::string tags = Output("exiftool -n -s -G1 -a '" + file.string() + "'");
  EXPECT_NE(tags.find("ExposureCompensation            : -0.7"), std::string::npos) << tags;
  EXPECT_NE(tags.find("UserComment                     : hello there"), std::string::npos);
  EXPECT_NE(tags.find("GPSVersionID                    : 2 2 0 0"), std::string::npos);
  EXPECT_NE(tags.find("ExifImageWidth                  : 64"), std::string::npos);
  EXPECT_NE(tags.find("[IFD1]"), std::string::npos);  // the thumbnail page
  EXPECT_EQ(tags.find("Warning"), std::string::npos) << tags;
}

TEST_F(ExifBlockTools, UnchangedJpegKeepsEveryTagEditedOneIsRebuilt) {
  IOTEST_REQUIRE_TOOL("exiftool");
  auto pic = iotest::Gradient(64, 48);
  const auto src = dir / "camera.jpg";
  SaveJpeg(*pic, src);
  // Tags our fields do not model: lens, time offsets, interoperability.
  ASSERT_TRUE(
      iotest::Run("exiftool -overwrite_original -XResolution=72 -YResolution=72 -ResolutionUnit=inches "
                  "-Make=Cam -Model=X1 -LensModel='Zoom 24-70' -OffsetTime=+02:00 -InteropIndex=R98 "
                  "-FNumber=4 -ExposureCompensation=-1 -GPSLatitude=10.5 -GPSLatitudeRef=N '" +
                  src.string() + "'"));
  const Bytes before = iotest::ReadFileBytes(dir / "camera.jpg");
  const std::string blockBefore = Output("exiftool -b -EXIF '" + src.string() + "' | md5sum");

  TViruzIvIO io;
  io.LoadFromFile(src.string());
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(io.Params->EXIF_HasEXIFData);
  EXPECT_EQ(io.Params->EXIF_Make, "Cam");
  const auto same = dir / "same.jpg";
  io.SaveToFile(same.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(Output("exiftool -b -EXIF '" + same.string() + "' | md5sum"), blockBefore);
  EXPECT_NE(Output("exiftool -s -LensModel '" + same.string() + "'").find("Zoom 24-70"), std::string::npos);

  io.Params->EXIF_Artist = "Someone Else";
  const auto edited = dir / "edited.jpg";
  io.SaveToFile(edited.string());
  ASSERT_FALSE(io.Aborting);
  const std::string tags = Output("exiftool -n -s '" + edited.string() + "'");
  EXPECT_NE(tags.find("Artist                          : Someone Else"), std::string::npos) << tags;
  EXPECT_NE(tags.find("FNumber                         : 4"), std::string::npos);
  EXPECT_NE(tags.find("ExposureCompensation            : -1"), std::string::npos);
  EXPECT_NE(tags.find("GPSLatitude                     : 10.5"), std::string::npos);
  (void)before;
}

// The EXIF tags exiftool finds in a file, one "group:name = value" line
// each, by name.
std::map<std::string, std::string> ExifTags(const std::string& file) {
  std::map<std::string, std::string> tags;
  std::istringstream lines(Output("exiftool -a -G1 -s -n -EXIF:all '" + file + "'"));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || colon == std::string::npos) continue;
    std::istringstream head(line.substr(0, colon));
    std::string group, name;
    head >> group >> name;
    tags[name] = line.substr(colon + 3);
  }
  return tags;
}

// exiftool's check of the EXIF and TIFF structure finds no fault.
void ExpectExiftoolValidates(const std::filesystem::path& saved) {
  const std::string file = "'" + saved.string() + "'";
  EXPECT_EQ(Output("exiftool -validate -warning -a -s -s -s " + file), "OK\n")
      << Output("exiftool -validate -warning -a " + file);
}

// A `w` x `h` JPEG of ours, `camera.jpg` in `dir`, given the tags of
// exiftool's assignments `tags` as a camera would have written them.
std::filesystem::path CameraJpeg(const std::filesystem::path& dir, int32_t w, int32_t h, const std::string& tags) {
  auto pic = iotest::Gradient(w, h);
  const auto camera = dir / "camera.jpg";
  SaveJpeg(*pic, camera);
  EXPECT_TRUE(iotest::Run("exiftool -q -overwrite_original " + tags + " '" + camera.string() + "'"));
  return camera;
}

// A camera's JPEG as exiftool writes it (big-endian, the sizes as SHORTs,
// a lens our fields do not model) cut to 320 x 240: exiftool reads the
// new size from the saved JPEG, whose block is the camera's otherwise,
// and none from the TIFF page.
TEST_F(ExifBlockTools, ACutPictureSavesItsOwnSize) {
  IOTEST_REQUIRE_TOOL("exiftool");
  const auto camera =
      CameraJpeg(dir.path(), 640, 480, "-Make=Cam -LensModel='Zoom 24-70' -ExifImageWidth=640 -ExifImageHeight=480");
  ASSERT_EQ(ExifTags(camera.string()).at("ExifImageWidth"), "640");
  TViruzIvIO io;
  io.LoadFromFile(camera.string());
  ASSERT_FALSE(io.Aborting);
  ChangeSize(*io.GetIEBitmap(), 320, 240);
  for (const std::string ext : {"jpg", "tif"}) {
    SCOPED_TRACE(ext);
    const bool jpeg = ext == "jpg";
    const auto saved = dir / ("cut." + ext);
    io.SaveToFile(saved.string());
    ASSERT_FALSE(io.Aborting);
    const auto tags = ExifTags(saved.string());
    EXPECT_EQ(tags.at("Make"), "Cam");
    if (jpeg) {
      EXPECT_EQ(tags.at("ExifImageWidth"), "320");
      EXPECT_EQ(tags.at("ExifImageHeight"), "240");
      EXPECT_EQ(tags.at("LensModel"), "Zoom 24-70");
    } else {
      EXPECT_EQ(tags.count("ExifImageWidth"), 0u);
      EXPECT_EQ(tags.count("ExifImageHeight"), 0u);
      EXPECT_EQ(tags.at("ImageWidth"), "320");
    }
    EXPECT_EQ(Output("exiftool -a -s -Warning -Error '" + saved.string() + "'"), "");
  }
}

// A TIFF saved from a JPEG whose EXIF lacks the tags every EXIF
// directory must have (the Exif and Flashpix versions, the colour space)
// gets them, as a JPEG save does, and none of those only a compressed
// picture's directory holds (its components and bits per pixel, which
// the camera's JPEG had): exiftool's check of a TIFF passes, and our
// reader finds them.
TEST_F(ExifBlockTools, ATiffHasTheTagsEveryExifDirectoryNeedsAndNoneOfAJpegsOwn) {
  IOTEST_REQUIRE_TOOL("exiftool");
  const auto camera = CameraJpeg(dir.path(), 32, 24,
                                 "-all= -Make=Cam -DateTimeOriginal='2020:01:02 03:04:05' "
                                 "-CompressedBitsPerPixel=2 -ComponentsConfiguration='1 2 3 0'");
  ASSERT_TRUE(iotest::Run("exiftool -q -overwrite_original -ExifVersion= -FlashpixVersion= -ColorSpace= '" +
                          camera.string() + "'"));
  const auto original = ExifTags(camera.string());
  for (const char* lacking : {"ExifVersion", "FlashpixVersion", "ColorSpace"})
    ASSERT_EQ(original.count(lacking), 0u) << lacking;
  ASSERT_EQ(original.count("CompressedBitsPerPixel"), 1u);
  ASSERT_EQ(original.count("ComponentsConfiguration"), 1u);
  TViruzIvIO io;
  io.LoadFromFile(camera.string());
  ASSERT_FALSE(io.Aborting);
  const auto saved = dir / "saved.tif";
  io.SaveToFile(saved.string());
  ASSERT_FALSE(io.Aborting);
  ExpectExiftoolValidates(saved);
  const auto tags = ExifTags(saved.string());
  EXPECT_EQ(tags.at("ExifVersion"), "0230");
  EXPECT_EQ(tags.at("FlashpixVersion"), "0100");
  EXPECT_EQ(tags.at("ColorSpace"), "1");
  EXPECT_EQ(tags.at("DateTimeOriginal"), "2020:01:02 03:04:05");
  for (const char* jpegs : {"CompressedBitsPerPixel", "ComponentsConfiguration", "ExifImageWidth"})
    EXPECT_EQ(tags.count(jpegs), 0u) << jpegs;
  TViruzIvIO back;
  back.LoadFromFile(saved.string());
  ASSERT_FALSE(back.Aborting);
  EXPECT_EQ(back.Params->EXIF_ExifVersion, "0230");
  EXPECT_EQ(back.Params->EXIF_FlashPixVersion, "0100");
  EXPECT_EQ(back.Params->EXIF_ColorSpace, 1);
  EXPECT_TRUE(back.Params->EXIF_ComponentsConfiguration.empty());
}

// A rebuilt block (a field was edited, or there was no block to keep) has
// the tags the Exif standard requires of a compressed picture, which
// exiftool checks, with the pixel dimensions of the picture written; a
// camera's rationals come back as the camera wrote them (an exposure of
// 1/60, not 0.016667).
TEST_F(ExifBlockTools, ARebuiltBlockHasTheRequiredTagsAndTheRationalsAsRead) {
  IOTEST_REQUIRE_TOOL("exiftool");
  auto pic = iotest::Gradient(64, 48);
  // As a camera writes it: the required tags (exiftool adds them with the
  // Exif directory) and exposure values as fractions.
  const auto camera = CameraJpeg(dir.path(), 64, 48,
                                 "-all= -Make=Cam -ExposureTime=1/60 -FNumber=2.8 -ExposureCompensation=-1/3 "
                                 "-FocalLength=50 -ExifImageWidth=64 -ExifImageHeight=48");
  ASSERT_EQ(Output("exiftool -validate -warning -a -s -s -s '" + camera.string() + "'"), "OK\n");
  struct Case {
    const char* name;
    bool fromCamera;  // else a picture given EXIF fields of its own
  } const cases[] = {{"camera block edited", true}, {"fields alone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    if (c.fromCamera) {
      io.LoadFromFile(camera.string());
      ASSERT_FALSE(io.Aborting);
      io.Params->EXIF_Artist = "Someone Else";
    } else {
      io.SetAttachedIEBitmap(pic.get());
      io.Params->EXIF_HasEXIFData = true;
      io.Params->EXIF_Make = "Lumx";
      io.Params->EXIF_ExposureTime = 0.004;
    }
    const auto saved = dir / (std::string(c.name) + ".jpg");
    io.SaveToFile(saved.string());
    ASSERT_FALSE(io.Aborting);
    ExpectExiftoolValidates(saved);
    const auto tags = ExifTags(saved.string());
    EXPECT_EQ(tags.at("ExifImageWidth"), "64");
    EXPECT_EQ(tags.at("ExifImageHeight"), "48");
    EXPECT_EQ(tags.at("ComponentsConfiguration"), "1 2 3 0");
    if (!c.fromCamera) continue;
    EXPECT_EQ(tags.at("Artist"), "Someone Else");
    EXPECT_NEAR(std::stod(tags.at("ExposureTime")), 1.0 / 60.0, 1e-10);
    EXPECT_NEAR(std::stod(tags.at("ExposureCompensation")), -1.0 / 3.0, 1e-10);
    // Every rational as the camera wrote it.
    TViruzIvIO before, after;
    before.LoadFromFile(camera.string());
    after.LoadFromFile(saved.string());
    EXPECT_EQ(after.Params->EXIF_Rationals, before.Params->EXIF_Rationals);
    EXPECT_FALSE(before.Params->EXIF_Rationals.Items.empty());
  }
}

// A JPEG whose EXIF holds a few tags, saved as TIFF and (edited, so that
// the block is rebuilt) as JPEG, gets no tag the file did not have (save
// the resolution and orientation of the picture saved, the tags every
// EXIF directory must have, which these files have, and in a JPEG the
// tags the Exif standard requires of a compressed picture), each with the
// file's value and the type the Exif standard gives (FileSource and
// SceneType one UNDEFINED byte, texts ended by a NUL); neither exiftool
// nor libtiff warns, and our reader finds the fields the file had.
TEST_F(ExifBlockTools, ASaveWritesTheTagsTheFileHadAndNoOthers) {
  IOTEST_REQUIRE_TOOL("exiftool");
  IOTEST_REQUIRE_TOOL("tiffinfo");
  struct Case {
    const char* name;
    const char* tags;  // exiftool's assignments
  };
  const Case cases[] = {
      {"four tags", "-Make=Cam -Model=X100 -Artist='A. Person' -DateTimeOriginal='2020:01:02 03:04:05'"},
      {"zeros the file gave",
       "-Make=Cam -Model=X100 -Flash#=0 -ExposureProgram#=0 -FileSource#=3 -SceneType#=1 -ExposureMode#=0 "
       "-GPSLatitudeRef=N -GPSLatitude=0 -GPSAltitude=12"},
  };
  const std::set<std::string> picture = {"XResolution", "YResolution", "ResolutionUnit", "Orientation"};
  auto pic = iotest::Gradient(32, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = dir / "camera.jpg";
    SaveJpeg(*pic, src);
    ASSERT_TRUE(iotest::Run("exiftool -q -overwrite_original -all= '" + src.string() + "'"));
    ASSERT_TRUE(iotest::Run("exiftool -q -overwrite_original " + std::string(c.tags) + " '" + src.string() + "'"));
    const auto original = ExifTags(src.string());
    ASSERT_EQ(original.count("Make"), 1u);
    for (const char* ext : {"tif", "jpg"}) {
      SCOPED_TRACE(ext);
      TViruzIvIO io;
      io.LoadFromFile(src.string());
      ASSERT_FALSE(io.Aborting);
      ASSERT_TRUE(io.Params->EXIF_HasEXIFData);
      if (std::string(ext) == "jpg") io.Params->EXIF_Software = "edited";
      const auto saved = dir / (std::string("saved.") + ext);
      io.SaveToFile(saved.string());
      ASSERT_FALSE(io.Aborting);
      const auto tags = ExifTags(saved.string());
      const bool jpeg = std::string(ext) == "jpg";
      for (const auto& [name, value] : tags) {
        if (picture.count(name) || name == "Software") continue;
        // The pixel dimensions of the compressed picture written.
        if (jpeg && (name == "ExifImageWidth" || name == "ExifImageHeight")) {
          EXPECT_EQ(value, name == "ExifImageWidth" ? "32" : "24");
          continue;
        }
        // The page's own layout tags of a TIFF file.
        if (std::string(ext) == "tif" && !original.count(name) &&
            std::set<std::string>{"ImageWidth", "ImageHeight", "BitsPerSample", "Compression",
                                  "PhotometricInterpretation", "StripOffsets", "SamplesPerPixel", "RowsPerStrip",
                                  "StripByteCounts", "PlanarConfiguration", "SubfileType", "Predictor"}
                .count(name))
          continue;
        ASSERT_EQ(original.count(name), 1u) << name << " = " << value;
        EXPECT_EQ(value, original.at(name)) << name;
      }
      for (const char* kept : {"Make", "Model", "Artist", "DateTimeOriginal", "Flash", "ExposureProgram", "FileSource",
                               "SceneType", "ExposureMode", "GPSLatitudeRef", "GPSAltitude"})
        EXPECT_EQ(tags.count(kept), original.count(kept)) << kept;
      const std::string v = Output("exiftool -v3 '" + saved.string() + "'");
      for (const char* undef : {"FileSource", "SceneType"}) {
        const size_t at = v.find(std::string(undef) + " = ");
        if (original.count(undef)) {
          ASSERT_NE(at, std::string::npos) << undef;
          EXPECT_NE(v.substr(at, v.find('\n', v.find("- Tag", at)) - at).find("undef"), std::string::npos) << undef;
        }
      }
      const std::string warnings = Output("exiftool -a -s -Warning -Error '" + saved.string() + "'");
      EXPECT_EQ(warnings, "") << warnings;
      if (std::string(ext) == "tif") {
        const std::string info = Output("tiffinfo '" + saved.string() + "' 2>&1 >/dev/null");
        EXPECT_EQ(info, "") << info;
      }
      TIOParamsVals back;
      {
        TViruzIvIO reader;
        reader.LoadFromFile(saved.string());
        ASSERT_FALSE(reader.Aborting);
        back.Assign(*reader.Params);
      }
      EXPECT_EQ(back.EXIF_Model, "X100");
      EXPECT_EQ(back.EXIF_ExifImageWidth, jpeg ? 32 : 0);
      EXPECT_EQ(back.EXIF_Present.Has(33434), false);  // no exposure time
      EXPECT_EQ(back.EXIF_Present.Has(37385), original.count("Flash") == 1);
      EXPECT_EQ(back.EXIF_ExposureMode, original.count("ExposureMode") ? 0 : -1);
    }
  }
}

// What a TIFF save keeps of the metadata our reader keeps, as exiftool
// finds it in the source and in the save: from a camera's JPEG the EXIF
// and GPS tags no field holds and the interoperability directory; from a
// TIFF without EXIF its descriptive tags. Saved again from the TIFF, and
// read back by our reader, they stay.
TEST_F(ExifBlockTools, ATiffSaveKeepsWhatOurReaderKeeps) {
  IOTEST_REQUIRE_TOOL("exiftool");
  struct Field {
    const char* name;  // exiftool's
    const char* value;
  };
  const Field camera[] = {
      {"Make", "Cam"},
      {"Model", "X1"},
      {"HostComputer", "Box"},
      {"CustomRendered", "1"},
      {"SensitivityType", "2"},
      {"RecommendedExposureIndex", "200"},
      {"LensModel", "Zoom 24-70"},
      {"OffsetTime", "+02:00"},
      {"InteropVersion", "0100"},
      {"GPSLatitude", "10.5"},
      {"GPSProcessingMethod", "GPS"},
  };
  const Field described[] = {
      {"Make", "Cam"},
      {"Model", "X1"},
      {"HostComputer", "Box"},
      {"Software", "Sw 1.0"},
      {"Artist", "Me"},
      {"Copyright", "(c) Me"},
      {"ModifyDate", "2021:02:03 04:05:06"},
  };
  auto assignments = [](const auto& fields) {
    std::string a;
    for (const Field& f : fields) a += std::string(" -") + f.name + "#='" + f.value + "'";
    return a;
  };
  auto expectFields = [&](const std::filesystem::path& file, const auto& fields) {
    const auto tags = ExifTags(file.string());
    for (const Field& f : fields) {
      const auto t = tags.find(f.name);
      ASSERT_NE(t, tags.end()) << f.name;
      EXPECT_EQ(t->second, f.value) << f.name;
    }
  };
  struct Case {
    const char* name;
    std::filesystem::path source;
    std::vector<Field> fields;
  };
  // The interoperability rule (DCF's) is a JPEG's: a TIFF states none.
  const auto fromCamera = CameraJpeg(dir.path(), 32, 24, assignments(camera) + " -InteropIndex=R98 -GPSLatitudeRef=N");
  const auto plain = dir / "plain.tif";
  {
    auto pic = iotest::Gradient(32, 24);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(pic.get());
    io.SaveToFile(plain.string());
    ASSERT_FALSE(io.Aborting);
  }
  ASSERT_TRUE(iotest::Run("exiftool -q -overwrite_original" + assignments(described) + " '" + plain.string() + "'"));
  ASSERT_EQ(ExifTags(plain.string()).count("ExifVersion"), 0u);  // no EXIF directory
  const Case cases[] = {
      {"camera JPEG", fromCamera, {std::begin(camera), std::end(camera)}},
      {"TIFF without EXIF", plain, {std::begin(described), std::end(described)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFields(c.source, c.fields);
    std::filesystem::path from = c.source;
    for (const char* name : {"once.tif", "twice.tif"}) {
      SCOPED_TRACE(name);
      TViruzIvIO io;
      io.LoadFromFile(from.string());
      ASSERT_FALSE(io.Aborting);
      const auto saved = dir / name;
      io.SaveToFile(saved.string());
      ASSERT_FALSE(io.Aborting);
      expectFields(saved, c.fields);
      EXPECT_EQ(ExifTags(saved.string()).count("InteropIndex"), 0u);
      ExpectExiftoolValidates(saved);
      from = saved;
    }
    TViruzIvIO back;
    back.LoadFromFile(from.string());
    ASSERT_FALSE(back.Aborting);
    EXPECT_EQ(back.Params->EXIF_Make, "Cam");
    EXPECT_EQ(back.Params->EXIF_HostComputer, "Box");
  }
}

// A maker note of `count` entries, zero until `entry` (index, tag, type,
// count, value or offset) fills them; values go after the entries.
auto MakerNoteOf(std::vector<uint8_t>& d, int count) {
  d.assign(2 + size_t(count) * 12, 0);
  PutLe16(d.data(), uint16_t(count));
  return [&d](int i, uint16_t tag, uint16_t type, uint32_t n, uint32_t value) {
    uint8_t* e = d.data() + 2 + 12 * i;
    PutLe16(e, tag);
    PutLe16(e + 2, type);
    PutLe32(e + 4, n);
    PutLe32(e + 8, value);
  };
}

// Every EXIF and GPS field of `got` holds what the whole block gives or
// what a block without the field gives: a damaged block is read as far as
// it goes, and nothing is made up.
void ExpectWholeOrAbsent(const TIOParamsVals& got, const TIOParamsVals& whole, const TIOParamsVals& absent) {
#define LF_WHOLE_OR_ABSENT(type, name, def, flags) \
  EXPECT_TRUE(got.name == whole.name || got.name == absent.name) << #name;
  LF_IOPARAMS_EXIF_FIELDS(LF_WHOLE_OR_ABSENT)
#undef LF_WHOLE_OR_ABSENT
}

TEST_F(ExifBlock, DamagedBlocks) {
  TIOParamsVals p;
  FillFields(p);
  p.EXIF_Bitmap = iotest::Gradient(20, 10);
  const std::vector<uint8_t> valid = SaveEXIFToBuffer(p);
  TIOParamsVals whole, absent;
  ASSERT_TRUE(LoadEXIFFromBuffer(valid.data(), int32_t(valid.size()), whole));
  ASSERT_TRUE(LoadEXIFFromBuffer(valid.data(), 6, absent));  // the header alone
  EXPECT_FALSE(absent.EXIF_Bitmap && !absent.EXIF_Bitmap->IsEmpty());
  {
    TIOParamsVals q;
    const uint8_t notExif[] = {'X', 'M', 'P', 0, 0, 0};
    EXPECT_FALSE(LoadEXIFFromBuffer(notExif, 6, q));
    EXPECT_FALSE(q.EXIF_HasEXIFData);
  }
  // A prefix is an EXIF block once it holds "Exif" and its zero byte; the
  // fields it holds are read, the rest stay absent, and a thumbnail is the
  // one saved (what of it was cut is left blank) or none.
  for (size_t n = 0; n < valid.size(); n += 3) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    TIOParamsVals q;
    EXPECT_EQ(LoadEXIFFromBuffer(valid.data(), int32_t(n), q), n >= 5);
    EXPECT_EQ(q.EXIF_HasEXIFData, n >= 5);
    if (n < 5) continue;
    ExpectWholeOrAbsent(q, whole, absent);
    ASSERT_TRUE(q.EXIF_Bitmap);
    if (!q.EXIF_Bitmap->IsEmpty()) {
      EXPECT_EQ(q.EXIF_Bitmap->Width, 20);
      EXPECT_EQ(q.EXIF_Bitmap->Height, 10);
    }
  }
  // Noise: still read as an EXIF block, and no text is longer than the
  // block that holds it.
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("noise " + std::to_string(seed));
    std::vector<uint8_t> noisy = valid;
    uint32_t x = seed * 2654435761u;
    for (size_t i = 6; i < noisy.size(); i += 1 + x % 29) {
      x = x * 1103515245u + 12345u;
      noisy[i] ^= uint8_t(x >> 16);
    }
    TIOParamsVals q;
    EXPECT_TRUE(LoadEXIFFromBuffer(noisy.data(), int32_t(noisy.size()), q));
    EXPECT_TRUE(q.EXIF_HasEXIFData);
    for (const std::string* text : {&q.EXIF_Make, &q.EXIF_Model, &q.EXIF_Artist, &q.EXIF_UserComment,
                                    &q.EXIF_ImageDescription, &q.GPS_VersionID, &q.GPS_LatitudeRef}) {
      EXPECT_LE(text->size(), noisy.size());
    }
    EXPECT_LE(q.EXIF_MakerNote.Data.size(), noisy.size());
  }
}

// A camera RAW file holds its EXIF block somewhere inside: offsets count
// from the block's own start, and the stream is left where it was.
TEST_F(ExifBlock, StreamReadsTheBlockWhereItStands) {
  TIOParamsVals p;
  FillFields(p);
  p.EXIF_Bitmap = iotest::Gradient(20, 10);
  const std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  constexpr int64_t kAt = 37;  // odd, so that no offset is right by chance of alignment
  Bytes file(kAt, 0xA5);
  file.insert(file.end(), block.begin() + 6, block.end());
  file.insert(file.end(), 100, 0x5A);
  TIEMemStream s(file.data(), int64_t(file.size()));
  EXPECT_EQ(FindRAWEXIFBlock(s), kAt);
  s.SetPosition(kAt);
  TIOParamsVals back;
  ASSERT_TRUE(LoadEXIFFromStream(s, back));
  EXPECT_EQ(s.Position(), kAt);
  EXPECT_TRUE(back.EXIF_HasEXIFData);
  EXPECT_EQ(back.EXIF_Make, "Lumx");
  EXPECT_EQ(back.EXIF_UserComment, "hello there");
  EXPECT_DOUBLE_EQ(back.EXIF_FNumber, 2.8);
  EXPECT_EQ(back.GPS_DestLongitudeRef, "W");
  EXPECT_DOUBLE_EQ(back.GPS_LatitudeSeconds, 30.5);
  // The thumbnail: page 0 holds no pixels, so page 1.
  ASSERT_TRUE(back.EXIF_Bitmap);
  EXPECT_EQ(back.EXIF_Bitmap->Width, 20);
  EXPECT_EQ(back.EXIF_Bitmap->Height, 10);
  // Read at the start instead, the same bytes are no EXIF block.
  s.SetPosition(0);
  TIOParamsVals wrong;
  LoadEXIFFromStream(s, wrong);
  EXPECT_TRUE(wrong.EXIF_Make.empty());
}

// Single tags of a maker note, through the TIFF tag readers: as built,
// after a round trip through a block, and in a copy once the original is
// gone.
TEST_F(ExifBlock, MakerNoteTagsReadOneByOne) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  std::vector<uint8_t>& d = p.EXIF_MakerNote.Data;
  const auto entry = MakerNoteOf(d, 3);
  entry(0, 1, ttShort, 1, 7);
  entry(1, 2, ttAscii, 6, uint32_t(d.size()));
  d.insert(d.end(), {'L', 'u', 'm', 'x', '!', 0});
  entry(2, 3, ttRational, 1, uint32_t(d.size()));
  d.resize(d.size() + 8);
  PutLe32(d.data() + d.size() - 8, 3);
  PutLe32(d.data() + d.size() - 4, 2);
  p.EXIF_MakerNote.ReadTags();
  const std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  TIOParamsVals back;
  ASSERT_TRUE(LoadEXIFFromBuffer(block.data(), int32_t(block.size()), back));
  for (const TIETagsHandler* note : {&p.EXIF_MakerNote, &back.EXIF_MakerNote}) {
    const TIFDContext ctx = MakerNoteContext(*note);
    EXPECT_EQ(ctx.Entries.size(), 3u);
    EXPECT_EQ(TiffGetValue(ctx, 1, -1), 7);
    EXPECT_EQ(TiffGetString(ctx, 2), "Lumx!");
    EXPECT_DOUBLE_EQ(TiffGetRational(ctx, 3), 1.5);
    EXPECT_EQ(TiffFindTag(4, ctx), -1);
  }
  TIETagsHandler copy = back.EXIF_MakerNote;
  back.EXIF_MakerNote.Clear();
  EXPECT_EQ(TiffGetString(MakerNoteContext(copy), 2), "Lumx!");
  EXPECT_EQ(MakerNoteContext(back.EXIF_MakerNote).Entries.size(), 0u);
}

TEST_F(ExifBlock, MakerNoteEntriesAreCopiedWithinLimits) {
  // A maker note of three entries: a SHORT of 0 (not copied), an ASCII of
  // 6 bytes out of line, and an UNDEFINED of 2000 bytes (dropped on save).
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  std::vector<uint8_t>& d = p.EXIF_MakerNote.Data;
  const auto entry = MakerNoteOf(d, 3);
  entry(0, 1, 3, 1, 0);
  entry(1, 2, 2, 6, uint32_t(d.size()));
  const std::string text = "Lumx!";
  d.insert(d.end(), text.c_str(), text.c_str() + 6);
  entry(2, 3, 7, 2000, uint32_t(d.size()));
  d.resize(d.size() + 2000, 0x55);
  p.EXIF_MakerNote.ReadTags();
  const std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  TIOParamsVals back;
  ASSERT_TRUE(LoadEXIFFromBuffer(block.data(), int32_t(block.size()), back));
  const std::vector<uint8_t>& note = back.EXIF_MakerNote.Data;
  ASSERT_GE(note.size(), 2u + 12u);
  EXPECT_EQ(GetLe16(note.data()), 1);  // only the text survived
  EXPECT_EQ(GetLe16(note.data() + 2), 2);
  const uint32_t at = GetLe32(note.data() + 2 + 8);
  ASSERT_LE(at + 6, note.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(note.data() + at)), "Lumx!");
}

// Blocks whose thumbnail page is made of fax tiles far wider than the
// page (gigabytes claimed by a few kilobytes, the same data for every
// tile): the bytes a tile decodes are bounded by its data, and the page's
// tiles together by the block. The fuzz target's block has tiles wider
// than any picture, whose fax decoder scratch alone came to 1.5 GB.
TEST(ExifBlockBounds, FaxTilesClaimingGigabytes) {
  for (const char* name : {"bounds/exifblock-tiff-faxtile-oom.bin", "bounds/exif-block-tile-2GB.bin",
                           "bounds/exifblock-tiff-faxtile-wide-fuzz.bin"}) {
    SCOPED_TRACE(name);
    Bytes block = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes tiff = iotest::ReadFileBytes(lftest::FixturePath(name));
    ASSERT_FALSE(tiff.empty());
    block.insert(block.end(), tiff.begin(), tiff.end());
    TIOParamsVals params;
    iotest::ExpectHeapPeakBelow(64 << 20, [&] { LoadEXIFFromBuffer(block.data(), int32_t(block.size()), params); });
  }
}

TEST(IOParamsExif, FloatToRationalGuardsAndSignedRationals) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_FNumber = std::nan("");
  p.EXIF_ExposureTime = INFINITY;
  p.EXIF_ExposureBiasValue = -3.5;
  const std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  TIOParamsVals back;
  ASSERT_TRUE(LoadEXIFFromBuffer(block.data(), int32_t(block.size()), back));
  EXPECT_EQ(back.EXIF_FNumber, 0.0);
  EXPECT_EQ(back.EXIF_ExposureTime, 0.0);
  EXPECT_DOUBLE_EQ(back.EXIF_ExposureBiasValue, -3.5);
}

}  // namespace
