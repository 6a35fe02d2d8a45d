#include "imageio/codecs/jpeg/jpegglue.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/codec.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tiff/exifblock.h"
#include "imageio/codecs/writerprofile.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/ioparams.h"
#include "imageio/metadata_xmp.h"
#include "imageio/streamheader.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iestreams.h"

namespace {

// 16.16 fixed point of a resolution; values that do not fit are clamped
// instead of wrapping into a negative number.
uint32_t FixedResolution(int32_t dpi) {
  if (dpi <= 0) return 0;
  if (dpi >= 32768) return 0x7FFFFFFFu;
  return uint32_t(dpi) << 16;
}

// Replaces (or appends, or with an empty payload deletes) the marker at
// index; false when the payload does not fit a segment.
bool PutMarker(TIEMarkerList& list, int32_t index, uint8_t code, const std::vector<uint8_t>& payload) {
  if (payload.size() > size_t(kMaxJpegSegmentPayload)) return false;
  if (payload.empty()) {
    if (index >= 0) list.DeleteMarker(index);
  } else if (index >= 0) {
    list.SetMarker(index, code, payload.data(), uint16_t(payload.size()));
  } else {
    list.AddMarker(code, payload.data(), uint16_t(payload.size()));
  }
  return true;
}

// The APP2 payload of a profile chunk: "ICC_PROFILE", a zero, the
// chunk's number from 1, the number of chunks, then the chunk.
constexpr char kIccTag[] = "ICC_PROFILE";  // with its NUL: 12 bytes
constexpr size_t kIccChunkHeader = sizeof(kIccTag) + 2;
constexpr size_t kIccChunk = size_t(kMaxJpegSegmentPayload) - kIccChunkHeader;
constexpr size_t kMaxIccChunks = 255;

bool IsIccMarker(const TIEMarkerList& list, int32_t i) {
  return list.GetMarkerType(i) == kMarkerAPP2 && list.GetMarkerLength(i) >= int32_t(kIccChunkHeader) &&
         std::memcmp(list.GetMarkerData(i), kIccTag, sizeof(kIccTag)) == 0;
}

// The colour space of the samples the writer stores for a JPEG colour
// space setting (a gray or RGB picture goes out as it asks).
TProfileSpace JpegSamplesSpace(uint8_t colorSpace) {
  if (colorSpace == 1) return TProfileSpace::Gray;
  if (colorSpace == 3 || colorSpace == 4) return TProfileSpace::Cmyk;
  return TProfileSpace::Rgb;
}

}  // namespace

