// Writing PSD files: header, colour mode data, the resources (resolution,
// transparent index, IPTC, ICC profile, thumbnail, XMP), one layer and mask
// section, and the merged picture with its transparency, every channel in
// PackBits rows.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/psd/psdfilt.h"
#include "imageio/codecs/writerprofile.h"
#include "imageio/ioparams.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr int32_t kNoMode = 1000;

int32_t ModeOf(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g:
      return 0;
    case ie8p:
      return 2;
    case ie8g:
    case ieGray16:
      return 1;
    case ie24RGB:
    case ieRGB48:
    case ieRGBA32:
      return 3;
    case ieCMYK:
      return 4;
    case ieCIELab:
      return 9;
    default:
      return kNoMode;
  }
}

int32_t DepthOf(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g:
      return 1;
    case ieGray16:
    case ieRGB48:
      return 16;
    default:
      return 8;
  }
}

TIEPixelFormat LayerFormatOf(int32_t mode, int32_t depth) {
  switch (mode) {
    case 0:
      return ie1g;
    case 1:
      return depth == 16 ? ieGray16 : ie8g;
    case 2:
      return ie8p;
    case 3:
      return depth == 16 ? ieRGB48 : ie24RGB;
    case 4:
      return ieCMYK;
    default:
      return ieCIELab;
  }
}

int32_t ColourChannelsOf(int32_t mode) {
  switch (mode) {
    case 3:
    case 9:
      return 3;
    case 4:
      return 4;
    default:
      return 1;
  }
}

// Big-endian numbers appended to a byte block.
struct BeBlock {
  std::vector<uint8_t> b;
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) {
    U8(uint8_t(v >> 8));
    U8(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    b.insert(b.end(), s, s + n);
  }
  void PatchU32(size_t at, uint32_t v) { PutBe32(b.data() + at, v); }
};

// What a channel's rows are taken from.
enum class Source : uint8_t { Bits, Byte, Word, Alpha, Mask };

struct Writer {
  TStream& stream;
  TIOProgressRecord& progress;
  int32_t mode = 0;
  int32_t depth = 8;
  // The merged picture's transparency is written as its first extra
  // channel (the layer count negative says so).
  bool mergedAlpha = false;
  std::vector<uint8_t> row;
  std::vector<uint8_t> packed;

  bool Failed() const { return progress.IsAborting(); }
  void Put(const BeBlock& block) { WriteOrAbort(stream, progress, block.b.data(), int64_t(block.b.size())); }

  // Row y of one channel of `bitmap` in the file's layout.
  void TakeRow(TIEBitmap& bitmap, Source source, int32_t channel, int32_t y) {
    const int32_t width = bitmap.Width;
    switch (source) {
      case Source::Bits: {
        // The bitmap's 1 is white, the file's 1 is black.
        const uint8_t* s = static_cast<const uint8_t*>(bitmap.GetScanline(y));
        const int32_t n = (width + 7) / 8;
        row.resize(size_t(n));
        for (int32_t i = 0; i < n; ++i) row[size_t(i)] = uint8_t(~s[i]);
        if (width % 8) row[size_t(n - 1)] &= uint8_t(0xFF00 >> (width % 8));
        return;
      }
      case Source::Byte: {
        const int32_t stride = bitmap.GetChannelCount();
        const int32_t offset = bitmap.PixelFormat == ie24RGB || bitmap.PixelFormat == ieRGBA32 ? 2 - channel : channel;
        const uint8_t* s = static_cast<const uint8_t*>(bitmap.GetScanline(y)) + offset;
        const uint8_t add = mode == 9 && channel > 0 ? 128 : 0;
        row.resize(size_t(width));
        for (int32_t x = 0; x < width; ++x) row[size_t(x)] = uint8_t(s[size_t(x) * stride] + add);
        return;
      }
      case Source::Word: {
        const int32_t stride = bitmap.GetChannelCount();
        const uint16_t* s = static_cast<const uint16_t*>(bitmap.GetScanline(y)) + channel;
        row.resize(size_t(width) * 2);
        for (int32_t x = 0; x < width; ++x) PutBe16(row.data() + 2 * size_t(x), s[size_t(x) * stride]);
        return;
      }
      case Source::Alpha:
      case Source::Mask: {
        TIEBitmap& a = source == Source::Alpha ? *bitmap.GetAlphaChannel() : bitmap;
        const uint8_t* s = static_cast<const uint8_t*>(a.GetScanline(y));
        if (depth == 16 && source == Source::Alpha) {
          row.resize(size_t(width) * 2);
          for (int32_t x = 0; x < width; ++x) PutBe16(row.data() + 2 * size_t(x), uint16_t(s[x] * 257));
        } else {
          row.assign(s, s + width);
        }
        return;
      }
    }
  }

