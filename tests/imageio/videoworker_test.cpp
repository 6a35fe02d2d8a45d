// Video frames decoded in a worker process (imageio/videosession_worker.h):
// the same frames, facts and reasons as in this process, and the hard
// limits that only a process of its own can give: processor time, Cancel
// in the middle of one call of the decoder, and a worker that dies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/videojobprotocol.h"
#include "imageio/viruzivio.h"
#include "imageio/videosession_worker.h"
#include "imagemodel/ieresources.h"
#include "platform/limitedworker.h"
#include "platform/videobounds.h"
#include "avitest_util.h"
#include "iotest_util.h"
#include "jpeg2000test_util.h"
#include "support/testsupport.h"
#include "support/workertest.h"
#include "videotest_util.h"

namespace {

namespace fs = std::filesystem;
using iotest::Bytes;

// Every component made while it lives decodes in workers.
struct TWorkerSessions {
  TWorkerSessions() { InstallWorkerVideoSessions(); }
  ~TWorkerSessions() { RemoveWorkerVideoSessions(); }
};

// The limits of the loads of components made while it lives, and of calls
// made outside a load: a processor limit, or a memory limit.
struct TDefaultLimits {
  ~TDefaultLimits() { DefaultResourceLimits = saved; }
  TIEResourceLimits saved = DefaultResourceLimits;
};
struct TProcessorLimit : TDefaultLimits {
  explicit TProcessorLimit(double seconds) { DefaultResourceLimits.MaxProcessorSeconds = seconds; }
};
struct TMemoryLimit : TDefaultLimits {
  explicit TMemoryLimit(int64_t bytes) { DefaultResourceLimits.MaxMemory = bytes; }
};

// What a component makes of `path`: the frames asked (AVI methods for an
// .avi, else the media-file methods), each as its bytes or its reason; for
// an .avi also loads by name of the first two (the frame read along with
// the open), the second into a picture kept in a temporary file.
struct TReading {
  int32_t count = 0;
  std::string openReason;
  std::vector<Bytes> frames;
  std::vector<std::string> reasons;
  int32_t delay = 0;
};

std::string ReasonOf(const TViruzIvIO& io) {
  return std::to_string(int(io.AbortReason.Kind())) + ": " + io.AbortReason.Text();
}

TReading Read(const fs::path& path, const std::vector<int>& indices) {
  TViruzIvIO io;
  const bool avi = path.extension() == ".avi";
  TReading r;
  if (avi) {
    for (const bool inMemory : {true, false}) {
      TViruzIvIO byName;
      if (!inMemory) byName.WorkBitmap->MemoryThreshold = 0;
      byName.Params->ImageIndex = indices[inMemory ? 0 : 1];
      byName.LoadFromFile(path.string());
      r.frames.push_back(byName.Aborting ? Bytes{} : videotest::BitmapBytes(*byName.WorkBitmap));
      r.reasons.push_back(byName.Aborting ? ReasonOf(byName) : "");
    }
  }
  r.count = avi ? io.OpenAVIFile(path.string()) : io.OpenMediaFile(path.string());
  r.openReason = io.Aborting ? ReasonOf(io) : "";
  if (r.count == 0) return r;
  for (const int index : indices) {
    if (avi)
      io.LoadAVIFrame(index);
    else
      io.LoadFromMediaFile(index);
    r.frames.push_back(io.Aborting ? Bytes{} : videotest::BitmapBytes(*io.WorkBitmap));
    r.reasons.push_back(io.Aborting ? ReasonOf(io) : "");
  }
  r.delay = avi ? io.Params->AVI_FrameDelayTime : io.Params->MediaFile_FrameDelayTime;
  return r;
}

// The memory the memory files `pid` holds open hold (their pages): the
// worker's frame memory.
int64_t MemoryFileBytes(pid_t pid) {
  int64_t bytes = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : fs::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = fs::read_symlink(fd.path(), error).string();
    struct stat st {};
    if (!error && target.rfind("/memfd:", 0) == 0 && stat(fd.path().c_str(), &st) == 0)
      bytes += int64_t(st.st_blocks) * 512;
  }
  return bytes;
}

