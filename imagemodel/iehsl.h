#pragma once
// Conversions between a 24-bit colour and hue, saturation and luminance,
// each a double in 0..1 (hue 0 red, 1/3 green, 2/3 blue).

#include "imagemodel/iedefs.h"

void RGBToHSL(double& H, double& S, double& L, const TRGB& color);
// Writes the pixel. A hue below 0 or above 1 is moved by one turn (once);
// saturation and luminance are clamped to 0..1, so callers may pass sums
// of an adjustment without clamping them first.
void HSLToRGB(TRGB& pixel, double H, double S, double L);
// One channel of HSLToRGB.
double HueToRGB(double m1, double m2, double h);
