// PaintBrush and multi-page PaintBrush files through the IO component: the
// 12-byte "PCX2" stream header (and the older 4-byte "PCX" one), the glue
// to ReadPcx / WritePcx / ReadDcx / WriteDcx, and the codec records.

#include <cstring>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/pcx/pcxfilt.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/ioparams.h"
#include "imageio/streamheader.h"
#include "imagemodel/iestreams.h"

namespace {

// The older stream header: "PCX" and one more byte, the data right behind.
constexpr int64_t kShortStreamHeaderSize = 4;

void ReadPcxGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  // Stream loads with StreamHeaders expect a header: "PCX2", a zero and
  // the 32-bit length of the data behind it, or the older short one.
  const int64_t start = stream.Position();
  int64_t size = 0;  // the rest of the stream
  int64_t end = -1;
  if (io.ReadsStreamHeader) {
    int32_t length = 0;
    char shortHeader[3] = {};
    if (ReadStreamHeader(stream, "PCX2", length)) {
      if (length <= 0) {
        progress.Abort(iearDamaged, "has a stream header of no data");
        return;
      }
      size = length;
      end = start + kStreamHeaderSize + length;
    } else if (stream.Read(shortHeader, 3) == 3 && std::memcmp(shortHeader, "PCX", 3) == 0) {
      stream.SetPosition(start + kShortStreamHeaderSize);
    } else {
      progress.Abort(iearDamaged, "lacks its stream header");
      return;
    }
  }
  ReadPcx(stream, *io.WorkBitmap, *io.Params, size, progress, preview);
  if (end >= 0) stream.SetPosition(end);
}

void WritePcxGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  const auto body = [&] { WritePcx(stream, *io.WorkBitmap, *io.Params, progress); };
  if (io.StreamHeaders && io.SavingToStream)
    WriteHeadedStream(stream, progress, "PCX2", body);
  else
    body();
}

void ReadDcxGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadDcx(stream, *io.WorkBitmap, *io.Params, progress, preview);
}

void WriteDcxGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  // A save makes a file of one page: a stream's old content is replaced (a
  // file save writes into a new temporary file anyway).
  if (io.SavingToStream) stream.SetSize(0);
  stream.SetPosition(0);
  // The page goes in as page 0 whatever page was loaded last.
  const int32_t loadedPage = io.Params->DCX_ImageIndex;
  io.Params->DCX_ImageIndex = 0;
  WriteDcx(stream, *io.WorkBitmap, *io.Params, progress);
  io.Params->DCX_ImageIndex = loadedPage;
}

int32_t DcxImageCountOfStream(TStream& stream) { return IsDcxStream(stream) ? DcxImageCount(stream) : 0; }

}  // namespace

extern const TIECodec kPcxCodec{
    .FileType = ioPCX,
    .Name = "PaintBrush",
    .Extensions = "PCX",
    .DialogPage = iepPCX,
    .Probes = {{{30, &HasPcxStreamHeader}, {31, &HasShortPcxStreamHeader}, {50, &IsPcxStream}}},
    .Read = &ReadPcxGlue,
    .Write = &WritePcxGlue,
    // The writer converts a copy itself (to two colours, a palette or 24 bits).
    .KeepsPixelFormat = true,
};

extern const TIECodec kDcxCodec{
    .FileType = ioDCX,
    .Name = "Multipage PCX",
    .Extensions = "DCX",
    .Probes = {{{170, &IsDcxStream}}},
    .Read = &ReadDcxGlue,
    .Write = &WriteDcxGlue,
    .KeepsPixelFormat = true,
    // The page table's entries, at most 1,023.
    .ImageCount = [](TStream& stream, const std::atomic<bool>*) { return DcxImageCountOfStream(stream); },
};