// The H.264 AVI of avitest::RepeatedSliceH264Avi, 1920 x 1088, written in
// `dir`; empty when ffmpeg cannot make it.
fs::path RepeatedSlices(const lftest::ScratchDir& dir, int slices) {
  const Bytes file = avitest::RepeatedSliceH264Avi(dir.path(), 1920, 1088, slices);
  if (file.empty()) return {};
  const fs::path path = dir / "slices.avi";
  iotest::WriteFileBytes(path, file);
  return path;
}

// Frames, counts and reasons through the worker equal those decoded here:
// clean clips of several codings, clips cut short or damaged (the one
// reason for every frame of a cut file), codings refused by name, and a
// motion-JPEG frame the packet check refuses.
TEST(VideoWorkerTools, FramesAndReasonsAreTheLocalSessions) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  ASSERT_TRUE(videotest::MakeClip(dir / "ffv1.avi", "-c:v ffv1 -pix_fmt bgr0 -g 10"));
  ASSERT_TRUE(videotest::MakeClip(dir / "mpeg4.avi", "-c:v mpeg4 -vtag XVID -q:v 2 -g 12 -bf 2"));
  ASSERT_TRUE(videotest::MakeClip(dir / "h264.mp4", "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -crf 12"));
  ASSERT_TRUE(videotest::MakeClip(dir / "mjpeg.avi", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p"));
  const Bytes avi = iotest::ReadFileBytes(dir / "ffv1.avi");
  iotest::WriteFileBytes(dir / "half.avi", Bytes(avi.begin(), avi.begin() + std::ptrdiff_t(avi.size() / 2)));
  iotest::WriteFileBytes(dir / "empty.avi", {});
  Bytes unknown = avi;
  for (size_t i = 0; i + 4 <= unknown.size(); ++i)
    if (std::memcmp(unknown.data() + i, "FFV1", 4) == 0) std::memcpy(unknown.data() + i, "ZZZZ", 4);
  iotest::WriteFileBytes(dir / "unknown.avi", unknown);
  fs::copy_file(lftest::FixturePath("bounds/avi-mjpeg-two-jpegs-one-packet-fuzz.avi"), dir / "two-jpegs.avi");

  const std::vector<int> indices = {0, 1, 37, 59, 12, 13, 58};
  for (const char* name :
       {"ffv1.avi", "mpeg4.avi", "h264.mp4", "mjpeg.avi", "half.avi", "empty.avi", "unknown.avi", "two-jpegs.avi"}) {
    SCOPED_TRACE(name);
    const TReading here = Read(dir / name, indices);
    TReading there;
    {
      TWorkerSessions workers;
      there = Read(dir / name, indices);
    }
    EXPECT_EQ(there.count, here.count);
    EXPECT_EQ(there.openReason, here.openReason);
    EXPECT_EQ(there.reasons, here.reasons);
    EXPECT_TRUE(there.frames == here.frames);
    EXPECT_EQ(there.delay, here.delay);
  }
}

// The worker hands a frame over a band at a time: ffmpeg's frames, as
// read here, for every kind of pixel the decoders give (packed, palette,
// planar of every subsampling, more than 8 bits, grey), in frames of
// several bands whose last is short, and in widths whose rows are not
// aligned for the scaler's vector code (its right edge went wrong once).
TEST(VideoWorkerTools, FramesOfEveryPixelFormatAreFfmpegsHereAndInTheWorker) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const char* codings[] = {"-c:v rawvideo -pix_fmt bgr24",
                           "-c:v rawvideo -pix_fmt rgb555le",
                           "-c:v rawvideo -pix_fmt pal8",
                           "-c:v rawvideo -pix_fmt yuyv422",
                           "-c:v ffv1 -pix_fmt gray",
                           "-c:v ffv1 -pix_fmt yuv420p",
                           "-c:v ffv1 -pix_fmt yuv422p10le",
                           "-c:v ffv1 -pix_fmt yuv410p",
                           "-c:v mjpeg -q:v 3 -pix_fmt yuvj444p",
                           "-c:v mpeg4 -q:v 3 -g 2 -pix_fmt yuv420p"};
  for (const int32_t width : {1282, 1280}) {
    const int32_t madeHeight = width == 1282 ? 1001 : 1000;
    for (const char* coding : codings) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(madeHeight) + " " + coding);
      const fs::path clip = dir / "clip.avi";
      ASSERT_TRUE(videotest::MakePatternClip(clip, width, madeHeight, 3, coding));
      const std::vector<int> indices = {2, 0, 1};
      const TReading here = Read(clip, indices);
      TReading there;
      {
        TWorkerSessions workers;
        there = Read(clip, indices);
      }
      ASSERT_EQ(here.count, 3);
      EXPECT_EQ(there.reasons, here.reasons);
      EXPECT_TRUE(there.frames == here.frames);
      // The frames asked: two loads by name, then {2, 0, 1}. A coding
      // subsampled in height may round the height down.
      ASSERT_EQ(here.frames.size(), 5u);
      const int32_t height = int32_t(here.frames[0].size() / (size_t(width) * 3));
      const std::vector<Bytes> expected = videotest::FfmpegFrames(clip, width, height);
      ASSERT_EQ(expected.size(), 3u);
      const int asked[] = {2, 0, 2, 0, 1};
      for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(here.frames[k] == expected[size_t(asked[k])]) << k;
    }
  }
}

