// The codings of video the editor reads, and those it refuses: every
// coding read loads the frames the reference decoder gives, with what its
// decoder holds charged to the load; any other is refused by name before a
// decoder opens; a stream header that sets a decoder up for far more than
// the file's bytes is refused as damaged; JPEG 2000 frames are read by the
// editor's own reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avitest_util.h"
#include "imageio/codecs/avi/videocodingnames.h"
#include "imageio/codecs/avi/videoframe.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "iotest_util.h"
#include "jpeg2000test_util.h"
#include "platform/nalunits.h"
#include "platform/videobounds.h"
#include "platform/videofile.h"
#include "support/testsupport.h"
#include "videotest_util.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

namespace fs = std::filesystem;
using avitest::Avi;
using avitest::Tag;
using iotest::Bytes;

// Every coding read, as ffmpeg encodes it: the file's name (its container
// by the extension) and the encoder's options. Sizes are given where the
// coding has fixed ones.
struct TCodingClip {
  const char* file;
  const char* options;
};
const TCodingClip kCodingClips[] = {
    {"mjpeg.avi", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p"},
    {"rawvideo.avi", "-c:v rawvideo -pix_fmt bgr24"},
    {"msvideo1.avi", "-c:v msvideo1"},
    {"cinepak.avi", "-c:v cinepak"},
    {"zmbv.avi", "-c:v zmbv -pix_fmt bgr0"},
    {"huffyuv.avi", "-c:v huffyuv -pix_fmt rgb24"},
    {"ffvhuff.avi", "-c:v ffvhuff -pix_fmt yuv420p"},
    {"ffv1.avi", "-c:v ffv1 -pix_fmt bgr0"},
    {"dvvideo.avi", "-s 720x576 -c:v dvvideo -pix_fmt yuv422p"},
    {"mpeg4.avi", "-c:v mpeg4 -q:v 2 -g 12"},
    {"msmpeg4v2.avi", "-c:v msmpeg4v2 -q:v 2"},
    {"msmpeg4v3.avi", "-c:v msmpeg4 -q:v 2"},
    {"h264.avi", "-c:v libx264 -crf 12 -bf 0 -g 12 -pix_fmt yuv420p"},
    // B-frames: decode order differs from display order.
    {"h264.mkv", "-c:v libx264 -crf 12 -bf 2 -g 12 -pix_fmt yuv420p"},
    {"h263.3gp", "-s 176x144 -c:v h263 -q:v 2"},
    {"h263p.avi", "-c:v h263p -q:v 2"},
    {"flv1.flv", "-c:v flv -q:v 2"},
    {"wmv1.wmv", "-c:v wmv1 -q:v 2"},
    {"wmv2.wmv", "-c:v wmv2 -q:v 2"},
    {"mpeg1video.mkv", "-c:v mpeg1video -q:v 2 -bf 2"},
    {"mpeg2video.mkv", "-c:v mpeg2video -q:v 2 -bf 2"},
    {"hevc.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p"},
    {"vp8.webm", "-c:v libvpx -b:v 2M -deadline realtime -cpu-used 8"},
    {"vp9.webm", "-c:v libvpx-vp9 -b:v 2M -deadline realtime -cpu-used 8"},
};

bool IsAvi(const fs::path& clip) { return clip.extension() == ".avi"; }

// The load failed, of `kind`, with the reason `text`.
void ExpectRefused(const TViruzIvIO& io, TIEAbortKind kind, const std::string& text) {
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(int(io.AbortReason.Kind()), int(kind));
  EXPECT_EQ(io.AbortReason.Text(), text);
}

TEST(VideoCodingTools, EveryCodingReadGivesTheReferenceDecodersFrames) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  for (const TCodingClip& c : kCodingClips) {
    SCOPED_TRACE(c.file);
    const fs::path clip = dir / c.file;
    ASSERT_TRUE(videotest::MakeClip(clip, c.options, "25", videotest::kH, 12));
    TViruzIvIO io;
    const bool avi = IsAvi(clip);
    ASSERT_EQ(avi ? io.OpenAVIFile(clip.string()) : io.OpenMediaFile(clip.string()), 12)
        << DescribeAbortReason(io, false);
    for (const int index : {0, 7}) {
      SCOPED_TRACE(index);
      if (avi)
        io.LoadAVIFrame(index);
      else
        io.LoadFromMediaFile(index);
      ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
      // The frame's number in its red (the lossy codings keep flat colours
      // within a few levels); the first frame against ffmpeg's own
      // decode, through the same conversion.
      EXPECT_NEAR(videotest::MeanRed(*io.WorkBitmap), 4.0 * index, 4);
      if (index == 0) {
        EXPECT_LE(videotest::MaxDifference(videotest::BitmapBytes(*io.WorkBitmap), videotest::FfmpegFrame(clip, 0, 25)),
                  1);
      }
    }
  }
}

