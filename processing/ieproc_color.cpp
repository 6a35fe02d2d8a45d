// Colour and tone operations of the processing component: point operations
// that map each pixel of the selection on its own. Each builds its lookup
// tables once and then runs a row kernel chosen once for the pixel format.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <vector>

#include "imagemodel/iecolorspace.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iehsl.h"
#include "processing/ieproc.h"
#include "platform/rowbands.h"

namespace {

// "name a,b,c": the caption of an operation with integer arguments.
std::string Caption(const char* name, std::initializer_list<int32_t> args) {
  std::string s = name;
  char buf[16];
  bool first = true;
  for (int32_t v : args) {
    s += first ? ' ' : ',';
    first = false;
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, res.ptr);
  }
  return s;
}

// The last row of the frame's bitmap an operation visits, and the count of
// its columns from x1.
struct FrameSpan {
  int32_t ylast, count;
  explicit FrameSpan(const TIEOperationFrame& f)
      : ylast(std::min(f.Y2, f.ProcBitmap->GetHeight()) - 1), count(std::min(f.X2, f.ProcBitmap->GetWidth()) - f.X1) {}
};

// Visits rows y1 .. ylast of the frame's bitmap with columns x1 .. xlast,
// handing the kernel the row, the first column and the column count, and
// reports progress by the row progress rule.
template <typename Kernel>
void ForEachRow(TViruzIvProc& proc, TIEOperationFrame& f, bool progress, Kernel&& kernel) {
  TIEBitmap& b = *f.ProcBitmap;
  const FrameSpan span(f);
  const int32_t ylast = span.ylast, count = span.count;
  const TIERowProgress rows(proc.OnProgress, &proc, f.Y1, ylast);
  for (int32_t y = f.Y1; y <= ylast; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    if (row && count > 0) kernel(row, f.X1, count);
    if (progress) rows.Row(y);
  }
  b.ReleaseMappedRows();
}

// Every row of the frame's bitmap; `ratio` selects Trunc((r / H) x 100)
// over Trunc(r x (100 / H)). Neither reaches 100.
template <typename Kernel>
void ForEachWholeRow(TViruzIvProc& proc, TIEBitmap& b, bool ratio, Kernel&& kernel) {
  const int32_t h = b.GetHeight(), w = b.GetWidth();
  const double step = 100.0 / h;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    if (row) kernel(row, w);
    if (proc.OnProgress) proc.DoProgress(int32_t(std::trunc(ratio ? (double(y) / h) * 100.0 : y * step)));
  }
  b.ReleaseMappedRows();
}

// ForEachRow with the rows spread over several threads
// (platform/rowbands.h), for a kernel whose rows do not depend on each
// other. `makeKernel` gives a row kernel for each worker, which keeps its
// scratch (a cache) over all the rows that worker takes. `workPerPixel`
// weighs a pixel against a simple table step, for the worker count. The
// rows of a picture kept in a temporary file are mapped one at a time, so
// it runs on one thread there. The calling thread reports progress by the
// rows done so far by all.
template <typename MakeKernel>
void ForEachRowBanded(TViruzIvProc& proc, TIEOperationFrame& f, int64_t workPerPixel, MakeKernel&& makeKernel) {
  TIEBitmap& b = *f.ProcBitmap;
  const FrameSpan span(f);
  const int32_t ylast = span.ylast, count = span.count;
  const int32_t rows = ylast - f.Y1 + 1;
  if (rows <= 0 || count <= 0 || b.Location == ieInTempFile) {
    ForEachRow(proc, f, true, makeKernel());
    return;
  }
  const TIERowProgress progress(proc.OnProgress, &proc, f.Y1, ylast);
  std::vector<uint8_t*> pointers(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r) pointers[size_t(r)] = static_cast<uint8_t*>(b.GetScanline(f.Y1 + r));
  const int32_t workers = lf::RowBandWorkers(rows, int64_t(count) * workPerPixel);
  std::vector<std::optional<decltype(makeKernel())>> kernels(static_cast<size_t>(workers));
  std::atomic<int32_t> done{0};
  lf::RowBands(rows, workers, [&](int32_t first, int32_t end, int32_t worker) {
    auto& kernel = kernels[size_t(worker)];
    if (!kernel) kernel.emplace(makeKernel());
    for (int32_t r = first; r < end; ++r) {
      if (pointers[size_t(r)]) (*kernel)(pointers[size_t(r)], f.X1, count);
      const int32_t n = done.fetch_add(1, std::memory_order_relaxed) + 1;
      if (worker == 0) progress.Row(f.Y1 + n - 1);
    }
  });
  // The calling thread may have run out of rows before the others.
  if (workers > 1) progress.Row(ylast);
}

inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Maps the three bytes of `count` 24-bit pixels through one table each.
void MapRGBRow(uint8_t* p, int32_t count, const uint8_t* tb, const uint8_t* tg, const uint8_t* tr) {
  for (int32_t i = 0; i < count; ++i, p += 3) {
    p[0] = tb[p[0]];
    p[1] = tg[p[1]];
    p[2] = tr[p[2]];
  }
}

void InvertRange(uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) p[i] = uint8_t(255 - p[i]);
}

}  // namespace

void TViruzIvProc::HSLvar(int32_t hue, int32_t saturation, int32_t luminance) {
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGB, Caption("HSLvar", {hue, saturation, luminance}), f)) return;
  const double dh = hue / 360.0, ds = saturation / 100.0, dl = luminance / 100.0;
  // The result depends on the colour alone, and neighbouring pixels of a
  // photograph repeat colours: a direct-mapped cache of recent colours
  // spares most of the conversions. Each band of rows has its own.
  struct Slot {
    uint32_t key = UINT32_MAX;  // no colour packs to this
    TRGB out;
  };
  constexpr int kCacheBits = 16;
  // A conversion the cache misses costs some sixteen simple pixel steps.
  constexpr int64_t kConversionWork = 16;
  ForEachRowBanded(*this, f, kConversionWork, [&] {
    return [&, cache = std::vector<Slot>(size_t(1) << kCacheBits)](uint8_t* row, int32_t x1, int32_t count) mutable {
      auto* px = reinterpret_cast<TRGB*>(row) + x1;
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t key = PackRGB(px[i]);
        Slot& slot = cache[(key * 2654435761u) >> (32 - kCacheBits)];
        if (slot.key != key) {
          double h, s, l;
          RGBToHSL(h, s, l, px[i]);
          slot.key = key;
          HSLToRGB(slot.out, h + dh, s + ds, l + dl);
        }
        px[i] = slot.out;
      }
    };
  });
  EndOperation(f);
  NotifyFinished();
}

void TViruzIvProc::IntensityRGBall(int32_t r, int32_t g, int32_t b) {
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGB, Caption("IntensityRGBall", {r, g, b}), f)) return;
  std::array<uint8_t, 256> tr, tg, tb;
  for (int32_t v = 0; v < 256; ++v) {
    tr[size_t(v)] = Clamp8(int32_t(std::clamp<int64_t>(int64_t(v) + r, -1, 256)));
    tg[size_t(v)] = Clamp8(int32_t(std::clamp<int64_t>(int64_t(v) + g, -1, 256)));
    tb[size_t(v)] = Clamp8(int32_t(std::clamp<int64_t>(int64_t(v) + b, -1, 256)));
  }
  ForEachRow(*this, f, true, [&](uint8_t* row, int32_t x1, int32_t count) {
    MapRGBRow(row + 3 * int64_t(x1), count, tb.data(), tg.data(), tr.data());
  });
  EndOperation(f);
  NotifyFinished();
}

void TViruzIvProc::ConvertToGray() {
  TIEOperationFrame f;
  if (!BeginOperation(AllowAnyFormat, "ConvertToGray", f)) return;
  if (f.ProcBitmap->GetPixelFormat() == ie24RGB) {
    // The weighted sum split into three tables of products.
    std::array<int32_t, 256> wr, wg, wb;
    for (int32_t v = 0; v < 256; ++v) {
      wr[size_t(v)] = v * GrayWeightRed;
      wg[size_t(v)] = v * GrayWeightGreen;
      wb[size_t(v)] = v * GrayWeightBlue;
    }
    ForEachRow(*this, f, true, [&](uint8_t* row, int32_t x1, int32_t count) {
      uint8_t* p = row + 3 * int64_t(x1);
      for (int32_t i = 0; i < count; ++i, p += 3) {
        const uint8_t gray = uint8_t((wr[p[2]] + wg[p[1]] + wb[p[0]]) / 100);
        p[0] = p[1] = p[2] = gray;
      }
    });
  }
  EndOperation(f);
  NotifyFinished();
}

