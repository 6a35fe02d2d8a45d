#pragma once
// The filtered resampler: a separable convolution with one of eight
// kernels (triangle, Hermite, bell, B-spline, Lanczos 3, Mitchell, box and
// linear), first along the rows, then down the columns. The rows of the
// first pass live in a ring just deep enough for the windows of the second,
// which runs a whole destination row at a time.
//
// The end pixels of the two axes map onto each other. Each destination
// pixel's weights are computed in double precision, normalised to sum to
// exactly 1 and held as fixed-point integers of 2^24, rounded by running
// sum so that even the tiny weights of a strong reduction add up to the
// whole. The passes use those weights rounded the same way to 2^14 and
// 32-bit sums (16-bit multiplies, two taps at once where the processor has
// AVX2), and read source rows in place, copying only the mirrored ends.
// Source rows are read once, in order, and destination rows are written
// once, in order, which suits buffers held in temporary files.
//
// Each entry point writes into a destination the caller has allocated at
// the target size; it answers false without writing it for a source or
// destination it does not handle, an empty or 1 x 1 source, or scratch
// memory that cannot be had.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresamplefilter.h"

// --- kernels ---
double Sinc(double x);
double TriangleFilter(double x);
double HermiteFilter(double x);
double BellFilter(double x);
double BSplineFilter(double x);
double Lanczos3Filter(double x);
double MitchellFilter(double x);
double BoxFilter(double x);
double LinearFilter(double x);

struct TResampleKernel {
  double (*Kernel)(double x);
  double Support;
};
// Indexed by the filter value minus 1 (rfTriangle .. rfLinear).
extern const std::array<TResampleKernel, 8> ResampleKernels;
inline bool IsKernelFilter(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }

// --- contributor lists ---
constexpr int32_t kResampleWeightBits = 24;

// The weights of one axis: destination index i reads Count[i] consecutive
// samples of a source row mirrored at its edges, from mirrored position
// First[i] (-Pad .. n - 1 + Pad) on, with the weights at
// Weights[i * Stride]. The weights of each index sum to 2^24 exactly.
struct TIEAxisWeights {
  int64_t Pad = 0;
  int64_t Stride = 0;
  std::vector<int64_t> First;
  std::vector<int32_t> Count;
  std::vector<int32_t> Weights;

  // The source index (0 .. n - 1) of mirrored position j.
  static int64_t Mirror(int64_t j, int64_t n) {
    if (j < 0) j = -j;
    if (j >= n) j = 2 * n - j - 1;
    return j < 0 ? 0 : (j >= n ? n - 1 : j);
  }
};
// False for n or m below 1, a filter without a kernel or a list that does
// not fit in memory.
bool BuildAxisWeights(int64_t n, int64_t m, TResampleFilter filter, TIEAxisWeights& axis);

// --- the resamplers ---
// ie24RGB to ie24RGB, ie8g (or an alpha channel) to 8 bits, ie1g to gray
// ie24RGB. After each row of either pass, Trunc(rows x 100 / (sh + dh +
// 0.5)) goes to onProgress, rows counting the rows of both passes so far.
// Stops, answering false, at the first row after *aborting becomes true.
bool FilteredResample(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                      void* sender, const std::atomic<bool>* aborting = nullptr);

// The same resampler handing out the rows of a dstWidth x dstHeight result
// one at a time, top to bottom, instead of writing a destination buffer:
// a caller that draws the result in bands never holds it whole. A row is
// dstWidth pixels of 3 bytes (B, G, R) for ie24RGB and ie1g sources, of 1
// byte for 8-bit ones, valid until the sink returns; a sink answering
// false stops the run (the answer is then false).
using TIEResampleRowSink = std::function<bool(int32_t row, const uint8_t* pixels)>;
bool FilteredResampleRows(TIEBitmap& src, int32_t dstWidth, int32_t dstHeight, TResampleFilter filter,
                          const TIEResampleRowSink& sink, const TIEProgressEvent& onProgress = nullptr,
                          void* sender = nullptr, const std::atomic<bool>* aborting = nullptr);

// The resampler over source rows the caller makes, so that a picture of
// any layout can be scaled a row at a time without a converted copy of the
// whole. The source is asked for rows 0 .. srcHeight - 1, each once, top
// to bottom, and answers srcWidth pixels of `channels` bytes (3: B, G, R;
// 1: a level), valid until it is asked again; nullptr stops the run (the
// answer is then false). Result rows reach the sink as above, of
// `channels` bytes per pixel, or of 3 equal bytes per pixel when a
// one-channel run has spreadGray.
using TIEResampleRowSource = std::function<const uint8_t*(int32_t row)>;
bool FilteredResampleSourceRows(int32_t srcWidth, int32_t srcHeight, int32_t channels,
                                const TIEResampleRowSource& source, int32_t dstWidth, int32_t dstHeight,
                                TResampleFilter filter, const TIEResampleRowSink& sink,
                                const TIEProgressEvent& onProgress = nullptr, void* sender = nullptr,
                                const std::atomic<bool>* aborting = nullptr, bool spreadGray = false);

// The dispatch by filter and format: rfBilinear and rfBicubic run the area
// resampler (ie24RGB, ie8g, ieRGB48, ieGray16); only ie24RGB goes on to
// rfFastLinear, the projections (the destination becomes ie1g) and the
// kernel filters. rfNone is not handled here. Only the kernel filters
// read `aborting`.
bool _ResampleEx(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                 void* sender, const std::atomic<bool>* aborting = nullptr);
// 8 bits per pixel to 8 bits: the kernel filters filtered, every other
// filter but rfNone by the fast linear resampler. No progress; only the
// kernel filters read `aborting`.
bool ResampleGray8(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const std::atomic<bool>* aborting = nullptr);
// ie1g: rfFastLinear, rfBilinear and rfBicubic to gray ie24RGB by the fast
// linear resampler, the projections to ie1g, the kernel filters to gray
// ie24RGB. No progress; only the kernel filters read `aborting`.
bool _Resample1BitEx(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter,
                     const std::atomic<bool>* aborting = nullptr);
