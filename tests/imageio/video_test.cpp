// Video frames through the IO component: AVI files (OpenAVIFile,
// LoadAVIFrame) and any video file (OpenMediaFile, LoadFromMediaFile).
// The clips are encoded by ffmpeg in the test; frame N is coloured by its
// number (red 4N, green 255 - 4N, blue a fixed pattern of 8 x 8 blocks),
// so a frame names itself, and it is also compared with what
// `ffmpeg -ss ... -frames:v 1` decodes at that time.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/formatregistry.h"
#include "imageio/imagecount.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "avitest_util.h"
#include "iotest_util.h"
#include "platform/videofile.h"
#include "progressivejpeg_util.h"
#include "support/testsupport.h"
#include "videotest_util.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

namespace fs = std::filesystem;
using avitest::MjpegAvi;
using iotest::Bytes;

using videotest::BitmapBytes;
using videotest::FfmpegFrame;
using videotest::kH;
using videotest::kW;
using videotest::MakeClip;
using videotest::MaxDifference;
using videotest::MeanRed;

struct TFinishCounter {
  int finished = 0;
  void Attach(TViruzIvIO& io) {
    io.OnFinishWork = [this](TViruzIvIO*) { ++finished; };
  }
};

TEST(VideoFrames, FrameDelayFromRateAndScale) {
  struct Case {
    int64_t rate, scale;
    int32_t ms;
  };
  const Case cases[] = {
      {25, 1, 40},
      {30000, 1001, 33},
      {24000, 1001, 41},
      {1, 1, 1000},
      // A header that states no rate gives no delay (never a division by 0).
      {0, 1, 0},
      {25, 0, 0},
      {0, 0, 0},
      {-25, 1, 0},
      // Far too slow a rate is cut to the largest delay.
      {1, int64_t(1) << 40, INT32_MAX},
      {1, INT64_MAX, INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoFrameDelayMs(c.rate, c.scale), c.ms) << c.rate << "/" << c.scale;
}

TEST(VideoFrames, NothingIsLoadedWithoutAVideo) {
  lftest::ScratchDir dir;
  TViruzIvIO io;
  TFinishCounter counter;
  counter.Attach(io);
  io.WorkBitmap->Allocate(3, 2, ie24RGB);
  io.WorkBitmap->SetPixelRGB(1, 1, TRGB{1, 2, 3});
  const TRGB before = io.WorkBitmap->GetPixelAsRGB(1, 1);

  // No open file: nothing, and said so; the AVI method still finishes.
  io.LoadAVIFrame(0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(counter.finished, 1);
  io.LoadFromMediaFile(0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(io.IsOpenMediaFile());

  // Files that are no video, and a missing one.
  Bytes aviNoise = {'R', 'I', 'F', 'F', 0x40, 0, 0, 0, 'A', 'V', 'I', ' '};
  for (int i = 0; i < 400; ++i) aviNoise.push_back(uint8_t(i * 73 + 11));
  iotest::WriteFileBytes(dir / "noise.avi", aviNoise);
  iotest::WriteFileBytes(dir / "text.mp4", Bytes(300, 'x'));
  struct Case {
    const char* name;
    TIEAbortKind kind;  // what the user is told
  };
  for (const Case c :
       {Case{"noise.avi", iearDamaged}, Case{"text.mp4", iearDamaged}, Case{"missing.avi", iearFileAccess}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(io.OpenAVIFile((dir / c.name).string()), 0);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(c.kind));
    EXPECT_EQ(io.OpenMediaFile((dir / c.name).string()), 0);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(c.kind));
    EXPECT_EQ(ImageCountOfFile((dir / c.name).string()), 0);
  }
  counter.finished = 0;
  io.LoadFromFile((dir / "noise.avi").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(counter.finished, 1);
  EXPECT_TRUE(io.Params->FileName.empty());
  EXPECT_EQ(io.Params->FileType, ioUnknown);
  // A missing file raises its open error, as every load by name does.
  EXPECT_THROW(io.LoadFromFile((dir / "missing.avi").string()), EFOpenError);
  EXPECT_TRUE(io.Aborting);
  // The picture that was there is left alone.
  ASSERT_EQ(io.WorkBitmap->Width, 3);
  const TRGB after = io.WorkBitmap->GetPixelAsRGB(1, 1);
  EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b);
}

// A Matroska clip whose frames state a colour space of 64, a value
// FFmpeg's enum does not list: the frames are converted all the same (the
// value was loaded as the enum, which is undefined).
TEST(VideoFrames, ColourSpaceOutsideTheEnum) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/video-colourspace-64.mkv"));
  ASSERT_EQ(file.size(), 915u);
  lftest::HeapPeak heap;
  TIEVideoFile video;
  ASSERT_TRUE(
      video.Open(std::make_unique<TIEMemStream>(file.data(), int64_t(file.size())), TIEVideoFile::TContainer::Any));
  int32_t shown = 0;
  for (int64_t i = 0; i < std::min<int64_t>(video.FrameCount(), 8); ++i) shown += video.DecodeFrame(i);
  EXPECT_GT(shown, 0);
  if (lftest::HeapPeak::Available()) {
    EXPECT_LT(heap.Bytes(), 64 << 20);
  }
}

// An 801-byte AVI whose stream declares frames 1,048,592 pixels wide,
// wider than any picture the editor holds: refused before any frame is
// decoded (it cost seconds and 400 MB a frame).
TEST(VideoFrames, FramesWiderThanAnyPictureAreRefusedUndecoded) {
  const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/video-avi-frames-1048592-wide.avi"));
  ASSERT_EQ(file.size(), 801u);
  iotest::ExpectHeapPeakBelow(16 << 20, [&] {
    TIEVideoFile video;
    if (video.Open(std::make_unique<TIEMemStream>(file.data(), int64_t(file.size())), TIEVideoFile::TContainer::Avi)) {
      for (int64_t i = 0; i < std::min<int64_t>(video.FrameCount(), 4); ++i) EXPECT_FALSE(video.DecodeFrame(i));
    }
  });
}

// A motion-JPEG frame is checked before it is decoded: its JPEG header
// against its bytes (by the JPEG reader's rules), against the size the
// stream states and against the load's limits. A 418-byte AVI whose frame
// was a progressive JPEG of 8000 x 8000 over a 16-byte scan cost 15 s and
// 963 MB and loaded as a blank success. Frames of their stream's size
// whose data fill them load as before.
TEST(VideoFrames, MotionJpegFramesAreCheckedBeforeTheyAreDecoded) {
  using iotest::ProgressiveJpeg;
  const Bytes huge = ProgressiveJpeg({.width = 8000, .height = 8000, .components = 3, .dcBytes = 16});
  const Bytes hugePadded =
      ProgressiveJpeg({.width = 8000, .height = 8000, .components = 3, .dcBytes = 16, .padding = 70000});
  // Data enough for every block: past the claim checks.
  const Bytes full1200 = ProgressiveJpeg({.width = 1200, .height = 1200, .components = 1});
  const Bytes small = ProgressiveJpeg({.width = 64, .height = 48, .components = 3});
  const Bytes manyScans = ProgressiveJpeg({.width = 64, .height = 48, .components = 1, .acScans = 1200});
  // Two JPEGs in one packet: the decoder takes the second at its own size.
  const auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes avi;
    int64_t maxPixels;     // the load's pixel limit (0: the default)
    TIEAbortKind refusal;  // iearNone: loads
    std::string text;      // of a refusal, when not empty
  };
  const Case cases[] = {
      {"huge, stated as its size", MjpegAvi({huge}, 8000, 8000), 0, iearTruncated, ""},
      {"huge, stated as 16 x 16", MjpegAvi({huge}, 16, 16), 0, iearTruncated, ""},
      // Bytes enough for its pixels, but its scan cannot fill its blocks.
      {"huge, padded", MjpegAvi({hugePadded}, 8000, 8000), 0, iearTruncated,
       "its scans hold too little data for 8000 x 8000 pixels"},
      {"larger than stated", MjpegAvi({full1200}, 16, 16), 0, iearDamaged,
       "holds a frame of 1200 x 1200 pixels in a stream of 16 x 16"},
      {"beyond the load's limit", MjpegAvi({full1200}, 1200, 1200), 1000000, iearTooLarge, ""},
      {"more scans than a picture needs", MjpegAvi({manyScans}, 64, 48), 0, iearUnsupported,
       "has more than 1000 scans"},
      {"a second frame that lies", MjpegAvi({small, huge}, 64, 48), 0, iearNone, ""},
      {"a huge JPEG behind a small one in its packet", MjpegAvi({joined(small, huge)}, 8000, 8000), 0, iearTruncated,
       ""},
      {"a huge JPEG behind a small one, stated small", MjpegAvi({joined(small, huge)}, 64, 48), 0, iearTruncated, ""},
      {"two small JPEGs in one packet", MjpegAvi({joined(small, small)}, 64, 48), 0, iearNone, ""},
      {"its stream's size", MjpegAvi({small}, 64, 48), 0, iearNone, ""},
      // Rounded up to whole blocks, or small enough to be taken as it is.
      {"stated a block smaller", MjpegAvi({small}, 60, 40), 0, iearNone, ""},
      {"small, stated as 16 x 16", MjpegAvi({small}, 16, 16), 0, iearNone, ""},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    if (c.maxPixels > 0) io.Params->MaxPicturePixels = c.maxPixels;
    avitest::LoadAvi(io, dir.path(), c.avi, 64 << 20);
    EXPECT_EQ(io.Aborting, c.refusal != iearNone) << DescribeAbortReason(io, false);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(c.refusal));
    if (!c.text.empty()) {
      EXPECT_EQ(io.AbortReason.Text(), c.text);
    }
    if (c.refusal == iearNone) {
      ASSERT_EQ(io.WorkBitmap->Width, 64);
      ASSERT_EQ(io.WorkBitmap->Height, 48);
      const TRGB px = io.WorkBitmap->GetPixelAsRGB(63, 47);
      EXPECT_NEAR(px.r, 128, 1);
      EXPECT_NEAR(px.g, 128, 1);
    }
  }
  // Found by the video fuzz target: a 75 KB AVI whose packet holds a
  // 2000 x 2000 JPEG and behind it an 8000 x 8000 progressive one of 13 KB
  // (800 MB in the decoder, loaded as a success). The first one's scans,
  // past scan headers that do not parse (which the decoder passes over
  // too), number more than a picture may have: it is refused there.
  {
    SCOPED_TRACE("the fuzz target's two JPEGs in one packet");
    TViruzIvIO io;
    io.Params->ImageIndex = 0;
    iotest::ExpectHeapPeakBelow(64 << 20, [&] {
      io.LoadFromFile(lftest::FixturePath("bounds/avi-mjpeg-two-jpegs-one-packet-fuzz.avi").string());
    });
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(iearUnsupported)) << DescribeAbortReason(io, false);
    EXPECT_EQ(io.AbortReason.Text(), "has more than 1000 scans");
  }
  // The frame that lies is refused when it is the one asked for.
  iotest::WriteFileBytes(dir / "second.avi", MjpegAvi({small, huge}, 64, 48));
  TViruzIvIO io;
  ASSERT_EQ(io.OpenAVIFile((dir / "second.avi").string()), 2);
  io.LoadAVIFrame(1);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearTruncated);
}

