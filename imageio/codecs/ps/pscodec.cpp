// PostScript through the IO component: one page per save. The codec is
// writer-only: nothing in the system reads PostScript back.

#include <array>
#include <cstring>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/ps/psfilt.h"
#include "imageio/iocodeccontext.h"

namespace {

// PostScript text, or the binary header of a DOS EPS file.
bool IsPostScriptStream(const TIEProbeSource& src) {
  std::array<uint8_t, 4> sig{};
  if (!src.ReadExact(0, sig)) return false;
  constexpr std::array<uint8_t, 4> kDosEps = {0xC5, 0xD0, 0xD3, 0xC6};
  return std::memcmp(sig.data(), "%!PS", 4) == 0 || sig == kDosEps;
}

void WritePsGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WritePostScript(stream, *io.WorkBitmap, *io.Params, progress);
}

}  // namespace

extern const TIECodec kPsCodec{
    .FileType = ioPS,
    .Name = "PostScript Level 2",
    .Extensions = "PS;EPS",
    .Probes = {{{125, &IsPostScriptStream}}},
    .Write = &WritePsGlue,
    .NotReadText = "is a PostScript document, which Lumaforge writes but does not read",
};
