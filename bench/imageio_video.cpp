// One frame of a 1080p H.264 clip through the IO component's media-file
// methods, at random indices and in sequence, against
// `ffmpeg -ss T -i clip -frames:v 1` (a process per frame, as a script
// would ask for a frame) decoding to the same 24-bit pixels.
//
// The clip is encoded by ffmpeg on first use (testsrc2, 25 frames a
// second, a key frame every 250 frames, x264's ultrafast preset) and kept
// in the temporary folder for the next run. A 10-minute clip takes minutes
// to encode and about 1 GB, so the default is 60 seconds:
//   LF_BENCH_VIDEO_SECONDS=600   the full 10 minutes
//   LF_BENCH_VIDEO=path          any clip of one's own
// Random frames cost the decoding from the key frame before them (up to 249
// frames here) on both sides; the sequence reads on without seeking.
//
// A typical AVI's open and frames in this process and in a warm worker
// process side by side: BM_AviOpenFirstAndLateFrame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imageio/videosession_worker.h"
#include "imageio/viruzivio.h"

namespace {

namespace fs = std::filesystem;

int VideoSeconds() {
  const char* s = std::getenv("LF_BENCH_VIDEO_SECONDS");
  const int v = s ? std::atoi(s) : 60;
  return v > 0 ? v : 60;
}

// The clip's path; empty when it cannot be made.
const std::string& Clip() {
  static const std::string path = []() -> std::string {
    if (const char* own = std::getenv("LF_BENCH_VIDEO")) return own;
    const int seconds = VideoSeconds();
    const fs::path p = fs::temp_directory_path() / ("lumaforge-bench-1080p-" + std::to_string(seconds) + "s.mp4");
    if (fs::exists(p)) return p.string();
    const fs::path part = p.string() + ".part.mp4";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -frames:v " +
                            std::to_string(seconds * 25) + " -c:v libx264 -preset ultrafast -g 250 -pix_fmt yuv420p '" +
                            part.string() + "'";
    std::fprintf(stderr, "encoding a %d-second 1080p clip: %s\n", seconds, p.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    fs::rename(part, p);
    return p.string();
  }();
  return path;
}

// The same pseudo-random frame indices for every side.
struct TIndices {
  uint32_t state = 12345;
  int32_t Next(int32_t count) {
    state = state * 1664525u + 1013904223u;
    return int32_t((uint64_t(state) * uint64_t(count)) >> 32);
  }
};

bool OpenClip(TViruzIvIO& io, benchmark::State& state, int32_t& count) {
  if (Clip().empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return false;
  }
  count = io.OpenMediaFile(Clip());
  if (count <= 0) state.SkipWithError("the clip does not open");
  return count > 0;
}

void BM_VideoFrameRandom(benchmark::State& state) {
  TViruzIvIO io;
  int32_t count = 0;
  if (!OpenClip(io, state, count)) return;
  TIndices indices;
  for (auto _ : state) {
    io.LoadFromMediaFile(indices.Next(count));
    if (io.Aborting) state.SkipWithError("frame not loaded");
  }
}
BENCHMARK(BM_VideoFrameRandom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VideoFrameSequential(benchmark::State& state) {
  TViruzIvIO io;
  int32_t count = 0;
  if (!OpenClip(io, state, count)) return;
  int32_t index = count / 3;
  for (auto _ : state) {
    io.LoadFromMediaFile(index);
    if (io.Aborting) state.SkipWithError("frame not loaded");
    index = (index + 1) % count;
  }
}
BENCHMARK(BM_VideoFrameSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open, one random frame, close: the work one ffmpeg process does.
void BM_VideoOpenFrameClose(benchmark::State& state) {
  int32_t count = 0;
  {
    TViruzIvIO probe;
    if (!OpenClip(probe, state, count)) return;
  }
  TIndices indices;
  for (auto _ : state) {
    TViruzIvIO io;
    io.OpenMediaFile(Clip());
    io.LoadFromMediaFile(indices.Next(count));
    if (io.Aborting) state.SkipWithError("frame not loaded");
  }
}
BENCHMARK(BM_VideoOpenFrameClose)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegProcessFrame(benchmark::State& state) {
  int32_t count = 0;
  {
    TViruzIvIO probe;
    if (!OpenClip(probe, state, count)) return;
  }
  TIndices indices;
  for (auto _ : state) {
    char ss[32];
    std::snprintf(ss, sizeof ss, "%.3f", indices.Next(count) / 25.0);
    const std::string cmd = std::string("ffmpeg -v error -y -ss ") + ss + " -i '" + Clip() +
                            "' -frames:v 1 -f rawvideo -pix_fmt bgr24 /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_FfmpegProcessFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// An AVI as users have them, made by ffmpeg on first use and kept: Xvid
// (MPEG-4 part 2) at 640 x 480, or motion JPEG at 1280 x 720 as cameras
// write it, 300 frames at 25 a second, a key frame every 250.
const std::string& TypicalAvi(int64_t kind) {
  static std::string paths[2];
  std::string& path = paths[kind];
  if (!path.empty()) return path;
  const char* name = kind == 0 ? "lumaforge-bench-xvid-640x480.avi" : "lumaforge-bench-mjpeg-1280x720.avi";
  const char* options = kind == 0 ? "-s 640x480 -c:v mpeg4 -vtag XVID -q:v 4 -g 250" : "-s 1280x720 -c:v mjpeg -q:v 4";
  const fs::path p = fs::temp_directory_path() / name;
  if (!fs::exists(p)) {
    const fs::path part = p.string() + ".part.avi";
    const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -frames:v 300 ") +
                            options + " '" + part.string() + "'";
    if (std::system(cmd.c_str()) != 0) return path;
    fs::rename(part, p);
  }
  path = p.string();
  return path;
}

// Open, frame 0 and a late frame (past the last key frame, so decoding on
// from it), close: in this process (worker 0) or in a warm worker process
// (worker 1), for the Xvid clip (kind 0) and the motion-JPEG one (kind 1).
void BM_AviOpenFirstAndLateFrame(benchmark::State& state) {
  const std::string& clip = TypicalAvi(state.range(0));
  if (clip.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  const bool worker = state.range(1) != 0;
  // The editor installs the worker sessions once, at its start: the pool's
  // workers stay warm from one run to the next.
  if (worker && !VideoSessionFactory) InstallWorkerVideoSessions();
  if (!worker) VideoSessionFactory = nullptr;
  for (auto _ : state) {
    TViruzIvIO io;
    if (io.OpenAVIFile(clip) != 300) state.SkipWithError("the clip does not open");
    io.LoadAVIFrame(0);
    io.LoadAVIFrame(280);
    if (io.Aborting) state.SkipWithError("frame not loaded");
  }
}
BENCHMARK(BM_AviOpenFirstAndLateFrame)
    ->ArgNames({"kind", "worker"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