// The packet check walks a packet once, whatever markers it holds: a run
// of start-of-image markers before a small JPEG (each read as a JPEG's start,
// walked to the packet's end: 50 KB took 11 to 17 s) is walked asking for a
// stop once every 64 KB, at two sizes alike, and a stop ends it there.
TEST(VideoFrames, TheMotionJpegPacketCheckWalksOnceAndStops) {
  const Bytes jpeg = iotest::ProgressiveJpeg({.width = 64, .height = 48});
  constexpr int64_t kAskEvery = int64_t(64) << 10;
  for (const int64_t markerBytes : {int64_t(256) << 10, int64_t(1) << 20}) {
    SCOPED_TRACE(markerBytes);
    Bytes packet;
    for (int64_t i = 0; i < markerBytes; i += 2) packet.insert(packet.end(), {0xFF, 0xD8});
    packet.insert(packet.end(), jpeg.begin(), jpeg.end());
    const int64_t size = int64_t(packet.size());
    int64_t asked = 0;
    const TJpegFrameClaim claim = CheckJpegPacket(packet.data(), size, [&] {
      ++asked;
      return false;
    });
    EXPECT_EQ(int(claim.refusal), int(iearNone));
    EXPECT_EQ(claim.width, 64);
    EXPECT_GE(asked, size / kAskEvery - 1);
    EXPECT_LE(asked, size / kAskEvery);
    asked = 0;
    const TJpegFrameClaim stopped = CheckJpegPacket(packet.data(), size, [&] {
      ++asked;
      return true;
    });
    EXPECT_EQ(int(stopped.refusal), int(iearCancelled));
    EXPECT_EQ(asked, 1);
  }
}

