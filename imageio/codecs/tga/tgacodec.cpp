// Targa files through the IO component: the glue between the component
// and ReadTga / WriteTga, and the codec record. The content test lives
// with the other probes (IsTgaStream).

#include <memory>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/tga/tgafilt.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imagemodel/iemask.h"

namespace {

void ReadTgaGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  std::unique_ptr<TIEMask> alpha;
  ReadTga(stream, *io.WorkBitmap, *io.Params, progress, preview, alpha, false);
  if (alpha && !preview) {
    if (TIEBitmap* a = io.WorkBitmap->GetAlphaChannel()) a->CopyFromMask(alpha.get());
  }
}

void WriteTgaGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  std::unique_ptr<TIEMask> alpha;
  if (io.WorkBitmap->HasAlphaChannel()) {
    alpha = std::make_unique<TIEMask>();
    io.WorkBitmap->GetAlphaChannel()->CopyToMask(*alpha);
    alpha->SyncFull();
  }
  WriteTga(stream, *io.WorkBitmap, *io.Params, progress, alpha.get());
}

// Every depth but the one-sample ones (1, 4, 8 bits) takes 32 bits for
// alpha.
bool TgaKeepsAlpha(TIEBitmap&, const TIOParamsVals& params) {
  const int32_t bps = params.BitsPerSample;
  return !(params.SamplesPerPixel == 1 && (bps == 1 || bps == 4 || bps == 8));
}

}  // namespace

extern const TIECodec kTgaCodec{
    .FileType = ioTGA,
    .Name = "Targa Bitmap",
    .Extensions = "TGA;TARGA;VDA;ICB;VST;PIX",
    .DialogPage = iepTGA,
    .Probes = {{{110, &IsTgaStream}}},
    .Read = &ReadTgaGlue,
    .Write = &WriteTgaGlue,
    .KeepsAlpha = &TgaKeepsAlpha,
};
