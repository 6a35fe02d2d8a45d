#include "imageio/codecs/tiff/exifblock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/tiff/tifffilt.h"
#include "imageio/ioparams.h"
#include "imageio/metadata_markers.h"
#include "imageio/metadata_tags.h"
#include "imagemodel/ierotate.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr size_t kExifHeader = 6;  // "Exif", 0, 0

// Reads the directories of the TIFF structure at the stream's position:
// the fields into params, the page `thumbPage` as thumbnail.
void ReadExifStructure(TStream& stream, TIOParamsVals& params, int32_t thumbPage) {
  const int64_t start = stream.Position();
  TIOParamsVals tmp;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  int32_t count = 0;
  ReadTiffPage(nullptr, stream, count, &tmp, progress, mask, {.paramsOnly = true, .ignoreAlpha = true});
  CopyEXIFData(tmp, params);
  params.EXIF_HasEXIFData = true;

  if (!params.EXIF_Bitmap) params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  params.EXIF_Bitmap->FreeImage(true);
  if (thumbPage < count) {
    tmp.SetImageIndex(thumbPage);
    stream.SetPosition(start);
    aborting = false;
    ReadTiffPage(params.EXIF_Bitmap.get(), stream, count, &tmp, progress, mask,
                 {.ignoreAlpha = true, .thumbnailMode = true});
    if (aborting) params.EXIF_Bitmap->FreeImage(true);
  }
  stream.SetPosition(start);
}

}  // namespace

bool LoadEXIFFromBuffer(const uint8_t* data, int32_t length, TIOParamsVals& params) {
  if (length < 0 || !IsEXIFMarkerData(data, size_t(length))) return false;
  const int64_t size = std::max<int64_t>(0, int64_t(length) - int64_t(kExifHeader));
  TIEMemStream stream(data + std::min<int64_t>(length, kExifHeader), size);
  ReadExifStructure(stream, params, 1);
  if (!params.EXIF_Bitmap->IsEmpty()) ApplyExifOrientation(*params.EXIF_Bitmap, params.TIFF_Orientation);
  return true;
}

std::vector<uint8_t> SaveEXIFToBuffer(TIOParamsVals& params) {
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  // The page description of the block's directory 0 is the EXIF one.
  const bool had = params.EXIF_HasEXIFData;
  params.EXIF_HasEXIFData = true;
  WriteTiffPage(s, false, nullptr, params, progress);
  params.EXIF_HasEXIFData = had;
  if (params.EXIF_Bitmap && !params.EXIF_Bitmap->IsEmpty()) {
    s.SetPosition(0);
    TIOParamsVals thumb;
    thumb.SetImageIndex(1);
    thumb.TIFF_Compression = 6;
    thumb.DpiX = thumb.DpiY = 72;
    WriteTiffPage(s, true, params.EXIF_Bitmap.get(), thumb, progress);
  }
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), s.Memory(), s.Memory() + s.GetSize());
  return block;
}

int64_t FindRAWEXIFBlock(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size();
  std::vector<uint8_t> b(size_t(std::clamp<int64_t>(size - start, 0, 131072)));
  b.resize(size_t(std::max<int64_t>(0, stream.Read(b.data(), int64_t(b.size())))));
  stream.SetPosition(start);
  for (size_t i = 0; i + 8 <= b.size(); ++i) {
    const uint8_t* p = b.data() + i;
    const bool le = p[0] == 'I' && p[1] == 'I', be = p[0] == 'M' && p[1] == 'M';
    if (!le && !be) continue;
    const uint16_t magic = le ? GetLe16(p + 2) : GetBe16(p + 2);
    const uint32_t first = le ? GetLe32(p + 4) : GetBe32(p + 4);
    if (int64_t(first) < size && (magic == 42 || magic == 0x4F52 || magic == 0x5352)) return int64_t(i);
  }
  return -1;
}

bool LoadEXIFFromStream(TStream& stream, TIOParamsVals& params) {
  const int64_t start = stream.Position();
  ReadExifStructure(stream, params, 0);
  if (params.EXIF_Bitmap->IsEmpty() || params.EXIF_Bitmap->IsAllZero()) {
    params.EXIF_Bitmap->FreeImage(true);
    TIOParamsVals probe;
    ReadExifStructure(stream, probe, 1);
    if (probe.EXIF_Bitmap && !probe.EXIF_Bitmap->IsEmpty() && !probe.EXIF_Bitmap->IsAllZero())
      params.EXIF_Bitmap = std::move(probe.EXIF_Bitmap);
  }
  stream.SetPosition(start);
  return true;
}