void TViruzIvProc::Negative() {
  TIEOperationFrame f;
  if (!BeginOperation(AllowAnyFormat, "Negative", f)) return;
  TIEBitmap& b = *f.ProcBitmap;
  switch (b.GetPixelFormat()) {
    case ie1g:
      ForEachRow(*this, f, true, [](uint8_t* row, int32_t x1, int32_t count) {
        for (int32_t x = x1; x < x1 + count; ++x) row[x >> 3] ^= uint8_t(0x80u >> (x & 7));
      });
      break;
    case ie8g:
      ForEachRow(*this, f, true, [](uint8_t* row, int32_t x1, int32_t count) { InvertRange(row + x1, count); });
      break;
    case ie8p:
      // The palette, not the indices: the whole image changes.
      for (int32_t i = 0; i < b.PaletteLength && b.Palette; ++i) {
        TRGB& c = b.Palette[size_t(i)];
        c = TRGB{uint8_t(255 - c.b), uint8_t(255 - c.g), uint8_t(255 - c.r)};
      }
      break;
    case ieGray16:
    case ieRGB48:
      ForEachRow(*this, f, true, [&b](uint8_t* row, int32_t x1, int32_t count) {
        const int32_t words = b.PixelFormat == ieRGB48 ? 3 : 1;
        uint16_t v;
        uint8_t* p = row + int64_t(x1) * words * 2;
        for (int64_t i = 0; i < int64_t(count) * words; ++i, p += 2) {
          std::memcpy(&v, p, 2);
          v = uint16_t(65535 - v);
          std::memcpy(p, &v, 2);
        }
      });
      break;
    case ie24RGB:
      ForEachRow(*this, f, true, [](uint8_t* row, int32_t x1, int32_t count) {
        InvertRange(row + 3 * int64_t(x1), 3 * int64_t(count));
      });
      break;
    case ieRGBA32:
      ForEachRow(*this, f, true, [](uint8_t* row, int32_t x1, int32_t count) {
        uint8_t* p = row + 4 * int64_t(x1);
        for (int32_t i = 0; i < count; ++i, p += 4) InvertRange(p, 3);
      });
      break;
    case ie32f:
      ForEachRow(*this, f, true, [](uint8_t* row, int32_t x1, int32_t count) {
        float v;
        uint8_t* p = row + 4 * int64_t(x1);
        for (int32_t i = 0; i < count; ++i, p += 4) {
          std::memcpy(&v, p, 4);
          v = 1.0f - v;
          std::memcpy(p, &v, 4);
        }
      });
      break;
    case ieCIELab:
    case ieCMYK: {
      // Through RGB and back, one row at a time.
      const bool lab = b.PixelFormat == ieCIELab;
      const int32_t bpp = lab ? 3 : 4;
      std::vector<uint8_t> rgb;
      ForEachRow(*this, f, true, [&](uint8_t* row, int32_t x1, int32_t count) {
        rgb.resize(size_t(count) * 3);
        uint8_t* p = row + int64_t(x1) * bpp;
        if (lab)
          CIELabRowToRGB(p, rgb.data(), count);
        else
          CMYKRowToRGB(p, rgb.data(), count);
        InvertRange(rgb.data(), int64_t(rgb.size()));
        if (lab)
          RGBRowToCIELab(rgb.data(), p, count);
        else
          RGBRowToCMYK(rgb.data(), p, count);
      });
      break;
    }
    default:
      break;
  }
  EndOperation(f);
  NotifyFinished();
}

void TViruzIvProc::Fill(TRGB color) {
  TIEOperationFrame f;
  if (!BeginOperation(AllowAnyFormat, "Fill", f)) return;
  switch (f.ProcBitmap->GetPixelFormat()) {
    case ie24RGB:
      ForEachRow(*this, f, true, [color](uint8_t* row, int32_t x1, int32_t count) {
        auto* p = reinterpret_cast<TRGB*>(row) + x1;
        std::fill_n(p, count, color);
      });
      break;
    case ie1g:
      ForEachRow(*this, f, false, [color](uint8_t* row, int32_t x1, int32_t count) {
        for (int32_t x = x1; x < x1 + count; ++x) SetPixelBit(row, x, color.r != 0);
      });
      break;
    default:
      break;
  }
  EndOperation(f);
  NotifyFinished();
}

void TViruzIvProc::GammaCorrect(double gamma, TIEChannels channels) {
  // The exponent is 1 / gamma: a gamma of 0 or below has no meaning.
  if (!(gamma > 0)) return;
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGBOrRGB48, "GammaCorrect", f)) return;
  TIEBitmap& b = *f.ProcBitmap;
  const long double e = 1.0L / gamma;
  const bool doR = (channels & iecAll) == iecAll || (channels & iecRed);
  const bool doG = (channels & iecAll) == iecAll || (channels & iecGreen);
  const bool doB = (channels & iecAll) == iecAll || (channels & iecBlue);
  if (b.GetPixelFormat() == ie24RGB) {
    std::array<uint8_t, 256> t, id;
    for (int32_t v = 0; v < 256; ++v) {
      t[size_t(v)] = Clamp8(int32_t(std::nearbyint(double(IEPower(v / 255.0L, e) * 255))));
      id[size_t(v)] = uint8_t(v);
    }
    const uint8_t* tr = doR ? t.data() : id.data();
    const uint8_t* tg = doG ? t.data() : id.data();
    const uint8_t* tb = doB ? t.data() : id.data();
    ForEachWholeRow(*this, b, false, [&](uint8_t* row, int32_t w) { MapRGBRow(row, w, tb, tg, tr); });
  } else {
    std::vector<uint16_t> t(65536);
    for (int32_t v = 0; v < 65536; ++v) {
      const double m = std::nearbyint(double(IEPower(v / 65535.0L, e) * 65535));
      t[size_t(v)] = uint16_t(std::clamp(m, 0.0, 65535.0));
    }
    const bool mask[3] = {doR, doG, doB};  // words red, green, blue
    ForEachWholeRow(*this, b, false, [&](uint8_t* row, int32_t w) {
      uint16_t v;
      for (int64_t i = 0; i < int64_t(w) * 3; ++i) {
        if (!mask[i % 3]) continue;
        std::memcpy(&v, row + 2 * i, 2);
        v = t[v];
        std::memcpy(row + 2 * i, &v, 2);
      }
    });
  }
  EndOperation(f);
  NotifyFinished();
}

