// Reading PSD files: header, colour mode data, image resources, the layer
// and mask section, then the merged picture. Every section's length bounds
// what is read inside it; every size is checked against the data that
// remains before anything is allocated.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/psd/psdfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iestreams.h"

namespace {

// Two bytes of PackBits stand for at most 128 bytes of a row.
constexpr int64_t kPackBitsRatio = 64;
// Stored rows of a cut file are kept as far as they go.
constexpr int64_t kStoredRatio = 8;
constexpr int64_t kReadAhead = 64 << 10;
// Rows of a layer's channel read between two reports to the owner, and
// channels walked between two looks at the owner's Cancel.
constexpr int32_t kLayerBandRows = 16;
constexpr size_t kChannelsBetweenLooks = 4096;
// The compression words of the channels are read through a small
// read-ahead: most channels of a file with many are short, and a large
// one costs one read of this much.
constexpr int64_t kPeekReadAhead = 4096;

// The format allows at most 56 channels per layer.
constexpr int32_t kMaxLayerChannels = 56;
// The smallest layer record: rectangle, channel count, blend signature and
// key, four bytes, extra data length.
constexpr int64_t kMinLayerRecord = 34;

struct PsdHeader {
  int32_t channels = 0;
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t depth = 0;
  int32_t mode = 0;
};

// Where one channel of the file goes in a bitmap of the mode's pixel format.
enum class Store : uint8_t { None, Bits, Byte, Word, HighByte, Alpha, Index };
struct ChannelRule {
  Store kind = Store::None;
  int32_t offset = 0;    // byte (Byte, HighByte) or sample (Word) within the pixel
  int32_t stride = 1;    // bytes or samples per pixel
  bool addHalf = false;  // Lab a and b: 128 added
};

TIEPixelFormat PixelFormatOf(int32_t mode, int32_t depth) {
  if (depth == 1) return mode == 0 ? ie1g : ieNoFormat;
  if (depth == 8) {
    switch (mode) {
      case 1:
      case 8:
        return ie8g;
      case 2:
        return ie8p;
      case 3:
        return ie24RGB;
      case 4:
        return ieCMYK;
      case 9:
        return ieCIELab;
    }
  } else if (depth == 16) {
    switch (mode) {
      case 1:
      case 8:
        return ieGray16;
      case 3:
        return ieRGB48;
      case 4:
        return ieCMYK;
      case 9:
        return ieCIELab;
    }
  }
  return ieNoFormat;
}

int32_t ColourChannelsOf(TIEPixelFormat pf) {
  switch (pf) {
    case ie24RGB:
    case ieRGB48:
    case ieCIELab:
      return 3;
    case ieCMYK:
      return 4;
    default:
      return 1;
  }
}

ChannelRule RuleOf(TIEPixelFormat pf, int32_t depth, int32_t id) {
  ChannelRule r;
  const int32_t n = ColourChannelsOf(pf);
  if (pf == ieNoFormat) return r;
  if (pf == ie1g) {
    if (id == 0) r.kind = Store::Bits;
    return r;
  }
  if (pf == ie8p) {
    if (id == 0) r.kind = Store::Index;
    return r;
  }
  if (id == -1 || id == n) {
    r.kind = Store::Alpha;
    return r;
  }
  if (id < 0 || id >= n) return r;
  r.stride = n;
  if (pf == ieGray16 || pf == ieRGB48) {
    r.kind = Store::Word;
    r.offset = id;
    return r;
  }
  r.kind = depth == 16 ? Store::HighByte : Store::Byte;
  r.offset = pf == ie24RGB ? 2 - id : id;
  r.addHalf = pf == ieCIELab && id > 0;
  return r;
}

int64_t RawRowLength(int64_t width, int32_t depth) { return (width * depth + 7) / 8; }

struct ReadContext {
  TIEBoundedReader& in;
  TIOParamsVals& params;
  TIOProgressRecord& progress;
  PsdHeader header;
  std::vector<uint8_t> colorTable;  // 768 bytes or empty
  int32_t transparentIndex = -1;
  // The merged picture's first extra channel is its transparency (the
  // layer and mask section says so).
  bool mergedTransparency = false;
  bool loadLayers = false;
  bool thumbnailLoaded = false;
  TIEBitmap* bitmap = nullptr;
  std::vector<uint8_t> packed;  // one encoded row
  std::vector<uint8_t> row;     // one decoded row
  // The stream `in` reads (read ahead of the reader by the layers' check).
  TStream* stream = nullptr;
  // The load's own record when `progress` is a part's (the layer section's):
  // its abort stops the part too.
  const TIOProgressRecord* owner = nullptr;
  // The percent reported for the layer being read: said again every band
  // of its rows, so that the owner hears of a large layer's work.
  int32_t layerPercent = 0;