bool AddProfileMarkers(TIOParamsVals& params) {
  TIEMarkerList& list = params.JPEG_MarkerList;
  for (int32_t i = 0; i < list.GetCount(); ++i)
    if (IsIccMarker(list, i)) return true;
  const TIEICC* profile = ProfileToEmbed(params, JpegSamplesSpace(params.JPEG_ColorSpace));
  if (!profile) return true;
  const std::vector<uint8_t>& data = profile->ProfileData;
  const size_t chunks = (data.size() + kIccChunk - 1) / kIccChunk;
  if (chunks > kMaxIccChunks) return false;
  std::vector<uint8_t> payload;
  for (size_t k = 0; k < chunks; ++k) {
    const size_t at = k * kIccChunk, n = std::min(kIccChunk, data.size() - at);
    payload.assign(kIccTag, kIccTag + sizeof(kIccTag));
    payload.push_back(uint8_t(k + 1));
    payload.push_back(uint8_t(chunks));
    payload.insert(payload.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
    list.AddMarker(kMarkerAPP2, payload.data(), uint16_t(payload.size()));
  }
  return true;
}

void UpdatePhotoshopResolution(TIOParamsVals& params) {
  TIEMarkerList& list = params.JPEG_MarkerList;
  const int32_t index = list.IndexOf(kMarkerAPP13);
  if (index < 0) return;
  std::vector<uint8_t> data(list.GetMarkerData(index), list.GetMarkerData(index) + list.GetMarkerLength(index));
  static constexpr uint8_t kResource[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
  const auto found = std::search(data.begin(), data.end(), std::begin(kResource), std::end(kResource));
  if (found == data.end()) return;
  size_t pos = size_t(found - data.begin()) + 6;
  if (pos + 2 > data.size()) return;
  pos += 2 + size_t(data[pos] << 8 | data[pos + 1]);
  if (pos + 4 > data.size()) return;
  const uint32_t size = uint32_t(data[pos]) << 24 | uint32_t(data[pos + 1]) << 16 | uint32_t(data[pos + 2]) << 8 |
                        uint32_t(data[pos + 3]);
  pos += 4;
  if (size < 16 || pos + 16 > data.size()) return;
  uint8_t* r = data.data() + pos;
  PutBe32(r, FixedResolution(params.DpiX));
  PutBe16(r + 4, 1);
  PutBe16(r + 6, 1);
  PutBe32(r + 8, FixedResolution(params.DpiY));
  PutBe16(r + 12, 1);
  PutBe16(r + 14, 1);
  list.SetMarker(index, kMarkerAPP13, data.data(), uint16_t(data.size()));
}

bool PrepareJpegMarkers(TIOParamsVals& params, int32_t width, int32_t height) {
  UpdatePhotoshopResolution(params);
  TIEMarkerList& list = params.JPEG_MarkerList;
  if (params.IPTC_Info.Changed || (params.IPTC_Info.GetCount() > 0 && list.GetCount() == 0)) {
    if (!PutMarker(list, list.IndexOf(kMarkerAPP13), kMarkerAPP13, params.IPTC_Info.SaveToBuffer(true))) return false;
  }
  if (params.EXIF_HasEXIFData) {
    int32_t index = -1;
    for (int32_t i = 0; i < list.GetCount() && index < 0; ++i)
      if (list.GetMarkerType(i) == kMarkerAPP1 && IsEXIFMarkerData(list.GetMarkerData(i), list.GetMarkerLength(i)))
        index = i;
    const std::vector<uint8_t> exif =
        index >= 0 ? EXIFBlockForSave(params, width, height, list.GetMarkerData(index), list.GetMarkerLength(index))
                   : EXIFBlockForSave(params, width, height, nullptr, 0);
    if (exif.size() > size_t(kMaxJpegSegmentPayload)) return false;
    // An unchanged block keeps its place; a rebuilt one goes last.
    if (index >= 0 && !std::equal(exif.begin(), exif.end(), list.GetMarkerData(index),
                                  list.GetMarkerData(index) + list.GetMarkerLength(index))) {
      list.DeleteMarker(index);
      index = -1;
    }
    if (index < 0) PutMarker(list, -1, kMarkerAPP1, exif);
  }
  if (!params.XMP_Info.empty()) {
    const std::vector<uint8_t> xmp = SaveXMPToMarker(params);
    if (xmp.size() > size_t(kMaxJpegSegmentPayload)) return false;
    for (int32_t i = 0; i < list.GetCount(); ++i) {
      if (list.GetMarkerType(i) == kMarkerAPP1 && XMPPacketStart(list.GetMarkerData(i), list.GetMarkerLength(i))) {
        list.DeleteMarker(i);
        break;
      }
    }
    PutMarker(list, -1, kMarkerAPP1, xmp);
  }
  return true;
}

void ReadJpegGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  // A stream may carry the 12-byte header of a headed stream save.
  const int64_t start = stream.Position();
  int64_t end = -1;
  int32_t length = 0;
  if (!io.LoadingFromFile && ReadStreamHeader(stream, "JFIF", length))
    end = start + kStreamHeaderSize + std::max(length, 0);
  ReadJpegStream(stream, *io.WorkBitmap, *io.Params, progress,
                 {.preview = preview, .keepNativeFormat = io.Params->IsNativePixelFormat});
  if (end >= 0) stream.SetPosition(end);
}

void WriteJpegGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  if (!PrepareJpegMarkers(*io.Params, io.WorkBitmap->Width, io.WorkBitmap->Height)) {
    progress.Abort(iearTooLarge, kJpegMarkerTooLongText);  // nothing is written
    return;
  }
  // The profile markers made here go with this file only: the document
  // keeps its profile, not markers that a later save (in another colour
  // space) would carry.
  TIEMarkerList& list = io.Params->JPEG_MarkerList;
  bool hadProfileMarkers = false;
  for (int32_t i = 0; i < list.GetCount(); ++i) hadProfileMarkers = hadProfileMarkers || IsIccMarker(list, i);
  if (!AddProfileMarkers(*io.Params))
    progress.Warn(iearUnsupported, "has a colour profile larger than a JPEG file holds");
  auto body = [&] { WriteJpegStream(stream, *io.WorkBitmap, *io.Params, progress); };
  if (io.StreamHeaders && io.SavingToStream)
    WriteHeadedStream(stream, progress, "JFIF", body);
  else
    body();
  if (!hadProfileMarkers)
    for (int32_t i = list.GetCount() - 1; i >= 0; --i)
      if (IsIccMarker(list, i)) list.DeleteMarker(i);
}

namespace {

bool HasJpegStart(const TIEProbeSource& src) { return FindJpegStart(src) >= 0; }

}  // namespace

// The headed stream test runs first; the search for a start of image in
// the first 100 bytes runs late, after every signature test, since such
// bytes can sit inside other formats' headers.
extern const TIECodec kJpegCodec{
    .FileType = ioJPEG,
    .Name = "JPEG Bitmap",
    .Extensions = "JPG;JPEG;JPE;JIF",
    .DialogPage = iepJPEG,
    .Probes = {{{10, &HasJpegStreamHeader}, {130, &HasJpegStart}}},
    .Read = &ReadJpegGlue,
    .Write = &WriteJpegGlue,
    // The writer converts a copy itself and writes gray and CMYK pictures
    // as they stand.
    .KeepsPixelFormat = true,
};
