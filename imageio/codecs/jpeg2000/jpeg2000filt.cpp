// Writing JPEG 2000: the bitmap's rows into a library image of one
// component (gray) or three or four (red, green, blue, opacity), coded with
// the rate and progression of the parameters, through the library's byte
// output on our stream.

#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg2000/jpeg2000bounds.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/codecs/jpeg2000/jpeg2000lib.h"
#include "imageio/codecs/writerprofile.h"
#include "imageio/ioparams.h"
#include "imageio/overwhite.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iestreams.h"

namespace {

// --- the library's byte output on our streams ---

// The library seeks back to fill in box lengths; offsets are relative to
// where the file starts.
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
  out->progress->Abort(iearFileAccess);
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

// --- the colour profile ---

// The colour box of a restricted ICC profile (method 2, precedence and
// approximation 0) takes this many bytes before the profile.
constexpr size_t kColourBoxHead = 8 + 3;

// The header box of a JP2 file the library wrote, its colour box replaced
// by one that holds a profile: where the old header box lies in the file,
// and the new one.
struct THeaderSplice {
  size_t At = 0, End = 0;
  std::vector<uint8_t> Box;
};

// The box at `at` of `data` (4-byte lengths, as the library writes the
// boxes before the code stream): its length, or 0 when it is cut or its
// length is of another form.
size_t BoxLength(std::span<const uint8_t> data, size_t at) {
  if (data.size() - at < 8) return 0;
  const size_t length = GetBe32(data.data() + at);
  return length >= 8 && length <= data.size() - at ? length : 0;
}

// OpenJPEG 2.5 writes only the colour box of an enumerated space: given a
// profile, it asserts (or writes a box without it) and leaves out the
// channel definitions. The file is written with the enumerated space and
// its colour box then replaced. Nothing when the file holds no header box
// with a colour box.
std::optional<THeaderSplice> HeaderWithProfile(std::span<const uint8_t> file, const std::vector<uint8_t>& profile) {
  for (size_t at = 0; at < file.size();) {
    const size_t length = BoxLength(file, at);
    if (length == 0) return std::nullopt;
    if (std::memcmp(file.data() + at + 4, "jp2h", 4) != 0) {
      at += length;
      continue;
    }
    THeaderSplice splice{at, at + length, std::vector<uint8_t>(8)};
    bool replaced = false;
    for (size_t sub = at + 8; sub < splice.End;) {
      const size_t n = BoxLength(file.first(splice.End), sub);
      if (n == 0) return std::nullopt;
      if (!replaced && std::memcmp(file.data() + sub + 4, "colr", 4) == 0) {
        const size_t box = kColourBoxHead + profile.size();
        splice.Box.resize(splice.Box.size() + kColourBoxHead);
        uint8_t* head = splice.Box.data() + splice.Box.size() - kColourBoxHead;
        PutBe32(head, uint32_t(box));
        std::memcpy(head + 4, "colr", 4);
        head[8] = 2;
        head[9] = head[10] = 0;
        splice.Box.insert(splice.Box.end(), profile.begin(), profile.end());
        replaced = true;
      } else {
        splice.Box.insert(splice.Box.end(), file.begin() + std::ptrdiff_t(sub), file.begin() + std::ptrdiff_t(sub + n));
      }
      sub += n;
    }
    if (!replaced) return std::nullopt;
    PutBe32(splice.Box.data(), uint32_t(splice.Box.size()));
    std::memcpy(splice.Box.data() + 4, "jp2h", 4);
    return splice;
  }
  return std::nullopt;
}

// The profile a JP2 file of these samples embeds, or null; a profile
// larger than a header box the reader takes is left out, and the save
// says so.
const TIEICC* ProfileForJp2(const TIOParamsVals& params, bool gray, const TIOProgressRecord& progress) {
  const TIEICC* profile = ProfileToEmbed(params, gray ? TProfileSpace::Gray : TProfileSpace::Rgb);
  if (profile && profile->ProfileData.size() > kJ2000MaxHeaderBox - 3) {
    progress.Warn(iearUnsupported, "has a colour profile larger than the " + std::to_string(kJ2000MaxHeaderBox >> 20) +
                                       " MB the JPEG 2000 reader takes in a header box; it was left out");
    return nullptr;
  }
  return profile;
}

}  // namespace