// A load by name, the thumbnails' and the browser's way in, goes through
// the worker too: frame Params.ImageIndex, the file's name and type.
TEST(VideoWorkerTools, ALoadByNameReadsItsFrameInTheWorker) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "clip.avi";
  ASSERT_TRUE(videotest::MakeClip(clip, "-c:v ffv1 -pix_fmt bgr0 -g 10"));
  TWorkerSessions workers;
  TViruzIvIO io;
  io.Params->ImageIndex = 17;
  io.LoadFromFile(clip.string());
  ASSERT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
  EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(0, 0).r, 68);
  EXPECT_EQ(io.Params->FileType, ioAVI);
  EXPECT_EQ(io.Params->FileName, clip.string());
  // A file that cannot be opened raises its error, as it does here.
  EXPECT_THROW(io.LoadFromFile((dir / "missing.avi").string()), EFOpenError);
}

// An H.264 AVI whose second packet holds one picture's slice thousands of
// times, each covering the whole picture: the decoder works through the
// picture again for each, inside one call that no count before it can
// see. The worker is ended at the processor limit and the load refused,
// naming the setting; the first frame still loads.
TEST(VideoWorkerTools, RepeatedSlicesEndAtTheProcessorLimit) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path path = RepeatedSlices(dir, 4000);
  ASSERT_FALSE(path.empty());
  TWorkerSessions workers;
  const TProcessorLimit limit(1);
  TViruzIvIO io;
  ASSERT_EQ(io.OpenAVIFile(path.string()), 2) << DescribeAbortReason(io, false);
  io.LoadAVIFrame(1);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(int(io.AbortReason.Kind()), int(iearTooLarge));
  EXPECT_EQ(io.AbortReason.Text(),
            "it needs more than the limit of 1 second of processor time for one picture; MaxProcessorSeconds in the "
            "[Limits] section of the settings raises it");
  // The session opens again in a fresh worker for the next frame asked.
  io.LoadAVIFrame(0);
  EXPECT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
  EXPECT_EQ(io.WorkBitmap->Width, 1920);
}