// A request to stop is seen while a frame is read, before its decode: an
// owner's progress handler that asks to stop (as the folder browser's
// cancel does) leaves the picture as it was and says why.
TEST(VideoFrames, AStopIsSeenBeforeTheFrameIsDecoded) {
  lftest::ScratchDir dir;
  const fs::path path = dir / "clip.avi";
  iotest::WriteFileBytes(path, MjpegAvi({iotest::ProgressiveJpeg({.width = 64, .height = 48})}, 64, 48));
  TViruzIvIO io;
  io.WorkBitmap->Allocate(3, 2, ie24RGB);
  int calls = 0;
  io.OnProgress = [&](void*, int32_t percent) {
    ++calls;
    if (percent < 100) io.Aborting = true;
  };
  io.LoadFromFile(path.string());
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearCancelled);
  EXPECT_EQ(io.WorkBitmap->Width, 3);
}

// A valid clip in a coding no decoder takes is refused as such, naming
// the coding by its tag.
TEST(VideoTools, ACodingWithoutDecoderIsNamed) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  ASSERT_TRUE(MakeClip(dir / "clip.avi", "-c:v ffv1 -pix_fmt bgr0"));
  Bytes avi = iotest::ReadFileBytes(dir / "clip.avi");
  const std::string tag = "FFV1";
  for (size_t i = 0; i + 4 <= avi.size(); ++i)
    if (std::equal(tag.begin(), tag.end(), avi.begin() + long(i))) std::memcpy(avi.data() + i, "ZZZZ", 4);
  iotest::WriteFileBytes(dir / "unknown.avi", avi);
  TViruzIvIO io;
  EXPECT_EQ(io.OpenAVIFile((dir / "unknown.avi").string()), 0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(int(io.AbortReason.Kind()), int(iearUnsupported));
  EXPECT_EQ(io.AbortReason.Text(), "holds video coded as ZZZZ");
  io.LoadFromFile((dir / "unknown.avi").string());
  EXPECT_EQ(DescribeAbortReason(io, false), "it holds video coded as ZZZZ, which Lumaforge does not read");
}

