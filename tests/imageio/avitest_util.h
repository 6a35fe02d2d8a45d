#pragma once
// AVI files built byte by byte for the video tests: streams of any coding
// (its tag, the frame size stated and the bitmap header's depth and
// palette), their frames as given, and an index of their key frames; and the
// frames of the codings that are quick to write (MS RLE, ZMBV).

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/viruzivio.h"
#include "iotest_util.h"

namespace avitest {

using iotest::Bytes;

struct Stream {
  uint32_t compression = 0;  // the bitmap header's: a tag ("MJPG") or a number (1: RLE8)
  uint32_t width = 0, height = 0;
  uint16_t bitCount = 24;
  Bytes palette;  // after the bitmap header: 4 bytes an entry (blue, green, red, 0)
  std::vector<Bytes> frames;
  bool allKeyFrames = true;  // else the first frame alone is a key frame
  // When given, the index's entries, each the number of the frame whose
  // chunk it names (the stream's frames counted by them, the first alone a
  // key frame unless all are); else one entry a frame.
  std::vector<uint32_t> indexed = {};
  // When given, the frame count its headers state.
  uint32_t statedFrames = 0;
  uint32_t FrameCount() const { return uint32_t(indexed.empty() ? frames.size() : indexed.size()); }
  uint32_t StatedFrames() const { return statedFrames ? statedFrames : FrameCount(); }
};

inline uint32_t Tag(const char* t) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

// An AVI of the given streams, all 25 frames a second; the main header
// states the first stream's size and stated frame count. The frames of stream k
// are chunks "kkdc", stream after stream.
inline Bytes Avi(const std::vector<Stream>& streams) {
  Bytes b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  const Stream& first = streams.at(0);
  tag("RIFF");
  u32(0);  // set at the end
  tag("AVI ");
  tag("LIST");
  const size_t hdrl = b.size();
  u32(0);
  tag("hdrl");
  tag("avih");
  u32(56);
  for (uint32_t v : {40000u, 0u, 0u, 0x10u, first.StatedFrames(), 0u, uint32_t(streams.size()), 0u, first.width,
                     first.height, 0u, 0u, 0u, 0u})
    u32(v);
  for (const Stream& s : streams) {
    const uint32_t strf = 40 + uint32_t(s.palette.size());
    tag("LIST");
    u32(4 + 8 + 56 + 8 + strf);
    tag("strl");
    tag("strh");
    u32(56);
    tag("vids");
    u32(s.compression);
    for (uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, s.StatedFrames(), 0u, 0xFFFFFFFFu, 0u}) u32(v);
    for (uint32_t v : {0u, 0u, s.width, s.height}) u16(v);
    tag("strf");
    u32(strf);
    u32(40), u32(s.width), u32(s.height), u16(1), u16(s.bitCount);
    u32(s.compression);
    for (uint32_t v : {0u, 0u, 0u, uint32_t(s.palette.size() / 4), 0u}) u32(v);
    b.insert(b.end(), s.palette.begin(), s.palette.end());
  }
  put32(hdrl, uint32_t(b.size() - hdrl - 4));
  const size_t movi = b.size() + 8;
  tag("LIST");
  u32(0);
  tag("movi");
  struct Entry {
    std::string id;
    uint32_t at, size, flags;
  };
  std::vector<Entry> index;
  for (size_t k = 0; k < streams.size(); ++k) {
    char id[8];
    std::snprintf(id, sizeof id, "%02udc", unsigned(k % 100));
    std::vector<Entry> chunks;
    for (const Bytes& f : streams[k].frames) {
      const bool key = streams[k].allKeyFrames || &f == &streams[k].frames.front();
      chunks.push_back({id, uint32_t(b.size() - movi), uint32_t(f.size()), key ? 0x10u : 0u});
      tag(id);
      u32(uint32_t(f.size()));
      b.insert(b.end(), f.begin(), f.end());
      if (f.size() % 2) b.push_back(0);
    }
    if (streams[k].indexed.empty())
      index.insert(index.end(), chunks.begin(), chunks.end());
    else
      for (const uint32_t& frame : streams[k].indexed) {
        // A key frame where the first entry is, as for frames stored once.
        Entry e = chunks.at(frame);
        e.flags = streams[k].allKeyFrames || &frame == &streams[k].indexed.front() ? 0x10u : 0u;
        index.push_back(e);
      }
  }
  put32(movi - 4, uint32_t(b.size() - movi));
  tag("idx1");
  u32(16 * uint32_t(index.size()));
  for (const Entry& e : index) {
    tag(e.id.c_str());
    u32(e.flags);  // 0x10: a key frame
    u32(e.at);
    u32(e.size);
  }
  put32(4, uint32_t(b.size() - 8));
  return b;
}

// An AVI of motion-JPEG frames, its headers stating frames of
// statedW x statedH (the main header, the stream's and its format's).
inline Bytes MjpegAvi(const std::vector<Bytes>& frames, uint32_t statedW, uint32_t statedH) {
  return Avi({{Tag("MJPG"), statedW, statedH, 24, {}, frames}});
}

