// PDF through the IO component: one page per save. The codec is
// writer-only: nothing in the system reads PDF back.

#include <array>
#include <cstring>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/pdf/pdffilt.h"
#include "imageio/iocodeccontext.h"

namespace {

bool IsPdfStream(const TIEProbeSource& src) {
  std::array<uint8_t, 5> sig{};
  return src.ReadExact(0, sig) && std::memcmp(sig.data(), "%PDF-", 5) == 0;
}

void WritePdfGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WritePdf(stream, *io.WorkBitmap, *io.Params, progress);
}

}  // namespace

extern const TIECodec kPdfCodec{
    .FileType = ioPDF,
    .Name = "Adobe PDF",
    .Extensions = "PDF",
    .Probes = {{{126, &IsPdfStream}}},
    .Write = &WritePdfGlue,
    .NotReadText = "is a PDF document, which Lumaforge writes but does not read",
};
