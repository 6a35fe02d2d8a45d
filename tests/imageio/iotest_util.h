#pragma once
// Helpers of the codec tests: pictures with known pixels, ImageMagick as
// the independent reader and writer, and plain pixel comparisons.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/iestreams.h"
#include "tests/support/testsupport.h"
#include "tests/support/tooltests.h"
#include "platform/stream.h"

namespace iotest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline void WriteFileBytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The pixels of a picture as RGBA bytes, row 0 at the top.
struct Rgba {
  int32_t width = 0;
  int32_t height = 0;
  bool hasAlpha = false;
  Bytes px;  // 4 bytes a pixel: r, g, b, a
  const uint8_t* At(int32_t x, int32_t y) const { return px.data() + 4 * (size_t(y) * size_t(width) + size_t(x)); }
};

inline Rgba FromBitmap(TIEBitmap& b) {
  Rgba r;
  r.width = b.Width;
  r.height = b.Height;
  r.hasAlpha = b.HasAlphaChannel();
  r.px.resize(size_t(r.width) * size_t(r.height) * 4);
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      uint8_t* d = r.px.data() + 4 * (size_t(y) * size_t(r.width) + size_t(x));
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
      d[3] = r.hasAlpha ? b.GetAlphaPixel(x, y) : 255;
    }
  return r;
}

// Number of pixels whose channels differ by more than `tolerance`.
inline int64_t CountDifferent(const Rgba& a, const Rgba& b, int tolerance = 0, bool alpha = true) {
  if (a.width != b.width || a.height != b.height) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < a.px.size(); i += 4)
    for (size_t c = 0; c < (alpha ? 4u : 3u); ++c)
      if (std::abs(int(a.px[i + c]) - int(b.px[i + c])) > tolerance) {
        ++n;
        break;
      }
  return n;
}

// A progress record for calling a codec directly, with an abort flag of its
// own and a reason of its own, or the caller's where it keeps one.
struct TestProgress : TIOProgressRecord {
  std::atomic<bool> aborting{false};
  TIEAbortReason reason;
  explicit TestProgress(TIEAbortReason* reasonInto = nullptr) {
    Aborting = &aborting;
    Reason = reasonInto ? reasonInto : &reason;
  }
  TestProgress(const TestProgress&) = delete;
  TestProgress& operator=(const TestProgress&) = delete;
};

// A progress record whose owner stops the work from its progress handler,
// as the folder browser's thumbnail maker does with its cancel flag: at the
// `atReport`-th report (1 the first), or at the first report of
// `atPercent` or more when that is given. Counts the reports after it.
struct CancelOnReport : TestProgress {
  explicit CancelOnReport(int atReport, int32_t atPercent = -1) {
    fOnProgress = [this, atReport, atPercent](void*, int32_t per) {
      ++reports;
      if (aborting) {
        ++reportsAfter;
      } else if (atPercent >= 0 ? per >= atPercent : reports >= atReport) {
        aborting = true;
      }
    };
  }
  int reports = 0;
  int reportsAfter = 0;
};

// A stream over bytes that counts what is read from it and, once `mark`
// bytes were read, raises `flag` (when given): an owner's request to stop
// that arrives in the middle of a decode, at a point the test chooses.
struct CountingStream : TIEMemStream {
  CountingStream(const Bytes& b, int64_t mark = -1, std::atomic<bool>* flag = nullptr)
      : TIEMemStream(b.data(), int64_t(b.size())), mark_(mark), flag_(flag) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t got = TIEMemStream::Read(buffer, count);
    read += got;
    if (flag_ && mark_ >= 0 && read >= mark_ && readAtMark < 0) {
      readAtMark = read;
      flag_->store(true);
    }
    return got;
  }
  int64_t read = 0;         // bytes read in all
  int64_t readAtMark = -1;  // bytes read when the flag was raised
 private:
  int64_t mark_;
  std::atomic<bool>* flag_;
};

// Runs `read` and, where the heap's peak can be measured, expects it to
// have grown the peak by less than `limit` bytes: what a damaged file
// claims must not be allocated before its data back the claim.
template <class Read>
void ExpectHeapPeakBelow(int64_t limit, Read&& read) {
  lftest::HeapPeak heap;
  read();
  if (lftest::HeapPeak::Available()) {
    EXPECT_LT(heap.Bytes(), limit) << "bytes of heap at the peak";
  }
}

