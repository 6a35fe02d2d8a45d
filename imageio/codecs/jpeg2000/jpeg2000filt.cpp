#include "imageio/codecs/jpeg2000/jpeg2000filt.h"

#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/formatprobes.h"
#include "imageio/probesource.h"
#include "imageio/ioparams.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"

namespace {

// Wavelet coding of flat areas costs next to nothing: a code stream of a
// few kilobytes can describe a huge uniform picture. Decoded samples (four
// bytes each in the library) beyond this many per byte of data are refused
// before the library allocates them.
constexpr int64_t kMaxSampleBytesPerDataByte = 4096;
constexpr OPJ_SIZE_T kStreamChunk = 64 << 10;

// --- the library's byte input and output on our streams ---

// Reading: the data from the stream's position to its end, as the library's
// view of the file (offsets relative to `start`).
struct StreamIn {
  TStream* stream;
  int64_t start;
  int64_t size;
  int64_t pos = 0;
  bool ended = false;  // the library asked for data past the end
};

OPJ_SIZE_T InRead(void* buffer, OPJ_SIZE_T count, void* user) {
  StreamIn* in = static_cast<StreamIn*>(user);
  const int64_t n = std::min<int64_t>(int64_t(std::min<OPJ_SIZE_T>(count, INT64_MAX)), in->size - in->pos);
  if (n <= 0) {
    in->ended = true;
    return OPJ_SIZE_T(-1);
  }
  int64_t got = 0;
  try {  // nothing may be thrown through the library's frames
    in->stream->SetPosition(in->start + in->pos);
    got = in->stream->Read(buffer, n);
  } catch (...) {
    got = 0;
  }
  if (got <= 0) return OPJ_SIZE_T(-1);
  in->pos += got;
  return OPJ_SIZE_T(got);
}

OPJ_OFF_T InSkip(OPJ_OFF_T count, void* user) {
  StreamIn* in = static_cast<StreamIn*>(user);
  const int64_t to = std::clamp<int64_t>(in->pos + count, 0, in->size);
  const int64_t moved = to - in->pos;
  in->pos = to;
  return moved == count ? count : -1;
}

OPJ_BOOL InSeek(OPJ_OFF_T offset, void* user) {
  StreamIn* in = static_cast<StreamIn*>(user);
  if (offset < 0 || offset > in->size) return OPJ_FALSE;
  in->pos = offset;
  return OPJ_TRUE;
}

// Writing: the library seeks back to fill in box lengths; offsets are
// relative to where the file starts.
struct StreamOut {
  TStream* stream;
  int64_t start;
  const TIOProgressRecord* progress;
};

OPJ_SIZE_T OutWrite(void* buffer, OPJ_SIZE_T count, void* user) {
  StreamOut* out = static_cast<StreamOut*>(user);
  std::atomic<bool> failed{false};
  WriteOrAbort(*out->stream, failed, buffer, int64_t(count));
  if (!failed) return count;
  out->progress->Abort();
  return OPJ_SIZE_T(-1);
}

OPJ_OFF_T OutSkip(OPJ_OFF_T count, void* user) {
  StreamOut* out = static_cast<StreamOut*>(user);
  try {
    const int64_t to = out->stream->Position() + count;
    if (to < out->start) return -1;
    out->stream->SetPosition(to);
    return count;
  } catch (...) {
    return -1;
  }
}

OPJ_BOOL OutSeek(OPJ_OFF_T offset, void* user) {
  StreamOut* out = static_cast<StreamOut*>(user);
  if (offset < 0) return OPJ_FALSE;
  try {
    out->stream->SetPosition(out->start + offset);
    return OPJ_TRUE;
  } catch (...) {
    return OPJ_FALSE;
  }
}

void Quiet(const char*, void*) {}

void SilenceCodec(opj_codec_t* codec) {
  opj_set_info_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_set_error_handler(codec, Quiet, nullptr);
}

struct CodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecFree>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamFree>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageFree>;

enum class Space { Gray, Rgb, Ycc };

// The colour space decides the components. Three components of which the
// second and third have half the columns of the first (4:2:2, 4:2:0) are
// luma and chroma whatever the file says, as in the OpenJPEG tools: RGB is
// not stored subsampled. Otherwise a bare code stream names no colour
// space: one or two components (gray, gray with opacity) are gray, three
// or more RGB.
bool ChooseSpace(const opj_image_t& img, Space* space) {
  if (img.numcomps == 3 && img.comps[0].dx == 1 && img.comps[0].dy == 1 && img.comps[1].dx == 2 &&
      img.comps[2].dx == 2 && img.comps[1].dy == img.comps[2].dy && img.comps[1].dy <= 2) {
    *space = Space::Ycc;
    return true;
  }
  switch (img.color_space) {
    case OPJ_CLRSPC_GRAY: *space = Space::Gray; return true;
    case OPJ_CLRSPC_SRGB: *space = Space::Rgb; return true;
    case OPJ_CLRSPC_SYCC:
    case OPJ_CLRSPC_EYCC: *space = Space::Ycc; return true;
    case OPJ_CLRSPC_UNSPECIFIED:
    case OPJ_CLRSPC_UNKNOWN:
      *space = img.numcomps >= 3 ? Space::Rgb : Space::Gray;
      return true;
    default: return false;
  }
}

// The component of colour channel `channel` (opacity channels skipped),
// or `fallback` when there is none.
uint32_t ComponentOfChannel(const opj_image_t& img, uint32_t channel, uint32_t fallback) {
  uint32_t seen = 0;
  for (uint32_t i = 0; i < img.numcomps; ++i) {
    if (img.comps[i].alpha != 0) continue;
    if (seen++ == channel) return i;
  }
  return fallback;
}

// The components that make the picture: gray three times, or the colour
// channels 0, 1, 2 (a missing YCbCr chroma channel falls back to Y).
std::array<uint32_t, 3> ChooseComponents(const opj_image_t& img, Space space) {
  std::array<uint32_t, 3> chosen{};
  if (space == Space::Gray) {
    chosen.fill(ComponentOfChannel(img, 0, 0));
  } else {
    for (uint32_t k = 0; k < 3; ++k) chosen[k] = ComponentOfChannel(img, k, space == Space::Rgb ? k : 0);
  }
  for (uint32_t& k : chosen)
    if (k >= img.numcomps) k = 0;
  return chosen;
}

// One chosen component: where each image column and row finds its sample,
// and how a sample becomes 8 bits.
struct Plane {
  const OPJ_INT32* data = nullptr;
  std::vector<uint32_t> col;  // sample index of each image column
  std::vector<size_t> row;    // offset of each image row's samples
  uint32_t shift = 0;         // 32 - precision
  uint32_t bias = 0;          // 2^(precision-1) for signed samples