namespace {

// The block of the fields with the tags the Exif standard requires of a
// compressed picture filled in where the fields lack them: in the page's
// directory the resolution (72 dpi, the standard's default) and the
// chroma siting (centred); in the Exif directory the components (Y, Cb,
// Cr), besides what every EXIF directory gets (TiffWriteEXIF). The pixel
// dimensions are those of the picture written, whatever the fields say:
// a picture cut or resized since it was read keeps the camera's fields.
// The fields keep their own values.
std::vector<uint8_t> BlockOfACompressedPicture(TIOParamsVals& p, int32_t width, int32_t height) {
  auto fields = std::tie(p.EXIF_XResolution, p.EXIF_YResolution, p.EXIF_YCbCrPositioning,
                         p.EXIF_ComponentsConfiguration, p.EXIF_ExifImageWidth, p.EXIF_ExifImageHeight);
  const auto kept = std::apply([](const auto&... field) { return std::make_tuple(field...); }, fields);
  if (TruncToInt32(p.EXIF_XResolution) == 0) p.EXIF_XResolution = 72;
  if (TruncToInt32(p.EXIF_YResolution) == 0) p.EXIF_YResolution = 72;
  if (p.EXIF_YCbCrPositioning == 0 && !p.EXIF_Present.Has(531)) p.EXIF_YCbCrPositioning = 1;
  if (p.EXIF_ComponentsConfiguration.empty()) p.EXIF_ComponentsConfiguration = std::string("\1\2\3\0", 4);
  p.EXIF_ExifImageWidth = width;
  p.EXIF_ExifImageHeight = height;
  std::vector<uint8_t> block = SaveEXIFToBuffer(p);
  fields = kept;
  return block;
}

// Puts the pixel dimensions of the picture written into the entries the
// Exif directory of an APP1 payload has for them, in place. A block
// without them says no size, and stays so (adding entries would move
// every offset after them). False when an entry cannot hold its value (a
// SHORT for a side above 65535, a count other than 1): a rebuilt block
// then carries the size.
bool PutPixelDimensions(std::vector<uint8_t>& block, int32_t width, int32_t height) {
  if (block.size() < kExifHeader + 8) return true;
  uint8_t* const tiff = block.data() + kExifHeader;
  const size_t size = block.size() - kExifHeader;
  const bool le = tiff[0] == 'I' && tiff[1] == 'I';
  if (!le && !(tiff[0] == 'M' && tiff[1] == 'M')) return true;
  const auto u16 = [le](const uint8_t* p) { return le ? GetLe16(p) : GetBe16(p); };
  const auto u32 = [le](const uint8_t* p) { return le ? GetLe32(p) : GetBe32(p); };
  // The entries of the directory at `offset`, or none.
  const auto entries = [&](uint32_t offset) -> std::span<uint8_t> {
    if (offset > size - 2) return {};
    const size_t count = u16(tiff + offset);
    if (count * 12 > size - offset - 2) return {};
    return {tiff + offset + 2, count * 12};
  };
  const auto find = [&](std::span<uint8_t> dir, uint16_t tag) -> uint8_t* {
    for (size_t at = 0; at < dir.size(); at += 12)
      if (u16(dir.data() + at) == tag) return dir.data() + at;
    return nullptr;
  };
  const uint8_t* pointer = find(entries(u32(tiff + 4)), 0x8769);
  if (!pointer) return true;
  const std::span<uint8_t> exif = entries(u32(pointer + 8));
  for (auto [tag, value] : {std::pair{uint16_t(40962), width}, std::pair{uint16_t(40963), height}}) {
    uint8_t* const e = find(exif, tag);
    if (!e) continue;
    const uint16_t type = u16(e + 2);
    if (u32(e + 4) != 1 || value < 0 || !(type == 4 || (type == 3 && value <= 65535))) return false;
    if (type == 4) {
      (le ? PutLe32 : PutBe32)(e + 8, uint32_t(value));
    } else {
      // A SHORT sits in the first two bytes of the value field.
      (le ? PutLe16 : PutBe16)(e + 8, uint16_t(value));
      e[10] = e[11] = 0;
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EXIFBlockForSave(TIOParamsVals& params, int32_t width, int32_t height, const uint8_t* original,
                                      size_t originalLength) {
  if (original && IsEXIFMarkerData(original, originalLength) && originalLength <= size_t(INT32_MAX)) {
    // The fields as the original block gives them, written the same way:
    // when that equals what the current fields write, nothing was edited,
    // and the original keeps the tags the fields do not hold (lens, time
    // offsets, interoperability, the maker note's own offsets).
    // The pixel dimensions are no edit: they are the picture's, written
    // into the original where it has room for them.
    TIOParamsVals asLoaded;
    LoadEXIFFromBuffer(original, int32_t(originalLength), asLoaded);
    asLoaded.EXIF_ExifImageWidth = params.EXIF_ExifImageWidth;
    asLoaded.EXIF_ExifImageHeight = params.EXIF_ExifImageHeight;
    if (SaveEXIFToBuffer(asLoaded) == SaveEXIFToBuffer(params)) {
      std::vector<uint8_t> block(original, original + originalLength);
      if (PutPixelDimensions(block, width, height)) return block;
    }
  }
  return BlockOfACompressedPicture(params, width, height);
}

TIFDContext MakerNoteContext(const TIETagsHandler& note) {
  TIFDContext ctx;
  ctx.LittleEndian = note.LittleEndian();
  ctx.Stream = &note.Stream();
  ctx.Base = note.Base();
  const std::vector<uint8_t>& e = note.Entries();
  ctx.Entries.resize(note.EntryCount());
  for (size_t i = 0; i < ctx.Entries.size(); ++i) {
    const uint8_t* p = e.data() + 12 * i;
    ctx.Entries[i] = {GetLe16(p), GetLe16(p + 2), GetLe32(p + 4), {p[8], p[9], p[10], p[11]}};
  }
  return ctx;
}
