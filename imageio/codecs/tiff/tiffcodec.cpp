// TIFF through the IO component: the reader and writer glue, the 12-byte
// "TIFF" stream header of headed stream saves, and the codec record.

#include <algorithm>
#include <memory>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/tiff/tifffilt.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/streamheader.h"
#include "imagemodel/iestreams.h"

namespace {

bool IsPlainTiffStream(const TIEProbeSource& src) { return IsTiffStream(src) && !IsRawInTiff(src); }

void ReadTiffGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  // A headed stream: the offsets inside count from the stream's start, as
  // the writer put them.
  // The number of pages, for the loaders that answer it: 0 until the
  // file's chain has been walked.
  io.Params->TIFF_ImageCount = 0;
  const bool headed = io.ReadsStreamHeader;
  int64_t end = -1;
  if (headed) {
    const int64_t start = stream.Position();
    int32_t length = 0;
    if (!ReadStreamHeader(stream, "TIFF", length)) {
      const bool cut = stream.Size() - start < kStreamHeaderSize;
      progress.Abort(cut ? iearTruncated : iearDamaged, cut ? "" : "lacks its stream header");
      return;
    }
    end = start + kStreamHeaderSize + std::max(length, 0);
  }
  // Offsets are read at random: a buffered view keeps the many small
  // reads of the directory cheap.
  TIEBufferedReadStream buffered(stream, 8192, false);
  int32_t count = 0;
  std::unique_ptr<TIEMask> alpha;
  io.WorkBitmap->RemoveAlphaChannel();
  ReadTiffPage(io.WorkBitmap, buffered, count, io.Params, progress, alpha,
               {.paramsOnly = preview, .baseAtPosition = !headed, .ignoreAlpha = preview});
  io.Params->TIFF_ImageCount = count;
  if (alpha && !preview && !io.WorkBitmap->IsEmpty()) {
    if (TIEBitmap* a = io.WorkBitmap->GetAlphaChannel()) a->CopyFromMask(alpha.get());
  }
  if (end >= 0) stream.SetPosition(end);
}

void WriteTiffGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  auto body = [&] { WriteTiffPage(stream, false, io.WorkBitmap, *io.Params, progress); };
  if (io.StreamHeaders && io.SavingToStream)
    WriteHeadedStream(stream, progress, "TIFF", body);
  else
    body();
}

}  // namespace

int32_t TiffImageCountOfFile(const std::string& fileName) {
  TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return TiffImageCount(file);
}

extern const TIECodec kTiffCodec{
    .FileType = ioTIFF,
    .Name = "TIFF Bitmap",
    .Extensions = "TIF;TIFF;FAX;G3N;G3F;XIF",
    .DialogPage = iepTIFF,
    .Probes = {{{60, &HasTiffStreamHeader}, {61, &IsPlainTiffStream}}},
    .Read = &ReadTiffGlue,
    .Write = &WriteTiffGlue,
    // Every pixel format is written as it stands (or converted by the
    // writer itself).
    .KeepsPixelFormat = true,
    .KeepsAlpha = &TiffKeepsAlpha,
    // The chain of directories, each visited once: not stopped.
    .ImageCount = [](TStream& stream, const std::atomic<bool>*) { return TiffImageCount(stream); },
};