// A stream of palette indices gets its palette after every seek: FFmpeg's
// demuxer hands it to the decoder once, with the first packet, which the
// stream probe reads (every frame loaded black). Each frame is the one
// ffmpeg decodes reading from the start, pixel for pixel: ffmpeg's own
// 8-bit uncompressed AVI (rows top down), one stored bottom up, 8-bit MS
// Video 1 and Cinepak; MS RLE's decoder reads the header's palette itself.
TEST(VideoCodingTools, PalettedStreamsKeepTheirPaletteAfterEverySeek) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  constexpr uint32_t kW = 64, kH = 48, kFrames = 12;
  const auto avi = [&](uint32_t compression, Bytes (*frame)(uint32_t, uint32_t, uint32_t)) {
    avitest::Stream s{compression, kW, kH, 8, avitest::NumberPalette(), {}};
    for (uint32_t k = 0; k < kFrames; ++k) s.frames.push_back(frame(kW, kH, k));
    return Avi({s});
  };
  const auto rle = [](uint32_t w, uint32_t h, uint32_t k) { return avitest::Rle8Frame(w, h, uint8_t(k + 5)); };
  struct Case {
    const char* name;
    Bytes avi;  // empty: ffmpeg's own
    int32_t width, height;
    int frames;
  };
  const Case cases[] = {
      {"ffmpeg pal8", {}, 176, 144, 50},
      {"bottom up", avi(0, &avitest::Raw8BottomUpFrame), kW, kH, kFrames},
      {"MS Video 1", avi(Tag("CRAM"), &avitest::MsVideo1Pal8Frame), kW, kH, kFrames},
      {"Cinepak", avi(Tag("cvid"), &avitest::CinepakPal8Frame), kW, kH, kFrames},
      {"MS RLE", avi(1, rle), kW, kH, kFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir / "pal8.avi";
    if (c.avi.empty()) {
      ASSERT_TRUE(
          iotest::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25:duration=2 -vf format=pal8 "
                      "-c:v rawvideo -pix_fmt pal8 '" +
                      clip.string() + "'"));
    } else {
      iotest::WriteFileBytes(clip, c.avi);
    }
    const std::vector<Bytes> reference = videotest::FfmpegFrames(clip, c.width, c.height);
    ASSERT_EQ(int(reference.size()), c.frames);
    TViruzIvIO io;
    ASSERT_EQ(io.OpenAVIFile(clip.string()), c.frames) << DescribeAbortReason(io, false);
    // The first frame, reading on, a seek back and one forward.
    for (const int index : {0, 1, c.frames - 1, 3, 4}) {
      SCOPED_TRACE(index);
      io.LoadAVIFrame(index);
      ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
      EXPECT_EQ(videotest::BitmapBytes(*io.WorkBitmap), reference[size_t(index)]);
    }
  }
}

// A container that states no frame size (MPEG transport and program
// streams) leaves it to the stream's parser, read before the decoder is set
// up for it; FLV's Sorenson frames have no parser (the decoder is set up
// for kUnstatedFramePixels).
TEST(VideoCodingTools, StreamsWithoutAStatedSizeAreSizedByTheirParser) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  struct Case {
    const char* file;
    const char* options;
    int32_t width, height;
  };
  const Case cases[] = {
      {"h264.ts", "-c:v libx264 -pix_fmt yuv420p", videotest::kW, videotest::kH},
      {"mpeg2video.mpg", "-c:v mpeg2video", videotest::kW, videotest::kH},
      {"flv1.flv", "-c:v flv", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path clip = dir / c.file;
    ASSERT_TRUE(videotest::MakeClip(clip, c.options, "25", videotest::kH, 12));
    TIEVideoFile video;
    ASSERT_TRUE(OpenVideoFile(video, clip.string(), TIEVideoFile::TContainer::Any));
    EXPECT_EQ(video.StatedWidth(), 0);
    EXPECT_EQ(video.Width(), c.width);
    EXPECT_EQ(video.Height(), c.height);
  }
}