// The processor limit is the load's in all, not each call's: frame 1 of
// the repeated slices (about a second to decode, well within the limit)
// asked again and again within one load, as a load inside a load or the
// last frame after the count of the frames asks it, each time opening the
// file and decoding the frame in the worker, is loaded until the calls
// together pass the limit, and refused there, naming the setting. A load
// of its own then has the whole limit again.
TEST(VideoWorkerTools, TheProcessorLimitHoldsForAllTheCallsOfOneLoad) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path path = RepeatedSlices(dir, 600);
  ASSERT_FALSE(path.empty());
  TWorkerSessions workers;
  const TProcessorLimit limit(4);
  const auto loadFrame = [&path](TViruzIvIO& io) {
    io.Params->ImageIndex = 1;
    io.LoadFromFile(path.string());
  };
  const auto budget = std::make_shared<TIEResourceBudget>(DefaultResourceLimits);
  int loaded = 0;
  std::string refusal;
  {
    const TIEResourceScope load(budget);
    for (int i = 0; i < 20 && refusal.empty(); ++i) {
      TViruzIvIO io;
      loadFrame(io);
      if (io.Aborting)
        refusal = ReasonOf(io);
      else
        ++loaded;
    }
  }
  RecordProperty("frames_loaded", loaded);
  EXPECT_GE(loaded, 1);
  EXPECT_EQ(refusal, std::to_string(int(iearTooLarge)) +
                         ": it needs more than the limit of 4 seconds of processor time for one picture; "
                         "MaxProcessorSeconds in the [Limits] section of the settings raises it");
  // Stopped at the limit, give or take a look at the worker.
  EXPECT_GT(budget->ProcessorSecondsSpent(), 3.9);
  EXPECT_LT(budget->ProcessorSecondsSpent(), 5.0);
  TViruzIvIO io;
  loadFrame(io);
  EXPECT_FALSE(io.Aborting) << DescribeAbortReason(io, false);
  EXPECT_EQ(io.WorkBitmap->Width, 1920);
}

// Cancel in the middle of the decoder's one long call, a worker that dies
// there (killed from outside, as the system's memory killer would), or one
// that stops there and answers no more: the worker is ended (at the next
// look, every kWorkerWatchMs, or once it has stood still for
// kWorkerStallSeconds) or reaped,
// the frame refused with the reason long before the decode would have
// ended, the editor goes on, and the next frame decodes in a fresh worker.
TEST(VideoWorkerTools, ALongDecodeEndsAtCancelOrWithItsWorker) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  // Half a minute of decoding for frame 1.
  const fs::path path = RepeatedSlices(dir, 20000);
  ASSERT_FALSE(path.empty());
  const TProcessorLimit limit(600);
  struct Case {
    const char* name;
    int signal;  // sent to the worker; 0: cancelled
    TIEAbortKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled", 0, iearCancelled, ""},
      {"killed", SIGKILL, iearDamaged, "made the decoder stop with signal 9 (killed)"},
      {"stopped", SIGSTOP, iearUnsupported,
       "cannot be decoded: its decoder in Lumaforge's worker stopped answering and was ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWorkerVideoSession session;
    std::atomic<bool> aborting{false};
    TIEAbortReason reason;
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    ASSERT_TRUE(session.Open(path.string(), TIEVideoFile::TContainer::Avi, progress));
    const pid_t first = session.WorkerPid();
    ASSERT_GT(first, 0);
    // Once the decode is well under way.
    int looks = 0;
    progress.fOnProgress = [&](void*, int32_t) {
      if (++looks != 20) return;
      if (c.signal == 0)
        aborting = true;
      else
        kill(first, c.signal);
    };
    TIEBitmap bitmap;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.ReadFrame(1, bitmap, progress));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(looks, 20);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(int(reason.Kind()), int(c.kind));
    EXPECT_EQ(reason.Text(), c.text);
    EXPECT_LT(seconds, 10.0);  // against half a minute of decoding: the call was ended, not waited for
    EXPECT_EQ(session.WorkerPid(), 0);
    lf::WaitForEndedWorkers();
    EXPECT_NE(kill(first, 0), 0);  // ended and reaped

    progress.fOnProgress = nullptr;
    reason.Clear();
    EXPECT_TRUE(session.ReadFrame(0, bitmap, progress)) << reason.Text();
    EXPECT_FALSE(aborting);
    EXPECT_EQ(bitmap.Width, 1920);
    EXPECT_NE(session.WorkerPid(), first);
  }
}

