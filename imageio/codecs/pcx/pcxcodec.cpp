// PaintBrush and multi-page PaintBrush files through the IO component: the
// 12-byte "PCX2" stream header (and the older 4-byte "PCX" one), the glue
// to ReadPcx / WritePcx / ReadDcx / WriteDcx, and the codec records.

#include <cstring>

#include "imageio/byteorder.h"
#include "imageio/codecs/codec.h"
#include "imageio/codecs/pcx/pcxfilt.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr int64_t kStreamHeaderSize = 12;
constexpr int64_t kShortStreamHeaderSize = 4;

void ReadPcxGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  // Stream loads with StreamHeaders expect a header: "PCX2", a zero and
  // the 32-bit length of the data behind it, or the older "PCX" and a zero
  // with the data right behind.
  const int64_t start = stream.Position();
  int64_t size = 0;  // the rest of the stream
  int64_t end = -1;
  if (io.StreamHeaders && !io.LoadingFromFile()) {
    uint8_t header[kStreamHeaderSize] = {};
    stream.Read(header, kStreamHeaderSize);
    const std::string magic(reinterpret_cast<const char*>(header), strnlen(reinterpret_cast<const char*>(header), 5));
    if (magic.compare(0, 3, "PCX") != 0) {
      progress.Abort();
      return;
    }
    if (magic == "PCX2") {
      const int32_t length = int32_t(GetLe32(header + 8));
      if (length <= 0) {
        progress.Abort();
        return;
      }
      size = length;
      end = start + kStreamHeaderSize + length;
    } else {
      stream.SetPosition(start + kShortStreamHeaderSize);
    }
  }
  ReadPcx(stream, *io.WorkBitmap, *io.Params, size, progress, preview);
  if (end >= 0) stream.SetPosition(end);
}

void WritePcxGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress) {
  const bool headed = io.StreamHeaders && io.SavingToStream();
  const int64_t headerPos = stream.Position();
  if (headed) {
    const uint8_t placeHolder[kStreamHeaderSize] = {};
    WriteOrAbort(stream, progress, placeHolder, kStreamHeaderSize);
  }
  WritePcx(stream, *io.WorkBitmap, *io.Params, progress);
  // A failed save leaves the place-holder's zeros.
  if (headed && !progress.IsAborting()) {
    const int64_t endPos = stream.Position();
    uint8_t header[kStreamHeaderSize] = {'P', 'C', 'X', '2'};
    PutLe32(header + 8, uint32_t(endPos - headerPos - kStreamHeaderSize));
    stream.SetPosition(headerPos);
    WriteOrAbort(stream, progress, header, kStreamHeaderSize);
    stream.SetPosition(endPos);
  }
}

void ReadDcxGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadDcx(stream, *io.WorkBitmap, *io.Params, progress, preview);
}

void WriteDcxGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress) {
  // A save makes a file of one page: a stream's old content is replaced (a
  // file save writes into a new temporary file anyway).
  if (io.SavingToStream()) stream.SetSize(0);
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
    .ImageCount = &DcxImageCountOfStream,
};