void TViruzIvProc::AdjustBrightnessContrastSaturation(int32_t brightness, int32_t contrast, int32_t saturation) {
  // Outside -100..100 the tables would shift negative values.
  brightness = std::clamp(brightness, -100, 100);
  contrast = std::clamp(contrast, -100, 100);
  saturation = std::clamp(saturation, -100, 100);
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGB, "AdjustBrightnessContrastSaturation", f)) return;
  const int32_t bf = int32_t(std::trunc((brightness / 100.0 + 1) * 256));
  const int32_t sf = int32_t(std::trunc((saturation / 100.0 + 1) * 256));
  if (contrast == 100) contrast = 99;
  const double factor =
      contrast > 0 ? 1.0 / std::cos(contrast * std::numbers::pi / 200) : std::cos(contrast * 0.015708);
  std::array<uint8_t, 256> c, l;
  std::array<int32_t, 256> s;
  for (int32_t i = 0; i < 256; ++i) c[size_t(i)] = Clamp8(int32_t(std::nearbyint((i - 170) * factor + 170)));
  for (int32_t i = 0; i < 256; ++i) l[size_t(i)] = c[Clamp8((bf * i + 256 - bf) / 256)];
  for (int32_t v = 0; v < 256; ++v) s[size_t(v)] = ((v + 1) * sf) >> 8;
  // base = avg - S[avg] for every channel sum.
  std::array<int32_t, 766> base;
  for (int32_t sum = 0; sum < 766; ++sum) base[size_t(sum)] = sum / 3 - s[size_t(sum / 3)];
  // L[clamp(base + S[v])] with the clamp folded into a table indexed from
  // the lowest possible value.
  const int32_t lo = std::min(0, *std::min_element(base.begin(), base.end()) + *std::min_element(s.begin(), s.end()));
  const int32_t hi = std::max(255, *std::max_element(base.begin(), base.end()) + *std::max_element(s.begin(), s.end()));
  std::vector<uint8_t> lc(static_cast<size_t>(hi - lo + 1));
  for (int32_t v = lo; v <= hi; ++v) lc[size_t(v - lo)] = l[Clamp8(v)];
  const uint8_t* out = lc.data() - lo;
  ForEachWholeRow(*this, *f.ProcBitmap, true, [&](uint8_t* p, int32_t w) {
    for (int32_t i = 0; i < w; ++i, p += 3) {
      const int32_t bs = base[size_t(p[0] + p[1] + p[2])];
      p[0] = out[bs + s[p[0]]];
      p[1] = out[bs + s[p[1]]];
      p[2] = out[bs + s[p[2]]];
    }
  });
  EndOperation(f);
  NotifyFinished();
}

void ReorderChannels(TIEBitmap& bitmap, const std::string& order, void* sender, const TIEProgressEvent& onProgress) {
  if (order.size() < 3 || bitmap.GetPixelFormat() != ie24RGB) return;
  int32_t from[3];
  for (int i = 0; i < 3; ++i) {
    switch (order[size_t(i)]) {
      case 'B':
      case 'b':
        from[i] = 0;
        break;
      case 'G':
      case 'g':
        from[i] = 1;
        break;
      case 'R':
      case 'r':
        from[i] = 2;
        break;
      default:
        return;
    }
  }
  const int32_t h = bitmap.GetHeight(), w = bitmap.GetWidth();
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(bitmap.GetScanline(y));
    for (int32_t x = 0; p && x < w; ++x, p += 3) {
      const uint8_t in[3] = {p[0], p[1], p[2]};
      p[0] = in[from[0]];
      p[1] = in[from[1]];
      p[2] = in[from[2]];
    }
    if (onProgress) onProgress(sender, int32_t(std::trunc((double(y) / h) * 100)));
  }
  bitmap.ReleaseMappedRows();
}
