#include "imagemodel/ieresample_area.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The four kernel weights of an offset t, in the order the samples are
// summed: p0, p1, p2, pm1. Computing them once per offset and summing in
// that order gives exactly the result of evaluating the kernel each time.
struct CubicWeights {
  double w0, w1, w2, wm1;
};

inline double KernelNear(double u) { return u * u * u - 2 * u * u + 1; }          // |u| <= 1
inline double KernelFar(double u) { return -u * u * u + 5 * u * u - 8 * u + 4; }  // 1 <= |u| <= 2

CubicWeights WeightsAt(double t) {
  return {KernelNear(std::fabs(t)), KernelNear(std::fabs(t - 1)), KernelFar(std::fabs(t - 2)),
          KernelFar(std::fabs(t + 1))};
}

inline double Apply(const CubicWeights& w, double pm1, double p0, double p1, double p2, double lo, double hi) {
  double r = p0 * w.w0 + p1 * w.w1 + p2 * w.w2 + pm1 * w.wm1;
  if (r < lo) r = lo;
  if (r > hi) r = hi;
  return r;
}

// The vertical samples of one piece over a whole row of horizontal
// interpolations. Straight loops the compiler vectorises, built for AVX2
// too where the processor has it (the same IEEE operations in each lane,
// no fused multiply-add, so the results do not depend on the build).
__attribute__((target_clones("avx2", "default"))) void CubicSamples(double* out, const double* p, const double* c,
                                                                    const double* n, const double* n2, size_t count,
                                                                    CubicWeights w, double hi) {
  for (size_t q = 0; q < count; ++q) out[q] = Apply(w, p[q], c[q], n[q], n2[q], 0, hi);
}

__attribute__((target_clones("avx2", "default"))) void LinearSamples(double* out, const double* c, const double* n,
                                                                     size_t count, double fy) {
  for (size_t q = 0; q < count; ++q) out[q] = (1 - fy) * c[q] + fy * n[q];
}

// Guards against accumulated rounding creating an extra source step where
// a source and a destination boundary meet.
constexpr double kEpsilon = 0.0001;

// One step of the walk along the x axis: source column i, destination
// column d, the sampling offset fx and the piece's length.
struct XStep {
  int32_t i, left, right, right2, d;
  double fx, len;
  CubicWeights w;
};

// The piece table: the lengths of the successive pieces of an axis of
// `srcLen` source and `dstLen` destination pixels. Where both boundaries
// meet, the destination boundary comes first and the source boundary
// follows as a piece of length 0.
std::vector<double> PieceTable(int32_t srcLen, int32_t dstLen, double ratio) {
  std::vector<double> pieces(static_cast<size_t>(int64_t(srcLen) + dstLen));
  double pos = 0, acc = 0;
  int64_t j = 0;
  for (double& piece : pieces) {
    if (double(j + 1) + kEpsilon < pos + ratio) {
      ++j;
      piece = double(j) - acc;
    } else {
      pos += ratio;
      piece = pos - acc;
    }
    acc += piece;
  }
  return pieces;
}

// The walk along x, the same for every vertical piece. A piece ends at a
// source boundary (sampled at fx = 1) or at a destination boundary.
// Only pieces of non-zero length are kept.
std::vector<XStep> WalkColumns(int32_t sw, int32_t dw, double xr) {
  const std::vector<double> pieces = PieceTable(sw, dw, xr);
  std::vector<XStep> steps;
  steps.reserve(pieces.size());
  int32_t i = 0, d = 0;
  double xpos = 0;
  for (size_t k = 0; k < pieces.size() && d < dw; ++k) {
    // The i + 1 < sw test only matters if rounding ever pushed the source
    // boundary past the last pixel; it keeps every index inside the row.
    const bool sourceBoundary = double(i) + 1 + kEpsilon < xpos + xr && i + 1 < sw;
    double fx = 1.0;
    if (!sourceBoundary) {
      xpos += xr;
      fx = xpos - i;
    }
    XStep s;
    s.i = i;
    s.left = i > 0 ? i - 1 : i;
    s.right = i + 1 < sw ? i + 1 : i;
    s.right2 = i + 1 >= sw - 1 ? s.right : i + 2;
    s.d = d;
    s.fx = fx;
    s.len = pieces[k];
    s.w = WeightsAt(fx);
    // A piece of length 0 adds sample x 0 = +0.0 to a sum of non-negative
    // terms, which changes nothing: it is left out of the walk.
    if (s.len != 0) steps.push_back(s);
    if (sourceBoundary)
      ++i;
    else
      ++d;
  }
  return steps;
}