  // Encodes rows [0, height) of one channel, appending the byte counts at
  // `counts` (two bytes per row, already reserved) and the rows to `data`.
  bool EncodeChannel(TIEBitmap& bitmap, Source source, int32_t channel, BeBlock& out, size_t counts,
                     bool matte = false) {
    for (int32_t y = 0; y < bitmap.Height; ++y) {
      TakeRow(bitmap, source, channel, y);
      if (matte) MatteRowOverWhite(bitmap, y);
      packed.resize(PsdPackBitsBound(row.size()));
      const size_t n = PsdPackBitsRow(row.data(), row.size(), packed.data());
      // Byte counts are 16 bits wide.
      if (n > 0xFFFF) return false;
      PutBe16(out.b.data() + counts + 2 * size_t(y), uint16_t(n));
      out.Bytes(packed.data(), n);
    }
    return true;
  }

  Source ColourSource(const TIEBitmap& b) const {
    if (b.PixelFormat == ie1g) return Source::Bits;
    return depth == 16 ? Source::Word : Source::Byte;
  }

  // Row y of one colour channel of the merged picture as the format's
  // readers take it where the picture is partly transparent: composed over
  // white, which they take out again by the transparency (a reader of the
  // merged picture alone, blind to transparency, shows it over white).
  void MatteRowOverWhite(TIEBitmap& bitmap, int32_t y) {
    const uint8_t* a = static_cast<const uint8_t*>(bitmap.GetAlphaChannel()->GetScanline(y));
    if (depth == 16) {
      for (size_t x = 0; x < size_t(bitmap.Width); ++x) {
        const uint64_t under = (65535u - GetBe16(row.data() + 2 * x)) * uint64_t(a[x] * 257u);
        PutBe16(row.data() + 2 * x, uint16_t(65535u - (under + 32767) / 65535));
      }
    } else {
      for (size_t x = 0; x < size_t(bitmap.Width); ++x) row[x] = uint8_t(255 - ((255u - row[x]) * a[x] + 127) / 255);
    }
  }
};

void Resource(BeBlock& out, int64_t streamOffset, uint16_t id, const void* data, size_t size) {
  if ((streamOffset + int64_t(out.b.size())) & 1) out.U8(0);
  out.Bytes("8BIM", 4);
  out.U16(id);
  out.U16(0);  // empty name
  out.U32(uint32_t(size));
  out.Bytes(data, size);
}

// The palette index that stands for transparency: the one index all fully
// transparent pixels share when no opaque pixel uses it; -1 when there is
// none.
int32_t TransparentIndexOf(TIEBitmap& b) {
  if (b.PixelFormat != ie8p || !b.HasAlphaChannel()) return -1;
  TIEBitmap& a = *b.GetAlphaChannel();
  int32_t index = -1;
  std::array<bool, 256> opaque{};
  for (int32_t y = 0; y < b.Height; ++y) {
    const uint8_t* p = static_cast<const uint8_t*>(b.GetScanline(y));
    const uint8_t* q = static_cast<const uint8_t*>(a.GetScanline(y));
    for (int32_t x = 0; x < b.Width; ++x) {
      if (q[x] == 0) {
        if (index >= 0 && p[x] != index) return -1;
        index = p[x];
      } else {
        opaque[p[x]] = true;
      }
    }
  }
  return index >= 0 && !opaque[size_t(index)] ? index : -1;
}

// What a picture's alpha channel holds: any pixel not opaque, any partly
// transparent.
struct AlphaUse {
  bool transparent = false;
  bool partial = false;
};

AlphaUse AlphaUseOf(TIEBitmap& b) {
  AlphaUse use;
  if (!b.HasAlphaChannel()) return use;
  TIEBitmap& a = *b.GetAlphaChannel();
  for (int32_t y = 0; y < a.Height && !use.partial; ++y) {
    const uint8_t* q = static_cast<const uint8_t*>(a.GetScanline(y));
    for (int32_t x = 0; x < a.Width; ++x) {
      use.transparent = use.transparent || q[x] != 255;
      use.partial = use.partial || (q[x] != 0 && q[x] != 255);
    }
  }
  return use;
}

