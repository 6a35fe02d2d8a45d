// Colour profiles across saves to and from PNG and JPEG 2000: a profile
// read from a PNG, a JPEG or a TIFF reaches a PNG, a JP2, a JPEG and a TIFF
// byte for byte, as exiftool and our reader find it; a profile that does not
// describe the samples written is left out; a JP2 file with a profile still
// decodes in the OpenJPEG tools as it did without one.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieicc.h"
#include "iotest_util.h"
#include "support/iccprofiles.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;
namespace fs = std::filesystem;

class SaveProfileTools : public ::testing::Test {
 protected:
  void SetUp() override { IOTEST_REQUIRE_TOOL("exiftool"); }
  // The profile exiftool finds in a file (empty: none).
  Bytes ExiftoolProfile(const fs::path& file) {
    const auto out = dir / "found.icc";
    fs::remove(out);
    iotest::Run("exiftool -b -ICC_Profile '" + file.string() + "' > '" + out.string() + "'");
    return iotest::ReadFileBytes(out);
  }
  // The profile our reader finds in a file (empty: none).
  static Bytes OurProfile(const fs::path& file) {
    TViruzIvIO io;
    io.LoadFromFile(file.string());
    EXPECT_FALSE(io.Aborting) << file << ": " << io.AbortReason.Text();
    return io.Params->InputICCProfile ? io.Params->InputICCProfile->ProfileData : Bytes();
  }
  lftest::ScratchDir dir;
};

// A profile read from a PNG, a JPEG or a TIFF reaches every one of these
// saves, byte for byte, and comes back from our reader and exiftool.
TEST_F(SaveProfileTools, AProfileFromPngJpegOrTiffReachesPngJp2JpegAndTiff) {
  IOTEST_REQUIRE_TOOL("convert");
  const Bytes profile = lftest::WideRGBProfile();
  iotest::WriteFileBytes(dir / "wide.icc", profile);
  for (const char* from : {"png", "jpg", "tif"}) {
    const auto source = dir / (std::string("source.") + from);
    ASSERT_TRUE(iotest::Run("convert -size 16x12 gradient:red-blue -profile '" + (dir / "wide.icc").string() + "' '" +
                            source.string() + "'"));
    ASSERT_EQ(ExiftoolProfile(source), profile) << from;
    TViruzIvIO io;
    io.LoadFromFile(source.string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    for (const char* to : {"png", "jp2", "jpg", "tif"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const auto saved = dir / (std::string("saved.") + to);
      io.SaveToFile(saved.string());
      ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
      EXPECT_EQ(ExiftoolProfile(saved), profile);
      EXPECT_EQ(OurProfile(saved), profile);
    }
  }
}

// A profile of other samples (CMYK beside RGB, RGB beside gray, gray
// beside RGB) is left out of a PNG and a JP2, as it is of the other
// formats; so is every profile of a bare code stream.
TEST_F(SaveProfileTools, AProfileOfOtherSamplesIsLeftOut) {
  Bytes cmyk = lftest::WideRGBProfile();
  std::memcpy(cmyk.data() + 16, "CMYK", 4);
  const Bytes wide = lftest::WideRGBProfile(), gray = lftest::GrayProfile();
  struct Case {
    const char* file;
    const Bytes& profile;
    bool graySamples;
  } cases[] = {
      {"cmyk.png", cmyk, false},       {"cmyk.jp2", cmyk, false},        {"rgb-on-gray.png", wide, true},
      {"rgb-on-gray.jp2", wide, true}, {"gray-on-rgb.png", gray, false}, {"gray-on-rgb.jp2", gray, false},
      {"wide.j2k", wide, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto picture = iotest::Gradient(16, 12);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->GetInputICCProfile()->LoadFromBuffer(c.profile.data(), int64_t(c.profile.size()));
    if (c.graySamples) {
      picture->SetPixelFormat(ie8g);
      io.Params->SamplesPerPixel = 1;
      io.Params->BitsPerSample = 8;
      io.Params->J2000_ColorSpace = 0;
    }
    io.SaveToFile((dir / c.file).string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    EXPECT_EQ(io.AbortReason.Kind(), iearNone) << io.AbortReason.Text();
    EXPECT_TRUE(ExiftoolProfile(dir / c.file).empty());
    EXPECT_TRUE(OurProfile(dir / c.file).empty());
  }
}

// A JP2 file whose colour box was replaced by a profile's (OpenJPEG 2.5
// asserts when it is given one to write) is a valid file for the OpenJPEG
// tools and exiftool: a colour box of method 2, the header opj_dump reads,
// and the picture and its opacity opj_decompress gives as from the file
// without it (the profile is sRGB's, which their decoder applies).
TEST_F(SaveProfileTools, AJp2WithAProfileDecodesInTheirTools) {
  IOTEST_REQUIRE_TOOL("opj_dump");
  IOTEST_REQUIRE_TOOL("opj_decompress");
  const Bytes srgb = lftest::SaveProfile(cmsCreate_sRGBProfile());
  auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, true);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.SaveToFile((dir / "plain.jp2").string());
  io.Params->GetInputICCProfile()->LoadFromBuffer(srgb.data(), int64_t(srgb.size()));
  io.SaveToFile((dir / "profile.jp2").string());
  ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
  EXPECT_EQ(ExiftoolProfile(dir / "profile.jp2"), srgb);
  EXPECT_EQ(iotest::Output("exiftool -s3 -n -ColorSpecMethod '" + (dir / "profile.jp2").string() + "'"), "2\n");
  const std::string dump = iotest::Output("opj_dump -i '" + (dir / "profile.jp2").string() + "'");
  EXPECT_NE(dump.find("numcomps=4"), std::string::npos) << dump;
  for (const char* name : {"plain", "profile"}) {
    ASSERT_TRUE(iotest::Run("opj_decompress -quiet -i '" + (dir / (std::string(name) + ".jp2")).string() + "' -o '" +
                            (dir / (std::string(name) + ".png")).string() + "'"))
        << name;
  }
  const iotest::Rgba plain = iotest::DecodeWithImageMagick(dir / "plain.png", dir.path());
  const iotest::Rgba withProfile = iotest::DecodeWithImageMagick(dir / "profile.png", dir.path());
  ASSERT_EQ(withProfile.width, 23);
  EXPECT_EQ(iotest::CountDifferent(withProfile, plain, 2), 0);
  EXPECT_EQ(iotest::CountDifferent(withProfile, iotest::FromBitmap(*picture), 2), 0);
}

}  // namespace
