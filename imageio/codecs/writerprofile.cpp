/*
 * Compares the colour space signature in the input profile's header with the one requested, and
 * yields the profile only on a match.
 */
#include "imageio/codecs/writerprofile.h"

#include <cstring>

#include "imageio/ioparams.h"
#include "imagemodel/ieicc.h"

const TIEICC* ProfileToEmbed(const TIOParamsVals& params, TProfileSpace space) {
  const TIEICC* profile = params.InputICCProfile.get();
  if (!profile || profile->Applied) return nullptr;
  // The data colour space is the signature at byte 16 of the header.
  const std::vector<uint8_t>& d = profile->ProfileData;
  constexpr size_t kSpaceAt = 16;
  constexpr size_t kHeader = 128;
  if (d.size() < kHeader) return nullptr;
  // Order follows TProfileSpace, whose value is the index; the four-byte comparison needs the
  // padding spaces.
  static constexpr const char* kSignatures[] = {"GRAY", "RGB ", "CMYK", "Lab "};
  return std::memcmp(d.data() + kSpaceAt, kSignatures[size_t(space)], 4) == 0 ? profile : nullptr;
}