std::vector<uint8_t> ThumbnailResource(TIEBitmap& thumbnail) {
  TMemoryStream s;
  const uint8_t zero[28] = {};
  s.Write(zero, 28);
  TIOParamsVals scratch;
  std::atomic<bool> aborting{false};
  TIOProgressRecord quiet;
  quiet.Aborting = &aborting;
  WriteJpegStream(s, thumbnail, scratch, quiet);
  if (aborting) return {};
  std::vector<uint8_t> data(static_cast<const uint8_t*>(s.Memory()),
                            static_cast<const uint8_t*>(s.Memory()) + s.GetSize());
  const uint32_t w = uint32_t(thumbnail.Width), h = uint32_t(thumbnail.Height);
  PutBe32(data.data(), 1);
  PutBe32(data.data() + 4, w);
  PutBe32(data.data() + 8, h);
  PutBe32(data.data() + 12, w * 3);
  PutBe32(data.data() + 16, w * h * 3);
  PutBe32(data.data() + 20, uint32_t(data.size() - 28));
  PutBe16(data.data() + 24, 24);
  PutBe16(data.data() + 26, 1);
  return data;
}

// The colour space of a mode's samples: an indexed picture's colours are
// RGB, a bitmap-mode picture's are gray.
TProfileSpace ProfileSpaceOf(int32_t mode) {
  switch (mode) {
    case 2:
    case 3:
      return TProfileSpace::Rgb;
    case 4:
      return TProfileSpace::Cmyk;
    case 9:
      return TProfileSpace::Lab;
    default:
      return TProfileSpace::Gray;
  }
}

BeBlock Resources(TIOParamsVals& params, int32_t mode, int32_t transparentIndex, int64_t offset) {
  BeBlock r;
  {
    uint8_t res[16];
    PutBe32(res, uint32_t(std::max(params.DpiX, 0)) << 16);
    PutBe16(res + 4, 1);
    PutBe16(res + 6, 1);
    PutBe32(res + 8, uint32_t(std::max(params.DpiY, 0)) << 16);
    PutBe16(res + 12, 1);
    PutBe16(res + 14, 1);
    Resource(r, offset, 1005, res, sizeof res);
  }
  // Without a real transparent index none is written: any index written
  // here turns that palette entry transparent for every reader.
  if (transparentIndex >= 0) {
    uint8_t v[2];
    PutBe16(v, uint16_t(transparentIndex));
    Resource(r, offset, 1047, v, 2);
  }
  if (const std::vector<uint8_t> iptc = params.IPTC_Info.SaveToBuffer(false); !iptc.empty())
    Resource(r, offset, 1028, iptc.data(), iptc.size());
  if (const TIEICC* profile = ProfileToEmbed(params, ProfileSpaceOf(mode)))
    Resource(r, offset, 1039, profile->ProfileData.data(), profile->ProfileData.size());
  if (params.EXIF_Bitmap && !params.EXIF_Bitmap->IsEmpty()) {
    if (const std::vector<uint8_t> t = ThumbnailResource(*params.EXIF_Bitmap); !t.empty())
      Resource(r, offset, 1036, t.data(), t.size());
  }
  if (!params.XMP_Info.empty()) {
    std::string xmp = params.XMP_Info;
    xmp.push_back('\0');
    Resource(r, offset, 1060, xmp.data(), xmp.size());
  }
  return r;
}