// FFmpeg reads single pictures as one-frame clips; the video reader takes
// video containers only.
TEST(VideoFrames, PicturesAreNoVideo) {
  TViruzIvIO writer;
  writer.WorkBitmap->Assign(*iotest::Gradient(16, 8));
  for (TIOFileType type : {ioBMP, ioPNG, ioJPEG, ioGIF, ioTIFF}) {
    SCOPED_TRACE(int(type));
    auto saved = std::make_unique<TMemoryStream>();
    writer.SaveToStream(*saved, type);
    ASSERT_FALSE(writer.Aborting);
    saved->SetPosition(0);
    TIEVideoFile video;
    EXPECT_FALSE(video.Open(std::move(saved), TIEVideoFile::TContainer::Any));
  }
}

TEST(VideoTools, AviFramesAreTheFramesOfThatTime) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "ffv1.avi";
  // Lossless, in a pixel format that needs no colour conversion: every
  // byte must agree. A key frame every 10 frames makes seeks decode on.
  ASSERT_TRUE(MakeClip(clip, "-c:v ffv1 -pix_fmt bgr0 -g 10"));

  TViruzIvIO io;
  TFinishCounter counter;
  counter.Attach(io);
  ASSERT_EQ(io.OpenAVIFile(clip.string()), 60);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->AVI_FrameCount, 60);
  // Forwards, backwards, within one key-frame group and across them.
  const int order[] = {0, 1, 37, 59, 36, 12, 13, 14, 58, 9, 10};
  for (int index : order) {
    SCOPED_TRACE(index);
    io.LoadAVIFrame(index);
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(io.WorkBitmap->PixelFormat, ie24RGB);
    ASSERT_EQ(io.WorkBitmap->Width, kW);
    ASSERT_EQ(io.WorkBitmap->Height, kH);
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(5, 7).r, 4 * index);
    EXPECT_EQ(BitmapBytes(*io.WorkBitmap), FfmpegFrame(clip, index, 25));
  }
  EXPECT_EQ(counter.finished, int(std::size(order)));
  EXPECT_EQ(io.Params->AVI_FrameDelayTime, 40);
  EXPECT_EQ(io.Params->Width, kW);
  EXPECT_EQ(io.Params->BitsPerSample, 8);
  EXPECT_EQ(io.Params->SamplesPerPixel, 3);
  EXPECT_EQ(io.Params->DpiX, DefaultDpiX);

  // An index at or beyond the count (or negative) loads nothing, says so,
  // and still finishes.
  for (int index : {60, 61, -1}) {
    SCOPED_TRACE(index);
    io.LoadAVIFrame(index);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(5, 7).r, 40);  // frame 10 stays
  }
  EXPECT_EQ(counter.finished, int(std::size(order)) + 3);
  io.CloseAVIFile();
  io.LoadAVIFrame(0);
  EXPECT_TRUE(io.Aborting);

  // By name: frame Params.ImageIndex, the file's name and type.
  io.Params->ImageIndex = 17;
  io.LoadFromFile(clip.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(0, 0).r, 68);
  EXPECT_EQ(io.Params->FileType, ioAVI);
  EXPECT_EQ(io.Params->FileName, clip.string());
  EXPECT_EQ(ImageCountOfFile(clip.string()), 60);
  // The same by content first, and under a name no format claims.
  fs::copy_file(clip, dir / "clip.dat");
  for (const bool byContent : {true, false}) {
    SCOPED_TRACE(byContent ? "by content" : "unclaimed name");
    io.Params->ImageIndex = 17;
    if (byContent)
      io.LoadFromFileAuto(clip.string());
    else
      io.LoadFromFile((dir / "clip.dat").string());
    ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(0, 0).r, 68);
    EXPECT_EQ(io.Params->FileType, ioAVI);
  }
  // Frames are read from files: bytes in memory are refused, saying so.
  const Bytes bytes = iotest::ReadFileBytes(clip);
  TIEMemStream memory(bytes.data(), int64_t(bytes.size()));
  io.LoadFromStream(memory);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearUnsupported);
  EXPECT_NE(io.AbortReason.Text().find("AVI"), std::string::npos);
  // The AVI methods read AVI only.
  ASSERT_TRUE(MakeClip(dir / "ffv1.mkv", "-c:v ffv1 -pix_fmt bgr0"));
  EXPECT_EQ(io.OpenAVIFile((dir / "ffv1.mkv").string()), 0);
  EXPECT_TRUE(io.Aborting);
}