  // Damage: keep what was decoded, report the failure.
  void Fail() {
    progress.Abort(in.FailureKind());
    in.Fail();
  }
  // A length or size that runs past the end of the data: a cut file.
  void FailShort() {
    progress.Abort(iearTruncated);
    in.Fail();
  }
  bool Stopped() const { return !in.Ok() || progress.IsAborting() || (owner && owner->IsAborting()); }
  // Between two steps of a walk over the layers' channels: the owner hears
  // that the layer goes on (its handler is where a cancel comes in).
  bool GoOn() const {
    if (progress.fOnProgress) progress.fOnProgress(progress.Sender, layerPercent);
    return !Stopped();
  }
};

// ---------------------------------------------------------------------------
// Rows and channels

// Stores one decoded row of the file into row y of the bitmap.
void StoreRow(const ChannelRule& rule, const uint8_t* src, TIEBitmap& bitmap, int32_t y, int32_t width, int32_t depth,
              int32_t transparentIndex) {
  switch (rule.kind) {
    case Store::None:
      return;
    case Store::Bits: {
      // The file's 1 is black, the bitmap's 1 is white.
      uint8_t* d = static_cast<uint8_t*>(bitmap.GetScanline(y));
      const int32_t n = (width + 7) / 8;
      for (int32_t i = 0; i < n; ++i) d[i] = uint8_t(~src[i]);
      // The bits past the last pixel stay clear.
      if (width % 8) d[n - 1] &= uint8_t(0xFF00 >> (width % 8));
      return;
    }
    case Store::Index: {
      uint8_t* d = static_cast<uint8_t*>(bitmap.GetScanline(y));
      std::memcpy(d, src, size_t(width));
      if (transparentIndex >= 0) {
        uint8_t* a = static_cast<uint8_t*>(bitmap.GetAlphaChannel()->GetScanlineForWrite(y));
        for (int32_t x = 0; x < width; ++x) a[x] = src[x] == transparentIndex ? 0 : 255;
      }
      return;
    }
    case Store::Alpha: {
      uint8_t* a = static_cast<uint8_t*>(bitmap.GetAlphaChannel()->GetScanlineForWrite(y));
      if (depth == 16) {
        for (int32_t x = 0; x < width; ++x) a[x] = src[2 * x];
      } else {
        std::memcpy(a, src, size_t(width));
      }
      return;
    }
    case Store::Byte: {
      uint8_t* d = static_cast<uint8_t*>(bitmap.GetScanline(y)) + rule.offset;
      const uint8_t add = rule.addHalf ? 128 : 0;
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * rule.stride] = uint8_t(src[x] + add);
      return;
    }
    case Store::HighByte: {
      uint8_t* d = static_cast<uint8_t*>(bitmap.GetScanline(y)) + rule.offset;
      const uint8_t add = rule.addHalf ? 128 : 0;
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * rule.stride] = uint8_t(src[2 * x] + add);
      return;
    }
    case Store::Word: {
      uint16_t* d = static_cast<uint16_t*>(bitmap.GetScanline(y)) + rule.offset;
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * rule.stride] = GetBe16(src + 2 * x);
      return;
    }
  }
}

// Reads `rows` rows of one channel whose byte counts are `counts` (empty
// for stored rows) and stores them by `rule` into the bitmap (null: the
// rows are passed over). Polls the abort flag per row; reports each row
// from `progressRow` on, or (when it is negative) the layer's percent
// every band of rows.
void ReadChannelRows(ReadContext& c, int32_t compression, const uint8_t* counts, int32_t rows, int32_t width,
                     int32_t depth, const ChannelRule& rule, TIEBitmap* bitmap, int64_t progressRow) {
  const int64_t rowLength = RawRowLength(width, depth);
  c.row.assign(size_t(rowLength), 0);
  for (int32_t y = 0; y < rows; ++y) {
    if (c.Stopped()) return;
    if (compression == 1) {
      const uint16_t n = GetBe16(counts + 2 * size_t(y));
      c.packed.resize(n);
      const int64_t got = c.in.ReadUpTo(c.packed.data(), n);
      const size_t produced = PsdUnpackBitsRow(c.packed.data(), size_t(got), c.row.data(), c.row.size());
      std::fill(c.row.begin() + ptrdiff_t(produced), c.row.end(), 0);
    } else {
      std::fill(c.row.begin(), c.row.end(), 0);
      c.in.ReadUpTo(c.row.data(), rowLength);
    }
    if (bitmap) StoreRow(rule, c.row.data(), *bitmap, y, width, depth, c.transparentIndex);
    if (!c.in.Ok()) {
      c.progress.Abort(c.in.FailureKind());
      return;
    }
    if (progressRow >= 0)
      c.progress.ReportRow(progressRow + y + 1);
    else if (y % kLayerBandRows == 0 && c.progress.fOnProgress)
      c.progress.fOnProgress(c.progress.Sender, c.layerPercent);
  }
}

