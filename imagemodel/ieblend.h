#pragma once
// The 38 blend operations that combine a 24-bit source pixel into a 24-bit
// destination pixel: layers store them, compositing and the renderers
// apply them through BlendPixel (one pixel) or BlendRow (a run of pixels).

#include <array>
#include <cstdint>

#include "imagemodel/iedefs.h"

// Stored as one byte in layers and their undo records; values above 37
// leave the destination unchanged.
enum TIEBlendOperation : uint8_t {
  ieboCopy = 0,
  ieboAdd = 1,
  ieboDifference = 2,
  ieboDivide = 3,
  ieboMultiply = 4,
  ieboOr = 5,
  ieboAnd = 6,
  ieboXor = 7,
  ieboLighten = 8,
  ieboDarken = 9,
  ieboAverage = 10,
  ieboScreen = 11,
  ieboNegation = 12,
  ieboExclusion = 13,
  ieboOverlay = 14,
  ieboHardLight = 15,
  ieboSoftLight = 16,     // floating point
  ieboSoftLightInt = 17,  // integer approximation
  ieboColorDodge = 18,
  ieboColorBurn = 19,
  ieboReverseDodge = 20,
  ieboReverseBurn = 21,
  ieboSoftDodge = 22,
  ieboReverseSoftDodge = 23,
  ieboReflect = 24,
  ieboGlow = 25,
  ieboFreeze = 26,
  ieboHeat = 27,
  ieboSubtractive = 28,
  ieboCosineInterpolation = 29,
  ieboLinearLight = 30,
  ieboRedOnly = 31,
  ieboGreenOnly = 32,
  ieboBlueOnly = 33,
  ieboHue = 34,
  ieboSaturation = 35,
  ieboColor = 36,
  ieboHueLuminance = 37,
};
constexpr int kBlendOperationCount = 38;

// Entry i = Round(64 - 64 cos(i pi / 255)): 0 .. 128. Filled before main
// and again by InitCosineTable at the image model's start-up.
extern std::array<int32_t, 256> CosineTable;
void InitCosineTable();

// Combines *source into *dest in place; only *dest changes.
void BlendPixel(const TRGB* source, TRGB* dest, TIEBlendOperation op);

// BlendPixel over `count` pixels, the operation chosen once for the run.
// source and dest may be the same row.
void BlendRow(const TRGB* source, TRGB* dest, int64_t count, TIEBlendOperation op);