// A decoder of two threads that gives frame 0 has frame 1 in flight: of
// the repeated slices (as many as a packet may hold for a decoder of
// several threads), seconds of decoding left behind in the worker when the
// session ends. A worker is not used again before it is
// done with its last session (its reset answered), so that no later load
// is charged that time: the next session, under a limit of 2 seconds,
// reads its frame in another worker.
TEST(VideoWorkerTools, WorkASessionLeavesIsChargedToNoOther) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path path = RepeatedSlices(dir, int(kMaxThreadedSlices) - 2);
  ASSERT_FALSE(path.empty());
  const fs::path clip = dir / "clip.avi";
  ASSERT_TRUE(videotest::MakeClip(clip, "-c:v ffv1 -pix_fmt bgr0 -g 10"));
  const TProcessorLimit limit(2);
  iotest::TestProgress progress;
  TIEAbortReason& reason = progress.reason;
  TIEBitmap bitmap;
  pid_t first = 0;
  {
    TWorkerVideoSession session;
    ASSERT_TRUE(session.Open(path.string(), TIEVideoFile::TContainer::Avi, progress)) << reason.Text();
    ASSERT_TRUE(session.ReadFrame(0, bitmap, progress)) << reason.Text();
    first = session.WorkerPid();
  }
  TWorkerVideoSession session;
  ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress)) << reason.Text();
  EXPECT_TRUE(session.ReadFrame(5, bitmap, progress)) << reason.Text();
  EXPECT_NE(session.WorkerPid(), first);
}

// The memory file a worker makes ready as it starts, in whole pages.
int64_t PreparedFileBytes() {
  const int64_t page = sysconf(_SC_PAGESIZE);
  return (videojob::kPreparedFrameBytes + page - 1) / page * page;
}

// A motion-JPEG AVI of ffmpeg's test picture in `dir`; empty when ffmpeg
// fails.
fs::path MjpegClip(const lftest::ScratchDir& dir, int width, int height, int frames) {
  const fs::path clip = dir / "clip.avi";
  if (!iotest::Run("ffmpeg -v error -y -f lavfi -i testsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
                   ":r=25 -frames:v " + std::to_string(frames) + " -c:v mjpeg '" + clip.string() + "'"))
    return {};
  return clip;
}

// What the worker holds after a call is the load's until the session
// ends, not only while the call runs: a frame read along with the open
// waits in the worker's memory file, charged to the load; read into the
// picture, it leaves the file as it is read, so that it is held once; and
// the session's end gives the charge back. A frame within the file the
// worker made ready as it started stays there, the pages ready for the
// next frame: that file is the worker's start-up memory, never more.
TEST(VideoWorkerTools, WhatTheWorkerHoldsIsTheLoadsUntilTheSessionEnds) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  const int64_t prepared = PreparedFileBytes();
  struct TCase {
    int width, height;
    bool kept;  // within the file made ready at the worker's start
  };
  for (const TCase c : {TCase{1280, 720, true}, TCase{2560, 1440, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    lftest::ScratchDir dir;
    const fs::path clip = MjpegClip(dir, c.width, c.height, 2);
    ASSERT_FALSE(clip.empty());
    const int64_t frameBytes = videojob::FrameRowBytes(c.width) * c.height;
    ASSERT_EQ(frameBytes <= videojob::kPreparedFrameBytes, c.kept);
    const auto budget = std::make_shared<TIEResourceBudget>(DefaultResourceLimits);
    {
      const TIEResourceScope load(budget);
      iotest::TestProgress progress;
      TIEBitmap bitmap;
      TWorkerVideoSession session;
      ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress, 0)) << progress.reason.Text();
      const pid_t worker = session.WorkerPid();
      ASSERT_GT(worker, 0);
      EXPECT_GE(MemoryFileBytes(worker), frameBytes);
      EXPECT_GE(budget->Committed(), frameBytes);
      for (const int index : {0, 1}) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(session.ReadFrame(index, bitmap, progress)) << progress.reason.Text();
        if (c.kept) {
          EXPECT_GE(MemoryFileBytes(worker), frameBytes);
          EXPECT_LE(MemoryFileBytes(worker), prepared);
        } else {
          EXPECT_LT(MemoryFileBytes(worker), frameBytes / 8);
        }
        EXPECT_GE(budget->Committed(), frameBytes);
      }
    }
    EXPECT_EQ(budget->Committed(), 0);
  }
}