// Frame N is the frame shown at N's time, whatever order the coding
// decodes its frames in: it is the frame ffmpeg's decoder gives out N-th.
TEST(VideoTools, LossyClipsMatchTheReferenceDecoder) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  struct Case {
    const char* name;
    const char* codec;
    const char* rate;
    bool avi;
    int32_t delay;
    int32_t height = kH;
    // Frames of the file before the first picture shows (its encoder's
    // lag): frame N is picture N - lag, the first picture before it.
    int lag = 0;
  };
  const Case cases[] = {
      {"mjpeg.avi", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p", "30000/1001", true, 33},
      // An odd height under chroma halved in height: the frame's rows are
      // converted top down, where a bottom-up picture read its source
      // upside down and took each chroma row for its neighbour's.
      {"mpeg4-odd.avi", "-c:v mpeg4 -q:v 2 -g 12 -pix_fmt yuv420p", "25", true, 40, kH - 1},
      // B-frames: decode order differs from display order. An AVI keeps
      // decode times only, the decoder's delay behind them.
      {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -crf 12", "25", false, 40},
      {"mpeg4.mp4", "-c:v mpeg4 -q:v 2 -g 12", "25", false, 40},
      {"mpeg4-bframes.avi", "-c:v mpeg4 -vtag XVID -q:v 2 -g 12 -bf 2", "25", true, 40},
      {"h264-bframes.avi", "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -crf 12", "25", true, 40},
      // Xvid's packed B-frames (a B-frame in the chunk of the frame after
      // it), two empty chunks ahead of them for the encoder's lag.
      {"xvid-packed.avi", "-c:v libxvid -q:v 2 -g 12 -bf 2", "25", true, 40, kH, 2},
      // MPEG transport and program streams keep no index: their times are
      // found by searching, and a search lands anywhere, key frame or not.
      {"h264.ts", "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -crf 12", "25", false, 40},
      // Packs small enough for every frame to start one with its time, as
      // in a real program stream (FFmpeg estimates its duration from the
      // last time a pack states).
      {"mpeg2.mpg", "-c:v mpeg2video -q:v 2 -g 12 -bf 2 -packetsize 512", "25", false, 40},
      {"mpeg2.ts", "-c:v mpeg2video -q:v 2 -g 12 -bf 2", "25", false, 40},
      // High-definition colours (BT.709 matrix), as the stream states.
      {"h264-709.mp4",
       "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -c:v libx264 -crf 12 -g 12 "
       "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv",
       "25", false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir / c.name;
    ASSERT_TRUE(MakeClip(clip, c.codec, c.rate, c.height));
    const std::vector<Bytes> reference = videotest::FfmpegFrames(clip, kW, c.height);
    ASSERT_EQ(int(reference.size()), 60 - c.lag);
    TViruzIvIO io;
    if (c.avi) {
      ASSERT_EQ(io.OpenAVIFile(clip.string()), 60);
    } else {
      ASSERT_EQ(io.OpenMediaFile(clip.string()), 60);
      EXPECT_EQ(io.Params->MediaFile_FrameCount, 60);
      EXPECT_EQ(io.Params->Width, kW);
      EXPECT_EQ(io.Params->Height, c.height);
    }
    // The first frames, the last, a backward seek, reading on, and seeks
    // into the middle of a key-frame group.
    for (int index : {0, 1, 2, 5, 59, 23, 24, 11, 12, 47, 58}) {
      SCOPED_TRACE(index);
      if (c.avi) {
        io.LoadAVIFrame(index);
      } else {
        io.LoadFromMediaFile(index);
      }
      ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
      const int picture = std::max(index - c.lag, 0);
      // Neighbouring frames differ by 4 in red: every seek lands on its
      // frame; the pixels as the reference decoder gives them, through the
      // same conversion, at most a rounding apart.
      EXPECT_NEAR(MeanRed(*io.WorkBitmap), 4.0 * picture, 2);
      EXPECT_LE(MaxDifference(BitmapBytes(*io.WorkBitmap), reference[size_t(picture)]), 1);
    }
    EXPECT_EQ(c.avi ? io.Params->AVI_FrameDelayTime : io.Params->MediaFile_FrameDelayTime, c.delay);
    if (!c.avi) {
      EXPECT_EQ(io.Params->ImageIndex, 58);
    }
  }
}

TEST(VideoTools, CountEstimatedWhenTheContainerHasNone) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "ffv1.mkv";  // Matroska keeps no frame count
  ASSERT_TRUE(MakeClip(clip, "-c:v ffv1 -pix_fmt bgr0 -g 10"));
  TViruzIvIO io;
  ASSERT_EQ(io.OpenMediaFile(clip.string()), 60);
  EXPECT_TRUE(io.IsOpenMediaFile());
  // Every frame in order: reading on from the last frame.
  for (int index = 0; index < 60; ++index) {
    io.LoadFromMediaFile(index);
    ASSERT_FALSE(io.Aborting) << index;
    ASSERT_EQ(io.WorkBitmap->GetPixelAsRGB(3, 3).r, 4 * index) << index;
  }
  EXPECT_EQ(io.Params->MediaFile_FrameDelayTime, 40);
  io.LoadFromMediaFile(60);
  EXPECT_TRUE(io.Aborting);
  // Refused with its reason, as a frame past an AVI's count is.
  EXPECT_EQ(io.AbortReason.Kind(), iearDamaged);
  EXPECT_EQ(io.AbortReason.Text(), "has no frame 60: the file has 60 frames");
  EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(3, 3).r, 4 * 59);
  EXPECT_EQ(ImageCountOfFile(clip.string()), 60);
  io.CloseMediaFile();
  EXPECT_FALSE(io.IsOpenMediaFile());
}