template <typename T, int C>
class AreaResampler {
 public:
  AreaResampler(TIEBitmap& src, TIEBitmap& dst, bool bicubic)
      : src_(src), dst_(dst), bicubic_(bicubic), sw_(src.Width), sh_(src.Height), dw_(dst.Width), dh_(dst.Height) {}

  void Run(const TIEProgressEvent& onProgress, void* sender) {
    const double maxv = double((1u << (8 * sizeof(T))) - 1);
    const double xr = double(sw_) / dw_;
    const double yr = double(sh_) / dh_;
    const bool enlargeX = xr < 1, enlargeY = yr < 1;
    steps_ = WalkColumns(sw_, dw_, xr);
    for (auto& r : rows_) r.resize(static_cast<size_t>(int64_t(sw_) * C));
    if (enlargeX && enlargeY) {
      for (auto& h : across_) h.resize(steps_.size() * C);
      samples_.resize(steps_.size() * C);
    }

    std::vector<double> acc(static_cast<size_t>(int64_t(dw_) * C), 0.0);
    std::vector<T> out(static_cast<size_t>(int64_t(dw_) * C));
    const double scale = 1 / (xr * yr);

    for (int32_t k = 0; k < 3 && k < sh_; ++k) ReadRow(k, enlargeX && enlargeY, maxv);
    int32_t j = 0;
    double ypos = 0, yacc = 0;
    int32_t remaining = dh_;
    while (remaining > 0) {
      const bool sourceBoundary = double(j) + 1 + kEpsilon < ypos + yr && j + 1 < sh_;
      double fy = 1.0, ylen;
      if (sourceBoundary) {
        ylen = double(j) + 1 - yacc;
      } else {
        ypos += yr;
        fy = ypos - j;
        ylen = ypos - yacc;
      }
      yacc += ylen;

      const int32_t p = j == 0 ? j : j - 1;
      const int32_t n = j == sh_ - 1 ? j : j + 1;
      const int32_t n2 = j + 1 >= sh_ - 1 ? n : j + 2;
      if (ylen != 0) Accumulate(acc.data(), p, j, n, n2, fy, ylen, enlargeX, enlargeY, maxv);

      if (!sourceBoundary) {
        // The accumulators are cleared as they are read out.
        for (size_t s = 0; s < out.size(); ++s) {
          const double v = std::trunc(acc[s] * scale);
          acc[s] = 0.0;
          out[s] = T(v < 0 ? 0 : (v > maxv ? maxv : v));
        }
        auto* d = static_cast<uint8_t*>(dst_.GetScanline(dh_ - remaining));
        if (d) std::memcpy(d, out.data(), out.size() * sizeof(T));
        --remaining;
        if (onProgress) onProgress(sender, int32_t(std::trunc(double(dh_ - remaining) / dh_ * 100)));
      } else {
        ++j;
        if (j + 1 < sh_ - 1) ReadRow(j + 2, enlargeX && enlargeY, maxv);
      }
    }
    dst_.ReleaseMappedRows();
    src_.ReleaseMappedRows();
  }

 private:
  // Rows j - 1 .. j + 2 of the window live in slots (row and 3).
  const T* Row(int32_t r) const { return rows_[size_t(r & 3)].data(); }
  const double* Across(int32_t r) const { return across_[size_t(r & 3)].data(); }

  // Reads source row r into its slot. When both axes are enlarged, the
  // horizontal interpolation of the row at every step is the same for each
  // vertical piece that uses the row, so it is computed here once.
  void ReadRow(int32_t r, bool both, double maxv) {
    T* row = rows_[size_t(r & 3)].data();
    const auto* s = static_cast<const uint8_t*>(src_.GetScanline(r));
    if (s)
      std::memcpy(row, s, size_t(sw_) * C * sizeof(T));
    else
      std::memset(row, 0, size_t(sw_) * C * sizeof(T));
    if (!both) return;
    double* h = across_[size_t(r & 3)].data();
    for (const XStep& st : steps_) {
      for (int c = 0; c < C; ++c) {
        if (bicubic_)
          *h++ = std::trunc(Apply(st.w, row[st.left * C + c], row[st.i * C + c], row[st.right * C + c],
                                  row[st.right2 * C + c], 0, maxv));
        else
          *h++ = (1 - st.fx) * row[st.i * C + c] + st.fx * row[st.right * C + c];
      }
    }
  }

