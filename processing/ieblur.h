#pragma once
// The gaussian blur (a separable convolution in 16.16 fixed point) and the
// effects built on it: the blur of a rectangle of an 8-bit gray image, the
// soft drop shadow of an image's alpha shape and of a rectangle, and the
// rounded transparent corners of a thumbnail.

#include <array>
#include <atomic>
#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// The largest half-width of a kernel: whatever the radius, at most this
// many pixels on each side are taken into account.
constexpr int32_t kGaussMaxSize = 100;
// The largest shadow radius (the shadow dialog's maximum); larger radii
// would grow the canvas past any useful size.
constexpr double kMaxShadowRadius = 20;

struct TGaussKernel {
  int32_t Size = 1;                                          // taps -Size .. +Size are applied
  std::array<double, 2 * kGaussMaxSize + 1> FloatWeights{};  // index i + 100
  std::array<int32_t, 2 * kGaussMaxSize + 1> Weights{};      // 65536 stands for 1.0
  int32_t Weight(int32_t i) const { return Weights[size_t(i + kGaussMaxSize)]; }
};

// The kernel of a gaussian of standard deviation `radius` pixels, cut at
// +-100 and shrunk to the taps whose rounded weights are not 0 (at least 1).
void MakeGaussKernel(TGaussKernel& kernel, double radius);

// Convolves `count` pixels from src into dst (different blocks); the taps
// beyond either end take the end sample. 24-bit: three bytes a pixel.
void ConvolveRow24(const TGaussKernel& kernel, const uint8_t* src, uint8_t* dst, int32_t count);
void ConvolveRow8(const TGaussKernel& kernel, const uint8_t* src, uint8_t* dst, int32_t count);

// Blurs the whole of an ie8g or ie24RGB bitmap in place (other formats and
// radii <= 0 are left alone). Progress after each row, from 0 to under 100.
// When `aborting` is given and becomes set, stops after the current row and
// answers false (the rows above it are blurred, those below are not).
bool GaussianBlur(TIEBitmap& bitmap, double radius, void* sender, const TIEProgressEvent& onProgress,
                  const std::atomic<bool>* aborting = nullptr);

// Blurs the inclusive rectangle of an ie8g bitmap (corners clamped to the
// image); the rectangle's edges are the convolution's edges.
void BlurGray8Rect(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, double radius);

// The drop shadow of the bitmap's alpha shape, blurred, moved by the
// offsets and painted in `color`; with `growCanvas` the canvas grows so that
// the shadow fits. Formats other than ie24RGB and ie1g are converted to
// ie24RGB first. Radii are limited to kMaxShadowRadius. False when stopped
// through `aborting` or when the canvas or a copy cannot be had.
bool SoftShadowCore(TIEBitmap& bitmap, int32_t offsetX, int32_t offsetY, double radius, int32_t intensity,
                    bool growCanvas, TRGB color, const TIEProgressEvent& onProgress, void* sender,
                    const std::atomic<bool>* aborting = nullptr);

// The black shadow of what the alpha channel holds inside the inclusive
// rectangle; answers how far the shadow may reach beyond the rectangle.
int32_t SoftShadowRect(TIEBitmap& bitmap, int32_t offsetX, int32_t offsetY, double radius, int32_t x1, int32_t y1,
                       int32_t x2, int32_t y2);

// Makes the four corners transparent outside curved arcs; radii <= 0 leave
// the bitmap alone.
void RoundImageCorners(TIEBitmap& bitmap, int32_t radiusX, int32_t radiusY);
