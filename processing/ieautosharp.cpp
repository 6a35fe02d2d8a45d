// Automatic sharpening and the Shen-Castan edge detector behind it.
//
// The detector works on the picture extended by a border of 27 pixels on
// every side that repeats the picture periodically (so an edge at the left
// side is judged together with the content at the right side); edges are
// looked for in the interior, 25 pixels in from the border. The work images
// are plain row-major arrays: the exponential filter runs its recursions
// along whole rows (the vertical pass keeps one row of state, the
// horizontal one a row of the anticausal part), which gives the same sums as
// running them column by column.

#include "processing/ieautosharp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "processing/ieblur.h"
#include "processing/iefilters.h"

namespace {

constexpr int32_t kBorder = 27;  // periodic border around the picture
constexpr int32_t kMargin = 25;  // the interior starts this far in

struct EdgeParams {
  int32_t GradientWindow = 7;
  double AboveFraction = 0.035;
  double Smoothing = 0.9;
  int32_t ThinPeriod = 0;
  bool UseHysteresis = true;
};

// One ISEF recursion pair along a line of n samples x (stride 1) into s:
// s[i] = A[i] + P[i + 1], s[n - 1] = A[n - 1], with A causal and P
// anticausal; p is scratch for P.
void IsefLine(float* line, int64_t n, float b, float b1, float b2, std::vector<float>& p) {
  p[size_t(n - 1)] = b2 * line[n - 1];
  for (int64_t i = n - 2; i >= 0; --i) p[size_t(i)] = b2 * line[i] + b * p[size_t(i + 1)];
  float a = 0;
  for (int64_t i = 0; i < n; ++i) {
    a = i == 0 ? b1 * line[0] : b1 * line[i] + b * a;
    line[i] = i + 1 < n ? a + p[size_t(i + 1)] : a;
  }
}

// The edge flags of the picture, W x H bytes: 0 at edges, 255 elsewhere.
// False when the work images cannot be had.
bool EdgeFlags(TIEBitmap& src, const EdgeParams& ep, std::vector<uint8_t>& out, const TIEProgressEvent& onProgress,
               void* sender) {
  const int32_t w = src.GetWidth(), h = src.GetHeight();
  const int64_t rows = int64_t(h) + 2 * kBorder, cols = int64_t(w) + 2 * kBorder;
  const int64_t count = CheckedMul(rows, cols);
  if (count <= 0) return false;
  auto stage = [&](int k) {
    if (onProgress) onProgress(sender, k * 100 / 6);
  };
  try {
    // The bordered gray picture: each source row's gray levels at its own
    // place, its ends repeated into the side borders, then whole rows
    // repeated into the top and bottom borders.
    std::vector<uint8_t> x(static_cast<size_t>(count));
    std::vector<uint8_t> gray(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
      const auto* p = static_cast<const TRGB*>(src.GetScanline(y));
      for (int32_t i = 0; p && i < w; ++i) gray[size_t(i)] = uint8_t(GrayLevel(p[i]));
      uint8_t* d = x.data() + (int64_t(y) + kBorder) * cols;
      for (int64_t c = 0; c < cols; ++c) d[c] = gray[size_t(((c - kBorder) % w + w) % w)];
    }
    src.ReleaseMappedRows();
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t from = ((r - kBorder) % h + h) % h + kBorder;
      if (from != r) std::memcpy(x.data() + r * cols, x.data() + from * cols, size_t(cols));
    }
    stage(1);

    // ISEF smoothing.
    const float b = float(ep.Smoothing), b1 = float((1 - ep.Smoothing) / (1 + ep.Smoothing)),
                b2 = float(ep.Smoothing) * b1;
    std::vector<float> s(static_cast<size_t>(count));
    {
      // Vertical: the anticausal part into s from the bottom up, then the
      // causal part from the top down, adding P of the row below.
      float* sr = s.data() + (rows - 1) * cols;
      const uint8_t* xr = x.data() + (rows - 1) * cols;
      for (int64_t c = 0; c < cols; ++c) sr[c] = b2 * float(xr[c]);
      for (int64_t r = rows - 2; r >= 0; --r) {
        float* d = s.data() + r * cols;
        const float* below = d + cols;
        const uint8_t* xs = x.data() + r * cols;
        for (int64_t c = 0; c < cols; ++c) d[c] = b2 * float(xs[c]) + b * below[c];
      }
      std::vector<float> a(static_cast<size_t>(cols));
      for (int64_t r = 0; r < rows; ++r) {
        float* d = s.data() + r * cols;
        const uint8_t* xs = x.data() + r * cols;
        const bool last = r + 1 == rows;
        for (int64_t c = 0; c < cols; ++c) {
          a[size_t(c)] = r == 0 ? b1 * float(xs[c]) : b1 * float(xs[c]) + b * a[size_t(c)];
          d[c] = last ? a[size_t(c)] : a[size_t(c)] + d[c + cols];
        }
      }
      std::vector<float> p(static_cast<size_t>(cols));
      for (int64_t r = 0; r < rows; ++r) IsefLine(s.data() + r * cols, cols, b, b1, b2, p);
    }
    stage(2);

    // The sign of the band-limited Laplacian in the interior, in place of
    // the gray levels (each is read only by its own sign).
    const int64_t r0 = kMargin, r1 = rows - kMargin - 1, c0 = kMargin, c1 = cols - kMargin - 1;
    std::vector<uint8_t>& lap = x;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < cols; ++c) {
        const int64_t i = r * cols + c;
        lap[size_t(i)] = r >= r0 && r <= r1 && c >= c0 && c <= c1 && s[size_t(i)] - float(x[size_t(i)]) > 0;
      }
    stage(3);