// What each decoder holds is charged to the load: the heap at its peak,
// frames of 1280 x 720 (past the size every decoder is charged for
// whatever it states) decoded on as many threads as the machine gives
// them, stays within what the budget was charged, but for the demuxer's
// own records and the packets (the file's bytes) it reads. A coding whose
// decoder keeps nothing by the frame's size is tried small.
TEST(VideoCodingTools, WhatEachDecoderHoldsIsCharged) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  if (!lftest::HeapPeak::Available()) GTEST_SKIP() << "needs the address sanitizer's heap hooks";
  lftest::ScratchDir dir;
  constexpr int64_t kUncharged = int64_t(2) << 20;
  for (const TCodingClip& c : kCodingClips) {
    SCOPED_TRACE(c.file);
    const fs::path clip = dir / c.file;
    const TVideoCodingCost* cost = VideoCodingCost(clip.stem().string());
    ASSERT_TRUE(cost);
    const bool bySize = cost->contextBytesPerPixel > 0 || cost->sideBytesPerPixel > 0;
    const std::string size = bySize && std::string(c.options).find("-s ") != 0 ? "-s 1280x720 " : "";
    ASSERT_TRUE(videotest::MakeClip(clip, size + c.options, "25", videotest::kH, 3));
    std::atomic<bool> aborting{false};
    TIEAbortReason reason;
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    auto budget = std::make_shared<TIEResourceBudget>(kDefaultResourceLimits, &progress);
    const TIEResourceScope scope(budget);
    lftest::HeapPeak heap;
    {
      TIEVideoFile video;
      const TVideoLoadGuard guard(video, progress);
      ASSERT_TRUE(OpenVideoFile(video, clip.string(), TIEVideoFile::TContainer::Any));
      TIEBitmap bitmap;
      for (int64_t index = 0; index < 3; ++index) EXPECT_EQ(int(ReadVideoFrame(video, index, bitmap)), int(iearNone));
    }
    EXPECT_LE(heap.Bytes(), budget->Peak() + int64_t(fs::file_size(clip)) + kUncharged);
  }
}

// Codings not read are refused before any decoder opens, by the names
// people know them by (FFmpeg's decoder names are "wmv3", "vp6f"), or by
// the file's tag for a coding FFmpeg does not know: their headers state
// frames of 4000 x 4000, which a decoder would set up.
TEST(VideoCodings, CodingsNotReadAreRefusedByNameBeforeADecoderOpens) {
  struct Case {
    const char* tag;
    const char* named;
  };
  const Case cases[] = {
      {"WMV3", "Windows Media 9"},
      {"VP6F", "VP6"},
      {"tscc", "TechSmith Screen Capture"},
      {"MPNG", "PNG"},
      {"AV01", "AV1"},
      {"ZZZZ", "ZZZZ"},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    Bytes frame(4096);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 37 + 11);
    TViruzIvIO io;
    avitest::LoadAvi(io, dir.path(), Avi({{Tag(c.tag), 4000, 4000, 24, {}, {frame, frame}}}), 8 << 20);
    ExpectRefused(io, iearUnsupported, std::string("holds video coded as ") + c.named);
  }
}

// Every coding read has the name people know it by, for the reasons given
// about it.
TEST(VideoCodings, EveryCodingReadHasTheNamePeopleKnow) {
  for (const TVideoCodingCost& c : kVideoCodings) {
    SCOPED_TRACE(c.coding);
    EXPECT_NE(KnownVideoCodingName(c.coding), c.coding);
  }
  EXPECT_EQ(KnownVideoCodingName(kJpeg2000Coding), "JPEG 2000");
  EXPECT_EQ(KnownVideoCodingName("theora"), "Theora");
}

// Indeo AVIs (Intel's codings of the 1990s, which the system's own codecs
// read) open a decoder: no encoder makes them, so their streams here hold
// frames no decoder can read, which fail as damaged, not as a coding not
// read. An Indeo 4 picture that states frames far larger than its stream
// does is refused before the decoder sets its planes up for it.
TEST(VideoCodings, IndeoStreamsOpenTheirDecoder) {
  Bytes junk(512);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
  struct Case {
    const char* tag;
    Bytes frame;
    int64_t heapLimit;
  };
  const Case cases[] = {
      {"RT21", junk, 24 << 20},
      {"IV31", junk, 24 << 20},
      {"IV32", junk, 24 << 20},
      {"IV41", junk, 24 << 20},
      {"IV41", avitest::Indeo4PictureStart(8000, 8000), 24 << 20},
      {"IV50", junk, 24 << 20},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const fs::path path = dir / "clip.avi";
    iotest::WriteFileBytes(path, Avi({{Tag(c.tag), 320, 240, 24, {}, {c.frame, c.frame}}}));
    TViruzIvIO io;
    ASSERT_EQ(io.OpenAVIFile(path.string()), 2) << DescribeAbortReason(io, false);
    iotest::ExpectHeapPeakBelow(c.heapLimit, [&] { io.LoadAVIFrame(1); });
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(iearDamaged)) << DescribeAbortReason(io, false);
  }
}