TEST(VideoTools, ATimeWithoutItsOwnFrameShowsTheFrameBefore) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "gap.mkv";
  // Frames 20 to 24 dropped: frame 19 stays on screen for their times.
  ASSERT_TRUE(MakeClip(clip, "-vf \"select='not(between(n,20,24))'\" -fps_mode vfr -c:v ffv1 -pix_fmt bgr0"));
  TViruzIvIO io;
  // 60 frames kept, over the time of 65.
  ASSERT_EQ(io.OpenMediaFile(clip.string()), 65);
  const std::pair<int, int> shown[] = {{19, 19}, {22, 19}, {24, 19}, {25, 25}, {21, 19}, {20, 19}, {30, 30}};
  for (const auto& [index, frame] : shown) {
    SCOPED_TRACE(index);
    io.LoadFromMediaFile(index);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(0, 0).r, 4 * frame);
  }
}

// Sets the rate and scale of the first stream header (and the microseconds
// a frame of the main header) to 0.
void ZeroAviRates(Bytes& avi) {
  auto put32 = [&](size_t at, uint32_t v) {
    if (at + 4 <= avi.size()) std::memcpy(avi.data() + at, &v, 4);
  };
  for (size_t i = 0; i + 4 <= avi.size(); ++i) {
    if (std::memcmp(avi.data() + i, "avih", 4) == 0) put32(i + 8, 0);
    if (std::memcmp(avi.data() + i, "strh", 4) == 0) {
      put32(i + 8 + 20, 0);  // dwScale
      put32(i + 8 + 24, 0);  // dwRate
      break;
    }
  }
}