    // The adaptive gradient at the zero crossings. It takes the place of
    // the smoothed picture row by row, `half` rows behind the row being
    // computed (no later row reads that far up).
    const int32_t half = std::clamp(ep.GradientWindow / 2, 0, kMargin);
    const int32_t delay = std::max(half, 1);
    std::vector<float> pending(static_cast<size_t>(cols) * size_t(delay + 1));
    auto pendingRow = [&](int64_t r) { return pending.data() + (r % (delay + 1)) * cols; };
    auto flush = [&](int64_t r) { std::memcpy(s.data() + r * cols, pendingRow(r), size_t(cols) * sizeof(float)); };
    for (int64_t r = r0; r <= r1; ++r) {
      float* g = pendingRow(r);
      std::fill(g, g + cols, 0.0f);
      for (int64_t c = c0; c <= c1; ++c) {
        const int64_t i = r * cols + c;
        if (!lap[size_t(i)]) continue;
        bool candidate;
        if (!lap[size_t(i + cols)])
          candidate = s[size_t(i + cols)] - s[size_t(i - cols)] > 0;
        else if (!lap[size_t(i + 1)])
          candidate = s[size_t(i + 1)] - s[size_t(i - 1)] > 0;
        else if (!lap[size_t(i - cols)])
          candidate = s[size_t(i + cols)] - s[size_t(i - cols)] < 0;
        else if (!lap[size_t(i - 1)])
          candidate = s[size_t(i + 1)] - s[size_t(i - 1)] < 0;
        else
          candidate = false;
        if (!candidate) continue;
        double sumOn = 0, sumOff = 0;
        int32_t countOn = 0, countOff = 0;
        for (int64_t dr = -half; dr <= half; ++dr) {
          const int64_t base = (r + dr) * cols + c;
          for (int64_t dc = -half; dc <= half; ++dc) {
            const float v = s[size_t(base + dc)];
            if (lap[size_t(base + dc)]) {
              sumOn += v;
              ++countOn;
            } else {
              sumOff += v;
              ++countOff;
            }
          }
        }
        const double meanOff = sumOff == 0 ? 0 : sumOff / countOff;
        const double meanOn = sumOn == 0 ? 0 : sumOn / countOn;
        g[c] = float(meanOff - meanOn);
      }
      if (r - delay >= r0) flush(r - delay);
    }
    for (int64_t r = std::max(r0, r1 - delay + 1); r <= r1; ++r) flush(r);
    std::vector<float>& grad = s;
    for (int64_t r = 0; r < rows; ++r)
      if (r < r0 || r > r1) std::fill(grad.begin() + r * cols, grad.begin() + (r + 1) * cols, 0.0f);
    pending = {};
    stage(4);