// A stream header whose frames would set its decoder up for far more than
// the file's bytes can hold is refused as damaged before the decoder
// opens: a 604-byte AVI of four ZMBV streams of 7,800 x 7,800 pixels cost
// a gigabyte and 10 s. One whose data can fill its frames loads.
TEST(VideoCodings, StreamHeadersTheBytesCannotJustifyAreRefused) {
  using avitest::Stream;
  using avitest::ZmbvKeyFrame;
  const Stream zmbvHuge{Tag("ZMBV"), 7800, 7800, 32, {}, {}};
  Stream zmbvHugeFrame = zmbvHuge;
  zmbvHugeFrame.frames = {Bytes(64, 0)};
  Bytes accessUnit = {0, 0, 0, 1, 0x09, 0xF0};  // an access unit delimiter, then nothing
  accessUnit.resize(256);
  const Stream h264Huge{Tag("H264"), 20000, 20000, 24, {}, {accessUnit}};
  const Stream zmbvFilled{Tag("ZMBV"), 1000, 1000, 8, {}, {ZmbvKeyFrame(1000, 1000, 5)}};
  struct Case {
    const char* name;
    Bytes avi;
    std::string text;  // of the refusal; empty: loads
  };
  const Bytes oneStream = Avi({zmbvHuge});
  const Bytes fourStreams = Avi({zmbvHuge, zmbvHuge, zmbvHuge, zmbvHuge});
  const Bytes withFrame = Avi({zmbvHugeFrame});
  const Bytes h264 = Avi({h264Huge});
  const auto refusal = [](const char* coding, int side, const Bytes& file) {  // the coding as people know it
    return std::string("declares ") + coding + " frames of " + std::to_string(side) + " x " + std::to_string(side) +
           " pixels, far more than its " + std::to_string(file.size()) + " bytes can hold";
  };
  const Case cases[] = {
      {"ZMBV, no frame", oneStream, refusal("ZMBV", 7800, oneStream)},
      {"ZMBV, four streams", fourStreams, refusal("ZMBV", 7800, fourStreams)},
      {"ZMBV, a 64-byte frame", withFrame, refusal("ZMBV", 7800, withFrame)},
      {"H.264, 20000 x 20000", h264, refusal("H.264", 20000, h264)},
      {"ZMBV, every pixel coded", Avi({zmbvFilled}), ""},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    avitest::LoadAvi(io, dir.path(), c.avi, 48 << 20);
    EXPECT_EQ(io.Aborting, !c.text.empty()) << DescribeAbortReason(io, false);
    if (!c.text.empty()) {
      ExpectRefused(io, iearDamaged, c.text);
    } else {
      EXPECT_EQ(io.WorkBitmap->Width, 1000);
      EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(999, 999).r, 20);
    }
  }
}

