// JPEG through the IO component: the file and stream methods, the 12-byte
// "JFIF" stream header, and the marker update before a save (Photoshop
// resolution, IPTC, XMP, segments too long for JPEG, the colour profile).

#include "imageio/codecs/jpeg/jpegglue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/formatregistry.h"
#include "imageio/ioparams.h"
#include "imageio/metadata_markers.h"
#include "imageio/rowcolorconverter.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/iccprofiles.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

class IOJpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildFileFormatRegistry();
    picture = iotest::Gradient(23, 11);
    io.SetAttachedIEBitmap(picture.get());
  }
  lftest::ScratchDir dir;
  std::unique_ptr<TIEBitmap> picture;
  TViruzIvIO io;
};

TEST_F(IOJpeg, FileRoundTripDecodesLikeImageMagick) {
  const auto path = dir / "p.jpg";
  io.Params->JPEG_Quality = 95;
  io.SaveToFile(path.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioJPEG);

  TViruzIvIO reader;
  reader.LoadFromFile(path.string());
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.Params->FileType, ioJPEG);
  EXPECT_EQ(reader.GetIEBitmap()->GetWidth(), 23);
  // The same pixels as ImageMagick decodes (both over libjpeg, its upsampling may differ by a level).
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*reader.GetIEBitmap()),
                                   iotest::DecodeWithImageMagick(path, dir.path()), 2),
            0);

  TViruzIvIO params;
  params.ParamsFromFile(path.string());
  EXPECT_FALSE(params.Aborting);
  EXPECT_EQ(params.Params->Width, 23);
  EXPECT_TRUE(params.GetIEBitmap()->IsEmpty());
}

TEST_F(IOJpeg, HeadedStreamsHoldSeveralImages) {
  TMemoryStream ms;
  io.StreamHeaders = true;
  io.SaveToStreamJPEG(ms);
  ASSERT_FALSE(io.Aborting);
  const int64_t second = ms.Position();
  auto small = iotest::Gradient(7, 5);
  io.SetAttachedIEBitmap(small.get());
  io.SaveToStream(ms, ioJPEG);
  const int64_t end = ms.Position();

  const uint8_t* b = ms.Memory();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "JFIF");
  EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0);
  EXPECT_EQ(int64_t(b[8] | b[9] << 8 | b[10] << 16 | b[11] << 24), second - 12);

  // Content recognition finds the header; each load ends after its image.
  ms.SetPosition(0);
  TViruzIvIO reader;
  reader.StreamHeaders = false;  // the JPEG loader looks for its header anyway
  reader.LoadFromStream(ms);
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.GetIEBitmap()->GetWidth(), 23);
  EXPECT_EQ(ms.Position(), second);
  reader.LoadFromStreamJPEG(ms);
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.GetIEBitmap()->GetWidth(), 7);
  EXPECT_EQ(ms.Position(), end);

  // Without StreamHeaders the data starts at once and loads as well.
  TMemoryStream plain;
  io.StreamHeaders = false;
  io.SaveToStreamJPEG(plain);
  EXPECT_EQ(plain.Memory()[0], 0xFF);
  plain.SetPosition(0);
  reader.LoadFromStreamJPEG(plain);
  EXPECT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.GetIEBitmap()->GetWidth(), 7);
}

// An APP13 payload with a Photoshop resolution resource of 16 bytes.
Bytes PhotoshopResolutionBlock() {
  Bytes b = {'P', 'h', 'o', 't', 'o', 's',  'h',  'o', 'p', ' ', '3', '.', '0',
             0,   '8', 'B', 'I', 'M', 0x03, 0xED, 0,   0,   0,   0,   0,   16};
  b.resize(b.size() + 16, 0xEE);
  return b;
}

TEST_F(IOJpeg, ResolutionResourceFollowsTheDpi) {
  const struct {
    int32_t dpi;
    uint32_t fixed;
  } cases[] = {{300, 300u << 16}, {32767, 32767u << 16}, {32768, 0x7FFFFFFFu}, {70000, 0x7FFFFFFFu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    TIOParamsVals params;
    const Bytes block = PhotoshopResolutionBlock();
    params.JPEG_MarkerList.AddMarker(kMarkerAPP13, block.data(), uint16_t(block.size()));
    params.DpiX = params.DpiY = c.dpi;
    UpdatePhotoshopResolution(params);
    const uint8_t* r = params.JPEG_MarkerList.GetMarkerData(0) + 26;
    EXPECT_EQ(uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3], c.fixed);
    EXPECT_EQ(r[4] << 8 | r[5], 1);
    EXPECT_EQ(uint32_t(r[8]) << 24 | uint32_t(r[9]) << 16 | uint32_t(r[10]) << 8 | r[11], c.fixed);
    EXPECT_EQ(r[14] << 8 | r[15], 1);
  }
  // A resource whose data would run past the marker is left alone.
  TIOParamsVals params;
  Bytes block = PhotoshopResolutionBlock();
  block.resize(block.size() - 1);
  params.JPEG_MarkerList.AddMarker(kMarkerAPP13, block.data(), uint16_t(block.size()));
  params.DpiX = 100;
  UpdatePhotoshopResolution(params);
  EXPECT_EQ(Bytes(params.JPEG_MarkerList.GetMarkerData(0), params.JPEG_MarkerList.GetMarkerData(0) + block.size()),
            block);
}

