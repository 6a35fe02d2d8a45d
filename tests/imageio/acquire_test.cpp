// Acquiring from a scanner through SANE, with its "test" backend as the
// device (a configuration folder of the build lists only that backend):
// gray and colour scans of known size and resolution, compared with what
// scanimage gets from the same device; failures, stopping, one acquisition
// at a time, and the picture taken by the acquisition event.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/viruzivio.h"
#include "iotest_util.h"
#include "platform/sanedevice.h"
#include "processing/iememview.h"
#include "viewlink.h"
#include "support/testsupport.h"

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// A 40 x 30 mm area at 100 dpi: Trunc(40 / 25.4 * 100) x Trunc(30 / 25.4 * 100).
constexpr int32_t kWidth = 157;
constexpr int32_t kHeight = 118;

// The whole state of the test device: it keeps its options from one
// opening to the next, as real scanners may.
Options Area(const std::string& mode, Options more = {}) {
  // The list is ordered and may name an option twice. Area("Gray", {{"depth", "1"}}) holds depth 8
  // and later depth 1, and the scan tests expect a 1-bit picture from it, so a later pair has to
  // win over an earlier one.
  Options o = {{"hand-scanner", "no"},
               {"read-return-value", "Default"},
               {"ppl-loss", "0"},
               {"read-limit", "no"},
               {"mode", mode}};
  // Named for Color alone, so a Gray list never carries this option.
  if (mode == "Color") o.push_back({"three-pass", "no"});
  o.insert(o.end(),
           {{"depth", "8"}, {"resolution", "100"}, {"br-x", "40"}, {"br-y", "30"}, {"test-picture", "Color pattern"}});
  // The caller's pairs go last so that they override the defaults above. It also makes the list's
  // last pair the caller's own, which the traces of the scan test rely on.
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

class SaneScan : public ::testing::Test {
 protected:
  // The folder is set before the backend is loaded, because SANE reads this variable when it looks
  // for its configuration. The last argument, 1, replaces a value already in the environment.
  void SetUp() override {
    setenv("SANE_CONFIG_DIR", LF_TEST_SANE_CONFIG_DIR, 1);
    lftest::HoldSaneTestBackendLoaded();
  }
  // A component whose working bitmap holds a small picture that only a
  // successful acquisition replaces.
  static void Prime(TViruzIvIO& io) { ASSERT_TRUE(io.GetIEBitmap()->Allocate(3, 2, ie24RGB)); }
  // Checks the size alone: 3 x 2 cannot be mistaken for a scan, which is 157 x 118 with the
  // default area.
  static void ExpectUntouched(TViruzIvIO& io) {
    EXPECT_EQ(io.GetIEBitmap()->Width, 3);
    EXPECT_EQ(io.GetIEBitmap()->Height, 2);
  }
};

TEST_F(SaneScan, ListsTheTestDevices) {
  std::string error;
  const std::vector<lf::TSaneDeviceInfo> devices = lf::SaneDevices(error);
  ASSERT_EQ(devices.size(), 2u) << error;
  EXPECT_EQ(devices[0].Name, "test:0");
  EXPECT_EQ(devices[1].Name, "test:1");

  // An empty name opens the first device listed. The tests that leave SelectedSource empty
  // therefore scan from test:0.
  std::unique_ptr<lf::TSaneDevice> device = lf::TSaneDevice::Open("", error);
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(device->Name(), "test:0");
  bool sawMode = false;
  for (const lf::TSaneOption& o : device->Options())
    if (o.Name == "mode") {
      // Without this flag the loop would pass silently on a device that lists no mode at all.
      sawMode = true;
      EXPECT_EQ(o.Texts, (std::vector<std::string>{"Gray", "Color"}));
    } else if (o.Name == "resolution") {
      EXPECT_TRUE(o.HasRange);
      EXPECT_EQ(o.Max, 1200);
    }
  EXPECT_TRUE(sawMode);
  // Options are set and read back as text whatever their type, so the number must return in the
  // same form, "75".
  ASSERT_TRUE(device->SetOption("resolution", "75", error)) << error;
  std::string value;
  ASSERT_TRUE(device->GetOption("resolution", value));
  EXPECT_EQ(value, "75");
}

TEST_F(SaneScan, ScansGrayAndColourOfKnownSizeWithTheirResolution) {
  struct Case {
    Options options;
    TIEPixelFormat format;
  };
  const Case cases[] = {
      {Area("Gray", {{"depth", "8"}}), ie8g},      {Area("Gray", {{"depth", "1"}}), ie1g},
      {Area("Gray", {{"depth", "16"}}), ieGray16}, {Area("Color", {{"depth", "8"}}), ie24RGB},
      {Area("Color", {{"depth", "16"}}), ieRGB48},
  };
  for (const Case& c : cases) {
    // The last pair is the depth that the case handed to Area, not the default of 8 placed before
    // it.
    SCOPED_TRACE(c.options.back().second + " bits");
    TViruzIvIO io;
    // The 3 x 2 picture makes sure that the sizes checked below come from the scan and not from an
    // earlier state.
    Prime(io);
    io.TWainParams.Options = c.options;
    int finished = 0;
    // Starting at -1 lets a first report of 0 pass. Reports may repeat a value but not fall back,
    // and the last one must be 100.
    int32_t lastProgress = -1;
    io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
    io.OnProgress = [&](void*, int32_t per) {
      EXPECT_GE(per, lastProgress);
      lastProgress = per;
    };
    ASSERT_TRUE(io.Acquire(0)) << io.TWainParams.LastError;
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(lastProgress, 100);
    TIEBitmap& b = *io.GetIEBitmap();
    EXPECT_EQ(b.Width, kWidth);
    EXPECT_EQ(b.Height, kHeight);
    EXPECT_EQ(b.PixelFormat, c.format);
    EXPECT_EQ(io.Params->Width, kWidth);
    EXPECT_EQ(io.Params->Height, kHeight);
    EXPECT_EQ(io.Params->DpiX, 100);
    EXPECT_EQ(io.Params->DpiY, 100);
    // The comparison is grouped before the choice: 3 samples for either colour format, otherwise
    // 1, the 1-bit and 16-bit gray scans included.
    EXPECT_EQ(io.Params->SamplesPerPixel, c.format == ie24RGB || c.format == ieRGB48 ? 3 : 1);
  }
}

TEST_F(SaneScan, ScansIntoTheAttachedViewWithItsResolution) {
  TIEMemView view;
  TIEViewIOLink link(view);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&link);
  // The list holds resolution 100 from the defaults and then 75, and the later one counts.
  io.TWainParams.Options = Area("Color", {{"resolution", "75"}});
  ASSERT_TRUE(io.Acquire(0)) << io.TWainParams.LastError;
  EXPECT_EQ(view.GetIEBitmap()->Width, 118);  // Trunc(40 / 25.4 * 75)
  // Trunc(30 / 25.4 * 75): 88.58 becomes 88, cut off and not rounded.
  EXPECT_EQ(view.GetIEBitmap()->Height, 88);
  EXPECT_EQ(link.GetDpiX(), 75);
  EXPECT_EQ(link.GetDpiY(), 75);
  // The view is told once for the whole picture, not once for each block of rows read.
  EXPECT_EQ(view.UpdateCount, 1);
  EXPECT_EQ(view.ImageChangeCount, 1);
  // Takes the link out of the component before either of them is destroyed.
  io.SetAttachedViruzIv(nullptr);
}

