// JPEG through the IO component: the file and stream methods, the 12-byte
// "JFIF" stream header, and the marker update before a save (Photoshop
// resolution, IPTC, XMP, segments too long for JPEG).

#include "imageio/codecs/jpeg/jpegglue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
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

}  // namespace