TEST(VideoTools, DamagedFilesFailCleanly) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  ASSERT_TRUE(MakeClip(dir / "good.avi", "-c:v ffv1 -pix_fmt bgr0 -g 10"));
  ASSERT_TRUE(MakeClip(dir / "good.mp4", "-c:v libx264 -pix_fmt yuv420p -g 12 -movflags +faststart"));
  ASSERT_TRUE(MakeClip(dir / "tail.mp4", "-c:v libx264 -pix_fmt yuv420p -g 12"));  // index at the end
  const Bytes avi = iotest::ReadFileBytes(dir / "good.avi");
  const Bytes mp4 = iotest::ReadFileBytes(dir / "good.mp4");
  const Bytes tail = iotest::ReadFileBytes(dir / "tail.mp4");
  auto prefix = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); };
  auto noisy = [](Bytes b) {
    uint32_t r = 12345;
    for (size_t i = b.size() / 3; i < b.size() * 2 / 3; ++i) {
      r = r * 1664525u + 1013904223u;
      b[i] = uint8_t(r >> 24);
    }
    return b;
  };
  Bytes aviGarbage = prefix(avi, 12);
  for (int i = 0; i < 5000; ++i) aviGarbage.push_back(uint8_t(i * 131 + 7));
  Bytes zeroRate = avi;
  ZeroAviRates(zeroRate);

  enum Expect { kNo, kYes, kEither };
  struct Case {
    const char* name;
    Bytes data;
    Expect opens, first, last;  // frame 0 and frames 58 and 59 load
    // Why an open or a frame fails (an empty file, and an AVI shorter than
    // its RIFF header says, is incomplete); iearNone: not checked.
    TIEAbortKind failure = iearNone;
  };
  const Case cases[] = {
      {"empty.avi", {}, kNo, kNo, kNo, iearTruncated},
      {"empty.mp4", {}, kNo, kNo, kNo, iearTruncated},
      {"riff-only.avi", prefix(avi, 12), kNo, kNo, kNo, iearTruncated},
      {"garbage.avi", aviGarbage, kNo, kNo, kNo, iearTruncated},
      {"headers-only.avi", prefix(avi, 600), kEither, kNo, kNo, iearTruncated},
      {"half.avi", prefix(avi, avi.size() / 2), kYes, kYes, kNo, iearTruncated},
      {"noise.avi", noisy(avi), kYes, kYes, kEither, iearDamaged},
      // A header that states no rate: FFmpeg's reader puts 25 in; nothing
      // divides by zero.
      {"zero-rate.avi", zeroRate, kYes, kYes, kYes},
      // The index comes first; the cut falls after the first key frame.
      {"cut.mp4", prefix(mp4, mp4.size() * 3 / 4), kYes, kYes, kNo},
      {"noise.mp4", noisy(mp4), kYes, kEither, kEither},
      {"no-index.mp4", prefix(tail, tail.size() / 2), kNo, kNo, kNo},
  };
  auto check = [](Expect e, bool got) { return e == kEither || got == (e == kYes); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    iotest::WriteFileBytes(path, c.data);
    const bool avi = path.extension() == ".avi";
    TViruzIvIO io;
    const int32_t count = avi ? io.OpenAVIFile(path.string()) : io.OpenMediaFile(path.string());
    EXPECT_TRUE(check(c.opens, count > 0)) << count;
    EXPECT_EQ(io.Aborting, count == 0);
    const auto checkFailure = [&] {
      if (io.Aborting && c.failure != iearNone) {
        EXPECT_EQ(int(io.AbortReason.Kind()), int(c.failure));
      }
    };
    checkFailure();
    if (count == 0) continue;
    // Frames after the first that fail give the first one's reason (a
    // failed load forgets the file's name: the second said "damaged").
    for (int index : {0, 58, 59}) {
      SCOPED_TRACE(index);
      if (avi) {
        io.LoadAVIFrame(index);
      } else {
        io.LoadFromMediaFile(index);
      }
      EXPECT_TRUE(check(index == 0 ? c.first : c.last, !io.Aborting));
      checkFailure();
      if (!io.Aborting) {
        EXPECT_EQ(io.WorkBitmap->Width, kW);
        EXPECT_EQ(io.WorkBitmap->Height, kH);
      }
    }
    if (std::string(c.name) == "zero-rate.avi") {
      EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(0, 0).r, 4 * 59);
      EXPECT_GE(io.Params->AVI_FrameDelayTime, 0);
    }
    // By name the same files load or fail through Aborting, never by a
    // crash or an exception.
    if (avi) {
      io.Params->ImageIndex = 0;
      EXPECT_NO_THROW(io.LoadFromFile(path.string()));
      if (io.Aborting) {
        EXPECT_TRUE(io.Params->FileName.empty());
      }
    }
  }
}