// Makes `bitmap` ready for a channel by `rule`: allocated in `pf` (kept
// when an earlier channel did so; a bitmap that asks for new storage, as
// the one of a new load does, gets it, so that no earlier picture shows
// where a cut file's channels end), the palette set for indexed pictures.
bool PrepareBitmap(ReadContext& c, TIEBitmap& bitmap, TIEPixelFormat pf, int32_t width, int32_t height,
                   const ChannelRule& rule) {
  if (bitmap.Reallocate || bitmap.Width != width || bitmap.Height != height || bitmap.PixelFormat != pf) {
    // Storage fresh from the system is zero already: a large picture's
    // pages are not all written once more before its channels come.
    if (!bitmap.AllocateCleared(width, height, pf)) return false;
  }
  if (rule.kind == Store::Index) {
    for (int32_t i = 0; i < 256; ++i) {
      TRGB e;
      if (c.colorTable.size() == 768) {
        e.r = c.colorTable[size_t(i)];
        e.g = c.colorTable[size_t(256 + i)];
        e.b = c.colorTable[size_t(512 + i)];
      } else {
        // An indexed file without its table: a gray ramp shows the indices.
        e.r = e.g = e.b = uint8_t(i);
      }
      bitmap.SetPaletteEntry(i, e);
    }
  }
  if ((rule.kind == Store::Alpha || (rule.kind == Store::Index && c.transparentIndex >= 0)) &&
      !bitmap.GetAlphaChannel())
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// Header, colour mode data, resources

// Reads the header; false, with the abort flag set and the reason named,
// for anything but a PSD file this reader can take apart. A depth or
// colour mode without a pixel format passes here (its resources and
// layers are still read) and is refused when the merged picture is.
bool ReadHeader(TIEBoundedReader& in, PsdHeader& h, const TIOProgressRecord& progress) {
  std::array<uint8_t, 4> sig{};
  in.Read(sig.data(), 4);
  const uint16_t version = in.Be16();
  in.Skip(6);
  h.channels = in.Be16();
  const uint32_t rows = in.Be32();
  const uint32_t columns = in.Be32();
  h.depth = in.Be16();
  h.mode = in.Be16();
  if (!in.Ok()) {
    progress.Abort(in.FailureKind());
    return false;
  }
  if (std::memcmp(sig.data(), "8BPS", 4) != 0 || (version != 1 && version != 2)) {
    progress.Abort(iearDamaged, "has no PSD header");
    return false;
  }
  // The large document format shares the layout but widens the sizes and
  // many lengths to 64 bits.
  if (version == 2) {
    progress.Abort(iearUnsupported, "is a large document (PSB)");
    return false;
  }
  if (h.depth == 32) {
    progress.Abort(iearUnsupported, "uses 32-bit samples");
    return false;
  }
  // The format allows 56 channels; more than 24 are not read.
  if (h.channels > 24 && h.channels <= 56) {
    progress.Abort(iearUnsupported, "has more than 24 channels");
    return false;
  }
  if (h.channels < 1 || h.channels > 24 || h.depth < 1 || h.depth > 16 || h.mode > 9 || rows > uint32_t(INT32_MAX) ||
      columns > uint32_t(INT32_MAX)) {
    progress.Abort(iearDamaged, "states a channel count, depth, colour mode or size the format does not have");
    return false;
  }
  h.rows = int32_t(rows);
  h.columns = int32_t(columns);
  return true;
}

void ReadThumbnail(ReadContext& c, const std::vector<uint8_t>& data) {
  if (data.size() <= 28) return;
  TIEMemStream jpeg(data.data() + 28, int64_t(data.size() - 28));
  if (!c.params.EXIF_Bitmap) c.params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  TIOParamsVals scratch;
  std::atomic<bool> aborting{false};
  TIOProgressRecord quiet;
  quiet.Aborting = &aborting;
  // Its rows are the load's: the owner hears of them (a thumbnail maker's
  // cancel comes through its progress handler) and its abort stops them.
  quiet.fOnProgress = c.progress.fOnProgress;
  quiet.Sender = c.progress.Sender;
  ReadJpegStream(jpeg, *c.params.EXIF_Bitmap, scratch, quiet, {.ownerAborting = c.progress.Aborting});
  if (aborting || c.params.EXIF_Bitmap->IsEmpty()) {
    c.params.EXIF_Bitmap.reset();
    return;
  }
  if (c.params.LoadEXIFThumbnail && c.bitmap) {
    c.loadLayers = false;
    c.bitmap->Assign(*c.params.EXIF_Bitmap);
    c.thumbnailLoaded = true;
  }
}

void ApplyResource(ReadContext& c, uint16_t id, const std::vector<uint8_t>& data) {
  switch (id) {
    case 1005:
      if (data.size() >= 16) {
        c.params.SetDpiX(int32_t(GetBe32(data.data()) >> 16));
        c.params.SetDpiY(int32_t(GetBe32(data.data() + 8) >> 16));
      }
      break;
    case 1028:
      c.params.IPTC_Info.LoadFromBuffer(data.data(), data.size());
      break;
    case 1036:
      ReadThumbnail(c, data);
      break;
    case 1039:
      c.params.GetInputICCProfile()->LoadFromBuffer(data.data(), int64_t(data.size()));
      break;
    case 1047:
      if (data.size() >= 2) c.transparentIndex = GetBe16(data.data());
      break;
    case 1060: {
      // Writers end the packet with a zero byte; it is not part of the
      // text (kept, it would grow by one byte on every round trip).
      size_t n = data.size();
      while (n > 0 && data[n - 1] == 0) --n;
      c.params.XMP_Info.assign(reinterpret_cast<const char*>(data.data()), n);
      break;
    }
    default:
      break;
  }
}

void ReadResources(ReadContext& c) {
  TIEBoundedReader& in = c.in;
  const int64_t length = in.Be32();
  if (!in.Ok() || length > in.Remaining()) {
    c.FailShort();
    return;
  }
  const int64_t end = in.Offset() + length;
  // Blocks start at even offsets from the start of the file.
  while (in.Ok() && end - in.Offset() >= 12) {
    if ((in.StartPosition() + in.Offset()) & 1) in.Skip(1);
    std::array<uint8_t, 4> sig{};
    in.Read(sig.data(), 4);
    if (std::memcmp(sig.data(), "8BIM", 4) != 0) break;
    const uint16_t id = in.Be16();
    // The name is a Pascal string padded to an even length (an empty name
    // is two zero bytes).
    const int64_t nameLength = in.U8();
    in.Skip(nameLength + ((nameLength & 1) ? 0 : 1));
    const int64_t dataLength = in.Be32();
    // A block may not run past its section.
    if (!in.Ok() || dataLength < 1 || dataLength > end - in.Offset()) break;
    const std::vector<uint8_t> data = in.ReadBytes(dataLength);
    if (!in.Ok()) break;
    ApplyResource(c, id, data);
  }
  if (!in.SeekTo(end)) c.Fail();
}

// ---------------------------------------------------------------------------
// Layers

struct ChannelEntry {
  int16_t id = 0;
  int64_t length = 0;
};

struct LayerRecord {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<ChannelEntry> channels;
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  uint8_t flags = 0;
  bool hasMask = false;
  int32_t maskTop = 0, maskLeft = 0, maskBottom = 0, maskRight = 0;
  std::string name;
};

// A rectangle's size, or false when it is inverted or too large.
bool RectSize(int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t& width, int32_t& height) {
  const int64_t w = int64_t(right) - left;
  const int64_t h = int64_t(bottom) - top;
  if (w < 0 || h < 0 || w > kMaxImageSide || h > kMaxImageSide) return false;
  width = int32_t(w);
  height = int32_t(h);
  return true;
}

bool ReadLayerRecord(ReadContext& c, int64_t infoEnd, LayerRecord& r) {
  TIEBoundedReader& in = c.in;
  r.top = int32_t(in.Be32());
  r.left = int32_t(in.Be32());
  r.bottom = int32_t(in.Be32());
  r.right = int32_t(in.Be32());
  const int32_t channelCount = in.Be16();
  if (!in.Ok() || channelCount > kMaxLayerChannels) return false;
  r.channels.resize(size_t(channelCount));
  for (ChannelEntry& e : r.channels) {
    e.id = int16_t(in.Be16());
    e.length = in.Be32();
  }
  in.Skip(4);  // "8BIM"
  in.Skip(4);  // blend mode key: every layer keeps the default blend operation
  r.opacity = in.U8();
  r.clipping = in.U8();
  r.flags = in.U8();
  in.Skip(1);
  const int64_t extraLength = in.Be32();
  if (!in.Ok() || extraLength > infoEnd - in.Offset()) return false;
  const int64_t extraEnd = in.Offset() + extraLength;
  // Layer mask data: the rectangle, default colour and flags come first.
  const int64_t maskLength = in.Be32();
  if (maskLength > extraEnd - in.Offset()) return false;
  const int64_t maskEnd = in.Offset() + maskLength;
  if (maskLength >= 18) {
    r.hasMask = true;
    r.maskTop = int32_t(in.Be32());
    r.maskLeft = int32_t(in.Be32());
    r.maskBottom = int32_t(in.Be32());
    r.maskRight = int32_t(in.Be32());
  }
  in.SeekTo(maskEnd);
  const int64_t blendingLength = in.Be32();
  if (blendingLength > extraEnd - in.Offset()) return false;
  in.Skip(blendingLength);
  const int64_t nameLength = in.U8();
  if (nameLength > extraEnd - in.Offset()) return false;
  r.name.resize(size_t(nameLength));
  in.Read(r.name.data(), nameLength);
  // The additional layer information that follows is not used.
  return in.SeekTo(extraEnd);
}

// The most bytes one byte of a layer channel's data decodes to, as the
// channel will be read: 0 when it is not decoded (no pixels, a coding not
// read here, or data too short for its rows), else the ratio of its
// coding. `dataLength` counts the channel's bytes after its compression
// word.
int64_t ChannelRatio(int32_t compression, int64_t dataLength, int32_t width, int32_t height, int32_t depth) {
  if (width <= 0 || height <= 0 || dataLength < 0) return 0;
  const int64_t pixels = RawRowLength(width, depth) * height;
  if (compression == 0) return ClaimJustified(pixels, dataLength, kStoredRatio) ? kStoredRatio : 0;
  // PackBits rows follow a table of their lengths.
  if (compression == 1)
    return ClaimJustified(pixels, dataLength - int64_t(height) * 2, kPackBitsRatio) ? kPackBitsRatio : 0;
  return 0;
}

// Reads one channel of a layer into `layer`'s bitmap by the mode's rule.
// The channel always ends where its record's length says, decoded or not.
void ReadLayerChannel(ReadContext& c, const ChannelEntry& e, int64_t infoEnd, TIELayer& layer, int32_t width,
                      int32_t height, bool mask) {
  TIEBoundedReader& in = c.in;
  const int64_t start = in.Offset();
  if (e.length > infoEnd - start) {
    c.Fail();
    return;
  }
  const int64_t end = start + e.length;
  const TIEPixelFormat pf = mask ? ie8g : PixelFormatOf(c.header.mode, c.header.depth);
  const int32_t depth = mask ? 8 : c.header.depth;
  const ChannelRule rule = mask ? RuleOf(ie8g, 8, 0) : RuleOf(pf, depth, e.id);
  if (rule.kind != Store::None && e.length >= 2) {
    const int32_t compression = in.Be16();
    if (ChannelRatio(compression, e.length - 2, width, height, depth) > 0) {
      std::vector<uint8_t> counts;
      if (compression == 1) counts = in.ReadBytes(int64_t(height) * 2);
      if (in.Ok() && PrepareBitmap(c, *layer.Bitmap, pf, width, height, rule))
        ReadChannelRows(c, compression, counts.data(), height, width, depth, rule, layer.Bitmap, -1);
    }
  }
  if (!c.Stopped() && !in.SeekTo(end)) c.Fail();
}

// The sizes a layer's channels are read at: the picture's rectangle, and
// the mask's for its user mask (empty when the rectangle cannot be).
struct LayerSizes {
  int32_t width = 0, height = 0, maskWidth = 0, maskHeight = 0;
  explicit LayerSizes(const LayerRecord& r) {
    if (!RectSize(r.top, r.left, r.bottom, r.right, width, height)) width = height = 0;
    if (!r.hasMask || !RectSize(r.maskTop, r.maskLeft, r.maskBottom, r.maskRight, maskWidth, maskHeight))
      maskWidth = maskHeight = 0;
  }
};

// The compression word of every channel of `records` that may be decoded
// (-1 for the others), read ahead from the channels' data, which start at
// the reader's position; the reader is left there. False when the words
// cannot be read.
bool PeekCompressions(ReadContext& c, const std::vector<LayerRecord>& records, int64_t infoEnd,
                      std::vector<std::vector<int32_t>>& compressions) {
  TIEBoundedReader& in = c.in;
  const int64_t dataStart = in.Offset();
  const int64_t dataLength = infoEnd - dataStart;
  const TIEPixelFormat pf = PixelFormatOf(c.header.mode, c.header.depth);
  // The words lie a channel apart: read through a reader of their own.
  in.Release();
  TIEBoundedReader peek(*c.stream, dataLength, kPeekReadAhead);
  int64_t at = 0;
  size_t walked = 0;
  for (const LayerRecord& r : records) {
    compressions.emplace_back(r.channels.size(), -1);
    for (size_t i = 0; i < r.channels.size(); ++i) {
      if (++walked % kChannelsBetweenLooks == 0 && !c.GoOn()) return false;
      const ChannelEntry& e = r.channels[i];
      const bool decodable = e.id == -2 || RuleOf(pf, c.header.depth, e.id).kind != Store::None;
      if (decodable && e.length >= 2 && at <= dataLength - 2 && peek.SeekTo(at)) compressions.back()[i] = peek.Be16();
      at += e.length;
    }
  }
  // The stream goes back to where the peek left it before the reader
  // takes it again.
  const bool read = peek.Ok();
  peek.Release();
  return read && in.SeekTo(dataStart);
}

// What one layer's channels will make, in bytes of PackBits data they
// need: its picture, its alpha channel and its user mask, each raster
// counted once, at the ratio of the channel that justifies it best, and
// only when a channel of it will be decoded.
int64_t LayerClaim(const ReadContext& c, const LayerRecord& r, const std::vector<int32_t>& compressions) {
  const TIEPixelFormat pf = PixelFormatOf(c.header.mode, c.header.depth);
  const LayerSizes s(r);
  int64_t picture = 0, alpha = 0, mask = 0;  // the best ratio of each raster's channels
  for (size_t i = 0; i < r.channels.size(); ++i) {
    const ChannelEntry& e = r.channels[i];
    if (e.id == -2) {
      mask = std::max(mask, ChannelRatio(compressions[i], e.length - 2, s.maskWidth, s.maskHeight, 8));
      continue;
    }
    const ChannelRule rule = RuleOf(pf, c.header.depth, e.id);
    if (rule.kind == Store::None) continue;
    const int64_t ratio = ChannelRatio(compressions[i], e.length - 2, s.width, s.height, c.header.depth);
    picture = std::max(picture, ratio);
    if (rule.kind == Store::Alpha || (rule.kind == Store::Index && c.transparentIndex >= 0))
      alpha = std::max(alpha, ratio);
  }
  // Any channel makes the picture; an alpha channel the picture too.
  picture = std::max(picture, alpha);
  const auto need = [](int64_t bytes, int64_t ratio) { return ratio > 0 ? bytes * (kPackBitsRatio / ratio) : 0; };
  return need((int64_t(s.width) * ColourChannelsOf(pf) * c.header.depth + 7) / 8 * s.height, picture) +
         need(int64_t(s.width) * s.height, alpha) + need(int64_t(s.maskWidth) * s.maskHeight, mask);
}

// Reads the layers of the layer and mask section, whose length the reader
// is limited to.
void ReadLayers(ReadContext& c, TPsdLayerList& layers) {
  TIEBoundedReader& in = c.in;
  const int64_t infoLength = in.Be32();
  if (!in.Ok() || infoLength > in.Remaining()) {
    c.Fail();
    return;
  }
  const int64_t infoEnd = in.Offset() + infoLength;
  // A negative count says the first alpha channel holds the merged
  // picture's transparency; in 32 bits -32768 has a magnitude too.
  const int32_t count = infoLength >= 2 ? std::abs(int32_t(int16_t(in.Be16()))) : 0;
  // Told whether or not they are read: a document of the merged picture
  // holds less than the file.
  c.params.PSD_LayerCount = count;
  if ((count >= 2 && !c.loadLayers) || count == 0) return;
  if (!ClaimJustified(count * kMinLayerRecord, infoEnd - in.Offset())) {
    c.Fail();
    return;
  }
  std::vector<LayerRecord> records(static_cast<size_t>(count));
  for (LayerRecord& r : records) {
    if (!ReadLayerRecord(c, infoEnd, r)) {
      c.Fail();
      return;
    }
  }
  // Every byte of the channels' data backs one raster, never one raster
  // each: what all the layers would make must fit the data they share.
  std::vector<std::vector<int32_t>> compressions;
  if (!PeekCompressions(c, records, infoEnd, compressions)) {
    c.Fail();
    return;
  }
  std::vector<int64_t> claims(records.size());
  int64_t claim = 0;
  for (size_t k = 0; k < records.size(); ++k) claim += claims[k] = LayerClaim(c, records[k], compressions[k]);
  if (!ClaimJustified(claim, infoEnd - in.Offset(), kPackBitsRatio)) {
    c.Fail();
    return;
  }
  for (int32_t k = 0; k < count && !c.Stopped(); ++k) {
    const LayerRecord& r = records[size_t(k)];
    if (claims[size_t(k)] == 0) {
      // Nothing of the layer will be decoded (no channel with the data for
      // its rows): its channels are passed over, and no layer is made for
      // it only to be dropped (thousands of them cost seconds).
      int64_t length = 0;
      for (const ChannelEntry& e : r.channels) length += e.length;
      if (length > infoEnd - in.Offset() || !in.Skip(length)) c.Fail();
      c.layerPercent = int32_t(int64_t(k) * 100 / count);
      if (size_t(k) % kChannelsBetweenLooks == 0 && !c.GoOn()) break;
      continue;
    }
    auto layer = std::make_unique<TIELayer>(nullptr, nullptr, false);
    layer->PosX = r.left;
    layer->PosY = r.top;
    layer->Opacity = r.opacity;
    layer->Name = r.name;
    layer->Visible = (r.flags & 2) == 0;
    // A base layer (clipping 0) stays inside the picture; a clipped layer
    // follows the layer it is clipped to.
    layer->Cropped = r.clipping == 0;
    std::unique_ptr<TIELayer> mask;
    // A rectangle that cannot be is read as empty: its channels are passed.
    const LayerSizes s(r);
    for (const ChannelEntry& e : r.channels) {
      if (c.Stopped()) break;
      if (e.id == -2) {
        if (!mask) {
          mask = std::make_unique<TIELayer>(nullptr, nullptr, false);
          mask->PosX = r.maskLeft;
          mask->PosY = r.maskTop;
          mask->ActsAsMask = true;
          mask->Visible = false;
        }
        ReadLayerChannel(c, e, infoEnd, *mask, s.maskWidth, s.maskHeight, true);
      } else {
        ReadLayerChannel(c, e, infoEnd, *layer, s.width, s.height, false);
      }
    }
    // Layers with nothing decoded (empty, or a mode without a rule) go,
    // and their masks with them.
    if (!layer->Bitmap->IsEmpty()) {
      layers.push_back(std::move(layer));
      if (mask && !mask->Bitmap->IsEmpty()) layers.push_back(std::move(mask));
    }
    c.layerPercent = int32_t(int64_t(k) * 100 / count);
    if (c.progress.fOnProgress) c.progress.fOnProgress(c.progress.Sender, c.layerPercent);
  }
  // The global layer mask info is not used.
}

bool IsKey(const std::array<char, 4>& key, const char* name) { return std::memcmp(key.data(), name, 4) == 0; }

// Whether the merged picture's first extra channel (the first after its
// colours) is its transparency. The format says so by a negative layer
// count, in the layer info or, for 16- and 32-bit documents, in the layer
// info block that stands for it, or by a block that the merged picture was
// saved with transparency. Without that the extra channels are channels
// of the document (saved selections, spot colours, masks), not
// transparency: a document without layers is opaque. `in` stands after
// the section's length, and is left there.
bool SaysMergedTransparency(TIEBoundedReader& in, int64_t sectionLength) {
  const int64_t start = in.Offset(), end = start + sectionLength;
  bool transparent = false;
  if (sectionLength >= 6) {
    const int64_t infoLength = in.Be32();
    if (infoLength >= 2) transparent = int16_t(in.Be16()) < 0;
    // After the layer info, the global layer mask info, then tagged blocks
    // (their lengths padded by some writers: up to three bytes are passed
    // over to find the next signature).
    int64_t at = start + 4 + infoLength;
    if (at <= end - 4 && in.SeekTo(at)) at += 4 + int64_t(in.Be32());
    int32_t padding = 0;
    while (!transparent && at <= end - 12 && in.SeekTo(at)) {
      std::array<char, 4> signature{}, key{};
      in.Read(signature.data(), 4);
      if (!IsKey(signature, "8BIM") && !IsKey(signature, "8B64")) {
        if (++padding > 3) break;
        ++at;
        continue;
      }
      padding = 0;
      in.Read(key.data(), 4);
      const int64_t length = in.Be32();
      if (IsKey(key, "Mtrn") || IsKey(key, "Mt16") || IsKey(key, "Mt32"))
        transparent = true;
      else if ((IsKey(key, "Lr16") || IsKey(key, "Lr32")) && length >= 2 && at + 14 <= end)
        transparent = int16_t(in.Be16()) < 0;
      at += 12 + length;
    }
  }
  in.SeekTo(start);
  return transparent;
}

// The layer and mask section, its layers into `layers` (null: passed
// over). A section that the data hold whole but that cannot be read is
// damage of the layers alone: false, nothing added to `layers`, and the
// reader after the section, where the merged picture can still be read.
bool ReadLayerSection(ReadContext& c, TPsdLayerList* layers) {
  TIEBoundedReader& in = c.in;
  const int64_t sectionLength = in.Be32();
  if (!in.Ok() || sectionLength > in.Remaining()) {
    c.FailShort();
    return true;
  }
  const int64_t sectionEnd = in.Offset() + sectionLength;
  c.mergedTransparency = SaysMergedTransparency(in, sectionLength);
  bool readable = true;
  if (layers && sectionLength >= 6) {
    in.Release();
    TIEBoundedReader section(*c.stream, sectionLength, kReadAhead);
    std::atomic<bool> failed{false};
    TIOProgressRecord sectionProgress = c.progress;
    sectionProgress.Aborting = &failed;
    sectionProgress.Reason = nullptr;
    ReadContext s{section,      c.params, sectionProgress, c.header, c.colorTable, c.transparentIndex, false,
                  c.loadLayers, false,    nullptr,         {},       {},           c.stream,           &c.progress};
    TPsdLayerList read;
    ReadLayers(s, read);
    section.Release();
    if (c.progress.IsAborting()) return true;
    readable = !failed && section.Ok();
    if (readable)
      for (auto& l : read) layers->push_back(std::move(l));
  }
  if (!in.SeekTo(sectionEnd)) c.Fail();
  return readable;
}

// ---------------------------------------------------------------------------
// The merged picture

// A colour composed over white with alpha a (1..254) as it was: the white
// taken out again, to the nearest value.
uint8_t Unmatte8(uint8_t v, uint32_t a) {
  const uint32_t under = ((255u - v) * 255u + a / 2) / a;
  return under >= 255 ? 0 : uint8_t(255 - under);
}
uint16_t Unmatte16(uint16_t v, uint32_t a) {
  const uint64_t under = ((65535u - v) * uint64_t(65535) + a / 2) / a;
  return under >= 65535 ? 0 : uint16_t(65535 - under);
}

// The colours of an RGB picture, stored composed over white, as they are
// under its transparency; fully transparent pixels keep what was stored.
void RemoveWhiteMatte(TIEBitmap& b) {
  if (b.PixelFormat != ie24RGB && b.PixelFormat != ieRGB48) return;
  TIEBitmap& alpha = *b.GetAlphaChannel();
  std::vector<uint8_t> a(size_t(b.Width));
  for (int32_t y = 0; y < b.Height; ++y) {
    std::memcpy(a.data(), alpha.GetScanline(y), a.size());
    if (b.PixelFormat == ie24RGB) {
      uint8_t* p = static_cast<uint8_t*>(b.GetScanline(y));
      for (size_t x = 0; x < a.size(); ++x, p += 3)
        if (a[x] != 0 && a[x] != 255)
          for (int k = 0; k < 3; ++k) p[k] = Unmatte8(p[k], a[x]);
    } else {
      uint16_t* p = static_cast<uint16_t*>(b.GetScanline(y));
      for (size_t x = 0; x < a.size(); ++x, p += 3)
        if (a[x] != 0 && a[x] != 255)
          for (int k = 0; k < 3; ++k) p[k] = Unmatte16(p[k], a[x] * 257u);
    }
  }
}

void ReadMerged(ReadContext& c) {
  TIEBoundedReader& in = c.in;
  const PsdHeader& h = c.header;
  const TIEPixelFormat pf = PixelFormatOf(h.mode, h.depth);
  const int32_t compression = in.Be16();
  if (!in.Ok()) {
    c.Fail();
    return;
  }
  if (pf == ieNoFormat) {
    // Multichannel pictures are a mode of their own; the other pairs of
    // depth and mode the format does not define.
    if (h.mode == 7)
      c.progress.Abort(iearUnsupported, "uses multichannel colour");
    else
      c.progress.Abort(iearDamaged, "pairs its colour mode with a depth the format does not define");
    return;
  }
  if (h.rows == 0 || h.columns == 0) {
    c.progress.Abort(iearDamaged, "has a picture of no pixels");
    return;
  }
  // The format's ZIP codings (2 without, 3 with prediction) are written by
  // few programs for the merged picture and are not read here.
  if (compression == 2 || compression == 3) {
    c.progress.Abort(iearUnsupported,
                     compression == 2 ? "uses ZIP-compressed pixels" : "uses ZIP-compressed pixels with prediction");
    return;
  }
  if (compression != 0 && compression != 1) {
    c.progress.Abort(iearDamaged, "names a compression the format does not define");
    return;
  }
  if (h.columns > kMaxImageSide || h.rows > kMaxImageSide) {
    c.Fail();
    return;
  }
  const int64_t rowLength = RawRowLength(h.columns, h.depth);
  const int64_t tableRows = int64_t(h.channels) * h.rows;
  std::vector<uint8_t> counts;
  if (compression == 1) {
    counts = in.ReadBytes(tableRows * 2);
    if (!in.Ok()) {
      c.Fail();
      return;
    }
  }
  const int64_t pixelBytes = (int64_t(h.columns) * ColourChannelsOf(pf) * h.depth + 7) / 8 * h.rows;
  if (!in.Justifies(pixelBytes, compression == 1 ? kPackBitsRatio : kStoredRatio) ||
      !in.Justifies(rowLength * h.rows, compression == 1 ? kPackBitsRatio : kStoredRatio)) {
    c.FailShort();
    return;
  }
  c.progress.PerUnit = 100.0 / double(tableRows);
  for (int32_t ch = 0; ch < h.channels && !c.Stopped(); ++ch) {
    ChannelRule rule = RuleOf(pf, h.depth, ch);
    if (rule.kind == Store::Alpha && !c.mergedTransparency) rule = {};
    TIEBitmap* target = nullptr;
    if (rule.kind != Store::None) {
      if (!PrepareBitmap(c, *c.bitmap, pf, h.columns, h.rows, rule)) {
        c.Fail();
        return;
      }
      target = c.bitmap;
    }
    const uint8_t* table = counts.empty() ? nullptr : counts.data() + size_t(ch) * h.rows * 2;
    ReadChannelRows(c, compression, table, h.rows, h.columns, h.depth, rule, target, int64_t(ch) * h.rows);
  }
  // Readers of the format take an RGB merged picture's colours as
  // composed over white where it is partly transparent, as Photoshop
  // writes them.
  if (c.mergedTransparency && !c.Stopped() && c.bitmap->HasAlphaChannel()) RemoveWhiteMatte(*c.bitmap);
}

// A transparent picture of one layer that covers it whole, shown as it
// stands: the layer is the picture, its colours exact where the merged
// picture's went through white (and were lost under fully transparent
// pixels).
void TakeWholeLayer(const ReadContext& c, TIEBitmap& picture, TIELayer& layer) {
  TIEBitmap& b = *layer.Bitmap;
  if (!c.mergedTransparency || !picture.HasAlphaChannel() || !b.HasAlphaChannel() || layer.PosX != 0 ||
      layer.PosY != 0 || !layer.Visible || layer.Opacity != 255 || b.Width != picture.Width ||
      b.Height != picture.Height || b.PixelFormat != picture.PixelFormat)
    return;
  if (!picture.Assign(b)) c.progress.Abort(iearTooLarge);
}

// A 20000 x 20000 CMYK or 16-bit picture takes more than a second to
// convert: the conversion sees the owner's Cancel every band of rows.
void ToRgbUnlessNative(TIEBitmap& b, const TIOProgressRecord& progress) {
  if (b.IsEmpty() || b.PixelFormat == ie24RGB || b.PixelFormat == ie1g) return;
  b.SetPixelFormat(ie24RGB, &progress);
}

}  // namespace