// The palette of the 8-bit frames below: entry i is red 4i, green
// 255 - 4i, blue 0 (frame N of the clips of video_test.cpp in one colour).
inline Bytes NumberPalette() {
  Bytes p;
  for (int i = 0; i < 256; ++i) p.insert(p.end(), {0, uint8_t(255 - 4 * i), uint8_t(4 * i), 0});
  return p;
}

// An MS RLE (RLE8) frame of w x h pixels of palette entry `entry`.
inline Bytes Rle8Frame(uint32_t w, uint32_t h, uint8_t entry) {
  Bytes f;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t left = w; left > 0;) {
      const uint32_t n = left < 255 ? left : 255;
      f.insert(f.end(), {uint8_t(n), entry});
      left -= n;
    }
    f.insert(f.end(), {0, 0});  // end of line
  }
  f.insert(f.end(), {0, 1});  // end of bitmap
  return f;
}

// The palette entry of pixel (x, y) (y from the top) of frame `frame` of the
// 8-bit frames below: stripes that move a column a frame, so a picture
// upside down or of another frame differs.
inline uint8_t StripeEntry(uint32_t x, uint32_t y, uint32_t frame) { return uint8_t((x / 4 + y / 8 + frame) % 64); }

// An uncompressed 8-bit frame of w x h palette indices, its rows stored
// bottom up (each padded to 4 bytes), as a bitmap of positive height keeps
// them.
inline Bytes Raw8BottomUpFrame(uint32_t w, uint32_t h, uint32_t frame) {
  const uint32_t stride = (w + 3) / 4 * 4;
  Bytes f(size_t(stride) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f[size_t(h - 1 - y) * stride + x] = StripeEntry(x, y, frame);
  return f;
}

// An 8-bit MS Video 1 frame of w x h pixels (sides multiples of 4): each
// 4 x 4 block, from the bottom left, filled with the entry of its top left
// pixel.
inline Bytes MsVideo1Pal8Frame(uint32_t w, uint32_t h, uint32_t frame) {
  Bytes f;
  for (uint32_t by = h / 4; by-- > 0;)
    for (uint32_t bx = 0; bx < w / 4; ++bx) f.insert(f.end(), {StripeEntry(bx * 4, by * 4, frame), 0x80});
  return f;
}

// An 8-bit (palette) Cinepak key frame of w x h pixels (sides multiples of
// 4) in one strip: each 4 x 4 block, from the top left, filled with the
// entry of its top left pixel, through a codebook whose entry i is i four
// times.
inline Bytes CinepakPal8Frame(uint32_t w, uint32_t h, uint32_t frame) {
  Bytes f;
  const auto be = [&](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t entries = 64, blocks = (w / 4) * (h / 4);
  const uint32_t strip = 12 + 4 + 4 * entries + 4 + blocks;
  f.push_back(0);  // frame flags
  be(10 + strip, 3);
  be(w, 2), be(h, 2), be(1, 2);  // one strip
  f.push_back(0x10);             // a key strip
  be(strip, 3);
  be(0, 2), be(0, 2), be(h, 2), be(w, 2);  // from the top left, h rows of w
  f.push_back(0x26);                       // a codebook of single-block vectors, 4 bytes each
  be(4 + 4 * entries, 3);
  for (uint32_t i = 0; i < entries; ++i) f.insert(f.end(), 4, uint8_t(i));
  f.push_back(0x32);  // a codebook entry a block
  be(4 + blocks, 3);
  for (uint32_t by = 0; by < h / 4; ++by)
    for (uint32_t bx = 0; bx < w / 4; ++bx) f.push_back(StripeEntry(bx * 4, by * 4, frame));
  return f;
}

// The start of an Indeo 4 intra picture stating frames of w x h, one band
// a plane, then zeros (no band the decoder can read): enough for the
// decoder to set its planes up for that size. Its bits are read from the
// lowest of each byte on.
inline Bytes Indeo4PictureStart(uint32_t w, uint32_t h) {
  Bytes f;
  int bit = 0;
  const auto put = [&](uint32_t v, int bits) {
    for (int i = 0; i < bits; ++i, ++bit) {
      if (bit % 8 == 0) f.push_back(0);
      if ((v >> i) & 1) f.back() |= uint8_t(1 << (bit % 8));
    }
  };
  put(0x3FFF8, 18);  // the picture start code
  put(0, 3);         // an intra picture
  put(0, 4);         // no transparency, a zero bit, no data size, no key lock
  put(7, 3);         // its size follows: height, width
  put(h, 16);
  put(w, 16);
  put(0, 1);  // no tiles
  put(0, 2);  // chroma a quarter each way
  put(3, 2);  // one luma band
  put(3, 2);  // one chroma band
  f.resize(f.size() + 64, 0);
  return f;
}

// A ZMBV key frame of w x h 8-bit pixels of palette entry `entry` (the
// palette above), or of `pixelBytes` pixels when given (fewer than the
// frame's: a frame whose data stop short).
inline Bytes ZmbvKeyFrame(uint32_t w, uint32_t h, uint8_t entry, int64_t pixelBytes = -1) {
  Bytes raw;
  for (int i = 0; i < 256; ++i) raw.insert(raw.end(), {uint8_t(4 * i), uint8_t(255 - 4 * i), 0});
  raw.insert(raw.end(), size_t(pixelBytes >= 0 ? pixelBytes : int64_t(w) * h), entry);
  uLongf packed = compressBound(uLong(raw.size()));
  Bytes f = {1, 0, 1, 1, 4, 8, 8};  // key frame; version 0.1, deflated, 8 bits, 8 x 8 blocks
  const size_t head = f.size();
  f.resize(head + packed);
  compress2(f.data() + head, &packed, raw.data(), uLong(raw.size()), 9);
  f.resize(head + packed);
  return f;
}

// Writes `avi` into `dir` and loads its first frame by name, the heap held
// below `heapLimit` bytes at its peak.
inline void LoadAvi(TViruzIvIO& io, const std::filesystem::path& dir, const Bytes& avi, int64_t heapLimit) {
  const std::filesystem::path path = dir / "clip.avi";
  iotest::WriteFileBytes(path, avi);
  io.Params->ImageIndex = 0;
  iotest::ExpectHeapPeakBelow(heapLimit, [&] { io.LoadFromFile(path.string()); });
}

// The slice NAL unit `unit` (its start code, header and payload) with its
// first macroblock moved from 0 to 1: the slice belongs to the picture
// begun before it, and still runs (its skipped blocks) over all the rest.
inline Bytes SliceFromSecondBlock(const Bytes& unit) {
  size_t header = 0;
  while (unit[header] == 0) ++header;
  ++header;  // past the start code's 1
  // The payload's bits, without the bytes that keep start codes out.
  std::vector<uint8_t> bits;
  int zeros = 0;
  for (size_t i = header + 1; i < unit.size(); ++i) {
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = unit[i] == 0 ? zeros + 1 : 0;
    for (int b = 7; b >= 0; --b) bits.push_back((unit[i] >> b) & 1);
  }
  size_t stop = bits.size();
  while (stop > 0 && bits[stop - 1] == 0) --stop;  // the stop bit, then its padding
  if (stop < 2 || bits[0] != 1) return {};         // first_mb_in_slice is not 0
  std::vector<uint8_t> moved = {0, 1, 0};          // ue(v) 1 in place of ue(v) 0
  moved.insert(moved.end(), bits.begin() + 1, bits.begin() + std::ptrdiff_t(stop));
  while (moved.size() % 8) moved.push_back(0);
  Bytes out = {0, 0, 0, 1, unit[header]};
  zeros = 0;
  for (size_t i = 0; i < moved.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = uint8_t(byte << 1 | moved[i + b]);
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// An H.264 AVI of two frames of width x height black pixels whose second
// picture is its slice and `slices` more after it in the same packet, each
// from the second macroblock to the last: a few bytes of skipped blocks
// each, and the decoder works through the whole picture again for each.
// Built from what x264 makes of two black frames; empty when ffmpeg cannot
// make them.
inline Bytes RepeatedSliceH264Avi(const std::filesystem::path& scratch, uint32_t width, uint32_t height, int slices) {
  const std::filesystem::path stream = scratch / "two-frames.h264";
  if (!iotest::Run("ffmpeg -v error -y -f lavfi -i color=black:s=" + std::to_string(width) + "x" +
                   std::to_string(height) +
                   ":r=25:d=0.08 -c:v libx264 -preset ultrafast -bf 0 -g 100 -pix_fmt yuv420p -f h264 '" +
                   stream.string() + "'"))
    return {};
  const Bytes b = iotest::ReadFileBytes(stream);
  // The NAL units, each with its start code (00 00 01 and the zero before
  // it, where there is one).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
  Bytes first, second;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    const Bytes unit(b.begin() + std::ptrdiff_t(starts[k]), b.begin() + std::ptrdiff_t(end));
    size_t header = 0;
    while (unit[header] == 0) ++header;  // past the start code's zeros and its 1
    const uint8_t type = unit[header + 1] & 31;
    if (type == 7 || type == 8 || type == 5) first.insert(first.end(), unit.begin(), unit.end());
    if (type == 1 && second.empty()) {
      second = unit;
      const Bytes again = SliceFromSecondBlock(unit);
      if (again.empty()) return {};
      for (int i = 0; i < slices; ++i) second.insert(second.end(), again.begin(), again.end());
    }
  }
  if (first.empty() || second.empty()) return {};
  Stream s{Tag("H264"), width, height, 24, {}, {first, second}};
  s.allKeyFrames = false;
  return Avi({s});
}

}  // namespace avitest