// FFmpeg's want of memory (its allocations held here to a largest size,
// from a few bytes to plenty) refuses the open or the frame of a 4K clip
// as too large, as a failed allocation of ours does, never as a damaged
// file.
TEST(VideoTools, FfmpegsWantOfMemoryIsTooLarge) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "clip.avi";
  ASSERT_TRUE(videotest::MakePatternClip(clip, 3840, 2160, 4, "-c:v mjpeg"));
  struct TLargestAllocation {
    explicit TLargestAllocation(size_t bytes) { av_max_alloc(bytes); }
    ~TLargestAllocation() { av_max_alloc(INT_MAX); }  // FFmpeg's own
  };
  int openRefused = 0, frameRefused = 0, read = 0;
  for (size_t largest = 256; largest <= (size_t(4) << 20); largest *= 2) {
    SCOPED_TRACE(largest);
    TViruzIvIO io;
    const TLargestAllocation limit(largest);
    const int32_t count = io.OpenAVIFile(clip.string());
    if (count > 0) io.LoadAVIFrame(2);
    if (io.Aborting) {
      EXPECT_EQ(int(io.AbortReason.Kind()), int(iearTooLarge)) << io.AbortReason.Text();
    }
    if (count == 0)
      ++openRefused;
    else if (io.Aborting)
      ++frameRefused;
    else
      ++read;
  }
  EXPECT_GT(openRefused, 0);
  EXPECT_GT(frameRefused, 0);
  EXPECT_GT(read, 0);
}

}  // namespace