// `avi` (of one stream, from Avi) with a chunk `tag` stating `statedSize`
// bytes and holding `data` after the stream's format; the stream's list
// states `listClaims` bytes more than it holds.
Bytes WithStreamChunk(Bytes avi, const char* tag, uint32_t statedSize, const Bytes& data, uint32_t listClaims) {
  const auto le32 = [&](size_t at) {
    return uint32_t(avi[at] | avi[at + 1] << 8 | avi[at + 2] << 16 | avi[at + 3] << 24);
  };
  const auto add32 = [&](size_t at, uint32_t more) {
    const uint32_t v = le32(at) + more;
    for (int i = 0; i < 4; ++i) avi[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  const size_t strl =
      size_t(std::search(avi.begin(), avi.end(), std::begin("strl"), std::end("strl") - 1) - avi.begin());
  const size_t strf =
      size_t(std::search(avi.begin(), avi.end(), std::begin("strf"), std::end("strf") - 1) - avi.begin());
  Bytes chunk(tag, tag + 4);
  for (int i = 0; i < 4; ++i) chunk.push_back(uint8_t(statedSize >> (8 * i)));
  chunk.insert(chunk.end(), data.begin(), data.end());
  avi.insert(avi.begin() + std::ptrdiff_t(strf + 8 + le32(strf + 4)), chunk.begin(), chunk.end());
  add32(strl - 4, uint32_t(chunk.size()) + listClaims);  // the stream's list
  add32(16, uint32_t(chunk.size()));                     // the header list
  add32(4, uint32_t(chunk.size()));                      // the file
  return avi;
}

// FFmpeg's reader of a container makes what a header states at the size it
// states, then reads it: a claim the file's bytes cannot fill is damaged,
// never "too large" with the advice to raise the memory limit, at a limit
// that refuses the claim as at one that lets it be made (the worker's limit
// on its memory stood for here by FFmpeg's own on one allocation).
TEST(VideoCodings, ContainerClaimsTheBytesCannotFillAreDamagedAtEveryLimit) {
  const Bytes clip = Avi({{Tag("ZMBV"), 64, 48, 8, {}, {avitest::ZmbvKeyFrame(64, 48, 5)}}});
  struct Case {
    const char* name;
    Bytes avi;
    int64_t limitMB;
  };
  const Bytes name = WithStreamChunk(clip, "strn", 0x6E000000, {'c', 'l', 'i', 'p'}, 0);
  const Bytes setUp = WithStreamChunk(clip, "strd", 0x3C000000, Bytes(16, 1), 0x3C000000);
  const Case cases[] = {{"a stream name of 1.85 GB, at 300 MB", name, 300},
                        {"a stream name of 1.85 GB, at 1500 MB", name, 1500},
                        {"set-up data of 1 GB, at 300 MB", setUp, 300}};
  struct TLargestAllocation {
    explicit TLargestAllocation(size_t bytes) { av_max_alloc(bytes); }
    ~TLargestAllocation() { av_max_alloc(INT_MAX); }  // FFmpeg's own
  };
  lftest::ScratchDir dir;
  const fs::path path = dir / "clip.avi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iotest::WriteFileBytes(path, c.avi);
    TViruzIvIO io;
    io.Params->MaxLoadMemory = c.limitMB << 20;
    io.Params->ImageIndex = 0;
    {
      const TLargestAllocation limit(size_t(c.limitMB) << 20);
      io.LoadFromFile(path.string());
    }
    ExpectRefused(
        io, iearDamaged,
        "states parts of its container far larger than its " + std::to_string(c.avi.size()) + " bytes can hold");
  }
}

// What a decoder keeps while it decodes (its pictures, the reference
// frames a stream asks it to keep among them, and its threads) is weighed
// against the file's bytes as the one picture its header states is: 35 KB
// of H.264 asking 16 reference frames of 4096 x 2304 held 709 MB by frame
// 39 (340 MB here under the address sanitizer), and is refused with the
// reason; at 640 x 360 the same stream loads ffmpeg's own frame.
TEST(VideoCodingTools, ReferenceFramesAndThreadsAreWeighedAgainstTheFilesBytes) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  struct Case {
    int32_t width, height;
    bool loads;
    int64_t heapLimit;
  };
  const Case cases[] = {
      {4096, 2304, false, 192 << 20},
      {640, 360, true, 96 << 20},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const fs::path clip = dir / "refs.avi";
    ASSERT_TRUE(videotest::MakeManyReferencesClip(clip, c.width, c.height, 40));
    ASSERT_LT(fs::file_size(clip), 64u << 10);
    TViruzIvIO io;
    ASSERT_EQ(io.OpenAVIFile(clip.string()), 40) << DescribeAbortReason(io, false);
    iotest::ExpectHeapPeakBelow(c.heapLimit, [&] { io.LoadAVIFrame(39); });
    EXPECT_EQ(io.Aborting, !c.loads) << DescribeAbortReason(io, false);
    if (c.loads) {
      EXPECT_EQ(videotest::BitmapBytes(*io.WorkBitmap), videotest::FfmpegFrame(clip, 39, 25));
    } else {
      ExpectRefused(io, iearDamaged, "needs far more memory to decode frame 39 than its data can justify");
    }
  }
}

// A file of up to 2 MB gets no more than the free amount for what its
// decoder keeps, its threads' contexts and pictures in flight among it,
// however many processors the machine has: a hostile file's bound holds
// with the editor and the frame it is handed. 1.4 MB of 4096 x 2304
// H.264, decoded on nine threads, was charged (and held) 470 MB; on as
// many threads as fit, its frames are ffmpeg's still.
TEST(VideoCodingTools, LargeFramesOfASmallFileAreDecodedWithinTheFreeAmount) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "large.avi";
  ASSERT_TRUE(videotest::MakePatternClip(clip, 4096, 2304, 24,
                                         "-c:v libx264 -preset ultrafast -crf 40 -bf 0 -pix_fmt yuv420p"));
  ASSERT_LT(fs::file_size(clip), 2u << 20);
  iotest::TestProgress progress;
  auto budget = std::make_shared<TIEResourceBudget>(kDefaultResourceLimits, &progress);
  const TIEResourceScope scope(budget);
  TIEBitmap bitmap;
  {
    TIEVideoFile video;
    const TVideoLoadGuard guard(video, progress);
    ASSERT_TRUE(OpenVideoFile(video, clip.string(), TIEVideoFile::TContainer::Avi));
    ASSERT_EQ(int(ReadVideoFrame(video, 23, bitmap)), int(iearNone)) << progress.reason.Text();
  }
  EXPECT_EQ(videotest::BitmapBytes(bitmap), videotest::FfmpegFrame(clip, 23, 25));
  const int64_t frameBytes = int64_t(4096) * 2304 * 3;
  EXPECT_LE(budget->Peak(), kFreeDecodingBytes + frameBytes);
}