void WriteJ2000Stream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2000Format format,
                      TIOProgressRecord& progress) {
  const int32_t w = bitmap.Width, h = bitmap.Height;
  const bool bilevel = bitmap.PixelFormat == ie1g;
  if (w <= 0 || h <= 0 || (!bilevel && bitmap.PixelFormat != ie24RGB)) {
    progress.Abort(iearUnsupported, "has a pixel format other than 24-bit colour or 1 bit");
    return;
  }
  if (bilevel) {
    params.BitsPerSample = 1;
    params.J2000_ColorSpace = 0;
  }
  // The samples are bytes, whatever the file they came from: a palette's
  // bits count its indices, not the precision of its colours, and below 8
  // bits the colours would be rounded. A precision above 8 (up to the 16
  // the format's tools read) keeps the bytes, scaled.
  const uint32_t prec = bilevel ? 1 : uint32_t(std::clamp(params.BitsPerSample, 8, 16));
  const bool gray = params.J2000_ColorSpace == 0;
  // The alpha channel's pixels decide, not its cached flag, which a reader
  // may have left set.
  const bool alpha = !gray && HasSeeThroughPixels(bitmap);
  const uint32_t ncomps = gray ? 1 : alpha ? 4 : 3;

  std::array<opj_image_cmptparm_t, 4> cp{};
  for (uint32_t i = 0; i < ncomps; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = OPJ_UINT32(w);
    cp[i].h = OPJ_UINT32(h);
    cp[i].prec = prec;
    cp[i].sgnd = 0;
  }
  TJ2000ImagePtr img(opj_image_create(ncomps, cp.data(), gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!img) {
    progress.Abort(iearTooLarge);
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

  // The picture's colour profile, where it describes the samples written,
  // in a JP2 file (a bare code stream has no place for one). Such a file
  // is made in memory first, and its colour box replaced on the way out.
  const TIEICC* profile = format == TJ2000Format::Jp2 ? ProfileForJp2(params, gray, progress) : nullptr;
  TMemoryStream held;
  TStream& target = profile ? held : stream;

  TJ2000CodecPtr codec(opj_create_compress(format == TJ2000Format::Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  TJ2000StreamPtr s(opj_stream_create(kJ2000StreamChunk, OPJ_FALSE));
  if (!codec || !s) {
    progress.Abort(iearTooLarge);
    return;
  }
  SilenceJ2000Codec(codec.get());
  StreamOut out{&target, target.Position(), &progress};
  opj_stream_set_write_function(s.get(), OutWrite);
  opj_stream_set_skip_function(s.get(), OutSkip);
  opj_stream_set_seek_function(s.get(), OutSeek);
  opj_stream_set_user_data(s.get(), &out, nullptr);
  // The rows stop at an abort; what was written is still encoded.
  const bool ok = opj_setup_encoder(codec.get(), &cparams, img.get()) &&
                  opj_start_compress(codec.get(), img.get(), s.get()) && opj_encode(codec.get(), s.get()) &&
                  opj_end_compress(codec.get(), s.get());
  // A failed write has given its reason already; with the options kept to
  // what the library takes, what else fails is its memory.
  if (!ok) {
    progress.Abort(iearTooLarge);
    return;
  }
  if (!profile) return;
  const std::span<const uint8_t> file(held.Memory(), size_t(held.GetSize()));
  const std::optional<THeaderSplice> splice = HeaderWithProfile(file, profile->ProfileData);
  if (!splice) {
    // Never from the library's files; the picture still goes out whole.
    WriteOrAbort(stream, progress, file.data(), int64_t(file.size()));
    progress.Warn(iearUnsupported, "has a colour profile that was left out: the JP2 header was not found");
    return;
  }
  WriteOrAbort(stream, progress, file.data(), int64_t(splice->At));
  WriteOrAbort(stream, progress, splice->Box.data(), int64_t(splice->Box.size()));
  WriteOrAbort(stream, progress, file.data() + splice->End, int64_t(file.size() - splice->End));
}