// A layer name in at most 255 bytes, not cut inside a UTF-8 sequence.
std::string FileName255(const std::string& name) {
  if (name.size() <= 255) return name;
  size_t n = 255;
  while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// One plane resampled to dst's size: linear where the layer asks for a
// filter and the format has a linear resampler, else nearest neighbour.
bool Stretch(TIEBitmap& src, TIEBitmap& dst, bool linear) {
  if (linear && src.PixelFormat == ie24RGB) return FastLinearResample(src, dst, nullptr, nullptr);
  if (linear && src.PixelFormat == ie8g) return FastLinearResampleGray8(src, dst, nullptr, nullptr);
  return _IEBmpStretchEx(src, dst, nullptr, nullptr);
}

// A layer drawn at another size than its bitmap's is stored at the size
// it is drawn at: the file has no scale.
bool ResampleToDisplaySize(TIELayer& l) {
  TIEBitmap& b = *l.Bitmap;
  const int32_t w = l.GetWidth(), h = l.GetHeight();
  if (w == b.Width && h == b.Height) return true;
  if (w < 1 || h < 1 || w > kPsdMaxSide || h > kPsdMaxSide) return false;
  const bool linear = l.UseResampleFilter && l.ResampleFilter != rfNone && l.ResampleFilter != rfNearest;
  TIEBitmap out(w, h, b.PixelFormat);
  if (out.IsEmpty() || !Stretch(b, out, linear)) return false;
  for (int32_t i = 0; i < b.GetPaletteLength(); ++i) {
    TRGB e;
    b.GetPaletteEntry(i, e);
    out.SetPaletteEntry(i, e);
  }
  if (b.HasAlphaChannel()) {
    TIEBitmap* a = out.GetAlphaChannel();
    if (!a || !Stretch(*b.GetAlphaChannel(), *a, linear)) return false;
  }
  return b.Assign(out);
}

// Converts and resamples the layers for the file; false, with the abort
// flag set and the reason named, for a layer the file cannot hold.
bool PrepareLayers(Writer& w, TPsdLayerList& layers) {
  const TIEPixelFormat pf = LayerFormatOf(w.mode, w.depth);
  for (auto& l : layers) {
    const int32_t width = l->GetWidth(), height = l->GetHeight();
    if (l->Bitmap->IsEmpty() || width < 1 || height < 1) {
      w.progress.Abort(iearUnsupported, "has a layer without pixels");
      return false;
    }
    if (width > kPsdMaxSide || height > kPsdMaxSide) {
      w.progress.Abort(iearTooLarge, "has a layer larger than the format holds");
      return false;
    }
    // The rectangle's edges are 32-bit numbers.
    if (int64_t(l->PosX) + width > INT32_MAX || int64_t(l->PosY) + height > INT32_MAX) {
      w.progress.Abort(iearTooLarge, "has a layer placed beyond the format's coordinates");
      return false;
    }
    // Conversions and resampling fail only for want of memory.
    const TIEPixelFormat want = l->ActsAsMask ? ie8g : pf;
    if ((l->Bitmap->PixelFormat != want && !l->Bitmap->SetPixelFormat(want)) || !ResampleToDisplaySize(*l)) {
      w.progress.Abort(iearTooLarge);
      return false;
    }
  }
  return true;
}

void WriteLayerInfo(Writer& w, TPsdLayerList& layers, BeBlock& out) {
  const size_t infoStart = out.b.size();
  out.U32(0);
  int32_t count = 0;
  for (auto& l : layers) count += l->ActsAsMask ? 0 : 1;
  // The count is a signed 16-bit number.
  if (count > INT16_MAX) {
    w.progress.Abort(iearTooLarge, "has more layers than the format holds");
    return;
  }
  out.U16(uint16_t(w.mergedAlpha ? -count : count));
  const int32_t colours = ColourChannelsOf(w.mode);
  // Per written layer: where its channel lengths go.
  std::vector<std::vector<size_t>> lengthAt;
  for (size_t i = 0; i < layers.size(); ++i) {
    TIELayer& l = *layers[i];
    if (l.ActsAsMask) continue;
    TIELayer* mask = i + 1 < layers.size() && layers[i + 1]->ActsAsMask ? layers[i + 1].get() : nullptr;
    TIEBitmap& b = *l.Bitmap;
    out.U32(uint32_t(l.PosY));
    out.U32(uint32_t(l.PosX));
    out.U32(uint32_t(int64_t(l.PosY) + b.Height));
    out.U32(uint32_t(int64_t(l.PosX) + b.Width));
    const bool alpha = b.HasAlphaChannel();
    out.U16(uint16_t(colours + (alpha ? 1 : 0) + (mask ? 1 : 0)));
    std::vector<size_t>& at = lengthAt.emplace_back();
    const auto entry = [&](int16_t id) {
      out.U16(uint16_t(id));
      at.push_back(out.b.size());
      out.U32(0);
    };
    if (alpha) entry(-1);
    for (int32_t c = 0; c < colours; ++c) entry(int16_t(c));
    if (mask) entry(-2);
    out.Bytes("8BIMnorm", 8);
    out.U8(uint8_t(std::clamp(l.Opacity, 0, 255)));
    out.U8(0);
    out.U8(l.Visible ? 0 : 2);
    out.U8(0);
    const size_t extraAt = out.b.size();
    out.U32(0);
    if (mask) {
      out.U32(20);
      out.U32(uint32_t(mask->PosY));
      out.U32(uint32_t(mask->PosX));
      out.U32(uint32_t(int64_t(mask->PosY) + mask->Bitmap->Height));
      out.U32(uint32_t(int64_t(mask->PosX) + mask->Bitmap->Width));
      out.U8(0);
      out.U8(0);
      out.U16(0);
    } else {
      out.U32(0);
    }
    out.U32(0);  // blending ranges
    const std::string name = FileName255(l.Name);
    out.U8(uint8_t(name.size()));
    out.Bytes(name.data(), name.size());
    while ((out.b.size() - extraAt - 4) % 4) out.U8(1);
    out.PatchU32(extraAt, uint32_t(out.b.size() - extraAt - 4));
  }
  // Channel data, layer by layer; the block is written out per channel so
  // that only one channel's encoded rows are held at a time.
  w.Put(out);
  const int64_t blockStart = w.stream.Position() - int64_t(out.b.size());
  int64_t infoLength = int64_t(out.b.size() - infoStart - 4);
  size_t k = 0;
  for (size_t i = 0; i < layers.size() && !w.Failed(); ++i) {
    TIELayer& l = *layers[i];
    if (l.ActsAsMask) continue;
    TIELayer* mask = i + 1 < layers.size() && layers[i + 1]->ActsAsMask ? layers[i + 1].get() : nullptr;
    // In the order of the record's channel entries.
    struct Plane {
      TIEBitmap* bitmap;
      Source source;
      int32_t channel;
    };
    std::vector<Plane> channels;
    if (l.Bitmap->HasAlphaChannel()) channels.push_back({l.Bitmap, Source::Alpha, 0});
    for (int32_t c = 0; c < colours; ++c) channels.push_back({l.Bitmap, w.ColourSource(*l.Bitmap), c});
    if (mask) channels.push_back({mask->Bitmap, Source::Mask, 0});
    for (size_t j = 0; j < channels.size() && !w.Failed(); ++j) {
      TIEBitmap& b = *channels[j].bitmap;
      BeBlock ch;
      ch.U16(1);
      ch.b.resize(2 + 2 * size_t(b.Height));
      if (!w.EncodeChannel(b, channels[j].source, channels[j].channel, ch, 2)) {
        w.progress.Abort(iearTooLarge, "has rows longer than the format's byte counts hold");
        return;
      }
      w.Put(ch);
      infoLength += int64_t(ch.b.size());
      PutBe32(out.b.data() + lengthAt[k][j], uint32_t(ch.b.size()));
    }
    ++k;
    if (w.progress.fOnProgress) w.progress.fOnProgress(w.progress.Sender, int32_t(int64_t(k) * 100 / count));
  }
  if (w.Failed()) return;
  // Lengths are 32-bit: a larger document is the large document format's.
  if (infoLength > int64_t(UINT32_MAX) - 8) {
    w.progress.Abort(iearTooLarge, "has more layer data than the format's 4 GB");
    return;
  }
  // The records again, now with their channel lengths; then the lengths.
  PutBe32(out.b.data() + infoStart, uint32_t(infoLength));
  const int64_t end = w.stream.Position();
  w.stream.Seek(blockStart, soBeginning);
  w.Put(out);
  w.stream.Seek(end, soBeginning);
}

}  // namespace

