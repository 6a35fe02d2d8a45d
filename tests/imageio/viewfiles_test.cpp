// The views' own file types (vector objects, layers, both): this build has
// no view that reads them, so the type is noted and nothing is loaded;
// the picture, Aborting, the file name and the events stay as they were.

#include <gtest/gtest.h>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

TEST(ViewFiles, TypeNotedNothingLoaded) {
  BuildFileFormatRegistry();
  lftest::ScratchDir dir;
  auto picture = iotest::Gradient(9, 4);
  const iotest::Rgba before = iotest::FromBitmap(*picture);
  const struct {
    const char* name;
    TIOFileType type;
  } cases[] = {{"objects.iev", ioIEV}, {"layers.lyr", ioLYR}, {"both.all", ioALL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iotest::WriteFileBytes(dir / c.name, iotest::Bytes(64, 7));
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->FileName = "earlier.png";
    int finished = 0;
    io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
    io.LoadFromFile((dir / c.name).string());
    EXPECT_EQ(io.Params->FileType, c.type);
    EXPECT_EQ(io.Params->FileName, "earlier.png");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(finished, 0);
    TMemoryStream s;
    io.Params->FileType = ioUnknown;
    io.LoadFromStreamFormat(s, c.type);
    EXPECT_EQ(io.Params->FileType, c.type);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*picture), before), 0);
  }
}

}  // namespace