  uint8_t At(int32_t x, size_t rowOffset) const {
    return uint8_t((uint32_t(data[rowOffset + col[size_t(x)]]) + bias) << shift >> 24);
  }
};

// The picture is the sample grid of the first chosen component: pixel
// (x, y) lies at reference grid position ((X0 + x) x Dx, (Y0 + y) x Dy).
// Components subsampled otherwise, or starting elsewhere, are placed by
// their own step and origin.
struct Grid {
  uint32_t Dx = 1, Dy = 1;
  uint64_t X0 = 0, Y0 = 0;
  int64_t Width = 0, Height = 0;
};

uint64_t CeilDiv(uint64_t a, uint32_t b) { return (a + b - 1) / b; }

Grid PictureGrid(const opj_image_t& img, uint32_t base) {
  Grid g;
  g.Dx = std::max<uint32_t>(img.comps[base].dx, 1);
  g.Dy = std::max<uint32_t>(img.comps[base].dy, 1);
  g.X0 = CeilDiv(img.x0, g.Dx);
  g.Y0 = CeilDiv(img.y0, g.Dy);
  g.Width = int64_t(CeilDiv(img.x1, g.Dx)) - int64_t(g.X0);
  g.Height = int64_t(CeilDiv(img.y1, g.Dy)) - int64_t(g.Y0);
  return g;
}

// Sample of a component at a reference grid position: sample i covers the
// grid from (origin + i) x step; positions before the first sample or past
// the last take the nearest one.
uint32_t SampleIndex(uint64_t gridPos, uint32_t step, uint32_t compOrigin, uint32_t compSize) {
  const int64_t i = int64_t(gridPos / step) - int64_t(compOrigin);
  return compSize == 0 ? 0 : uint32_t(std::clamp<int64_t>(i, 0, int64_t(compSize) - 1));
}

Plane MakePlane(const opj_image_t& img, uint32_t k, const Grid& g) {
  const opj_image_comp_t& c = img.comps[k];
  Plane p;
  p.data = c.data;
  // Precision outside 1..31 cannot be in a valid stream; clamped so the
  // shift stays defined.
  const uint32_t prec = std::clamp<uint32_t>(c.prec, 1, 31);
  p.shift = 32 - prec;
  p.bias = c.sgnd ? 1u << (prec - 1) : 0;
  const uint32_t dx = std::max<uint32_t>(c.dx, 1), dy = std::max<uint32_t>(c.dy, 1);
  p.col.resize(size_t(g.Width));
  for (int64_t x = 0; x < g.Width; ++x) p.col[size_t(x)] = SampleIndex((g.X0 + uint64_t(x)) * g.Dx, dx, c.x0, c.w);
  p.row.resize(size_t(g.Height));
  for (int64_t y = 0; y < g.Height; ++y)
    p.row[size_t(y)] = size_t(SampleIndex((g.Y0 + uint64_t(y)) * g.Dy, dy, c.y0, c.h)) * c.w;
  return p;
}

void ConvertRows(TIEBitmap& bitmap, Space space, const std::array<Plane, 3>& planes, TIOProgressRecord& progress) {
  const TJ2000YccTables& t = J2000YccTables();
  const int32_t w = bitmap.Width;
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    uint8_t* d = static_cast<uint8_t*>(bitmap.GetScanline(y));
    const size_t r0 = planes[0].row[size_t(y)], r1 = planes[1].row[size_t(y)], r2 = planes[2].row[size_t(y)];
    if (bitmap.PixelFormat == ie1g) {
      std::memset(d, 0, size_t((w + 7) / 8));
      for (int32_t x = 0; x < w; ++x)
        if (planes[0].At(x, r0)) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (space == Space::Gray) {
      for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = planes[0].At(x, r0);
    } else if (space == Space::Rgb) {
      for (int32_t x = 0; x < w; ++x, d += 3) {
        d[0] = planes[2].At(x, r2);
        d[1] = planes[1].At(x, r1);
        d[2] = planes[0].At(x, r0);
      }
    } else {
      for (int32_t x = 0; x < w; ++x, d += 3) {
        const int32_t yy = planes[0].At(x, r0);
        const uint8_t cb = planes[1].At(x, r1), cr = planes[2].At(x, r2);
        d[0] = uint8_t(std::clamp(yy + t.CbToB[cb], 0, 255));
        d[1] = uint8_t(std::clamp(yy + t.CbToG[cb] + t.CrToG[cr], 0, 255));
        d[2] = uint8_t(std::clamp(yy + t.CrToR[cr], 0, 255));
      }
    }
    progress.ReportRow(y);
    if (progress.IsAborting()) return;
  }
}

// The tiles the size marker declares, or 0 when it cannot be found (the
// library then fails on its own). It opens the code stream, which a JP2
// file holds in its "jp2c" box.
uint64_t DeclaredTiles(const TIEProbeSource& src, bool jp2, uint64_t& sizeMarkerAt) {
  uint64_t at = 0;
  while (jp2) {
    std::array<uint8_t, 16> box{};
    if (!src.ReadExact(at, std::span(box).first(8))) return 0;
    uint64_t length = GetBe32(box.data()), header = 8;
    if (length == 1) {
      if (!src.ReadExact(at, box)) return 0;
      length = uint64_t(GetBe32(box.data() + 8)) << 32 | GetBe32(box.data() + 12);
      header = 16;
    }
    if (std::memcmp(box.data() + 4, "jp2c", 4) == 0) {
      at += header;
      break;
    }
    if (length < header || length > src.Size() - at) return 0;
    at += length;
  }
  std::array<uint8_t, 40> siz{};
  if (!src.ReadExact(at, siz) || GetBe32(siz.data()) != 0xFF4FFF51) return 0;
  sizeMarkerAt = at + 2;
  const uint32_t x1 = GetBe32(siz.data() + 8), y1 = GetBe32(siz.data() + 12);
  const uint32_t tileW = GetBe32(siz.data() + 24), tileH = GetBe32(siz.data() + 28);
  const uint32_t tileX0 = GetBe32(siz.data() + 32), tileY0 = GetBe32(siz.data() + 36);
  if (tileW == 0 || tileH == 0 || x1 <= tileX0 || y1 <= tileY0) return 0;
  return uint64_t((x1 - tileX0 + uint64_t(tileW) - 1) / tileW) * ((y1 - tileY0 + uint64_t(tileH) - 1) / tileH);
}

}  // namespace