  void Accumulate(double* acc, int32_t p, int32_t j, int32_t n, int32_t n2, double fy, double ylen, bool enlargeX,
                  bool enlargeY, double maxv) const {
    const T* P = Row(p);
    const T* Cr = Row(j);
    const T* N = Row(n);
    const T* N2 = Row(n2);
    const CubicWeights wy = WeightsAt(fy);
    if (enlargeX && enlargeY) {
      // Every sample of the piece first, in one straight loop over the
      // rows' horizontal interpolations, then the weighted sums.
      const double *hp = Across(p), *hc = Across(j), *hn = Across(n), *hn2 = Across(n2);
      double* samples = samples_.data();
      const size_t count = samples_.size();
      if (bicubic_)
        CubicSamples(samples, hp, hc, hn, hn2, count, wy, maxv);
      else
        LinearSamples(samples, hc, hn, count, fy);
      for (size_t k = 0; k < steps_.size(); ++k) {
        const XStep& st = steps_[k];
        const double weight = st.len * ylen;
        if (weight == 0) continue;
        double* a = acc + st.d * C;
        for (int c = 0; c < C; ++c) a[c] += samples[k * C + size_t(c)] * weight;
      }
      return;
    }
    for (const XStep& st : steps_) {
      const double weight = st.len * ylen;
      if (weight == 0) continue;
      double* a = acc + st.d * C;
      const int32_t i = st.i * C, right = st.right * C;
      for (int c = 0; c < C; ++c) {
        double sample;
        if (enlargeX) {
          sample = bicubic_ ? Apply(st.w, Cr[st.left * C + c], Cr[i + c], Cr[right + c], Cr[st.right2 * C + c], 0, maxv)
                            : (1 - st.fx) * Cr[i + c] + st.fx * Cr[right + c];
        } else if (enlargeY) {
          sample = bicubic_ ? Apply(wy, P[i + c], Cr[i + c], N[i + c], N2[i + c], 0, maxv)
                            : (1 - fy) * Cr[i + c] + fy * N[i + c];
        } else {
          sample = Cr[i + c];
        }
        a[c] += sample * weight;
      }
    }
  }

  TIEBitmap& src_;
  TIEBitmap& dst_;
  bool bicubic_;
  int32_t sw_, sh_, dw_, dh_;
  std::vector<XStep> steps_;
  std::array<std::vector<T>, 4> rows_;
  std::array<std::vector<double>, 4> across_;
  mutable std::vector<double> samples_;
};

bool Ready(const TIEBitmap& src, const TIEBitmap& dst) {
  return &src != &dst && !src.IsEmpty() && !dst.IsEmpty() && dst.PixelFormat == src.PixelFormat;
}

}  // namespace

double CubicInterpolate(int32_t pm1, int32_t p0, int32_t p1, int32_t p2, double t, double lo, double hi) {
  return Apply(WeightsAt(t), pm1, p0, p1, p2, lo, hi);
}

bool AreaResample8(TIEBitmap& src, TIEBitmap& dst, bool bicubic, const TIEProgressEvent& onProgress, void* sender) {
  if (!Ready(src, dst)) return false;
  if (src.PixelFormat == ie24RGB)
    AreaResampler<uint8_t, 3>(src, dst, bicubic).Run(onProgress, sender);
  else if (src.PixelFormat == ie8g)
    AreaResampler<uint8_t, 1>(src, dst, bicubic).Run(onProgress, sender);
  else
    return false;
  return true;
}

bool AreaResample16(TIEBitmap& src, TIEBitmap& dst, bool bicubic, const TIEProgressEvent& onProgress, void* sender) {
  if (!Ready(src, dst)) return false;
  if (src.PixelFormat == ieRGB48)
    AreaResampler<uint16_t, 3>(src, dst, bicubic).Run(onProgress, sender);
  else if (src.PixelFormat == ieGray16)
    AreaResampler<uint16_t, 1>(src, dst, bicubic).Run(onProgress, sender);
  else
    return false;
  return true;
}