// A stream of a single frame is decoded on one thread: more only add
// their contexts (a frame's worth of tables each) and wait for frames that
// never come. What the decoder holds after it opens is one context.
TEST(VideoCodingTools, ASingleFrameIsDecodedOnOneThread) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "one.avi";
  ASSERT_TRUE(videotest::MakeManyReferencesClip(clip, 1920, 1080, 1));
  TIEVideoFile video;
  ASSERT_TRUE(OpenVideoFile(video, clip.string(), TIEVideoFile::TContainer::Avi));
  const TVideoCodingCost* cost = VideoCodingCost("h264");
  ASSERT_TRUE(cost);
  const double pixels = (1920.0 + kDecoderMarginColumns) * (1088.0 + kDecoderMarginRows);
  const double context = double(cost->contextBytes) + cost->contextBytesPerPixel * pixels;
  EXPECT_LT(double(video.HeldBytes()), 1.5 * context);
  TIEBitmap bitmap;
  EXPECT_EQ(int(ReadVideoFrame(video, 0, bitmap)), int(iearNone));
}

// Every frame thread keeps the NAL units of its packet: a stream of
// one-macroblock slices (8,160 a frame) is decoded on one thread, and its
// last frame is ffmpeg's.
TEST(VideoCodingTools, ManySlicesAPacketAreDecodedOnOneThread) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "slices.avi";
  ASSERT_TRUE(videotest::MakePatternClip(
      clip, 1920, 1080, 3, "-c:v libx264 -preset ultrafast -x264-params slice-max-mbs=1 -bf 0 -pix_fmt yuv420p"));
  TIEVideoFile video;
  ASSERT_TRUE(OpenVideoFile(video, clip.string(), TIEVideoFile::TContainer::Avi));
  const TVideoCodingCost* cost = VideoCodingCost("h264");
  ASSERT_TRUE(cost);
  const double pixels = (1920.0 + kDecoderMarginColumns) * (1088.0 + kDecoderMarginRows);
  const double oneThread = double(cost->contextBytes) + cost->contextBytesPerPixel * pixels + 8160.0 * kSliceStateBytes;
  // One thread's units charged, and no second thread's.
  EXPECT_GE(double(video.HeldBytes()), 8160.0 * kSliceStateBytes);
  EXPECT_LT(double(video.HeldBytes()), 1.5 * oneThread);
  TIEBitmap bitmap;
  ASSERT_EQ(int(ReadVideoFrame(video, 2, bitmap)), int(iearNone));
  EXPECT_EQ(videotest::BitmapBytes(bitmap), videotest::FfmpegFrame(clip, 2, 25));
}

// NAL units counted from a packet's bytes: after start codes of three or
// four bytes, or after lengths of the size the stream states.
TEST(VideoCodingTools, NalUnitsAreCountedFromThePacket) {
  struct Case {
    const char* name;
    Bytes packet;
    int lengthBytes;
    int64_t units;
  };
  const Case cases[] = {
      {"start codes", {0, 0, 0, 1, 0x65, 7, 0, 0, 1, 0x41, 0, 0, 2, 0, 0, 1, 0x41}, 0, 3},
      {"no start code", {0, 1, 0, 1, 1, 1}, 0, 0},
      {"lengths of 4", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}, 4, 2},
      {"lengths of 2, the last cut short", {0, 1, 0x65, 0, 9, 0x41}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountNalUnits(c.packet.data(), int64_t(c.packet.size()), c.lengthBytes), c.units);
  }
}

