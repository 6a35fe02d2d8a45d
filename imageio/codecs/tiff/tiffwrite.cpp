// The TIFF writer: the stored layout is chosen once from the picture and
// the parameters, then each row is put into the file's sample order by a
// row kernel and handed to the coder of the chosen compression.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/tifccitt.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tiff/tiffcompression.h"
#include "imageio/codecs/tiff/tiffdir.h"
#include "imageio/codecs/tiff/tifftags.h"
#include "imageio/codecs/tiff/tiffexif.h"
#include "imageio/codecs/tiff/tifffilt.h"
#include "imageio/codecs/writerprofile.h"
#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/iestreams.h"

namespace {

enum : uint16_t {
  kNone = 1,
  kCcittRle = 2,
  kCcittG3 = 3,
  kCcittG4 = 4,
  kLzw = 5,
  kOldJpeg = 6,
  kJpeg = 7,
  kPackBits = 32773,
  kDeflate = 32946
};

constexpr int64_t kStripBytes = 524288;

// What goes into the file, decided once a page.
struct TTIFFWriteContext {
  uint16_t Compression = kNone;
  uint16_t Photometric = 2;  // the tag value
  int32_t Bits = 8;
  int32_t Samples = 3;
  int32_t Predictor = 1;
  int32_t T4Options = 0;
  int32_t FillOrder = 1;
  bool WriteAlpha = false;
  int32_t JpegQuality = 80;
  uint8_t JpegColorSpace = 2;
  TTiffLzwEncoder Lzw = nullptr;
  std::vector<TRGB> Palette;                // palette pictures: the colour map
  std::unique_ptr<TIEQuantizer> Quantizer;  // true-colour pictures stored as indices
};

// The colour space of the samples stored: a palette's colours are RGB,
// YCbCr is RGB coded.
TProfileSpace SamplesSpace(const TTIFFWriteContext& c) {
  switch (c.Photometric) {
    case 0:
    case 1:
      return TProfileSpace::Gray;
    case 5:
      return TProfileSpace::Cmyk;
    case 8:
      return TProfileSpace::Lab;
    default:
      return TProfileSpace::Rgb;
  }
}

// Packs 8-bit samples of `bits` bits each, most significant first.
void PackSamples(const uint8_t* in, int64_t count, int32_t bits, uint8_t* out) {
  const int64_t bytes = (count * bits + 7) / 8;
  std::memset(out, 0, size_t(bytes));
  int64_t bit = 0;
  for (int64_t i = 0; i < count; ++i)
    for (int32_t k = bits - 1; k >= 0; --k, ++bit)
      if ((in[i] >> k) & 1) out[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
}

// Puts row y of the picture into the file's layout.
void BuildRow(TIEBitmap& bmp, int32_t y, const TTIFFWriteContext& c, TIOParamsVals& params, uint8_t* out,
              std::vector<uint8_t>& scratch) {
  const int32_t w = bmp.GetWidth();
  const auto* src = static_cast<const uint8_t*>(bmp.GetScanline(y));
  switch (bmp.GetPixelFormat()) {
    case ie1g:
      std::memcpy(out, src, size_t((w + 7) / 8));
      return;
    case ie8p:
      std::memcpy(out, src, size_t(w));
      return;
    case ie8g:
      // Gray levels of fewer bits keep their top bits; 16 bits stretch
      // each level over the whole range.
      if (c.Bits == 8) {
        std::memcpy(out, src, size_t(w));
      } else if (c.Bits == 16) {
        for (int32_t x = 0; x < w; ++x) PutLe16(out + 2 * int64_t(x), uint16_t(src[x] * 257));
      } else {
        scratch.resize(size_t(w));
        for (int32_t x = 0; x < w; ++x) scratch[size_t(x)] = uint8_t(src[x] >> (8 - c.Bits));
        PackSamples(scratch.data(), w, c.Bits, out);
      }
      return;
    case ieGray16:
    case ieRGB48:
      std::memcpy(out, src, size_t(w) * (bmp.GetPixelFormat() == ieGray16 ? 2 : 6));
      return;
    case ieCMYK:
      for (int64_t i = 0; i < int64_t(w) * 4; ++i) out[i] = uint8_t(255 - src[i]);
      return;
    default:
      break;
  }
  // ie24RGB
  if (c.Quantizer) {
    scratch.resize(size_t(w));
    c.Quantizer->RGBIndexRow(src, scratch.data(), w);
    if (c.Bits == 8)
      std::memcpy(out, scratch.data(), size_t(w));
    else
      PackSamples(scratch.data(), w, c.Bits, out);
    return;
  }
  if (c.Photometric == 5) {
    ConvertRowColors(src, ierfBGR, out, ierfCMYK, w, &params);
    for (int64_t i = 0; i < int64_t(w) * 4; ++i) out[i] = uint8_t(255 - out[i]);
    return;
  }
  if (c.Photometric == 8) {
    ConvertRowColors(src, ierfBGR, out, ierfCIELab, w, &params);
    return;
  }
  if (c.WriteAlpha) {
    const auto* a = static_cast<const uint8_t*>(bmp.GetAlphaChannel()->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) {
      out[4 * x] = src[3 * x + 2];
      out[4 * x + 1] = src[3 * x + 1];
      out[4 * x + 2] = src[3 * x];
      out[4 * x + 3] = a[x];
    }
    return;
  }
  CopySwapRBRow(out, src, w);
}

void ApplyPredictor(uint8_t* row, int32_t width, int32_t samples) {
  for (int64_t i = int64_t(width) * samples - 1; i >= samples; --i) row[i] = uint8_t(row[i] - row[i - samples]);
}

// T.4 one-dimensional rows as readers of compression 3 expect them: every
// row behind its own EOL. The EOL is put to end on a byte boundary (fill
// bits, T4Options bit 2), so each row starts on a whole byte.
void EncodeRowG3With1D(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                       TIOProgressRecord& progress) {
  std::vector<uint8_t> buf(size_t(CcittRowBufferSize(width)) + 4, 0);
  int64_t bit = 0;
  CcittPutBits(buf.data(), bit, 16, 0x0001);  // four fill bits and the EOL
  CcittEncodeRuns(row, width, buf.data(), bit);
  const int64_t bytes = (bit + 7) / 8;
  if (fillOrder == 2)
    for (int64_t i = 0; i < bytes; ++i) ReverseBitsByte(buf[size_t(i)]);
  WriteOrAbort(stream, progress, buf.data(), bytes);
}

// Writes the strips and adds RowsPerStrip, StripOffsets, StripByteCounts.
// The coders put out a row or a few codes at a time: their writes reach
// the file a block at a time.
void WriteStrips(TStream& stream, TIEBitmap& bmp, TTIFFTagList& list, TTIFFWriteContext& c, TIOParamsVals& params,
                 TIOProgressRecord& progress) {
  std::atomic<bool>& ab = *progress.Aborting;
  TIEBufferedWriteStream s(stream, ab);
  const int32_t w = bmp.GetWidth(), h = bmp.GetHeight();
  const int64_t rowBytes = (int64_t(w) * c.Samples * c.Bits + 7) / 8;
  int64_t rowsPerStrip = h;
  if (c.Compression != kDeflate) {
    const int64_t n = std::max<int64_t>(1, int64_t(h) * bmp.GetRowLen() / kStripBytes);
    rowsPerStrip = std::max<int64_t>(1, h / n);
  }
  std::vector<uint32_t> offsets, counts;
  std::vector<uint8_t> row(size_t(rowBytes + 8)), scratch;
  progress.PerUnit = 100.0 / h;
  std::unique_ptr<TZCompressionStream> z;
  void* lzw = nullptr;
  TCcittCarry carry;
  std::vector<uint8_t> refRow;
  const uint8_t level = params.TIFF_ZIPCompression <= 0   ? zcFastest
                        : params.TIFF_ZIPCompression >= 2 ? zcMax
                                                          : zcDefault;
  for (int32_t y = 0; y < h && !progress.IsAborting(); ++y) {
    if (y % rowsPerStrip == 0) {
      offsets.push_back(uint32_t(TiffEvenPosition(s, ab)));
      if (c.Compression == kDeflate) z = std::make_unique<TZCompressionStream>(s, level);
    }
    progress.ReportRow(y);
    BuildRow(bmp, y, c, params, row.data(), scratch);
    if (c.Predictor == 2) ApplyPredictor(row.data(), w, c.Samples);
    if (c.Photometric == 0)
      for (int64_t i = 0; i < rowBytes; ++i) row[size_t(i)] = uint8_t(~row[size_t(i)]);
    switch (c.Compression) {
      case kCcittRle:
        CcittEncodeRowMH(row.data(), w, s, c.FillOrder, progress);
        break;
      case kCcittG3:
        if (c.T4Options & 1)
          CcittEncodeRowG3(row.data(), w, s, c.FillOrder, progress, refRow, carry);
        else
          EncodeRowG3With1D(row.data(), w, s, c.FillOrder, progress);
        break;
      case kCcittG4:
        CcittEncodeRowG4(row.data(), w, s, c.FillOrder, progress, refRow, carry);
        break;
      case kLzw:
        c.Lzw(row.data(), int32_t(rowBytes), &s, &lzw);
        break;
      case kPackBits:
        PackBitsEncodeRow(row.data(), int32_t(rowBytes), s, ab);
        break;
      case kDeflate:
        if (z->Write(row.data(), rowBytes) != rowBytes) progress.Abort(iearFileAccess);
        break;
      default:
        WriteOrAbort(s, ab, row.data(), rowBytes);
        break;
    }
    if ((y + 1) % rowsPerStrip == 0 || y + 1 == h) {
      if (c.Compression == kLzw && lzw) {
        c.Lzw(nullptr, 0, &s, &lzw);
        lzw = nullptr;
      }
      if (c.Compression == kCcittG3 && (c.T4Options & 1))
        CcittEncodeRowG3(nullptr, w, s, c.FillOrder, progress, refRow, carry);
      else if (c.Compression == kCcittG4)
        CcittEncodeRowG4(nullptr, w, s, c.FillOrder, progress, refRow, carry);
      if (z) {
        try {
          z->Finish();
        } catch (const std::exception&) {
          progress.Abort(iearFileAccess);
        }
        z.reset();
      }
      const int64_t end = s.Position();
      if (end > int64_t(UINT32_MAX)) progress.Abort(iearTooLarge);  // beyond what classic TIFF can point at
      counts.push_back(uint32_t(end - offsets.back()));
    }
  }
  if (lzw) c.Lzw(nullptr, 0, &s, &lzw);
  TiffAddLong(list, TiffTag::RowsPerStrip, uint32_t(rowsPerStrip));
  TiffAddLongs(list, s, TiffTag::StripOffsets, offsets, ab);
  TiffAddLongs(list, s, TiffTag::StripByteCounts, counts, ab);
}

// The whole picture as one JPEG strip (new style) or, for EXIF thumbnails,
// as an old-style JPEG interchange stream.
void WriteJpeg(TStream& s, TIEBitmap& bmp, TTIFFTagList& list, TTIFFWriteContext& c, TIOProgressRecord& progress,
               bool oldStyle) {
  std::atomic<bool>& ab = *progress.Aborting;
  TIOParamsVals jp;
  jp.JPEG_Quality = c.JpegQuality;
  jp.JPEG_ColorSpace = c.JpegColorSpace;
  // CMYK data in TIFF hold ink amounts (0 = no ink), as stored strips do;
  // the coder takes the picture's own convention (255 = no ink).
  TIEBitmap* source = &bmp;
  TIEBitmap inks;
  if (c.JpegColorSpace == 3) {
    if (!inks.Assign(bmp) || (inks.GetPixelFormat() != ieCMYK && !inks.ConvertPixelFormat(ieCMYK))) {
      progress.Abort(iearTooLarge);
      return;
    }
    for (int32_t y = 0; y < inks.GetHeight(); ++y) {
      auto* row = static_cast<uint8_t*>(inks.GetScanline(y));
      for (int64_t i = 0; i < int64_t(inks.GetWidth()) * 4; ++i) row[i] = uint8_t(255 - row[i]);
    }
    source = &inks;
  }
  TMemoryStream m;
  WriteJpegStream(m, *source, jp, progress);
  const int64_t size = m.GetSize();
  const uint32_t pos = TiffWriteValueData(s, m.Memory(), size, ab);
  TiffAddLong(list, TiffTag::RowsPerStrip, uint32_t(bmp.GetHeight()));
  if (!oldStyle) {
    TiffAddLong(list, TiffTag::StripOffsets, pos);
    TiffAddLong(list, TiffTag::StripByteCounts, uint32_t(size));
    return;
  }
  int64_t k = 0;
  for (int64_t i = 0; i + 1 < size; ++i)
    if (m.Memory()[i] == 0xFF && m.Memory()[i + 1] == 0xDA) {
      k = i;
      break;
    }
  TiffAddLong(list, TiffTag::JPEGInterchangeFormat, pos);
  TiffAddLong(list, TiffTag::JPEGInterchangeFormatLength, uint32_t(size));
  TiffAddLong(list, TiffTag::StripOffsets, uint32_t(pos + k));
  TiffAddLong(list, TiffTag::StripByteCounts, uint32_t(size - k));
  TiffAddShort(list, TiffTag::JPEGProc, 1);
  TiffAddShorts(list, s, TiffTag::YCbCrSubSampling, {2, 2}, ab);
}

// The picture to store and the layout; converted copies go to `holder`. A
// compression the picture cannot be coded with is dropped (the picture is
// stored uncompressed), and the reason warns of it.
TIEBitmap* ChooseLayout(TIEBitmap* bmp, TIOParamsVals& p, TTIFFWriteContext& c, std::unique_ptr<TIEBitmap>& holder,
                        const TIOProgressRecord& progress) {
  const auto dropCompression = [&](const std::string& refusal) {
    c.Compression = kNone;
    progress.Warn(iearUnsupported, "would need " + refusal);
  };
  // The copy is made before `holder` lets go of what it held: `bmp` may
  // be that earlier copy.
  auto copyAs = [&](TIEPixelFormat pf) {
    auto copy = std::make_unique<TIEBitmap>();
    copy->Assign(*bmp);
    copy->ConvertPixelFormat(pf);
    holder = std::move(copy);
    return holder.get();
  };
  // Formats TIFF does not carry here are stored as true colour.
  if (bmp->GetPixelFormat() == ie32f || bmp->GetPixelFormat() == ieCIELab || bmp->GetPixelFormat() == ieRGBA32)
    bmp = copyAs(ie24RGB);
  // One bit of two colours other than black and white (an edited fax page
  // of two greys) is stored with a two-entry colour map.
  std::vector<TRGB> pair;
  if (p.BitsPerSample == 1 && p.SamplesPerPixel == 1 && bmp->GetPixelFormat() != ie1g) {
    TRGB c0, c1;
    std::unique_ptr<TIEBitmap> two = ConvertTwoColorsTo1Bit(*bmp, c0, c1);
    if (two && !IsBlackAndWhitePair(c0, c1)) pair = {c0, c1};
    if (two) {
      holder = std::move(two);
      bmp = holder.get();
    } else {
      bmp = copyAs(ie1g);
    }
  }
  // One sample of 2 to 16 bits: the picture's colours are reduced to what
  // that many bits hold (gray pictures keep their levels, palettes of more
  // entries go through true colour), and gray is written at the bits
  // asked for.
  const int32_t oneSampleBits =
      p.SamplesPerPixel == 1 && ((p.BitsPerSample >= 2 && p.BitsPerSample <= 8) || p.BitsPerSample == 16)
          ? p.BitsPerSample
          : 0;
  if (oneSampleBits > 0 && oneSampleBits < 8 && bmp->GetPixelFormat() == ie8p) bmp = copyAs(ie24RGB);
  c.JpegQuality = p.TIFF_JPEGQuality;
  c.JpegColorSpace = p.TIFF_JPEGColorSpace;
  switch (p.TIFF_Compression) {
    case 5:
      c.Compression = kLzw;
      break;
    case 6:
      c.Compression = kOldJpeg;
      break;
    case 7:
      c.Compression = kJpeg;
      break;
    case 8:
      c.Compression = kPackBits;
      break;
    case 9:
    case 10:
      c.Compression = kDeflate;
      break;
    case 1:
      c.Compression = kCcittRle;
      break;
    case 2:
      c.Compression = kCcittG3;
      c.T4Options = 4;
      break;
    case 3:
      c.Compression = kCcittG3;
      c.T4Options = 1;
      break;
    case 4:
      c.Compression = kCcittG4;
      break;
    default:
      c.Compression = kNone;
      break;
  }
  c.FillOrder = p.TIFF_FillOrder == 2 ? 2 : 1;
  // A compression that cannot code the picture is dropped: fax here, JPEG
  // below, once the layout is known.
  const std::string refusal = pair.empty() ? TiffCompressionRefusal(p.TIFF_Compression, bmp->GetPixelFormat())
                                           : TiffCompressionRefusal(p.TIFF_Compression, ie8p);
  const bool fax = c.Compression >= kCcittRle && c.Compression <= kCcittG4;
  if (fax && !refusal.empty()) dropCompression(refusal);
  if (c.Compression == kLzw) {
    c.Lzw = p.TIFF_LZWCompress ? p.TIFF_LZWCompress : TiffLzwEncoder;
    if (!c.Lzw) c.Compression = kNone;
  }
  const TIEPixelFormat pf = bmp->GetPixelFormat();
  switch (pf) {
    case ie1g:
      // Fax data are written WhiteIsZero: a set bit is a black run.
      c.Photometric = !pair.empty() ? 3 : c.Compression >= kCcittRle && c.Compression <= kCcittG4 ? 0 : 1;
      c.Bits = 1;
      c.Samples = 1;
      c.Palette = pair;
      break;
    case ie8p:
      c.Photometric = 3;
      c.Bits = 8;
      c.Samples = 1;
      c.Palette.resize(256);
      for (int32_t i = 0; i < 256; ++i) bmp->GetPaletteEntry(i, c.Palette[size_t(i)]);
      break;
    case ie8g:
      c.Photometric = 1;
      c.Bits = oneSampleBits ? oneSampleBits : 8;
      c.Samples = 1;
      break;
    case ieGray16:
      c.Photometric = 1;
      c.Bits = 16;
      c.Samples = 1;
      break;
    case ieRGB48:
      c.Photometric = 2;
      c.Bits = 16;
      c.Samples = 3;
      break;
    case ieCMYK:
      c.Photometric = 5;
      c.Bits = 8;
      c.Samples = 4;
      break;
    default: {
      c.Photometric = 2;
      c.Bits = 8;
      c.Samples = 3;
      const int32_t bits = oneSampleBits;
      if (bits > 0 && c.Compression != kJpeg && c.Compression != kOldJpeg) {
        // A palette holds 256 entries at most: 16 bits of colour become 8.
        c.Palette.assign(size_t(1) << std::min(bits, 8), TRGB{0, 0, 0});
        c.Quantizer = std::make_unique<TIEQuantizer>(*bmp, std::span<TRGB>(c.Palette), int32_t(c.Palette.size()));
        c.Bits = std::min(bits, 8);
        c.Samples = 1;
        c.Photometric = c.Quantizer->IsGray() ? 1 : 3;
        if (c.Photometric == 1) {
          // Gray pictures are written as their gray levels: the palette
          // the quantizer made is sorted by level only when exact.
          c.Quantizer.reset();
          c.Palette.clear();
          bmp = copyAs(ie8g);
          c.Bits = bits;
        }
      } else if (p.TIFF_PhotometInterpret == 5) {
        c.Photometric = 5;
        c.Samples = 4;
      } else if (p.TIFF_PhotometInterpret == 7) {
        c.Photometric = 8;
      }
      break;
    }
  }
  // JPEG data are tagged as the samples the coder writes: a gray picture
  // stays gray, a CMYK one CMYK, and true colour is coded in the colour
  // space asked for (YCbCrK, which TIFF cannot tag, as RGB).
  if (c.Compression == kJpeg || c.Compression == kOldJpeg) {
    if (!refusal.empty()) {
      dropCompression(refusal);
    } else if (pf == ie8g) {
      c.JpegColorSpace = 1;
      c.Photometric = 1;
      c.Bits = 8;
      c.Samples = 1;
    } else if (pf == ieCMYK) {
      c.JpegColorSpace = 3;
      c.Photometric = 5;
      c.Bits = 8;
      c.Samples = 4;
    } else {
      if (c.JpegColorSpace > 4 || c.JpegColorSpace == 4) c.JpegColorSpace = 0;
      static constexpr uint16_t kPhotometric[] = {2, 1, 6, 5};
      static constexpr int32_t kSamples[] = {3, 1, 3, 4};
      c.Photometric = kPhotometric[c.JpegColorSpace];
      c.Samples = kSamples[c.JpegColorSpace];
      c.Bits = 8;
    }
  }
  // The alpha channel goes out as a fourth sample, for every coding that
  // stores the samples themselves.
  if (pf == ie24RGB && c.Samples == 3 && c.Photometric == 2 && bmp->HasAlphaChannel() && c.Compression != kJpeg &&
      c.Compression != kOldJpeg) {
    TIEBitmap* a = bmp->GetAlphaChannel();
    a->SyncFull();
    if (!a->Full) {
      c.WriteAlpha = true;
      c.Samples = 4;
    }
  }
  if (c.Compression == kLzw && c.Bits == 8 && (c.Samples == 1 || c.Samples == 3) && c.Photometric != 3 &&
      c.Photometric != 1 && !c.WriteAlpha)
    c.Predictor = 2;
  return bmp;
}

// The TIFF_Compression value of what was written, as a reader of the file
// finds it (both Deflate values write the tag 32946).
uint8_t CompressionField(const TTIFFWriteContext& c) {
  switch (c.Compression) {
    case kCcittRle:
      return 1;
    case kCcittG3:
      return (c.T4Options & 1) ? 3 : 2;
    case kCcittG4:
      return 4;
    case kLzw:
      return 5;
    case kOldJpeg:
      return 6;
    case kJpeg:
      return 7;
    case kPackBits:
      return 8;
    case kDeflate:
      return 9;
    default:
      return 0;
  }
}

}  // namespace

void PackBitsEncodeRow(const uint8_t* row, int32_t length, TStream& stream, std::atomic<bool>& aborting) {
  std::vector<uint8_t> out;
  out.reserve(size_t(length) + size_t(length) / 128 + 2);
  int32_t i = 0, s = 0;
  auto flush = [&](int32_t end) {
    while (s < end) {
      const int32_t n = std::min(128, end - s);
      out.push_back(uint8_t(n - 1));
      out.insert(out.end(), row + s, row + s + n);
      s += n;
    }
  };
  while (i < length) {
    int32_t r = 1;
    while (i + r < length && r < 128 && row[i + r] == row[i]) ++r;
    if (r >= 4) {
      flush(i);
      out.push_back(uint8_t(1 - r));
      out.push_back(row[i]);
      i += r;
      s = i;
    } else {
      if (i - s == 128) flush(i);
      ++i;
    }
  }
  flush(length);
  WriteOrAbort(stream, aborting, out.data(), int64_t(out.size()));
}

bool TiffKeepsAlpha(TIEBitmap& picture, const TIOParamsVals& p) {
  // The layout the writer chooses: true colour (the formats TIFF does not
  // carry become it), neither one bit nor one sample of 2 to 16 bits, and
  // RGB samples coded as they are.
  const TIEPixelFormat pf = picture.PixelFormat;
  if (pf != ie24RGB && pf != ie32f && pf != ieCIELab && pf != ieRGBA32) return false;
  if (p.SamplesPerPixel == 1 && ((p.BitsPerSample >= 1 && p.BitsPerSample <= 8) || p.BitsPerSample == 16)) return false;
  if (p.TIFF_Compression == 6 || p.TIFF_Compression == 7) return false;
  return p.TIFF_PhotometInterpret != 5 && p.TIFF_PhotometInterpret != 7;
}

int32_t WriteTiffPage(TStream& stream, bool insert, TIEBitmap* bitmap, TIOParamsVals& params,
                      TIOProgressRecord& progress) {
  std::atomic<bool> localAbort{false};
  if (!progress.Aborting) progress.Aborting = &localAbort;
  std::atomic<bool>& ab = *progress.Aborting;
  if (bitmap && bitmap->IsEmpty()) bitmap = nullptr;
  TTIFFWriteContext c;
  std::unique_ptr<TIEBitmap> holder;
  TIEBitmap* bmp = bitmap ? ChooseLayout(bitmap, params, c, holder, progress) : nullptr;

  const int64_t start = stream.Position();
  int32_t result = 1;
  // Insert mode: the pointer field the new directory goes behind.
  int64_t linkPos = -1;
  uint32_t linkNext = 0;
  if (insert) {
    result = TiffImageCount(stream) + 1;
    stream.SetPosition(start);
    uint8_t head[8] = {};
    if (stream.Read(head, 8) != 8 || head[0] != 'I' || head[1] != 'I') {
      // Pages are added to little-endian files only, the order the writer
      // writes.
      if (head[0] == 'M' && head[1] == 'M')
        progress.Abort(iearUnsupported, "is a big-endian TIFF file");
      else
        progress.Abort(iearDamaged);
      return 0;
    }
    const int64_t size = stream.Size();
    int64_t field = start + 4;
    uint32_t v = GetLe32(head + 4);
    const int32_t index = std::max(0, params.TIFF_ImageIndex);
    int32_t k = 0;
    std::vector<uint32_t> seen;
    while (true) {
      if (k == index || v == 0) {
        linkPos = field;
        linkNext = v;
        break;
      }
      // A loop or a pointer outside the stream ends the chain here.
      if (std::find(seen.begin(), seen.end(), v) != seen.end() || int64_t(v) + 2 > size) {
        linkPos = field;
        linkNext = 0;
        break;
      }
      seen.push_back(v);
      uint8_t n2[2];
      stream.SetPosition(v);
      if (stream.Read(n2, 2) != 2) break;
      field = int64_t(v) + 2 + 12 * int64_t(GetLe16(n2));
      if (field + 4 > size) break;
      stream.SetPosition(field);
      uint8_t nx[4];
      stream.Read(nx, 4);
      v = GetLe32(nx);
      ++k;
    }
    if (linkPos < 0) {
      progress.Abort(iearDamaged);
      return 0;
    }
    stream.Seek(0, soEnd);
  } else {
    const uint8_t zeros[8] = {};
    WriteOrAbort(stream, ab, zeros, 8);
  }

  TTIFFTagList list;
  if (params.EXIF_HasEXIFData) {
    TiffWriteEXIF(list, stream, params, bmp ? TExifHolder::TiffPage : TExifHolder::JpegBlock, ab);
  } else {
    TiffAddAscii(list, stream, TiffTag::ImageDescription, params.TIFF_ImageDescription, ab);
    TiffAddRationals(list, stream, TiffTag::XResolution, {int64_t(std::max(1, params.DpiX)), 1}, false, ab);
    TiffAddRationals(list, stream, TiffTag::YResolution, {int64_t(std::max(1, params.DpiY)), 1}, false, ab);
    TiffAddShort(list, TiffTag::ResolutionUnit, 2);
    TiffWriteDescription(list, stream, params, ab);
  }
  if (bmp) {
    TiffAddLong(list, TiffTag::ImageWidth, uint32_t(bmp->GetWidth()));
    TiffAddLong(list, TiffTag::ImageLength, uint32_t(bmp->GetHeight()));
    std::vector<uint16_t> bits(size_t(c.Samples), uint16_t(c.Bits));
    TiffAddShorts(list, stream, TiffTag::BitsPerSample, bits, ab);
    TiffAddShort(list, TiffTag::Compression, c.Compression);
    TiffAddShort(list, TiffTag::Photometric, c.Photometric);
    TiffAddAscii(list, stream, TiffTag::DocumentName, params.TIFF_DocumentName, ab);
    TiffAddShort(list, TiffTag::SamplesPerPixel, uint32_t(c.Samples));
    if (c.WriteAlpha) TiffAddShort(list, TiffTag::ExtraSamples, 2);
    if (c.Predictor == 2) TiffAddShort(list, TiffTag::Predictor, 2);
    TiffAddShort(list, TiffTag::PlanarConfig, 1);
    if (c.Compression >= kCcittRle && c.Compression <= kCcittG4) {
      TiffAddShort(list, TiffTag::FillOrder, uint32_t(c.FillOrder));
      TiffAddShort(list, TiffTag::CleanFaxData, 0);
      if (c.Compression == kCcittG3) TiffAddLong(list, TiffTag::T4Options, uint32_t(c.T4Options));
      if (c.Compression == kCcittG4) TiffAddLong(list, TiffTag::T6Options, 0);
    }
    TIEAccessScope access(*bmp, ieaRead);
    if (c.Compression == kJpeg || c.Compression == kOldJpeg)
      WriteJpeg(stream, *bmp, list, c, progress, c.Compression == kOldJpeg);
    else
      WriteStrips(stream, *bmp, list, c, params, progress);
  }
  if (ab) return 0;
  if (bmp) {
    TiffAddLong(list, TiffTag::NewSubfileType, 0);
    TiffAddAscii(list, stream, TiffTag::PageName, params.TIFF_PageName, ab);
    if (params.TIFF_XPos != 0)
      TiffAddRationals(list, stream, TiffTag::XPosition, {int64_t(params.TIFF_XPos), 1}, false, ab);
    if (params.TIFF_YPos != 0)
      TiffAddRationals(list, stream, TiffTag::YPosition, {int64_t(params.TIFF_YPos), 1}, false, ab);
    if (params.TIFF_PageNumber >= 0 || params.TIFF_PageCount >= 0)
      TiffAddShorts(list, stream, TiffTag::PageNumber,
                    {uint16_t(params.TIFF_PageNumber), uint16_t(params.TIFF_PageCount)}, ab);
    if (!c.Palette.empty()) {
      // Three curves of 2^bits entries each, as readers expect.
      const size_t n = size_t(1) << c.Bits;
      std::vector<uint16_t> map(3 * n, 0);
      for (size_t i = 0; i < n && i < c.Palette.size(); ++i) {
        map[i] = uint16_t(c.Palette[i].r * 257);
        map[n + i] = uint16_t(c.Palette[i].g * 257);
        map[2 * n + i] = uint16_t(c.Palette[i].b * 257);
      }
      TiffAddShorts(list, stream, TiffTag::ColorMap, map, ab);
    }
    const std::vector<uint8_t> iptc = params.IPTC_Info.SaveToBuffer(false);
    if (!iptc.empty()) {
      std::vector<uint8_t> padded(iptc);
      padded.resize((padded.size() + 3) / 4 * 4, 0);
      TiffAddData(list, stream, TiffTag::IPTC, ttLong, uint32_t(padded.size() / 4), padded.data(),
                  int64_t(padded.size()), ab);
    }
    if (!params.XMP_Info.empty())
      TiffAddData(list, stream, TiffTag::XMP, ttByte, uint32_t(params.XMP_Info.size()), params.XMP_Info.data(),
                  int64_t(params.XMP_Info.size()), ab);
    if (params.ImagingAnnot) {
      const std::vector<uint8_t> annot = params.ImagingAnnot->SaveToBuffer();
      if (!annot.empty())
        TiffAddData(list, stream, TiffTag::ImagingAnnot, ttByte, uint32_t(annot.size()), annot.data(),
                    int64_t(annot.size()), ab);
    }
    if (const TIEICC* profile = ProfileToEmbed(params, SamplesSpace(c)); profile && profile->IsValid()) {
      TMemoryStream icc;
      profile->SaveToStream(icc, true);
      if (icc.GetSize() > 0)
        TiffAddData(list, stream, TiffTag::ICCProfile, ttUndefined, uint32_t(icc.GetSize()), icc.Memory(),
                    icc.GetSize(), ab);
    }
  }
  if (ab) return 0;
  const uint32_t ifd = TiffWriteIFD(stream, list, insert ? linkNext : 0, ab);
  const int64_t end = stream.Position();
  uint8_t b[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  PutLe32(b + 4, ifd);
  if (insert) {
    stream.SetPosition(linkPos);
    WriteOrAbort(stream, ab, b + 4, 4);
  } else {
    stream.SetPosition(start);
    WriteOrAbort(stream, ab, b, 8);
  }
  stream.SetPosition(end);
  // The layout chosen is what the parameters describe now.
  if (bmp) {
    params.BitsPerSample = c.Bits;
    params.SamplesPerPixel = c.Samples;
    params.TIFF_Compression = CompressionField(c);
    params.TIFF_PhotometInterpret = uint8_t(c.Photometric == 8 ? 7 : c.Photometric);
    if (c.Compression == kJpeg || c.Compression == kOldJpeg) params.TIFF_JPEGColorSpace = c.JpegColorSpace;
  }
  return ab ? 0 : result;
}
