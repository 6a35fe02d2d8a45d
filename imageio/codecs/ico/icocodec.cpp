// Icon and cursor files through the IO component: the glue between the
// component and ReadIco / ReadCur / WriteIco, and the two codec records
// (cursors are read only). The content tests live with the other probes.

#include <memory>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/ico/icofilt.h"
#include "imageio/formatprobes.h"
#include "imageio/iocodeccontext.h"
#include "imagemodel/iemask.h"

namespace {

using IconReader = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord&, bool, std::unique_ptr<TIEMask>&,
                            bool);

template <IconReader Read>
void ReadGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  std::unique_ptr<TIEMask> alpha;
  Read(stream, *io.WorkBitmap, *io.Params, progress, preview, alpha, false);
  if (alpha && !preview) {
    if (TIEBitmap* a = io.WorkBitmap->GetAlphaChannel()) a->CopyFromMask(alpha.get());
  }
}

// The number of leading sizes whose width is above 0: the images written.
size_t LeadingSizes(const TIOParamsVals& params) {
  size_t n = 0;
  while (n < params.ICO_Sizes.size() && params.ICO_Sizes[n].Width > 0) ++n;
  return n;
}

void WriteIcoGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  const size_t n = LeadingSizes(*io.Params);
  WriteIco(stream, *io.WorkBitmap, *io.Params, progress, std::span(io.Params->ICO_Sizes.data(), n),
           std::span(io.Params->ICO_BitCount.data(), n));
}

bool IcoKeepsAlphaGlue(TIEBitmap&, const TIOParamsVals& params) { return IcoKeepsAlpha(params, LeadingSizes(params)); }

}  // namespace

extern const TIECodec kIcoCodec{
    .FileType = ioICO,
    .Name = "Windows Icon",
    .Extensions = "ICO",
    .Probes = {{{90, &IsIcoStream}}},
    .Read = &ReadGlue<&ReadIco>,
    .Write = &WriteIcoGlue,
    .KeepsPixelFormat = true,
    .KeepsAlpha = &IcoKeepsAlphaGlue,
    // The directory's count, from its header.
    .ImageCount = [](TStream& stream, const std::atomic<bool>*) { return IcoImageCount(stream); },
};

extern const TIECodec kCurCodec{
    .FileType = ioCUR,
    .Name = "Windows Cursor",
    .Extensions = "CUR",
    .Probes = {{{100, &IsCurStream}}},
    .Read = &ReadGlue<&ReadCur>,
};