TEST_F(SaneScan, RefusesAnotherAcquisitionWhileOneRuns) {
  TViruzIvIO io;
  io.TWainParams.Options = Area("Gray");
  int inner = -1;
  int finished = 0;
  io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
  // The second call is made from inside the first one's progress event, the point where a handler
  // could really start it. The range leaves out 0 and 100 so that the scan is under way, and
  // inner, -1 until then, limits it to one try.
  io.OnProgress = [&](void*, int32_t per) {
    if (inner < 0 && per > 0 && per < 100) inner = io.Acquire(0) ? 1 : 0;
  };
  EXPECT_TRUE(io.Acquire(0)) << io.TWainParams.LastError;
  EXPECT_EQ(inner, 0);
  // The refused call must not raise the finish event, and must leave the running scan able to
  // succeed. A failed acquisition, by contrast, does raise it.
  EXPECT_EQ(finished, 1);
  // Once it is over the next one runs.
  io.OnProgress = nullptr;
  EXPECT_TRUE(io.Acquire(0)) << io.TWainParams.LastError;
}

TEST_F(SaneScan, FailuresAcquireNothingAndSayWhy) {
  struct Case {
    std::string source;
    Options options;
    uint8_t kind;
    const char* reason;
  };
  // Each row gives the source, the options, the kind passed to Acquire and a part of the expected
  // message. The jammed case sets the full area first, so that only the reading itself fails.
  const Case cases[] = {
      {"test:9", {}, 0, "cannot be opened"},
      {"", {{"mode", "Sepia"}}, 0, "refused \"Sepia\""},
      {"", {{"no-such-option", "1"}}, 0, "no option \"no-such-option\""},
      {"", {{"resolution", "many"}}, 0, "takes one number"},
      {"", {{"hand-scanner", "perhaps"}}, 0, "takes yes or no"},
      {"", Area("Gray", {{"read-return-value", "SANE_STATUS_JAMMED"}}), 0, "The scan failed"},
      {"", {}, 2, "no acquisition source 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TViruzIvIO io;
    Prime(io);
    io.TWainParams.SelectedSource = c.source;
    io.TWainParams.Options = c.options;
    int finished = 0;
    io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
    EXPECT_FALSE(io.Acquire(c.kind));
    // Aborting is set by a failure too, not only by a caller who stops the scan.
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(finished, 1);
    EXPECT_NE(io.TWainParams.LastError.find(c.reason), std::string::npos) << io.TWainParams.LastError;
    ExpectUntouched(io);
  }
}

TEST_F(SaneScan, StopsWhenAborted) {
  TViruzIvIO io;
  Prime(io);
  io.TWainParams.Options = Area("Color");
  // Setting the flag inside the event is how a caller stops a scan. Reports of 0 and 100 are
  // passed over so that the stop falls in the middle of it.
  io.OnProgress = [&](void*, int32_t per) {
    if (per > 0 && per < 100) io.Aborting = true;
  };
  EXPECT_FALSE(io.Acquire(0));
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(io.TWainParams.LastError.find("stopped"), std::string::npos) << io.TWainParams.LastError;
  ExpectUntouched(io);
}

TEST_F(SaneScan, TheAcquisitionEventCanTakeThePicture) {
  TViruzIvIO io;
  Prime(io);
  io.TWainParams.Options = Area("Color");
  int32_t seenWidth = 0;
  // With handled set, the picture belongs to the handler: Acquire still returns true, but the
  // component's own bitmap keeps its 3 x 2 picture.
  io.OnAcquireBitmap = [&](TViruzIvIO*, TIEBitmap& b, bool& handled) {
    seenWidth = b.Width;
    handled = true;
  };
  EXPECT_TRUE(io.Acquire(1)) << io.TWainParams.LastError;
  EXPECT_EQ(seenWidth, kWidth);
  ExpectUntouched(io);
}

TEST_F(SaneScan, SelectsTheSourceThroughTheAppsChooser) {
  TViruzIvIO io;
  EXPECT_FALSE(io.SelectAcquireSource(0));  // no chooser set
  std::vector<std::string> offered;
  AcquireSourceDialogHook = [&](const std::vector<lf::TSaneDeviceInfo>& devices, std::string& selected) {
    for (const auto& d : devices) offered.push_back(d.Name);
    // The last device is picked because an empty selection would already mean the first, and the
    // test could not tell the two apart.
    selected = devices.back().Name;
    return true;
  };
  EXPECT_TRUE(io.SelectAcquireSource(0));
  // The hook is global and captures a local vector by reference, so it must be cleared before this
  // test returns.
  AcquireSourceDialogHook = nullptr;
  EXPECT_EQ(offered, (std::vector<std::string>{"test:0", "test:1"}));
  EXPECT_EQ(io.TWainParams.SelectedSource, "test:1");
  EXPECT_FALSE(io.SelectAcquireSource(2));
}

// A PNM as scanimage writes it: the samples of each row, 16-bit ones
// big-endian, 1-bit ones packed with a set bit black.
struct Pnm {
  int32_t width = 0, height = 0, maxval = 0, channels = 0;
  iotest::Bytes data;
};
Pnm ReadPnm(const iotest::Bytes& b) {
  Pnm p;
  size_t at = 0;
  // Reads one header word and stops on the whitespace after it without consuming it. A comment is
  // skipped up to its line end, which then counts as whitespace.
  auto token = [&]() {
    std::string t;
    while (at < b.size()) {
      if (b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
      } else if (std::isspace(b[at])) {
        if (!t.empty()) break;
        ++at;
      } else {
        t += char(b[at++]);
      }
    }
    return t;
  };
  const std::string magic = token();
  p.channels = magic == "P6" ? 3 : 1;
  p.width = std::atoi(token().c_str());
  p.height = std::atoi(token().c_str());
  // P4 has no maximum value in its header; asking for one would eat into the pixel data.
  p.maxval = magic == "P4" ? 1 : std::atoi(token().c_str());
  // Exactly one whitespace byte parts the header from the data. After "P5\n157 118\n255\n" at is
  // 14, on the last line end, and the data start at 15. Skipping more could drop samples that look
  // like spaces.
  p.data.assign(b.begin() + std::ptrdiff_t(at + 1), b.end());
  return p;
}

// The cases that run outside tools.
using SaneScanTools = SaneScan;

TEST_F(SaneScanTools, ScanimageGetsTheSamePicture) {
  IOTEST_REQUIRE_TOOL("scanimage");
  lftest::ScratchDir dir;
  const Options cases[] = {
      Area("Gray", {{"depth", "8"}}),
      Area("Gray", {{"depth", "1"}}),
      Area("Gray", {{"depth", "16"}}),
      Area("Color", {{"depth", "8"}}),
      Area("Color", {{"depth", "16"}}),
      // Three passes of one colour each.
      Area("Color", {{"three-pass", "yes"}, {"three-pass-order", "GBR"}}),
      // No height until the data ends.
      Area("Color", {{"hand-scanner", "yes"}}),
      // Rows padded beyond their pixels, delivered a few bytes at a time.
      Area("Color", {{"ppl-loss", "3"}, {"read-limit", "yes"}, {"read-limit-size", "7"}}),
  };
  for (const Options& options : cases) {
    std::string args = "-d test:0";
    std::string trace;
    for (const auto& [name, value] : options) {
      // scanimage takes the area as -x and -y; other options keep their names, as in
      // --mode='Color'. The quotes keep values with a space, such as Color pattern, in one piece
      // for the shell.
      args += name == "br-x" ? " -x " + value : name == "br-y" ? " -y " + value : " --" + name + "='" + value + "'";
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    const auto pnmPath = dir / "scan.pnm";
    ASSERT_TRUE(iotest::Run("SANE_CONFIG_DIR=" LF_TEST_SANE_CONFIG_DIR " scanimage " + args +
                            " --format=pnm --output-file=" + pnmPath.string()));
    const Pnm reference = ReadPnm(iotest::ReadFileBytes(pnmPath));

    TViruzIvIO io;
    io.TWainParams.Options = options;
    ASSERT_TRUE(io.Acquire(0)) << io.TWainParams.LastError;
    TIEBitmap& b = *io.GetIEBitmap();
    // These stop the test on a mismatch, since the loops below index the reference by our width
    // and height.
    ASSERT_EQ(b.Width, reference.width);
    ASSERT_EQ(b.Height, reference.height);
    const int32_t bytesPerSample = reference.maxval > 255 ? 2 : 1;
    // scanimage writes the rows as the device sends them, padding included.
    const size_t pixelBytes =
        reference.maxval == 1 ? size_t(b.Width + 7) / 8 : size_t(b.Width) * size_t(reference.channels * bytesPerSample);
    // The row length comes from the data, as the padding is not stated in the header. Unpadded
    // 8-bit colour gives 157 * 3 = 471 bytes; the ppl-loss case gives more.
    const size_t rowBytes = reference.data.size() / size_t(b.Height);
    ASSERT_GE(rowBytes, pixelBytes);
    int64_t different = 0;
    for (int32_t y = 0; y < b.Height; ++y) {
      const uint8_t* ours = static_cast<const uint8_t*>(b.GetScanline(y));
      const uint8_t* theirs = reference.data.data() + size_t(y) * rowBytes;
      for (int32_t x = 0; x < b.Width; ++x)
        for (int32_t c = 0; c < reference.channels; ++c) {
          int ourValue = 0, theirValue = 0;
          if (reference.maxval == 1) {
            // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 5.
            ourValue = (ours[x >> 3] >> (7 - (x & 7))) & 1;  // 1 = white
            theirValue = 1 - ((theirs[x >> 3] >> (7 - (x & 7))) & 1);
          } else {
            // The buffer holds B, G, R at 8 bits and R, G, B little-endian at 16.
            const int32_t ourChannel = reference.channels == 3 && bytesPerSample == 1 ? 2 - c : c;
            // For red (c = 0) of pixel 2 at 8 bits this is byte 2 * 3 + 2 = 8, while the reference
            // has it at byte 6.
            const uint8_t* o =
                ours + (size_t(x) * size_t(reference.channels) + size_t(ourChannel)) * size_t(bytesPerSample);
            const uint8_t* t = theirs + (size_t(x) * size_t(reference.channels) + size_t(c)) * size_t(bytesPerSample);
            // The value 0x1234 is stored here as 34 12 and in the PNM as 12 34, so each side is
            // put together in its own byte order.
            ourValue = bytesPerSample == 2 ? o[0] | (o[1] << 8) : o[0];
            theirValue = bytesPerSample == 2 ? (t[0] << 8) | t[1] : t[0];
          }
          // Differences are counted, so a bad scan gives one failure with its extent instead of
          // one for each sample.
          if (ourValue != theirValue) ++different;
        }
    }
    EXPECT_EQ(different, 0);
  }
}

}  // namespace
