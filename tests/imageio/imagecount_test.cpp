// ImageCountOfFile: multi-page formats open the file and count through
// their codec record; every other registered format is one image.

#include "imageio/imagecount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "imageio/codecs/ico/icofilt.h"
#include "imageio/codecs/pcx/pcxfilt.h"
#include "imageio/codecs/tiff/tifffilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"
#include "dicomtest_util.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

// Runs a writer into memory with a fresh progress record.
Bytes Written(const std::function<void(TStream&, TIOParamsVals&, TIOProgressRecord&)>& write) {
  TMemoryStream s;
  iotest::TestProgress progress;
  TIOParamsVals params;
  write(s, params, progress);
  EXPECT_FALSE(progress.aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

Bytes ThreeTiffPages() {
  auto picture = iotest::Gradient(6, 4);
  return Written([&](TStream& s, TIOParamsVals& params, TIOProgressRecord& progress) {
    WriteTiffPage(s, false, picture.get(), params, progress);
    for (int32_t page = 1; page < 3; ++page) {
      s.SetPosition(0);
      params.TIFF_ImageIndex = page;
      WriteTiffPage(s, true, picture.get(), params, progress);
    }
  });
}

Bytes ThreeIcons() {
  auto picture = iotest::Gradient(32, 32);
  const std::vector<TIEIcoSize> sizes = {{32, 32}, {16, 16}, {48, 48}};
  const std::vector<int32_t> bits = {24, 8, 32};
  return Written([&](TStream& s, TIOParamsVals& params, TIOProgressRecord& progress) {
    WriteIco(s, *picture, params, progress, sizes, bits);
  });
}

Bytes OneDcxPage() {
  auto picture = iotest::Gradient(9, 4);
  return Written(
      [&](TStream& s, TIOParamsVals& params, TIOProgressRecord& progress) { WriteDcx(s, *picture, params, progress); });
}

Bytes FourDicomFrames() {
  dicomtest::TNativeImage img;
  img.Width = 2;
  img.Height = 2;
  img.Frames = 4;
  img.Values.assign(16, 7);
  return dicomtest::NativeFile(img);
}

TEST(ImageCountOfFile, ByTheCodecOfTheExtension) {
  struct Case {
    const char* name;
    Bytes data;
    int32_t count;
  };
  const Bytes noise = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
  const Case cases[] = {
      {"pages.tif", ThreeTiffPages(), 3},
      {"pages.tiff", ThreeTiffPages(), 3},
      {"icons.ico", ThreeIcons(), 3},
      {"page.dcx", OneDcxPage(), 1},
      {"frames.dcm", FourDicomFrames(), 4},
      // A multi-page extension over other content counts nothing.
      {"noise.tif", noise, 0},
      {"noise.ico", noise, 0},
      {"noise.dcx", noise, 0},
      {"noise.dcm", noise, 0},
      // Single-image formats are one image, whatever the file holds.
      {"photo.jpg", noise, 1},
      {"cursor.cur", ThreeIcons(), 1},
      // No row: counted as a video file, which this is not.
      {"clip.xyz", noise, 0},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    iotest::WriteFileBytes(path, c.data);
    EXPECT_EQ(ImageCountOfFile(path.string()), c.count);
  }
  // A missing multi-page file raises the stream's open error; a missing
  // single-image file is not opened.
  EXPECT_THROW(ImageCountOfFile((dir / "missing.tif").string()), EFOpenError);
  EXPECT_EQ(ImageCountOfFile((dir / "missing.jpg").string()), 1);
  // The owner's stop reaches a count that walks what the file states.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(ImageCountOfFile((dir / "frames.dcm").string(), &stop), 0);
}

}  // namespace