// A large frame the editor never took (read along with the open, and the
// session ended before it was asked) leaves the worker, back in the pool,
// no more memory-file pages than the file it made ready at its start.
TEST(VideoWorkerTools, AFrameNeverTakenLeavesTheIdleWorkerItsStartUpMemory) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  const int64_t prepared = PreparedFileBytes();
  lftest::ScratchDir dir;
  const fs::path clip = MjpegClip(dir, 2560, 1440, 1);
  ASSERT_FALSE(clip.empty());
  pid_t worker = 0;
  {
    iotest::TestProgress progress;
    TWorkerVideoSession session;
    ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress, 0)) << progress.reason.Text();
    worker = session.WorkerPid();
    ASSERT_GT(worker, 0);
    EXPECT_GT(MemoryFileBytes(worker), prepared);
  }
  // The worker back last, at work again (its reset done).
  lf::TWorkerSession next;
  ASSERT_TRUE(lftest::EchoInWorker(next));
  ASSERT_EQ(next.Pid(), worker);
  EXPECT_LE(MemoryFileBytes(worker), prepared + sysconf(_SC_PAGESIZE));  // and the echo's byte, if still open
}

// A large frame that is not read (its bytes zeros: refused as damaged)
// leaves the worker no memory-file pages past the file it made ready at
// its start: those given ahead of the frame would be charged to no load.
TEST(VideoWorkerTools, AFrameNotReadLeavesNoPagesGivenAheadOfIt) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = MjpegClip(dir, 2560, 1440, 2);
  ASSERT_FALSE(clip.empty());
  Bytes file = iotest::ReadFileBytes(clip);
  const uint8_t soi[] = {0xFF, 0xD8, 0xFF};
  auto second = std::search(file.begin(), file.end(), std::begin(soi), std::end(soi));
  ASSERT_NE(second, file.end());
  second = std::search(second + 1, file.end(), std::begin(soi), std::end(soi));
  ASSERT_NE(second, file.end());
  // The second frame's bytes zeros, up to the index.
  const char idx1[] = {'i', 'd', 'x', '1'};
  const auto index = std::search(second, file.end(), std::begin(idx1), std::end(idx1));
  ASSERT_NE(index, file.end());
  std::fill(second, index - 8, uint8_t(0));
  iotest::WriteFileBytes(clip, file);
  iotest::TestProgress progress;
  TIEBitmap bitmap;
  TWorkerVideoSession session;
  ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress, 0)) << progress.reason.Text();
  ASSERT_TRUE(session.ReadFrame(0, bitmap, progress)) << progress.reason.Text();
  EXPECT_FALSE(session.ReadFrame(1, bitmap, progress));
  const pid_t worker = session.WorkerPid();
  ASSERT_GT(worker, 0);
  EXPECT_LE(MemoryFileBytes(worker), PreparedFileBytes());
}

// The frame is read out of the worker's memory file in slices, the
// owner's stop check asked between them: a Cancel there ends the load at
// the next slice, not at the end of the frame.
TEST(VideoWorkerTools, CancelEndsTheReadingOfAFrameBetweenItsSlices) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "large.avi";
  ASSERT_TRUE(iotest::Run("ffmpeg -v error -y -f lavfi -i testsrc=s=3840x2160:r=25 -frames:v 1 -c:v mjpeg '" +
                          clip.string() + "'"));
  iotest::TestProgress progress;
  TWorkerVideoSession session;
  ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress, 0)) << progress.reason.Text();
  // The frame came with the open: the looks now are the reading's, the
  // first before it begins.
  int looks = 0;
  progress.fOnProgress = [&](void*, int32_t) {
    if (++looks == 2) progress.aborting = true;
  };
  TIEBitmap bitmap;
  EXPECT_FALSE(session.ReadFrame(0, bitmap, progress));
  EXPECT_EQ(looks, 2);
  EXPECT_TRUE(progress.aborting);
  EXPECT_EQ(int(progress.reason.Kind()), int(iearCancelled));
}

