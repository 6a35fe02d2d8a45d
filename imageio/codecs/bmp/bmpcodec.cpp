// Windows bitmaps through the IO component: the glue between the component
// and ReadBmp / WriteBmp, the content test, and the codec record.

#include <array>
#include <memory>

#include "imageio/byteorder.h"
#include "imageio/codecs/bmp/bmpfilt.h"
#include "imageio/codecs/codec.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imagemodel/iemask.h"

bool IsBmpStream(const TIEProbeSource& src) {
  std::array<uint8_t, 2> sig{};
  return src.Size() > 14 && src.ReadExact(0, sig) && GetLe16(sig.data()) == 0x4D42;
}

namespace {

void ReadBmpGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  std::unique_ptr<TIEMask> alpha;
  // Parameters-only reads give the stream's size as the block size.
  const int64_t block = preview ? stream.Size() - stream.Position() : 0;
  ReadBmp(stream, *io.WorkBitmap, block, *io.Params, progress, preview, false, alpha, !io.Params->BMP_UseAlpha);
  if (alpha && !preview) {
    if (TIEBitmap* a = io.WorkBitmap->GetAlphaChannel()) a->CopyFromMask(alpha.get());
  }
}

void WriteBmpGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WriteBmp(stream, *io.WorkBitmap, *io.Params, io.Params->BMP_UseAlpha, progress);
}

// A picture with alpha is written at 32 bits (unless fewer bits are asked
// for), whose fourth byte holds the alpha only with BMP_UseAlpha.
bool BmpKeepsAlpha(TIEBitmap&, const TIOParamsVals& params) {
  const int32_t bps = params.BitsPerSample;
  return params.BMP_UseAlpha && bps != 1 && bps != 4 && params.SamplesPerPixel != 1;
}

}  // namespace

extern const TIECodec kBmpCodec{
    .FileType = ioBMP,
    .Name = "Windows Bitmap",
    .Extensions = "BMP;DIB;RLE",
    .DialogPage = iepBMP,
    .Probes = {{{40, &IsBmpStream}}},
    .Read = &ReadBmpGlue,
    .Write = &WriteBmpGlue,
    .KeepsPixelFormat = true,
    .KeepsAlpha = &BmpKeepsAlpha,
};