const TJ2000YccTables& J2000YccTables() {
  static const TJ2000YccTables tables = [] {
    // Single-precision factors; the products are taken in double so that
    // halves fall where the factors put them (Cb 253 adds 221 to blue).
    const float wr = 0.299f, wg = 0.587f, wb = 0.114f;
    const float fR = 2.0f - 2.0f * wr, fB = 2.0f - 2.0f * wb;
    const float fGr = wr * fR / wg, fGb = wb * fB / wg;
    TJ2000YccTables t{};
    for (int c = 0; c < 256; ++c) {
      const double v = c - 128;
      t.CrToR[c] = int32_t(std::nearbyint(v * double(fR)));
      t.CbToB[c] = int32_t(std::nearbyint(v * double(fB)));
      t.CrToG[c] = -int32_t(std::nearbyint(v * double(fGr)));
      t.CbToG[c] = -int32_t(std::nearbyint(v * double(fGb)));
    }
    return t;
  }();
  return tables;
}

void ReadJ2000Stream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                     TIOProgressRecord& progress) {
  StreamIn in{&stream, stream.Position(), std::max<int64_t>(stream.Size() - stream.Position(), 0)};
  std::array<uint8_t, 12> head{};
  const bool haveHead = in.size >= 12 && stream.Read(head.data(), 12) == 12;
  stream.SetPosition(in.start);
  const TIEMemoryProbeSource probe(head);
  const bool jp2 = haveHead && IsJp2Stream(probe);
  if (!haveHead || (!jp2 && !IsJ2kStream(probe))) {
    progress.Abort(haveHead ? iearDamaged : iearTruncated);
    return;
  }
  // The library sets up every tile the header declares (kilobytes each)
  // before it hands the header back. A tile takes at least its tile-part
  // header (SOT and SOD markers, 14 bytes) in the data after that marker.
  {
    const TIEStreamProbeSource src(stream);
    uint64_t sizAt = 0;
    const uint64_t tiles = DeclaredTiles(src, jp2, sizAt);
    if (tiles > 0 && tiles > (src.Size() - sizAt) / 14) {
      progress.Abort(iearTruncated);
      return;
    }
  }
  CodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  StreamPtr s(opj_stream_create(kStreamChunk, OPJ_TRUE));
  if (!codec || !s) {
    progress.Abort();
    return;
  }
  SilenceCodec(codec.get());
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  opj_stream_set_read_function(s.get(), InRead);
  opj_stream_set_skip_function(s.get(), InSkip);
  opj_stream_set_seek_function(s.get(), InSeek);
  opj_stream_set_user_data(s.get(), &in, nullptr);
  opj_stream_set_user_data_length(s.get(), OPJ_UINT64(in.size));
  opj_image_t* raw = nullptr;
  const bool header = opj_setup_decoder(codec.get(), &dp) && opj_read_header(s.get(), codec.get(), &raw);
  ImagePtr img(raw);
  Space space{};
  if (!header || !img || img->numcomps == 0 || img->x1 <= img->x0 || img->y1 <= img->y0 ||
      !ChooseSpace(*img, &space)) {
    progress.Abort(in.ended ? iearTruncated : iearDamaged);
    return;
  }
  std::array<uint32_t, 3> chosen = ChooseComponents(*img, space);
  const Grid grid = PictureGrid(*img, chosen[0]);
  const int64_t w = grid.Width, h = grid.Height;
  if (w <= 0 || h <= 0) {
    progress.Abort(iearDamaged);
    return;
  }
  if (w > kMaxImageSide || h > kMaxImageSide) {
    progress.Abort(iearTooLarge);
    return;
  }
  const uint32_t prec = img->comps[chosen[0]].prec;
  params.BitsPerSample = int32_t(std::clamp<uint32_t>(prec, 1, 16));
  params.SamplesPerPixel = space == Space::Gray ? 1 : 3;
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  params.Width = int32_t(w);
  params.Height = int32_t(h);
  if (paramsOnly) return;

  // Every component is decoded, however many there are: asked for a subset
  // the library leaves out the inverse component transform, and the colour
  // components come out as luma and chroma differences. Only the chosen
  // ones are used. The library keeps every decoded sample as 32 bits.
  int64_t sampleBytes = 0;
  for (uint32_t i = 0; i < img->numcomps; ++i) {
    const opj_image_comp_t& c = img->comps[i];
    const int64_t dx = std::max<OPJ_UINT32>(c.dx, 1), dy = std::max<OPJ_UINT32>(c.dy, 1);
    const int64_t gw = int64_t(img->x1) - img->x0, gh = int64_t(img->y1) - img->y0;
    sampleBytes += ((gw + dx - 1) / dx + 1) * ((gh + dy - 1) / dy + 1) * 4;
  }
  if (!ClaimJustified(sampleBytes, in.size, kMaxSampleBytesPerDataByte) ||
      !bitmap.Allocate(int32_t(w), int32_t(h), prec == 1 && space == Space::Gray ? ie1g : ie24RGB)) {
    progress.Abort(ClaimJustified(sampleBytes, in.size, kMaxSampleBytesPerDataByte) ? iearTooLarge : iearTruncated);
    return;
  }
  // The reader keeps a blank picture when the data is damaged.
  for (int32_t y = 0; y < bitmap.Height; ++y) std::memset(bitmap.GetScanline(y), 0, size_t(bitmap.RowLen));
  // A JP2 file's colour space is known once it is decoded; the header
  // only gave the guess of a bare code stream.
  if (!opj_decode(codec.get(), s.get(), img.get()) || !opj_end_decompress(codec.get(), s.get()) ||
      !ChooseSpace(*img, &space)) {
    progress.Abort(in.ended ? iearTruncated : iearDamaged);
    return;
  }
  chosen = ChooseComponents(*img, space);
  const Grid decoded = PictureGrid(*img, chosen[0]);
  std::array<Plane, 3> planes;
  for (uint32_t k = 0; k < 3; ++k) {
    if (chosen[k] >= img->numcomps || !img->comps[chosen[k]].data || decoded.Width != w || decoded.Height != h) {
      progress.Abort();
      return;
    }
    planes[k] = MakePlane(*img, chosen[k], decoded);
  }
  progress.PerUnit = 100.0 / double(h);
  ConvertRows(bitmap, space, planes, progress);
}