// Runs a shell command in a subshell, its own output and messages dropped
// (so redirections inside it stand); true when it exits with 0.
inline bool Run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }
inline bool HaveTool(const std::string& name) { return Run("command -v " + name); }
// Runs a shell command and returns what it printed (stdout and stderr).
inline std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}
// True in continuous integration (CI=true), where every outside tool the
// tests use must be installed.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace iotest

// The tool check of every test program (tests/support/tooltests.h).
#define IOTEST_REQUIRE_TOOL(name) LFTEST_REQUIRE_TOOL(name)

namespace iotest {

// Reads a PAM file (as `convert x -depth 8 PAM:y` writes it).
inline Rgba ReadPam(const std::filesystem::path& p) {
  Rgba r;
  const Bytes b = ReadFileBytes(p);
  const std::string text(b.begin(), b.end());
  const size_t end = text.find("ENDHDR\n");
  if (end == std::string::npos) return r;
  auto field = [&](const std::string& key) {
    const size_t k = text.find(key + " ");
    return k < end ? std::atoi(text.c_str() + k + key.size() + 1) : 0;
  };
  r.width = field("WIDTH");
  r.height = field("HEIGHT");
  const int depth = field("DEPTH");
  r.hasAlpha = depth == 2 || depth == 4;
  const uint8_t* d = b.data() + end + 7;
  const size_t n = size_t(r.width) * size_t(r.height);
  if (b.size() < end + 7 + n * size_t(depth)) return Rgba{};
  r.px.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = d + i * size_t(depth);
    uint8_t* o = r.px.data() + 4 * i;
    if (depth <= 2) {
      o[0] = o[1] = o[2] = s[0];
      o[3] = depth == 2 ? s[1] : 255;
    } else {
      o[0] = s[0];
      o[1] = s[1];
      o[2] = s[2];
      o[3] = depth == 4 ? s[3] : 255;
    }
  }
  return r;
}

// Decodes any file with ImageMagick.
inline Rgba DecodeWithImageMagick(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  const auto pam = scratch / (file.filename().string() + ".pam");
  if (!Run("convert '" + file.string() + "' -depth 8 PAM:'" + pam.string() + "'")) return Rgba{};
  return ReadPam(pam);
}

// Writes RGBA pixels as a PAM file (for ImageMagick to convert).
inline void WritePam(const std::filesystem::path& p, const Rgba& img) {
  std::string head = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " + std::to_string(img.height) +
                     "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  Bytes b(head.begin(), head.end());
  b.insert(b.end(), img.px.begin(), img.px.end());
  WriteFileBytes(p, b);
}

// A picture with many distinct colours (or few, with `levels`).
inline std::unique_ptr<TIEBitmap> Gradient(int32_t w, int32_t h, int levels = 256) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int q = 256 / levels;
      b->SetPixelRGB(x, y,
                     TRGB{uint8_t((x * 37 + y * 11) % 256 / q * q), uint8_t((y * 53) % 256 / q * q),
                          uint8_t((x * 29 + 7) % 256 / q * q)});
    }
  return b;
}

// A test picture in `format`: the gradient (ie1g: a black and white
// pattern; ieGray16: a ramp using all 16 bits), with an alpha ramp when
// asked. Null when the conversion fails.
inline std::unique_ptr<TIEBitmap> TestPicture(int32_t w, int32_t h, TIEPixelFormat format, int levels, bool alpha) {
  auto b = Gradient(w, h, levels);
  if (format == ie1g) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) b->SetPixelRGB(x, y, (x * y + x) % 5 ? TRGB{255, 255, 255} : TRGB{});
  }
  if (format != ie24RGB && !b->SetPixelFormat(format)) return nullptr;
  if (format == ieGray16) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) b->SetPixelGray16(x, y, uint16_t(x * 1400 + y * 3 + 1));
  }
  if (alpha) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) b->SetAlphaPixel(x, y, uint8_t(x * 9 + y * 3));
  }
  return b;
}

}  // namespace iotest
