#pragma once
// Video clips for the video tests, encoded by ffmpeg: frame N is coloured
// by its number (red 4N, green 255 - 4N, blue a fixed pattern of 8 x 8
// blocks), so a frame names itself; and what ffmpeg decodes, to compare
// with.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "iotest_util.h"

namespace videotest {

using iotest::Bytes;

constexpr int32_t kW = 96;
constexpr int32_t kH = 64;

// A clip of `frames` numbered frames at `rate` frames per second, encoded
// with the ffmpeg output options `codec`.
inline bool MakeClip(const std::filesystem::path& path, const std::string& codec, const std::string& rate = "25",
                     int32_t height = kH, int frames = 60) {
  const std::string source = "nullsrc=s=" + std::to_string(kW) + "x" + std::to_string(height) + ":r=" + rate +
                             ",format=gbrp,geq=r='4*N':g='255-4*N':b='mod(floor(X/8)*32+floor(Y/8)*16,256)'";
  return iotest::Run("ffmpeg -v error -y -f lavfi -i \"" + source + "\" -frames:v " + std::to_string(frames) + " " +
                     codec + " '" + path.string() + "'");
}

// A clip of `frames` frames of ffmpeg's moving test pattern at
// width x height, 25 frames a second, encoded with the output options
// `codec`.
inline bool MakePatternClip(const std::filesystem::path& path, int32_t width, int32_t height, int frames,
                            const std::string& codec) {
  return iotest::Run("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::to_string(width) + "x" +
                     std::to_string(height) + ":r=25 -frames:v " + std::to_string(frames) + " " + codec + " '" +
                     path.string() + "'");
}

// An H.264 AVI of `frames` black frames of width x height whose stream
// asks its decoder to keep 16 reference frames: a few dozen kilobytes
// whatever the frames' size.
inline bool MakeManyReferencesClip(const std::filesystem::path& path, int32_t width, int32_t height, int frames) {
  return iotest::Run("ffmpeg -v error -y -f lavfi -i color=black:s=" + std::to_string(width) + "x" +
                     std::to_string(height) + ":r=25 -frames:v " + std::to_string(frames) +
                     " -c:v libx264 -preset ultrafast -x264-params ref=16 -bf 0 -g 1000 -pix_fmt yuv420p '" +
                     path.string() + "'");
}

// Frame `index` as ffmpeg decodes it when asked to start at its time: blue,
// green, red rows from the top. The time is half a frame early, so that
// rounding of the time cannot skip the frame.
inline Bytes FfmpegFrame(const std::filesystem::path& clip, int index, double fps) {
  const double t = index == 0 ? 0.0 : (index - 0.5) / fps;
  const std::filesystem::path out = clip.string() + ".frame.raw";
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.6f", t);
  if (!iotest::Run(std::string("ffmpeg -v error -y -ss ") + ss + " -i '" + clip.string() +
                   "' -frames:v 1 -f rawvideo -pix_fmt bgr24 '" + out.string() + "'"))
    return {};
  return iotest::ReadFileBytes(out);
}

// Every frame ffmpeg decodes from `clip` (of width x height pixels), in
// the order its decoder gives them out (the order they are shown), each as
// blue, green, red rows from the top.
inline std::vector<Bytes> FfmpegFrames(const std::filesystem::path& clip, int32_t width, int32_t height) {
  const std::filesystem::path out = clip.string() + ".frames.raw";
  if (!iotest::Run("ffmpeg -v error -y -i '" + clip.string() + "' -fps_mode passthrough -f rawvideo -pix_fmt bgr24 '" +
                   out.string() + "'"))
    return {};
  const Bytes all = iotest::ReadFileBytes(out);
  const size_t frameBytes = size_t(width) * height * 3;
  std::vector<Bytes> frames;
  for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes)
    frames.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + frameBytes));
  return frames;
}

inline Bytes BitmapBytes(TIEBitmap& b) {
  Bytes r;
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    r.insert(r.end(), row, row + size_t(b.Width) * 3);
  }
  return r;
}

// The mean red of a picture, which tells the frame's number (red is 4N).
inline double MeanRed(TIEBitmap& b) {
  double sum = 0;
  for (int32_t y = 0; y < b.Height; ++y)
    for (int32_t x = 0; x < b.Width; ++x) sum += b.GetPixelAsRGB(x, y).r;
  return sum / (double(b.Width) * b.Height);
}

inline int MaxDifference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

}  // namespace videotest