    // Thresholds from a 256-bin histogram of the interior gradients.
    double vmin = std::fabs(grad[size_t(20 * cols + 20 < count ? 20 * cols + 20 : 0)]), vmax = vmin;
    for (int64_t r = r0; r <= r1; ++r)
      for (int64_t c = c0; c <= c1; ++c) {
        const double v = grad[size_t(r * cols + c)];
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
      }
    const double scale = 256 / (vmax - vmin + 1);
    int64_t hist[256] = {};
    for (int64_t r = r0; r <= r1; ++r)
      for (int64_t c = c0; c <= c1; ++c)
        ++hist[std::clamp(int32_t(std::trunc((grad[size_t(r * cols + c)] - vmin) * scale)), 0, 255)];
    const double targetValue = std::trunc(double(rows) * ep.AboveFraction * double(cols));
    const int64_t target = targetValue > 0 ? int64_t(std::min(targetValue, 9e18)) : 0;
    int32_t k = 255;
    int64_t above = hist[255];
    while (above < target) {
      if (--k < 0) break;
      above += hist[k];
    }
    const double high = k / scale + vmin;
    const double low = ep.UseHysteresis ? high / 2 : high;

    // Hysteresis: from each pixel above the high threshold, a chain walks
    // on to the first unvisited neighbour with a gradient (in a fixed
    // order), marking each pixel as an edge when it lies above the low
    // threshold. A chain never branches: it is a loop, not a recursion.
    std::vector<uint8_t>& flags = lap;  // the Laplacian is no longer needed
    std::fill(flags.begin(), flags.end(), 0);
    static constexpr int kStep[8][2] = {{0, 1}, {0, -1}, {1, 1}, {1, 0}, {1, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
    auto open = [&](int64_t r, int64_t c) {
      return r >= 0 && r < rows && c >= 0 && c < cols && flags[size_t(r * cols + c)] == 0 &&
             grad[size_t(r * cols + c)] != 0;
    };
    std::vector<int64_t> chain;
    for (int64_t r = r0; r <= r1; ++r)
      for (int64_t c = c0; c <= c1; ++c) {
        if (!(grad[size_t(r * cols + c)] > high) || !open(r, c)) continue;
        int64_t cr = r, cc = c;
        chain.clear();
        for (;;) {
          const int64_t i = cr * cols + cc;
          flags[size_t(i)] = grad[size_t(i)] > low ? 1 : 255;
          if (ep.ThinPeriod > 0) chain.push_back(i);
          int n = 0;
          while (n < 8 && !open(cr + kStep[n][0], cc + kStep[n][1])) ++n;
          if (n == 8) break;
          cr += kStep[n][0];
          cc += kStep[n][1];
        }
        // Thinning: a pixel with a successor at a level that is not a
        // multiple of the period is dropped.
        for (size_t level = 1; level + 1 < chain.size(); ++level)
          if (level % size_t(ep.ThinPeriod) != 0) flags[size_t(chain[level])] = 255;
      }
    stage(5);

    // Edges (flag 1) become 0, everything else 255; then the picture's own
    // area is cut out. Column 0 and the last row are never edges.
    out.assign(size_t(w) * size_t(h), 255);
    for (int32_t y = 0; y + 1 < h; ++y) {
      const uint8_t* f = flags.data() + (int64_t(y) + kBorder) * cols + kBorder;
      uint8_t* o = out.data() + size_t(y) * size_t(w);
      for (int32_t xx = 1; xx < w; ++xx) o[xx] = f[xx] == 1 ? 0 : 255;
    }
    stage(6);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool ShenCastanEdgeMap(TIEBitmap& src, TIEBitmap& dst, int32_t gradientWindow, double aboveFraction, double smoothing,
                       int32_t thinPeriod, bool useHysteresis, const TIEProgressEvent& onProgress, void* sender) {
  if (src.PixelFormat != ie24RGB || src.IsEmpty()) return false;
  // The smoothing factor lies strictly between 0 and 1; outside, the
  // recursions would not converge.
  if (!(smoothing > 0 && smoothing < 1)) return false;
  EdgeParams ep{gradientWindow, aboveFraction, smoothing, thinPeriod, useHysteresis};
  std::vector<uint8_t> flags;
  if (!EdgeFlags(src, ep, flags, onProgress, sender)) return false;
  const int32_t w = src.GetWidth(), h = src.GetHeight();
  if (!dst.Allocate(w, h, ie1g)) return false;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(dst.GetScanline(y));
    const uint8_t* f = flags.data() + size_t(y) * size_t(w);
    for (int32_t x = 0; row && x < w; ++x) SetPixelBit(row, x, f[x] != 0);
  }
  dst.ReleaseMappedRows();
  return true;
}

void SharpenPixel(TIEBitmap& src, TIEBitmap& dst, int32_t x, int32_t y, int32_t amount, int32_t neighbourhood) {
  const int32_t w = src.GetWidth(), h = src.GetHeight();
  if (x < 0 || y < 0 || x >= w || y >= h || dst.GetWidth() != w || dst.GetHeight() != h) return;
  const int32_t half = std::max(neighbourhood / 2, 0);
  const int32_t x0 = IMax(0, x - half), x1 = IMin(w - 1, x + half);
  const int32_t y0 = IMax(0, y - half), y1 = IMin(h - 1, y + half);
  // Rows are copied: a picture in a temporary file hands out one at a time.
  std::vector<std::vector<TRGB>> copies;
  std::vector<const TRGB*> rows;
  for (int32_t r = y0; r <= y1; ++r) {
    const auto* p = static_cast<const TRGB*>(src.GetScanline(r));
    copies.emplace_back(p, p + w);
  }
  for (const auto& c : copies) rows.push_back(c.data());
  const TRGB m = MeanAround(rows.data(), x0, x1, y0, y1, x, y);
  const TRGB c = copies[size_t(y - y0)][size_t(x)];
  const double k = amount / 10.0;
  auto one = [k](int32_t v, int32_t mean) {
    const double r = std::trunc((v - mean) * k + v);
    return uint8_t(r <= 0 ? 0 : (r >= 255 ? 255 : r));
  };
  static_cast<TRGB*>(dst.GetScanline(y))[x] = TRGB{one(c.b, m.b), one(c.g, m.g), one(c.r, m.r)};
}

bool AutoSharpCore(TIEBitmap& bitmap, int32_t intensity, void* sender, const TIEProgressEvent& onProgress, double rate,
                   const std::atomic<bool>* aborting) {
  if (bitmap.PixelFormat != ie24RGB || bitmap.IsEmpty()) return true;
  EdgeParams ep;
  ep.AboveFraction = rate;
  std::vector<uint8_t> flags;
  if (!EdgeFlags(bitmap, ep, flags, nullptr, nullptr)) return false;
  if (aborting && aborting->load(std::memory_order_relaxed)) return false;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  // The edge map as gray levels (edges 0, the rest 255), softened.
  TIEBitmap mask;
  mask.SetLocation(ieInMemory);
  if (!mask.Allocate(w, h, ie8g)) return false;
  for (int32_t y = 0; y < h; ++y) std::memcpy(mask.GetScanline(y), flags.data() + size_t(y) * size_t(w), size_t(w));
  flags = {};
  GaussianBlur(mask, 4.0, nullptr, nullptr);
  return SharpenAgainstMean(
      bitmap, 0, 0, w, h, 4,
      [&](int32_t y, std::vector<double>& k) {
        const auto* e = static_cast<const uint8_t*>(mask.GetScanline(y));
        for (int32_t x = 0; x < w; ++x) k[size_t(x)] = std::nearbyint((255 - e[x]) / 255.0 * intensity) / 10.0;
      },
      [&](int32_t y) {
        if (onProgress) onProgress(sender, int32_t(std::trunc(double(y) / h * 100)));
      },
      aborting);
}