TEST_F(IOJpeg, IptcAndXmpMarkersAreRebuiltBeforeSaving) {
  // A new picture with one IPTC item gets an APP13 marker.
  io.Params->IPTC_Info.AddStringItem(2, 120, "caption");
  io.Params->XMP_Info = "<x:xmpmeta/>";
  TMemoryStream ms;
  io.SaveToStreamJPEG(ms);
  ASSERT_FALSE(io.Aborting);
  TViruzIvIO reader;
  ms.SetPosition(0);
  reader.LoadFromStreamJPEG(ms);
  EXPECT_EQ(reader.Params->IPTC_Info.GetCount(), 1);
  EXPECT_EQ(reader.Params->IPTC_Info.GetStringItem(0), "caption");
  EXPECT_EQ(reader.Params->XMP_Info, "<x:xmpmeta/>");

  // An IPTC list emptied by the user loses its APP13 marker.
  reader.Params->IPTC_Info.Clear();
  reader.Params->IPTC_Info.Changed = true;
  TMemoryStream again;
  reader.SaveToStreamJPEG(again);
  EXPECT_EQ(reader.Params->JPEG_MarkerList.IndexOf(kMarkerAPP13), -1);
}

TEST_F(IOJpeg, APayloadTooLongForASegmentRefusesTheSave) {
  const auto path = dir / "keep.jpg";
  io.SaveToFile(path.string());
  const Bytes before = iotest::ReadFileBytes(path);
  io.Params->XMP_Info.assign(70000, 'x');
  io.SaveToFile(path.string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(iotest::ReadFileBytes(path), before);

  io.Params->XMP_Info.clear();
  io.Params->IPTC_Info.AddBufferItem(2, 202, Bytes(66000, 1).data(), 66000);
  TMemoryStream ms;
  io.SaveToStreamJPEG(ms);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ms.Size(), 0);
}

// --- colour profiles read from another format ---

// An RGB profile of about `size` bytes: its tone curves are tables.
Bytes LargeRgbProfile(size_t size) {
  const size_t entries = size / 6;
  std::vector<cmsUInt16Number> table(entries);
  cmsToneCurve* curves[3];
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < entries; ++i)
      table[i] = cmsUInt16Number(std::min<size_t>(65535, i * 65535 / (entries - 1) + size_t(c)));
    curves[c] = cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(entries), table.data());
  }
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  for (cmsToneCurve* c : curves) cmsFreeToneCurve(c);
  return lftest::SaveProfile(p);
}

