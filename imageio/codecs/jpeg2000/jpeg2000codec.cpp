// JPEG 2000 through the IO component: the glue between the component and
// ReadJ2000Stream / WriteJ2000Stream, and the records of JP2 files and bare
// code streams (their content tests live with the other signatures).

#include "imageio/codecs/codec.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"

namespace {

void ReadJ2000Glue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadJ2000Stream(stream, *io.WorkBitmap, *io.Params, preview, progress);
}

template <TJ2000Format Format>
void WriteJ2000Glue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WriteJ2000Stream(stream, *io.WorkBitmap, *io.Params, Format, progress);
}

// Colour pictures take a fourth, opacity component; gray and bilevel ones
// none.
bool J2000KeepsAlpha(TIEBitmap& picture, const TIOParamsVals& params) {
  return params.J2000_ColorSpace != 0 && picture.PixelFormat != ie1g;
}

}  // namespace

extern const TIECodec kJp2Codec{
    .FileType = ioJP2,
    .Name = "JPEG2000",
    .Extensions = "JP2",
    .DialogPage = iepJ2000,
    .Probes = {{{140, &IsJp2Stream}}},
    .Read = &ReadJ2000Glue,
    .Write = &WriteJ2000Glue<TJ2000Format::Jp2>,
    .KeepsAlpha = &J2000KeepsAlpha,
};

extern const TIECodec kJ2kCodec{
    .FileType = ioJ2K,
    .Name = "JPEG2000 Code Stream",
    .Extensions = "J2K;JPC;J2C",
    .DialogPage = iepJ2000,
    .Probes = {{{150, &IsJ2kStream}}},
    .Read = &ReadJ2000Glue,
    .Write = &WriteJ2000Glue<TJ2000Format::CodeStream>,
    .KeepsAlpha = &J2000KeepsAlpha,
};