void ReadPsd(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TPsdLayerList* layers, bool loadLayers,
             TIOProgressRecord& progress, bool preview) {
  if (progress.fOnProgress) progress.fOnProgress(progress.Sender, 0);
  TIEBoundedReader in(stream, -1, kReadAhead);
  ReadContext c{in, params, progress, {}, {}, -1, false, false, false, nullptr, {}, {}, &stream, nullptr};
  if (!ReadHeader(in, c.header, progress)) return;
  c.loadLayers = loadLayers;
  c.bitmap = bitmap;
  params.Width = c.header.columns;
  params.Height = c.header.rows;
  params.BitsPerSample = c.header.depth;
  params.SamplesPerPixel = c.header.channels;
  params.SetDpiX(96);
  params.SetDpiY(96);

  const int64_t colorLength = in.Be32();
  if (!in.Ok() || colorLength > in.Remaining()) {
    c.FailShort();
    return;
  }
  if (colorLength == 768)
    c.colorTable = in.ReadBytes(768);
  else
    in.Skip(colorLength);
  ReadResources(c);
  if (preview || c.Stopped()) return;

  TPsdLayerList read;
  const bool layersReadable = ReadLayerSection(c, layers ? &read : nullptr);
  const bool layersRead = c.loadLayers && !read.empty();
  if (!c.Stopped() && bitmap && !layersRead && !(params.LoadEXIFThumbnail && c.thumbnailLoaded)) {
    ReadMerged(c);
    if (!c.Stopped() && read.size() == 1) TakeWholeLayer(c, *bitmap, *read.front());
  }
  // The merged picture stands for layers that cannot be read.
  if (!layersReadable && !progress.IsAborting()) progress.Warn(iearDamaged, "has layers that cannot be read");

  if (!params.IsNativePixelFormat) {
    for (auto& l : read)
      if (!l->ActsAsMask && !progress.IsAborting()) ToRgbUnlessNative(*l->Bitmap, progress);
    if (bitmap && !progress.IsAborting()) ToRgbUnlessNative(*bitmap, progress);
  }
  if (layers)
    for (auto& l : read) layers->push_back(std::move(l));
}