// A frame past 4K is handed over in bands, and a motion-JPEG decoder's
// pictures are let go of in the worker after it: its frames,
// asked out of order (the decoder read again after its pictures went), are
// ffmpeg's, in planar codings of two subsamplings and one that is not
// decoded frame by frame, the last band short.
TEST(VideoWorkerTools, FramesPast4KAreFfmpegsInAnyOrder) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const int32_t width = 4096, height = 2168;
  const char* codings[] = {"-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", "-c:v mjpeg -q:v 5 -pix_fmt yuvj422p",
                           "-c:v mpeg4 -q:v 5 -g 3"};
  TWorkerSessions workers;
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    const fs::path clip = dir / "large.avi";
    ASSERT_TRUE(videotest::MakePatternClip(clip, width, height, 3, coding));
    const std::vector<Bytes> expected = videotest::FfmpegFrames(clip, width, height);
    ASSERT_EQ(expected.size(), 3u);
    TViruzIvIO io;
    ASSERT_EQ(io.OpenAVIFile(clip.string()), 3) << ReasonOf(io);
    for (const int index : {1, 0, 2}) {
      SCOPED_TRACE(index);
      io.LoadAVIFrame(index);
      ASSERT_FALSE(io.Aborting) << ReasonOf(io);
      EXPECT_TRUE(videotest::BitmapBytes(*io.WorkBitmap) == expected[size_t(index)]);
    }
  }
}

// The resident bytes of `pid`'s anonymous mappings of `bytes` to an eighth
// more (a picture's block, laid out from a huge-page boundary).
int64_t BlockPages(pid_t pid, int64_t bytes) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  int64_t resident = 0;
  bool block = false;
  while (std::getline(smaps, line)) {
    uint64_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      std::string perms, offset, device, inode, path;
      head >> perms >> offset >> device >> inode >> path;
      block = path.empty() && int64_t(to - from) >= bytes && int64_t(to - from) <= bytes + bytes / 8;
    } else if (block && line.rfind("Rss:", 0) == 0) {
      resident += std::stoll(line.substr(4)) << 10;
    }
  }
  return resident;
}

// A JPEG 2000 frame of a picture its reader takes on the file's word (a
// flat 6000 x 6000 picture in a few hundred bytes) is the worker's only
// while it hands the frame over: the worker keeps no picture of it after
// the call, beside the editor's.
TEST(VideoWorkerTools, TheWorkerKeepsNoPictureOfAJpegTwoThousandFrame) {
  lftest::ScratchDir dir;
  const int32_t side = 6000;
  const Bytes frame = jp2test::EmptyPacketStream({.W = side, .H = side, .Comps = 1, .Data = jp2test::OnePacketBody()});
  const fs::path clip = dir / "mj2c.avi";
  iotest::WriteFileBytes(clip, avitest::Avi({{avitest::Tag("MJ2C"), side, side, 24, {}, {frame, frame}}}));
  const int64_t frameBytes = videojob::FrameRowBytes(side) * side;
  iotest::TestProgress progress;
  TWorkerVideoSession session;
  ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress)) << progress.reason.Text();
  TIEBitmap bitmap;
  for (const int index : {1, 0}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(session.ReadFrame(index, bitmap, progress)) << progress.reason.Text();
    EXPECT_EQ(bitmap.Width, side);
    const pid_t worker = session.WorkerPid();
    ASSERT_GT(worker, 0);
    EXPECT_LT(BlockPages(worker, frameBytes), frameBytes / 8);
  }
}