void WritePsd(TStream& stream, TIOParamsVals& params, TIOProgressRecord& progress, TPsdLayerList& layers,
              TIEBitmap& picture) {
  // Four-byte pixels are written as RGB; the caller's bitmap stays as it is.
  TIEBitmap rgb;
  if (picture.PixelFormat == ieRGBA32 && (!rgb.Assign(picture) || !rgb.SetPixelFormat(ie24RGB))) {
    progress.Abort(iearTooLarge);
    return;
  }
  TIEBitmap& merged = picture.PixelFormat == ieRGBA32 ? rgb : picture;
  Writer w{stream, progress, 0, 8, false, {}, {}};
  w.mode = ModeOf(merged.PixelFormat);
  w.depth = DepthOf(merged.PixelFormat);
  if (merged.IsEmpty()) {
    progress.Abort(iearDamaged);
    return;
  }
  if (w.mode == kNoMode) {
    progress.Abort(iearUnsupported, "uses floating-point samples");
    return;
  }
  // Wider or taller pictures are the large document format's.
  if (merged.Width > kPsdMaxSide || merged.Height > kPsdMaxSide) {
    progress.Abort(iearTooLarge);
    return;
  }
  // With no layers the merged picture is the one layer, shared, not copied.
  TPsdLayerList own;
  TPsdLayerList& list = layers.empty() ? own : layers;
  if (layers.empty()) {
    own.push_back(std::make_unique<TIELayer>(nullptr, nullptr, true));
    own.front()->BorrowBitmap(&merged);
  }
  if (!PrepareLayers(w, list)) return;
  const int32_t colours = ColourChannelsOf(w.mode);
  // Transparency: an extra channel where the mode has them; an indexed
  // file has a transparent index at most, a bitmap-mode file none, and
  // the save says what it left out.
  const int32_t transparentIndex = TransparentIndexOf(merged);
  w.mergedAlpha = merged.HasAlphaChannel() && w.mode != 0 && w.mode != 2;
  if (w.mode == 0 || w.mode == 2) {
    const AlphaUse use = AlphaUseOf(merged);
    if (w.mode == 0 && use.transparent)
      progress.Warn(iearUnsupported, "would need transparency in a black-and-white PSD file");
    else if (w.mode == 2 && (use.partial || (use.transparent && transparentIndex < 0)))
      progress.Warn(iearUnsupported, "would need transparency other than one palette colour in an indexed PSD file");
  }
  const int32_t channels = colours + (w.mergedAlpha ? 1 : 0);
  const int64_t start = stream.Position();
  BeBlock head;
  head.Bytes("8BPS", 4);
  head.U16(1);
  head.Bytes("\0\0\0\0\0\0", 6);
  head.U16(uint16_t(channels));
  head.U32(uint32_t(merged.Height));
  head.U32(uint32_t(merged.Width));
  head.U16(uint16_t(w.depth));
  head.U16(uint16_t(w.mode));
  if (merged.PixelFormat == ie8p) {
    head.U32(768);
    for (int32_t c = 0; c < 3; ++c)
      for (int32_t i = 0; i < 256; ++i) {
        TRGB e;
        if (i < merged.GetPaletteLength()) merged.GetPaletteEntry(i, e);
        head.U8(c == 0 ? e.r : c == 1 ? e.g : e.b);
      }
  } else {
    head.U32(0);
  }
  const size_t resourcesAt = head.b.size();
  head.U32(0);
  const BeBlock res = Resources(params, w.mode, transparentIndex, start + int64_t(head.b.size()));
  head.PatchU32(resourcesAt, uint32_t(res.b.size()));
  head.Bytes(res.b.data(), res.b.size());
  // Layer and mask section: its length is patched once the layers are out.
  const size_t sectionAt = head.b.size();
  head.U32(0);
  w.Put(head);
  const int64_t sectionStart = stream.Position();
  BeBlock info;
  WriteLayerInfo(w, list, info);
  if (w.Failed()) return;
  BeBlock globalMask;
  globalMask.U32(0);
  w.Put(globalMask);
  const int64_t sectionEnd = stream.Position();
  uint8_t len[4];
  PutBe32(len, uint32_t(sectionEnd - sectionStart));
  stream.Seek(start + int64_t(sectionAt), soBeginning);
  WriteOrAbort(stream, progress, len, 4);
  stream.Seek(sectionEnd, soBeginning);
  // The merged picture: its colour channels, then its transparency. RGB
  // colours are composed over white where the picture is partly
  // transparent, as the readers of the format take them (the colours of
  // the picture itself are in its layer); gray, CMYK and Lab ones they
  // take as they stand.
  const bool matte = w.mergedAlpha && w.mode == 3;
  BeBlock image;
  image.U16(1);
  image.b.resize(2 + 2 * size_t(channels) * size_t(merged.Height));
  for (int32_t c = 0; c < channels && !w.Failed(); ++c) {
    const Source source = c < colours ? w.ColourSource(merged) : Source::Alpha;
    if (!w.EncodeChannel(merged, source, c, image, 2 + 2 * size_t(c) * size_t(merged.Height), matte && c < colours)) {
      progress.Abort(iearTooLarge, "has rows longer than the format's byte counts hold");
      return;
    }
  }
  w.Put(image);
}