void WriteJ2000Stream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2000Format format,
                      TIOProgressRecord& progress) {
  const int32_t w = bitmap.Width, h = bitmap.Height;
  const bool bilevel = bitmap.PixelFormat == ie1g;
  if (w <= 0 || h <= 0 || (!bilevel && bitmap.PixelFormat != ie24RGB)) {
    progress.Abort();
    return;
  }
  if (bilevel) {
    params.BitsPerSample = 1;
    params.J2000_ColorSpace = 0;
  }
  // Precision 0 or above 16 is no precision the format's tools read.
  const uint32_t prec = uint32_t(std::clamp(params.BitsPerSample, 1, 16));
  const bool gray = params.J2000_ColorSpace == 0;
  const bool alpha = !gray && bitmap.HasAlphaChannel() && !bitmap.GetAlphaChannel()->Full;
  const uint32_t ncomps = gray ? 1 : alpha ? 4 : 3;

  std::array<opj_image_cmptparm_t, 4> cp{};
  for (uint32_t i = 0; i < ncomps; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = OPJ_UINT32(w);
    cp[i].h = OPJ_UINT32(h);
    cp[i].prec = prec;
    cp[i].sgnd = 0;
  }
  ImagePtr img(opj_image_create(ncomps, cp.data(), gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!img) {
    progress.Abort();
    return;
  }
  img->x0 = img->y0 = 0;
  img->x1 = OPJ_UINT32(w);
  img->y1 = OPJ_UINT32(h);
  if (alpha) img->comps[3].alpha = 1;

  // A stored 8-bit value v becomes v x maxval div 255.
  const uint32_t maxval = (1u << prec) - 1;
  std::array<OPJ_INT32, 256> scale{};
  for (uint32_t v = 0; v < 256; ++v) scale[v] = OPJ_INT32(v * maxval / 255);
  progress.PerUnit = 100.0 / double(h);
  progress.Value = 0;
  TIEBitmap* alphaBitmap = alpha ? bitmap.GetAlphaChannel() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    const size_t o = size_t(y) * size_t(w);
    if (bilevel) {
      OPJ_INT32* g = img->comps[0].data + o;
      for (int32_t x = 0; x < w; ++x) g[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (gray) {
      OPJ_INT32* g = img->comps[0].data + o;
      for (int32_t x = 0; x < w; ++x, s += 3) g[x] = scale[size_t(GrayLevel(TRGB{s[0], s[1], s[2]}))];
    } else {
      OPJ_INT32 *r = img->comps[0].data + o, *g = img->comps[1].data + o, *b = img->comps[2].data + o;
      for (int32_t x = 0; x < w; ++x, s += 3) {
        b[x] = scale[s[0]];
        g[x] = scale[s[1]];
        r[x] = scale[s[2]];
      }
      if (alphaBitmap) {
        const uint8_t* a = static_cast<const uint8_t*>(alphaBitmap->GetScanline(y));
        OPJ_INT32* d = img->comps[3].data + o;
        for (int32_t x = 0; x < w; ++x) d[x] = scale[a[x]];
      }
    }
    progress.ReportRow(y);
    if (progress.IsAborting()) break;
  }

  opj_cparameters_t cparams;
  opj_set_default_encoder_parameters(&cparams);
  // The rate is the coded size as a fraction of the raw size; the library
  // takes a compression ratio. A rate of 1 or more (or none that makes
  // sense) is lossless coding.
  const double rate = params.J2000_Rate;
  cparams.tcp_numlayers = 1;
  cparams.cp_disto_alloc = 1;
  if (std::isfinite(rate) && rate > 0 && rate < 1) {
    cparams.tcp_rates[0] = float(std::min(1.0 / rate, 1e6));
    cparams.irreversible = 1;
  } else {
    cparams.tcp_rates[0] = 0;
    cparams.irreversible = 0;
  }
  if (params.J2000_ScalableBy == 0) cparams.prog_order = OPJ_LRCP;
  if (params.J2000_ScalableBy == 1) cparams.prog_order = OPJ_RLCP;
  cparams.tcp_mct = ncomps >= 3 ? 1 : 0;
  // Every resolution level must keep at least one sample.
  while (cparams.numresolution > 1 && (std::min(w, h) >> (cparams.numresolution - 1)) == 0) --cparams.numresolution;

  CodecPtr codec(opj_create_compress(format == TJ2000Format::Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  StreamPtr s(opj_stream_create(kStreamChunk, OPJ_FALSE));
  if (!codec || !s) {
    progress.Abort();
    return;
  }
  SilenceCodec(codec.get());
  StreamOut out{&stream, stream.Position(), &progress};
  opj_stream_set_write_function(s.get(), OutWrite);
  opj_stream_set_skip_function(s.get(), OutSkip);
  opj_stream_set_seek_function(s.get(), OutSeek);
  opj_stream_set_user_data(s.get(), &out, nullptr);
  // The rows stop at an abort; what was written is still encoded.
  const bool ok = opj_setup_encoder(codec.get(), &cparams, img.get()) &&
                  opj_start_compress(codec.get(), img.get(), s.get()) && opj_encode(codec.get(), s.get()) &&
                  opj_end_compress(codec.get(), s.get());
  if (!ok) progress.Abort();
}