// A frame's memory is charged as its reading grows it (the decoder's own
// state, each picture it makes, the frame handed over, the picture made of
// it): a refusal knows only a part of the frame's need and says that it
// needs more than that, never that this is all it needs (a 4K frame
// "needed 179 MB" at a limit of 64 MB, 617 MB at 600, and opened at 700).
TEST(VideoWorkerTools, AFrameRefusedAtTheMemoryLimitNeedsMoreThanItSays) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "large.avi";
  ASSERT_TRUE(videotest::MakePatternClip(clip, 3840, 2160, 3, "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p"));
  TWorkerSessions workers;
  for (const int64_t limitMB : {64, 128}) {
    SCOPED_TRACE(limitMB);
    TViruzIvIO io;
    io.Params->MaxLoadMemory = limitMB << 20;
    io.Params->ImageIndex = 2;
    io.LoadFromFile(clip.string());
    ASSERT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(iearTooLarge));
    const std::string text = io.AbortReason.Text();
    const std::string start = "it needs more than ";
    ASSERT_EQ(text.rfind(start, 0), 0u) << text;
    const std::string raise = " for one picture; MaxMemoryMB in the [Limits] section of the settings raises it";
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), raise.size())), raise) << text;
    // The part it knew, where it says it: at least the limit.
    if (std::isdigit(static_cast<unsigned char>(text[start.size()]))) {
      EXPECT_GE(std::stoll(text.substr(start.size())), limitMB) << text;
      EXPECT_NE(text.find(", past the limit of " + std::to_string(limitMB) + " MB"), std::string::npos) << text;
    }
  }
}

// A frame the worker has no count of passes the memory limit in the
// worker itself: a call outside a load, where the worker holds no budget
// of its own, under a limit of 16 MB (a load's budget refuses such a
// frame by its own count first, with the same reason and the size it
// needs). Decoding a frame of 3840 x 2160 passes it: the worker is ended,
// the frame refused as too large, naming MaxMemoryMB, and this process
// goes on: the next session, in a fresh worker with room for the frame,
// reads it.
TEST(VideoWorkerTools, AFramePastTheMemoryLimitEndsItsWorkerAndNotTheEditor) {
  IOTEST_REQUIRE_TOOL("ffmpeg");
  lftest::ScratchDir dir;
  const fs::path clip = dir / "large.avi";
  ASSERT_TRUE(iotest::Run("ffmpeg -v error -y -f lavfi -i testsrc=s=3840x2160:r=25 -frames:v 1 -c:v mpeg4 -q:v 31 '" +
                          clip.string() + "'"));
  pid_t first = 0;
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "with room for the frame" : "within 16 MB");
    const TMemoryLimit limit(room ? DefaultResourceLimits.MaxMemory : int64_t(16) << 20);
    iotest::TestProgress progress;
    const TIEAbortReason& reason = progress.reason;
    TWorkerVideoSession session;
    ASSERT_TRUE(session.Open(clip.string(), TIEVideoFile::TContainer::Avi, progress)) << reason.Text();
    const pid_t pid = session.WorkerPid();
    ASSERT_GT(pid, 0);
    TIEBitmap bitmap;
    EXPECT_EQ(session.ReadFrame(0, bitmap, progress), room) << reason.Text();
    if (!room) {
      first = pid;
      EXPECT_TRUE(progress.aborting);
      EXPECT_EQ(int(reason.Kind()), int(iearTooLarge));
      EXPECT_EQ(reason.Text(),
                "it needs more than the limit of 16 MB for one picture; MaxMemoryMB in the [Limits] section of the "
                "settings raises it");
      EXPECT_EQ(session.WorkerPid(), 0);
      lf::WaitForEndedWorkers();
      EXPECT_NE(kill(first, 0), 0);  // ended and reaped
    } else {
      EXPECT_NE(pid, first);
      EXPECT_EQ(bitmap.Width, 3840);
      EXPECT_EQ(bitmap.Height, 2160);
    }
  }
}

}  // namespace
