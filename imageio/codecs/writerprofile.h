#pragma once
// The colour profile a writer embeds: the one the picture was read with,
// while its pixels are still in that profile's colours and of its colour
// space.

#include <cstdint>

class TIEICC;
class TIOParamsVals;

// The colour spaces samples are written in, as ICC profiles name them.
enum class TProfileSpace : uint8_t { Gray, Rgb, Cmyk, Lab };

// The picture's embedded profile for samples written in `space`, or null:
// when there is none, when a transform from it was applied as the picture
// was read (its pixels are then in the display's colours), or when the
// profile describes another colour space (a CMYK profile says nothing of
// the RGB samples of a CMYK picture converted on its way to a file).
const TIEICC* ProfileToEmbed(const TIOParamsVals& params, TProfileSpace space);