// The stream probe opens no decoder and the streams not read get none:
// sixteen ZMBV streams of 1024 x 1024 (each decoder 13 MB once its key
// frame is decoded) cost one decoder's memory, and 64 MS RLE streams
// load as one.
TEST(VideoCodings, OnlyTheStreamReadGetsADecoder) {
  using avitest::Stream;
  std::vector<Stream> zmbv, rle;
  for (uint8_t k = 0; k < 16; ++k)
    zmbv.push_back({Tag("ZMBV"), 1024, 1024, 8, {}, {avitest::ZmbvKeyFrame(1024, 1024, uint8_t(k + 5))}});
  for (uint8_t k = 0; k < 64; ++k)
    rle.push_back({1, 320, 240, 8, avitest::NumberPalette(), {avitest::Rle8Frame(320, 240, uint8_t(k + 5))}});
  struct Case {
    const char* name;
    Bytes avi;
    int32_t width;
    int64_t heapLimit;
  };
  const Case cases[] = {
      {"16 ZMBV streams", Avi(zmbv), 1024, 40 << 20},
      {"64 MS RLE streams", Avi(rle), 320, 16 << 20},
  };
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    avitest::LoadAvi(io, dir.path(), c.avi, c.heapLimit);
    ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
    EXPECT_EQ(io.WorkBitmap->Width, c.width);
    // The first stream's frame: palette entry 5.
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(1, 1).r, 20);
  }
}

// Every packet may cost the decoder a frame's worth of work, however few
// its bytes: the decoding one frame asks for is held to what the packets
// read justify, each byte of the file once. MS RLE streams of 1000 x 1000
// whose first frame fills the picture reach frame 1500 (1.5 G pixels of
// frames) and not frame 4000: one whose frames after the first are
// two-byte packets (each a copy of the frame before), and one whose index
// names its two chunks, the full frame and the copy, again and again (the
// full frame's bytes were credited at every read: 482 KB of H.264 so named
// cost 12 s and 450 MB for frame 300).
TEST(VideoCodings, ReachingAFrameTakesNoMoreDecodingThanTheDataJustify) {
  const Bytes full = avitest::Rle8Frame(1000, 1000, 5), copy = {0, 1};  // the end of the bitmap: nothing changes
  avitest::Stream twoBytes{1, 1000, 1000, 8, avitest::NumberPalette(), {full}, false};
  twoBytes.frames.resize(4001, copy);
  avitest::Stream sameChunks{1, 1000, 1000, 8, avitest::NumberPalette(), {full, copy}, false};
  for (uint32_t k = 0; k < 4001; ++k) sameChunks.indexed.push_back(k < 2 ? 0 : k % 2);
  // JPEG 2000 frames are decoded only when shown: those read on the way
  // cost what decoding them would.
  const Bytes flat = jp2test::EmptyPacketStream({.W = 1000, .H = 1000, .Comps = 1, .Data = jp2test::OnePacketBody()});
  avitest::Stream jpeg2000{Tag("MJ2C"), 1000, 1000, 24, {}, {flat, flat}, false};
  jpeg2000.indexed = sameChunks.indexed;
  struct Case {
    const char* name;
    avitest::Stream stream;
    int red;  // of frame 1500; -1: not looked at
  };
  const Case cases[] = {{"two-byte packets", twoBytes, 20},
                        {"an index naming the same chunks", sameChunks, 20},
                        {"JPEG 2000 frames, an index naming the same chunks", jpeg2000, -1}};
  lftest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "clip.avi";
    iotest::WriteFileBytes(path, Avi({c.stream}));
    TViruzIvIO io;
    ASSERT_EQ(io.OpenAVIFile(path.string()), 4001);
    io.LoadAVIFrame(1500);
    ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
    if (c.red >= 0) {
      EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(10, 10).r, c.red);
    }
    io.LoadAVIFrame(4000);
    ExpectRefused(io, iearDamaged, "needs far more decoding to reach frame 4000 than its data can justify");
  }
}

// An AVI's headers may state any number of frames: where its index lists
// fewer, the file has those (2,147,483,647 stated over an index of two).
// A frame past them is refused, saying how many there are, by number and
// by name.
TEST(VideoCodings, AnAvisFramesAreThoseItsIndexLists) {
  avitest::Stream stream{1, 32, 32, 8, avitest::NumberPalette(), {avitest::Rle8Frame(32, 32, 5)}};
  stream.frames.push_back(avitest::Rle8Frame(32, 32, 6));
  stream.statedFrames = 0x7FFFFFFF;
  lftest::ScratchDir dir;
  const fs::path path = dir / "clip.avi";
  iotest::WriteFileBytes(path, Avi({stream}));
  TViruzIvIO io;
  ASSERT_EQ(io.OpenAVIFile(path.string()), 2);
  io.LoadAVIFrame(1);
  ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
  EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(10, 10).r, 24);
  for (const int index : {2, 1200, -1}) {
    SCOPED_TRACE(index);
    io.LoadAVIFrame(index);
    ExpectRefused(io, iearDamaged, "has no frame " + std::to_string(index) + ": the file has 2 frames");
  }
  io.CloseAVIFile();
  io.Params->ImageIndex = 1200;
  io.LoadFromFile(path.string());
  ExpectRefused(io, iearDamaged, "has no frame 1200: the file has 2 frames");

  // An index that places its last frame where the data hold no chunk of
  // its time: refused in words too.
  stream.statedFrames = 0;
  for (uint32_t k = 0; k < 1201; ++k) stream.indexed.push_back(k % 2);
  iotest::WriteFileBytes(path, Avi({stream}));
  ASSERT_EQ(io.OpenAVIFile(path.string()), 1201);
  io.LoadAVIFrame(1200);
  ExpectRefused(io, iearDamaged, "has no frame 1200 that can be decoded");
}