// The payloads of a JPEG file's APP2 "ICC_PROFILE" segments, in file order.
std::vector<Bytes> IccSegments(const Bytes& jpeg) {
  std::vector<Bytes> out;
  for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (jpeg[at + 1] == 0xE2 && length >= 16 && std::memcmp(jpeg.data() + at + 4, "ICC_PROFILE", 12) == 0)
      out.emplace_back(jpeg.begin() + std::ptrdiff_t(at + 4), jpeg.begin() + std::ptrdiff_t(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

class JpegProfileTools : public ::testing::Test {
 protected:
  void SetUp() override { IOTEST_REQUIRE_TOOL("exiftool"); }
  // The profile exiftool finds in a file (empty: none).
  Bytes ExiftoolProfile(const std::filesystem::path& file) {
    const auto out = dir / "found.icc";
    std::filesystem::remove(out);
    iotest::Run("exiftool -b -ICC_Profile '" + file.string() + "' > '" + out.string() + "'");
    return iotest::ReadFileBytes(out);
  }
  // `picture` saved as `name` with `profile` (and, when `space` is set,
  // that JPEG colour space) as the document's.
  std::filesystem::path Saved(TIEBitmap& picture, const std::string& name, const Bytes& profile, int space = -1) {
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&picture);
    if (!profile.empty()) io.Params->GetInputICCProfile()->LoadFromBuffer(profile.data(), int64_t(profile.size()));
    if (space >= 0) io.Params->JPEG_ColorSpace = uint8_t(space);
    const auto file = dir / name;
    io.SaveToFile(file.string());
    EXPECT_FALSE(io.Aborting) << name;
    return file;
  }
  lftest::ScratchDir dir;
};

// A profile read from a TIFF, a PSD or a JPEG reaches a JPEG, TIFF and
// PSD save, byte for byte, as exiftool and our reader find it; a JPEG's
// own is written once, not twice.
TEST_F(JpegProfileTools, AProfileReadFromAnyFormatReachesTheSave) {
  IOTEST_REQUIRE_TOOL("convert");
  const Bytes profile = lftest::WideRGBProfile();
  iotest::WriteFileBytes(dir / "wide.icc", profile);
  for (const char* from : {"tif", "psd", "jpg"}) {
    const auto source = dir / (std::string("source.") + from);
    ASSERT_TRUE(iotest::Run("convert -size 16x12 gradient:red-blue -profile '" + (dir / "wide.icc").string() + "' '" +
                            source.string() + "'"));
    ASSERT_EQ(ExiftoolProfile(source), profile) << from;
    for (const char* to : {"jpg", "tif", "psd"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      TViruzIvIO io;
      io.LoadFromFile(source.string());
      ASSERT_FALSE(io.Aborting);
      const auto saved = dir / (std::string("saved.") + to);
      io.SaveToFile(saved.string());
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(ExiftoolProfile(saved), profile);
      if (std::string(to) == "jpg") {
        EXPECT_EQ(IccSegments(iotest::ReadFileBytes(saved)).size(), 1u);
      }
      TViruzIvIO back;
      back.LoadFromFile(saved.string());
      ASSERT_FALSE(back.Aborting);
      ASSERT_TRUE(back.Params->InputICCProfile);
      EXPECT_EQ(back.Params->InputICCProfile->ProfileData, profile);
    }
  }
}

// A profile longer than a segment goes in numbered chunks of 65519 bytes,
// as the ICC specification puts it in a JPEG; the document keeps no
// markers of the save.
TEST_F(JpegProfileTools, ALargeProfileIsSplitIntoNumberedChunks) {
  const Bytes profile = LargeRgbProfile(150000);
  ASSERT_GT(profile.size(), 2u * 65519);
  auto picture = iotest::Gradient(16, 12);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.Params->GetInputICCProfile()->LoadFromBuffer(profile.data(), int64_t(profile.size()));
  const auto file = dir / "large.jpg";
  io.SaveToFile(file.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->JPEG_MarkerList.IndexOf(kMarkerAPP2), -1);
  const std::vector<Bytes> chunks = IccSegments(iotest::ReadFileBytes(file));
  ASSERT_EQ(chunks.size(), 3u);
  Bytes joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i][12], i + 1);
    EXPECT_EQ(chunks[i][13], 3);
    EXPECT_EQ(chunks[i].size() - 14, i < 2 ? 65519u : profile.size() - 2 * 65519);
    joined.insert(joined.end(), chunks[i].begin() + 14, chunks[i].end());
  }
  EXPECT_EQ(joined, profile);
  EXPECT_EQ(ExiftoolProfile(file), profile);
  TViruzIvIO back;
  back.LoadFromFile(file.string());
  ASSERT_TRUE(back.Params->InputICCProfile);
  EXPECT_EQ(back.Params->InputICCProfile->ProfileData, profile);
}

// A profile describes the samples written or is left out: a gray profile
// goes with a gray JPEG, not with a YCbCr one, and a CMYK profile with
// none of the RGB files; neither does a profile whose transform was
// applied as the picture was read (its pixels are the display's).
TEST_F(JpegProfileTools, AProfileGoesOnlyWithSamplesItDescribes) {
  const Bytes gray = lftest::GrayProfile();
  auto grayPicture = iotest::TestPicture(16, 12, ie8g, 256, false);
  EXPECT_EQ(ExiftoolProfile(Saved(*grayPicture, "gray.jpg", gray, 1)), gray);
  EXPECT_TRUE(ExiftoolProfile(Saved(*grayPicture, "ycbcr.jpg", gray, 2)).empty());
  EXPECT_EQ(ExiftoolProfile(Saved(*grayPicture, "gray.tif", gray)), gray);
  Bytes cmyk = lftest::WideRGBProfile();
  std::memcpy(cmyk.data() + 16, "CMYK", 4);
  auto rgb = iotest::Gradient(16, 12);
  for (const char* name : {"cmyk.jpg", "cmyk.tif", "cmyk.psd"})
    EXPECT_TRUE(ExiftoolProfile(Saved(*rgb, name, cmyk)).empty()) << name;

  const auto source = Saved(*rgb, "wide.tif", lftest::WideRGBProfile());
  ColorManagementEnabled = true;
  TViruzIvIO managed;
  managed.LoadFromFile(source.string());
  ColorManagementEnabled = false;
  ASSERT_FALSE(managed.Aborting);
  ASSERT_TRUE(managed.Params->InputICCProfile && managed.Params->InputICCProfile->Applied);
  for (const char* name : {"applied.jpg", "applied.tif", "applied.psd"}) {
    managed.SaveToFile((dir / name).string());
    ASSERT_FALSE(managed.Aborting);
    EXPECT_TRUE(ExiftoolProfile(dir / name).empty()) << name;
  }
}

}  // namespace