// JPEG 2000 frames (MJ2C) are read by the editor's JPEG 2000 reader, never
// by FFmpeg's decoder (a 422-byte frame cost it a gigabyte and 16 s): they
// load as the reference decoder gives them, and a frame the reader refuses
// ends the load with the reader's own reason.
TEST(VideoCodingTools, JpegTwoThousandFramesAreReadByTheEditorsReader) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "mj2c.avi";
  ASSERT_TRUE(videotest::MakeClip(clip, "-c:v jpeg2000 -pred 1 -pix_fmt rgb24", "25", videotest::kH, 12));
  TViruzIvIO io;
  ASSERT_EQ(io.OpenAVIFile(clip.string()), 12) << DescribeAbortReason(io, false);
  for (const int index : {0, 7}) {
    SCOPED_TRACE(index);
    io.LoadAVIFrame(index);
    ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
    EXPECT_EQ(videotest::BitmapBytes(*io.WorkBitmap), videotest::FfmpegFrame(clip, index, 25));
  }
}

// This process's resident memory, in bytes.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// A JPEG 2000 frame handed on in bands (as the worker hands its frames to
// the editor) is moved, not copied: the picture the reader made gives its
// rows back as their bands are taken, and the taker is told so, to charge
// it once; the frames before it are never decoded. A flat 6000 x 6000
// picture in a few hundred bytes was held whole in the worker beside the
// memory file it was written into.
TEST(VideoCodings, AJpegTwoThousandFrameHandedOnInBandsIsMoved) {
  const int32_t side = 6000;
  const Bytes frame = jp2test::EmptyPacketStream({.W = side, .H = side, .Comps = 1, .Data = jp2test::OnePacketBody()});
  lftest::ScratchDir dir;
  const fs::path path = dir / "mj2c.avi";
  iotest::WriteFileBytes(path, Avi({{Tag("MJ2C"), side, side, 24, {}, {frame, frame}}}));
  const int64_t frameBytes = int64_t(side) * side * 3;
  iotest::TestProgress progress;
  const TIEResourceScope scope(std::make_shared<TIEResourceBudget>(kDefaultResourceLimits, &progress));
  TIEVideoFile video;
  const TVideoLoadGuard guard(video, progress);
  ASSERT_TRUE(OpenVideoFile(video, path.string(), TIEVideoFile::TContainer::Avi));
  bool moved = false;
  int32_t taken = 0;
  int64_t first = -1, last = 0;
  TIEVideoFile::TFrameBands bands;
  bands.accept = [&](int32_t w, int32_t h, bool frameMoved) {
    moved = frameMoved;
    return w == side && h == side;
  };
  bands.take = [&](int32_t, int32_t rows, const uint8_t*, int64_t) {
    last = ResidentBytes();
    if (first < 0) first = last;
    taken += rows;
    return true;
  };
  ASSERT_EQ(int(ReadVideoFrameInto(video, 1, {}, &bands)), int(iearNone)) << progress.reason.Text();
  EXPECT_TRUE(moved);
  EXPECT_EQ(taken, side);
  EXPECT_LT(last, first - frameBytes / 2);
}

TEST(VideoCodings, JpegTwoThousandFramesTheReaderRefusesEndTheLoad) {
  // A code stream that ends inside its main header: the size marker cut.
  const Bytes cut = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x07, 0xD0, 0x00, 0x00};
  lftest::ScratchDir dir;
  const fs::path path = dir / "clip.avi";
  iotest::WriteFileBytes(path, Avi({{Tag("MJ2C"), 2000, 2000, 24, {}, {cut, cut}}}));
  TViruzIvIO io;
  io.Params->ImageIndex = 0;
  io.LoadFromFile(path.string());
  ExpectRefused(io, iearTruncated, "ends inside its header");
}

}  // namespace
