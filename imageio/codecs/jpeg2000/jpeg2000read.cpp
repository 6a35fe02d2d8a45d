// Reading JPEG 2000 tile by tile: the library decodes one tile at a time
// into our buffer, and the tile goes into the picture (or into whole
// planes of the chosen channels where a coarser component must be
// stretched) before the next is read. Large tiles that hold little data
// go to the library a band of rows at a time, and tiles of nothing but
// empty packets do not go to it at all. The JP2 boxes that the library
// applies only to a whole-picture decode (palette, component mapping,
// channel definitions, colour space) are read by ScanJ2000Layout and
// applied here.

#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/codecs/jpeg2000/jpeg2000bounds.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/codecs/jpeg2000/jpeg2000layout.h"
#include "imageio/codecs/jpeg2000/jpeg2000lib.h"
#include "imageio/codecs/readerprofile.h"
#include "imageio/formatprobes.h"
#include "imageio/ioparams.h"
#include "imageio/probesource.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

namespace {

// What the library sets up for one tile, in bytes.
double RecordBytes(const TJ2000TileCost& c) {
  return c.Blocks * kJ2000BlockBytes + c.Precincts * kJ2000PrecinctBytes + c.Packets * kJ2000PacketBytes;
}

int64_t ToCharge(double bytes) { return int64_t(std::min(bytes, 9e18)); }

// --- the library's byte input on our streams ---

// Reading: the data from the stream's position to its end, as the library's
// view of the file (offsets relative to `start`), followed by `Tail`
// bytes of our own.
struct StreamIn {
  TStream* stream;
  int64_t start;
  int64_t size;  // the data and the tail
  int64_t pos = 0;
  std::array<uint8_t, 2> Tail{};
  int64_t TailSize = 0;
};

OPJ_SIZE_T InRead(void* buffer, OPJ_SIZE_T count, void* user) {
  StreamIn* in = static_cast<StreamIn*>(user);
  const int64_t data = in->size - in->TailSize;
  if (in->pos >= data && in->pos < in->size) {
    const int64_t n = std::min<int64_t>(int64_t(std::min<OPJ_SIZE_T>(count, 2)), in->size - in->pos);
    std::memcpy(buffer, in->Tail.data() + (in->pos - data), size_t(n));
    in->pos += n;
    return OPJ_SIZE_T(n);
  }
  const int64_t n = std::min<int64_t>(int64_t(std::min<OPJ_SIZE_T>(count, INT64_MAX)), data - in->pos);
  if (n <= 0) return OPJ_SIZE_T(-1);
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

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t CeilDivPow2(uint64_t a, uint32_t r) { return (a + (uint64_t(1) << r) - 1) >> r; }

// --- channels: how components become the picture ---

// The top 8 bits of a value of `depth` bits, signed values offset to
// unsigned first: depth 8 keeps the value, 12 drops the low 4 bits, 1 gives
// 0 or 128.
uint8_t Top8(int64_t v, uint32_t depth, bool sgnd) {
  depth = std::clamp<uint32_t>(depth, 1, 38);
  const uint64_t u = (uint64_t(v) + (sgnd ? uint64_t(1) << (depth - 1) : 0)) & ((uint64_t(1) << depth) - 1);
  return uint8_t(depth >= 8 ? u >> (depth - 8) : u << (8 - depth));
}

// One channel of the picture: the component whose samples it takes,
// directly or through a palette column, and what the channel definitions
// say it is.
struct Channel {
  uint32_t Component = 0;
  const TJ2000Palette* Palette = nullptr;
  uint32_t Column = 0;
  uint32_t Depth = 8;  // bits of the channel's values
  bool Signed = false;
  bool Opacity = false;
  // Opacity of the whole picture (not of one colour channel): the
  // picture's alpha.
  bool WholeOpacity = false;
  uint32_t Colour = 0;  // the colour (1..n) the definitions give it; 0: none

  // The 8-bit value of a component sample; `inverted` gives 255 minus it.
  uint8_t Value(int64_t sample, bool inverted) const {
    if (Palette) {
      const int64_t entry = std::clamp<int64_t>(sample, 0, int64_t(Palette->Entries) - 1);
      sample = Palette->Values[size_t(entry) * Palette->Columns + Column];
    }
    const uint8_t v = Top8(sample, Depth, Signed);
    return inverted ? uint8_t(255 - v) : v;
  }
};

// The component mapping as the library applies it: a one-component
// picture whose mapping leaves a palette column unused (entries that take
// the component itself, or one column twice) has each channel take its
// own column, as files written that way mean. A mapping that names a
// column the palette does not have is left as it is (and refused).
std::vector<TJ2000ChannelSource> Mapping(const opj_image_t& img, const TJ2000Layout& l) {
  std::vector<TJ2000ChannelSource> m = l.Channels;
  if (img.numcomps != 1 || l.Palette.Entries == 0 || m.size() != l.Palette.Columns) return m;
  std::vector<bool> used(m.size());
  for (const TJ2000ChannelSource& s : m) {
    if (s.PaletteColumn >= 0 && size_t(s.PaletteColumn) >= used.size()) return m;
    if (s.PaletteColumn >= 0) used[size_t(s.PaletteColumn)] = true;
  }
  if (std::find(used.begin(), used.end(), false) == used.end()) return m;
  for (size_t i = 0; i < m.size(); ++i) m[i].PaletteColumn = int32_t(i);
  return m;
}

// The channels in the JP2 header's order: the component mapping's, else
// one per component (a palette without a mapping is not applied, as in the
// library). Empty when they are listed, else what the boxes name that does
// not exist (a component, a palette column, a channel).
std::string ListChannels(const opj_image_t& img, const TJ2000Layout& l, std::vector<Channel>& out) {
  const std::vector<TJ2000ChannelSource> mapping = Mapping(img, l);
  if (mapping.empty())
    for (uint32_t i = 0; i < img.numcomps; ++i)
      out.push_back({.Component = i, .Depth = img.comps[i].prec, .Signed = img.comps[i].sgnd != 0});
  for (const TJ2000ChannelSource& s : mapping) {
    if (s.Component >= img.numcomps)
      return "maps component " + std::to_string(s.Component) + " of " + std::to_string(img.numcomps);
    Channel c{
        .Component = s.Component, .Depth = img.comps[s.Component].prec, .Signed = img.comps[s.Component].sgnd != 0};
    if (s.PaletteColumn >= 0) {
      if (uint32_t(s.PaletteColumn) >= l.Palette.Columns)
        return "maps palette column " + std::to_string(s.PaletteColumn) + " of " + std::to_string(l.Palette.Columns);
      c.Palette = &l.Palette;
      c.Column = uint32_t(s.PaletteColumn);
      c.Depth = l.Palette.Depth[c.Column];
      c.Signed = l.Palette.Signed[c.Column];
    }
    out.push_back(c);
  }
  for (const TJ2000ChannelDef& d : l.ChannelDefs) {
    if (d.Channel >= out.size())
      return "defines channel " + std::to_string(d.Channel) + " of " + std::to_string(out.size());
    out[d.Channel].Opacity = d.Type == 1 || d.Type == 2;
    out[d.Channel].WholeOpacity = out[d.Channel].Opacity && d.Assoc == 0;
    out[d.Channel].Colour = d.Type == 0 ? d.Assoc : 0;
  }
  return {};
}

// The channel of colour k (0-based): the one the definitions give colour
// k + 1, else the k-th channel that is not opacity; -1 when there is none.
int32_t ColourChannel(const std::vector<Channel>& channels, uint32_t k) {
  for (size_t i = 0; i < channels.size(); ++i)
    if (!channels[i].Opacity && channels[i].Colour == k + 1) return int32_t(i);
  uint32_t seen = 0;
  for (size_t i = 0; i < channels.size(); ++i)
    if (!channels[i].Opacity && seen++ == k) return int32_t(i);
  return -1;
}

enum class Space { Gray, Rgb, Ycc, Cmyk };

// The colour space (enumerated, else the one a profile's header names)
// decides the channels. Three components of which the
// second and third have half the columns of the first (4:2:2, 4:2:0) are
// luma and chroma whatever the file says, as in the OpenJPEG tools: RGB is
// not stored subsampled. Otherwise a bare code stream (or a JP2 file with
// a space of its own) names no colour space: one or two channels (gray,
// gray with opacity) are gray, three or more RGB.
Space ChooseSpace(const opj_image_t& img, const TJ2000Layout& l, size_t channels) {
  if (l.Channels.empty() && img.numcomps == 3 && img.comps[0].dx == 1 && img.comps[0].dy == 1 && img.comps[1].dx == 2 &&
      img.comps[2].dx == 2 && img.comps[1].dy == img.comps[2].dy && img.comps[1].dy <= 2)
    return Space::Ycc;
  switch (l.EnumColourSpace ? l.EnumColourSpace : l.ProfileColourSpace) {
    case 12:
      return Space::Cmyk;
    case 16:
      return Space::Rgb;
    case 17:
      return Space::Gray;
    case 18:  // sYCC
    case 24:  // e-sYCC
      return Space::Ycc;
    default:
      return channels >= 3 ? Space::Rgb : Space::Gray;
  }
}

uint32_t ColourCount(Space space) { return space == Space::Gray ? 1 : space == Space::Cmyk ? 4 : 3; }

// The channels that make the picture, one per colour. A missing RGB
// channel takes the channel of its own number (or the first), missing
// chroma takes the luma; CMYK needs all four (false otherwise).
bool ChooseChannels(const std::vector<Channel>& channels, Space space, std::array<uint32_t, 4>& chosen) {
  for (uint32_t k = 0; k < ColourCount(space); ++k) {
    const int32_t c = ColourChannel(channels, k);
    if (c < 0 && space == Space::Cmyk) return false;
    if (c >= 0)
      chosen[k] = uint32_t(c);
    else if (space == Space::Rgb && k < channels.size())
      chosen[k] = k;
    else
      chosen[k] = chosen[0];
  }
  return true;
}

// --- geometry ---

// The picture's sample grid on the reference grid reduced by 2^r: pixel
// (x, y) lies at ((X0 + x) x Dx, (Y0 + y) x Dy). When every component has
// the same step, the picture is their sample grid; otherwise it is the
// reference grid itself, and each coarser component's samples are repeated
// over the positions they cover, as the format's reference decoder does
// when it upsamples.
struct Grid {
  uint32_t Dx = 1, Dy = 1;
  uint64_t X0 = 0, Y0 = 0;
  int64_t Width = 0, Height = 0;
};

Grid PictureGrid(const opj_image_t& img, uint32_t r) {
  bool same = true;
  for (uint32_t i = 1; i < img.numcomps; ++i)
    same = same && img.comps[i].dx == img.comps[0].dx && img.comps[i].dy == img.comps[0].dy;
  Grid g;
  g.Dx = same ? std::max<uint32_t>(img.comps[0].dx, 1) : 1;
  g.Dy = same ? std::max<uint32_t>(img.comps[0].dy, 1) : 1;
  g.X0 = CeilDiv(CeilDivPow2(img.x0, r), g.Dx);
  g.Y0 = CeilDiv(CeilDivPow2(img.y0, r), g.Dy);
  g.Width = int64_t(CeilDiv(CeilDivPow2(img.x1, r), g.Dx)) - int64_t(g.X0);
  g.Height = int64_t(CeilDiv(CeilDivPow2(img.y1, r), g.Dy)) - int64_t(g.Y0);
  return g;
}

// A component's samples at the decoded resolution: sample i of a row lies
// at position (X0 + i) x Dx of the reduced reference grid.
struct Extent {
  uint32_t Dx = 1, Dy = 1;
  uint64_t X0 = 0, Y0 = 0;
  int64_t Width = 0, Height = 0;
};

// The samples of a component inside the reference grid's rectangle
// [x0, x1) x [y0, y1) (the whole picture, or one tile).
Extent ComponentExtent(const opj_image_comp_t& c, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t r) {
  Extent e;
  e.Dx = std::max<uint32_t>(c.dx, 1);
  e.Dy = std::max<uint32_t>(c.dy, 1);
  e.X0 = CeilDivPow2(CeilDiv(x0, e.Dx), r);
  e.Y0 = CeilDivPow2(CeilDiv(y0, e.Dy), r);
  e.Width = int64_t(CeilDivPow2(CeilDiv(x1, e.Dx), r)) - int64_t(e.X0);
  e.Height = int64_t(CeilDivPow2(CeilDiv(y1, e.Dy), r)) - int64_t(e.Y0);
  return e;
}

// Bytes per sample in the library's tile data.
uint32_t SampleBytes(uint32_t prec) { return prec <= 8 ? 1 : prec <= 16 ? 2 : 4; }

// Sample of a component at a grid position: sample i covers the grid from
// (origin + i) x step; positions before the first sample or past the last
// take the nearest one.
int64_t SampleIndex(uint64_t gridPos, uint32_t step, uint64_t compOrigin, int64_t compSize) {
  const int64_t i = int64_t(gridPos / step) - int64_t(compOrigin);
  return compSize <= 0 ? 0 : std::clamp<int64_t>(i, 0, compSize - 1);
}

// --- samples to 8 bits ---

// One chosen channel's 8-bit values: the whole component's samples, or
// one row of a tile's.
struct Plane {
  std::vector<uint8_t> Data;
  int64_t Width = 0, Height = 0;
};

// The 8-bit value of each raw sample of 1 or 2 bytes (the library's tile
// data holds them as signed or unsigned integers of that size).
std::vector<uint8_t> ValueTable(const Channel& ch, const opj_image_comp_t& comp, bool inverted) {
  const uint32_t bytes = SampleBytes(comp.prec);
  if (bytes > 2) return {};
  std::vector<uint8_t> t(size_t(1) << (8 * bytes));
  for (size_t raw = 0; raw < t.size(); ++raw) {
    int64_t s = int64_t(raw);
    if (comp.sgnd) s = bytes == 1 ? int64_t(int8_t(raw)) : int64_t(int16_t(raw));
    t[raw] = ch.Value(s, inverted);
  }
  return t;
}

struct ChosenChannel {
  const Channel* Source = nullptr;
  std::vector<uint8_t> Table;  // empty for 4-byte samples
  bool Inverted = false;
  Plane Values;
};

// Writes one component's tile samples (w x h, `bytes` each) as 8-bit values
// into the plane, at the plane's column px and row py.
void FillPlane(const uint8_t* src, uint32_t bytes, int64_t w, int64_t h, ChosenChannel& ch, int64_t px, int64_t py) {
  Plane& p = ch.Values;
  for (int64_t y = 0; y < h; ++y, src += size_t(w) * bytes) {
    uint8_t* d = p.Data.data() + size_t(py + y) * size_t(p.Width) + size_t(px);
    if (bytes == 1) {
      for (int64_t x = 0; x < w; ++x) d[x] = ch.Table[src[x]];
    } else if (bytes == 2) {
      for (int64_t x = 0; x < w; ++x) {
        uint16_t v;
        std::memcpy(&v, src + 2 * x, 2);
        d[x] = ch.Table[v];
      }
    } else {
      for (int64_t x = 0; x < w; ++x) {
        int32_t v;
        std::memcpy(&v, src + 4 * x, 4);
        d[x] = ch.Source->Value(v, ch.Inverted);
      }
    }
  }
}

// One picture row of the chosen channels' 8-bit values (unused channels
// repeat the last), written into the bitmap row `d` from column x0 on.
using ChannelRows = std::array<const uint8_t*, 4>;

void ConvertRow(uint8_t* d, int64_t x0, int64_t w, TIEPixelFormat format, Space space, const ChannelRows& c,
                TIOParamsVals& params, std::vector<uint8_t>& cmyk) {
  if (format == ie1g) {
    // The rows start cleared: only set bits are written.
    for (int64_t x = 0; x < w; ++x)
      if (c[0][x]) d[(x0 + x) >> 3] |= uint8_t(0x80 >> ((x0 + x) & 7));
    return;
  }
  d += size_t(x0) * 3;
  switch (space) {
    case Space::Gray:
      for (int64_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = c[0][x];
      break;
    case Space::Rgb:
      for (int64_t x = 0; x < w; ++x, d += 3) {
        d[0] = c[2][x];
        d[1] = c[1][x];
        d[2] = c[0][x];
      }
      break;
    case Space::Ycc: {
      const TJ2000YccTables& t = J2000YccTables();
      for (int64_t x = 0; x < w; ++x, d += 3) {
        const int32_t yy = c[0][x];
        const uint8_t cb = c[1][x], cr = c[2][x];
        d[0] = uint8_t(std::clamp(yy + t.CbToB[cb], 0, 255));
        d[1] = uint8_t(std::clamp(yy + t.CbToG[cb] + t.CrToG[cr], 0, 255));
        d[2] = uint8_t(std::clamp(yy + t.CrToR[cr], 0, 255));
      }
      break;
    }
    case Space::Cmyk:
      // The channels hold 255 minus the ink, the row layout of the JPEG
      // reader's CMYK, and go through the same conversion.
      cmyk.resize(size_t(w) * 4);
      for (int64_t x = 0; x < w; ++x)
        for (size_t k = 0; k < 4; ++k) cmyk[size_t(x) * 4 + k] = c[k][x];
      ConvertRowColors(cmyk.data(), ierfCMYK, d, ierfBGR, int32_t(w), &params);
      break;
  }
}

// Where each picture column and row finds its value in a chosen channel's
// whole plane: the sample its component has at that grid position.
struct PlaneMap {
  std::vector<uint32_t> Col;
  std::vector<size_t> Row;  // offset of the row in the plane
};

PlaneMap MapOf(const Plane& p, const Extent& comp, const Grid& g) {
  PlaneMap m;
  m.Col.resize(size_t(g.Width));
  for (int64_t x = 0; x < g.Width; ++x) {
    const int64_t i = SampleIndex((g.X0 + uint64_t(x)) * g.Dx, comp.Dx, comp.X0, comp.Width);
    m.Col[size_t(x)] = uint32_t(std::clamp<int64_t>(i, 0, p.Width - 1));
  }
  m.Row.resize(size_t(g.Height));
  for (int64_t y = 0; y < g.Height; ++y) {
    const int64_t i = SampleIndex((g.Y0 + uint64_t(y)) * g.Dy, comp.Dy, comp.Y0, comp.Height);
    m.Row[size_t(y)] = size_t(std::clamp<int64_t>(i, 0, p.Height - 1)) * size_t(p.Width);
  }
  return m;
}

// The resolution levels every component has (the main header's; a tile
// may state its own, which the library then checks).
uint32_t ResolutionLevels(opj_codec_t* codec, uint32_t numcomps) {
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  if (!info) return 1;
  uint32_t levels = 33;
  if (info->m_default_tile_info.tccp_info)
    for (uint32_t i = 0; i < numcomps; ++i)
      levels = std::min(levels, info->m_default_tile_info.tccp_info[i].numresolutions);
  opj_destroy_cstr_info(&info);
  return std::max<uint32_t>(levels, 1);
}

// The reduction (a power of two) the parameters ask for, through the
// JPEG reader's scale: JPEG_Scale 2, 3 and 4 halve, quarter and eighth the
// picture; 0 picks the largest reduction that keeps it at least Width by
// Height (as the parameters stand before the load), full size when either
// is 0. The file's resolution levels bound it.
uint32_t ChooseReduction(const TIOParamsVals& params, const opj_image_t& img, uint32_t levels) {
  uint32_t r = 0;
  switch (params.JPEG_Scale) {
    case 2:
      r = 1;
      break;
    case 3:
      r = 2;
      break;
    case 4:
      r = 3;
      break;
    case 0:
      if (params.Width > 0 && params.Height > 0)
        while (r + 1 < levels) {
          const Grid g = PictureGrid(img, r + 1);
          if (g.Width < params.Width || g.Height < params.Height) break;
          ++r;
        }
      break;
    default:
      break;
  }
  return std::min(r, levels - 1);
}

// Why the walk of the layout refused the file, as the reason's text.
std::string LayoutFaultText(TJ2000LayoutFault f) {
  switch (f) {
    case TJ2000LayoutFault::Truncated:
      return "ends inside its header";
    case TJ2000LayoutFault::TooManyTiles:
      return "declares far more tiles and components than its data can fill";
    default:
      return "has a box or marker that contradicts the format";
  }
}

// The chosen channels: the colours (Count of them) and, after them, the
// opacity channel when the picture has one.
constexpr uint32_t kAlphaSlot = 4;

// Where the decoded tiles go: the chosen channels, converted into the
// bitmap as each tile comes (Direct: every chosen channel lies on the
// picture's own grid), or kept whole and converted at the end (a coarser
// channel is stretched over the grid, and its samples may come from the
// next tile).
struct TileTarget {
  const opj_image_t& Img;
  uint32_t R;  // the reduction: the decoded resolution is 1 / 2^R
  const Grid& Picture;
  std::array<ChosenChannel, 5>& Chosen;
  uint32_t Count;
  bool Alpha;
  bool Direct;
  Space Colour;
  TIEBitmap& Bitmap;
  TIOParamsVals& Params;
  std::vector<uint8_t> Scratch;
  // The components the library decodes (in ascending order): all of
  // them, or, where it is told to skip the rest, those of the chosen
  // channels.
  std::vector<uint32_t> Decoded;

  // The slots in use: the colours, then the opacity.
  std::vector<uint32_t> Slots() const {
    std::vector<uint32_t> s;
    for (uint32_t k = 0; k < Count; ++k) s.push_back(k);
    if (Alpha) s.push_back(kAlphaSlot);
    return s;
  }
};

// A rectangle on the reference grid: a tile, or the part of one that a
// step decodes.
struct TileBox {
  uint64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

// One step's samples: where each component's start, and their size (1, 2
// or 4 bytes, as signed or unsigned integers of that size).
struct StepSamples {
  std::vector<const uint8_t*> Data;
  std::vector<uint32_t> Bytes;
};

Extent TileExtent(const TileTarget& to, uint32_t component, const TileBox& t) {
  return ComponentExtent(to.Img.comps[component], t.X0, t.Y0, t.X1, t.Y1, to.R);
}
Extent WholeExtent(const TileTarget& to, uint32_t component) {
  return ComponentExtent(to.Img.comps[component], to.Img.x0, to.Img.y0, to.Img.x1, to.Img.y1, to.R);
}

// The samples of the library's tile data (one component after another);
// false when the sizes do not add up to `size`.
bool LocateComponents(const TileTarget& to, const TileBox& t, const uint8_t* data, uint64_t size, StepSamples& out) {
  uint64_t at = 0;
  out.Data.assign(to.Img.numcomps, nullptr);
  out.Bytes.assign(to.Img.numcomps, 1);
  for (uint32_t i = 0; i < to.Img.numcomps; ++i) {
    const Extent e = TileExtent(to, i, t);
    out.Data[i] = data + at;
    out.Bytes[i] = SampleBytes(to.Img.comps[i].prec);
    at += uint64_t(std::max<int64_t>(e.Width, 0)) * uint64_t(std::max<int64_t>(e.Height, 0)) * out.Bytes[i];
  }
  return at == size;
}

// Direct: the tile's rows go into the bitmap one at a time, each channel's
// row brought to 8 bits first.
void ConvertTile(TileTarget& to, const TileBox& t, const StepSamples& samples) {
  const uint32_t first = to.Chosen[0].Source->Component;
  const Extent tile = TileExtent(to, first, t), whole = WholeExtent(to, first);
  const int64_t x0 = int64_t(tile.X0 - whole.X0), y0 = int64_t(tile.Y0 - whole.Y0);
  const int64_t w = std::min(tile.Width, to.Picture.Width - x0), y1 = std::min(y0 + tile.Height, to.Picture.Height);
  if (w <= 0) return;
  ChannelRows rows{};
  const std::vector<uint32_t> slots = to.Slots();
  for (uint32_t k : slots) {
    Plane& p = to.Chosen[k].Values;
    p.Width = tile.Width;
    p.Height = 1;
    p.Data.resize(size_t(tile.Width));
  }
  for (uint32_t k = 0; k < 4; ++k) rows[k] = to.Chosen[std::min(k, to.Count - 1)].Values.Data.data();
  TIEBitmap* alpha = to.Alpha ? to.Bitmap.GetAlphaChannel() : nullptr;
  for (int64_t y = y0; y < y1; ++y) {
    for (uint32_t k : slots) {
      const uint32_t c = to.Chosen[k].Source->Component, bytes = samples.Bytes[c];
      FillPlane(samples.Data[c] + size_t(y - y0) * size_t(tile.Width) * bytes, bytes, tile.Width, 1, to.Chosen[k], 0,
                0);
    }
    ConvertRow(static_cast<uint8_t*>(to.Bitmap.GetScanlineForWrite(int32_t(y))), x0, w, to.Bitmap.PixelFormat,
               to.Colour, rows, to.Params, to.Scratch);
    if (alpha)
      std::memcpy(static_cast<uint8_t*>(alpha->GetScanlineForWrite(int32_t(y))) + x0,
                  to.Chosen[kAlphaSlot].Values.Data.data(), size_t(w));
  }
}

// Otherwise: the tile's samples go into the whole planes. False when they
// fall outside (no tile of a valid stream does).
bool StoreTile(TileTarget& to, const TileBox& t, const StepSamples& samples) {
  for (uint32_t k : to.Slots()) {
    const uint32_t c = to.Chosen[k].Source->Component;
    const Extent tile = TileExtent(to, c, t), whole = WholeExtent(to, c);
    const int64_t x0 = int64_t(tile.X0 - whole.X0), y0 = int64_t(tile.Y0 - whole.Y0);
    const Plane& p = to.Chosen[k].Values;
    if (x0 + tile.Width > p.Width || y0 + tile.Height > p.Height) return false;
    FillPlane(samples.Data[c], samples.Bytes[c], tile.Width, tile.Height, to.Chosen[k], x0, y0);
  }
  return true;
}

bool PlaceStep(TileTarget& to, const TileBox& t, const StepSamples& samples) {
  if (to.Direct) {
    ConvertTile(to, t, samples);
    return true;
  }
  return StoreTile(to, t, samples);
}

// The library's memory for decoding a rectangle: its samples as 32 bits,
// and about as much again for the wavelet's and code-blocks' work.
int64_t LibraryBytes(const TileTarget& to, const TileBox& t) {
  int64_t samples = 0;
  for (uint32_t i : to.Decoded) {
    const Extent e = TileExtent(to, i, t);
    samples += std::max<int64_t>(e.Width, 0) * std::max<int64_t>(e.Height, 0);
  }
  return samples * 4 * 2;
}

// Decodes the tiles one at a time. Between tiles it reports progress and
// stops at an abort. Returns the tiles decoded; `failed` is set when the
// library gave up (or handed back what it documents it does not).
uint64_t DecodeTiles(opj_codec_t* codec, opj_stream_t* s, TileTarget& to, TIOProgressRecord& progress, bool& failed) {
  std::vector<uint8_t> data;
  StepSamples samples;
  uint64_t decoded = 0;
  failed = false;
  TIEResourceCharge charge;
  while (!progress.IsAborting()) {
    OPJ_UINT32 index = 0, size = 0, comps = 0;
    OPJ_INT32 tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
    OPJ_BOOL more = OPJ_FALSE;
    if (!opj_read_tile_header(codec, s, &index, &size, &tx0, &ty0, &tx1, &ty1, &comps, &more)) {
      failed = true;
      break;
    }
    if (!more) break;
    const TileBox t{uint64_t(std::max(tx0, 0)), uint64_t(std::max(ty0, 0)), uint64_t(std::max(tx1, 0)),
                    uint64_t(std::max(ty1, 0))};
    // The library's own tile and our copy of it.
    if (!charge.Charge(LibraryBytes(to, t) + int64_t(size))) return decoded;
    try {
      data.resize(std::max<size_t>(size, 1));
    } catch (const std::bad_alloc&) {
      failed = true;
      break;
    }
    if (comps != to.Img.numcomps || !opj_decode_tile_data(codec, index, data.data(), size, s) ||
        !LocateComponents(to, t, data.data(), size, samples) || !PlaceStep(to, t, samples)) {
      failed = true;
      break;
    }
    progress.ReportRow(int64_t(++decoded));
  }
  return decoded;
}

// Large tiles that hold little data (a flat picture compresses to almost
// nothing, and so does a hostile file) are decoded a band of rows at a
// time (kJ2000BandSamples a band): the library's memory is that of one
// band, and an abort is seen between bands. Tiles of at least one byte of
// data per kJ2000DenseSamplesPerByte samples go to the library whole, their
// memory charged to the load.
struct BandPlan {
  bool Banded = false;
  uint32_t Tdx = 0, Tdy = 0, Tx0 = 0, Ty0 = 0, Across = 0;
};

int64_t BoxSamples(const TileTarget& to, const TileBox& t) { return LibraryBytes(to, t) / 8; }

TileBox TileOf(const BandPlan& plan, const opj_image_t& img, uint64_t tile) {
  const uint64_t p = tile % plan.Across, q = tile / plan.Across;
  return {std::max<uint64_t>(plan.Tx0 + p * plan.Tdx, img.x0), std::max<uint64_t>(plan.Ty0 + q * plan.Tdy, img.y0),
          std::min<uint64_t>(plan.Tx0 + (p + 1) * plan.Tdx, img.x1),
          std::min<uint64_t>(plan.Ty0 + (q + 1) * plan.Tdy, img.y1)};
}

// Whether the tiles are decoded in bands: the library is to skip some
// components (`skip`), or some tile with data is large and holds little
// of it, or holds only empty packets.
BandPlan PlanBands(opj_codec_t* codec, const TileTarget& to, const TJ2000Layout& layout, bool skip) {
  BandPlan plan;
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  if (!info) return plan;
  plan.Tdx = info->tdx;
  plan.Tdy = info->tdy;
  plan.Tx0 = info->tx0;
  plan.Ty0 = info->ty0;
  plan.Across = info->tw;
  opj_destroy_cstr_info(&info);
  if (plan.Tdx == 0 || plan.Tdy == 0 || plan.Across == 0) return plan;
  plan.Banded = skip;
  for (uint64_t t = 0; t < layout.TileBytes.size() && !plan.Banded; ++t) {
    if (layout.TileBytes[t] == 0) continue;
    const int64_t samples = BoxSamples(to, TileOf(plan, to.Img, t));
    plan.Banded = layout.Flat[t] ||
                  (samples > kJ2000BandSamples && int64_t(layout.TileBytes[t]) < samples / kJ2000DenseSamplesPerByte);
  }
  return plan;
}

// Each sample of a tile of only empty packets: every coefficient is zero,
// so after the inverse transforms each sample is the level shift (half
// the range of an unsigned component, 0 of a signed one).
// The samples are stored at the component's own width, as the library's
// would be after narrowing, so that they go through the channel's value
// table like decoded ones.
void FlatSamples(const TileTarget& to, const TileBox& t, std::vector<std::vector<uint8_t>>& planes, StepSamples& out) {
  planes.resize(to.Img.numcomps);
  out.Data.assign(to.Img.numcomps, nullptr);
  out.Bytes.assign(to.Img.numcomps, 4);
  for (uint32_t i : to.Decoded) {
    const Extent e = TileExtent(to, i, t);
    const opj_image_comp_t& c = to.Img.comps[i];
    const uint32_t bytes = SampleBytes(c.prec);
    const int32_t v = c.sgnd ? 0 : int32_t(uint32_t(1) << (std::clamp<uint32_t>(c.prec, 1, 31) - 1));
    const size_t count = size_t(std::max<int64_t>(e.Width, 0) * std::max<int64_t>(e.Height, 0));
    std::vector<uint8_t>& plane = planes[i];
    plane.resize(count * bytes);
    if (bytes == 1) {
      std::fill(plane.begin(), plane.end(), uint8_t(v));
    } else {
      uint8_t one[4];
      const uint16_t v16 = uint16_t(v);
      if (bytes == 2)
        std::memcpy(one, &v16, 2);
      else
        std::memcpy(one, &v, 4);
      for (size_t k = 0; k < count; ++k) std::memcpy(plane.data() + k * bytes, one, bytes);
    }
    out.Data[i] = plane.data();
    out.Bytes[i] = bytes;
  }
}

// The library decodes one band of a tile on its own codec: the main header
// is read again (its coding parameters, HeaderBytes, set up again) and
// only the tile-parts of the band's tile are decoded, only as far as the
// band needs, though the library sets up the whole tile's records
// (TileRecords) for each band.
struct BandDecoder {
  StreamIn& In;
  bool Jp2;
  uint32_t R;
  double HeaderBytes;
  const std::vector<double>& TileRecords;
  const std::vector<double>& BlockRows;  // BlockRowSamples of each tile the library decodes
};

bool DecodeBand(const BandDecoder& d, const TileTarget& to, const TileBox& t, TJ2000ImagePtr& out,
                StepSamples& samples) {
  d.In.pos = 0;
  TJ2000CodecPtr codec(opj_create_decompress(d.Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  TJ2000StreamPtr s(opj_stream_create(kJ2000StreamChunk, OPJ_TRUE));
  if (!codec || !s) return false;
  SilenceJ2000Codec(codec.get());
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  // The components as they are: the JP2 boxes are applied here.
  dp.flags |= OPJ_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG;
  opj_stream_set_read_function(s.get(), InRead);
  opj_stream_set_skip_function(s.get(), InSkip);
  opj_stream_set_seek_function(s.get(), InSeek);
  opj_stream_set_user_data(s.get(), &d.In, nullptr);
  opj_stream_set_user_data_length(s.get(), OPJ_UINT64(d.In.size));
  opj_image_t* raw = nullptr;
  const bool header = opj_setup_decoder(codec.get(), &dp) && opj_read_header(s.get(), codec.get(), &raw);
  out.reset(raw);
  if (!header || !out || out->numcomps != to.Img.numcomps) return false;
  if (to.Decoded.size() < out->numcomps &&
      !opj_set_decoded_components(codec.get(), OPJ_UINT32(to.Decoded.size()), to.Decoded.data(), OPJ_FALSE))
    return false;
  if (d.R > 0 && !opj_set_decoded_resolution_factor(codec.get(), d.R)) return false;
  if (!opj_set_decode_area(codec.get(), out.get(), OPJ_INT32(t.X0), OPJ_INT32(t.Y0), OPJ_INT32(t.X1),
                           OPJ_INT32(t.Y1)) ||
      !opj_decode(codec.get(), s.get(), out.get()))
    return false;
  // The decoded components, in the order asked for.
  if (out->numcomps != to.Decoded.size()) return false;
  samples.Data.assign(to.Img.numcomps, nullptr);
  samples.Bytes.assign(to.Img.numcomps, 4);
  for (uint32_t j = 0; j < out->numcomps; ++j) {
    const uint32_t i = to.Decoded[j];
    const Extent e = TileExtent(to, i, t);
    const opj_image_comp_t& c = out->comps[j];
    if (int64_t(c.w) != e.Width || int64_t(c.h) != e.Height || (!c.data && e.Width > 0 && e.Height > 0)) return false;
    samples.Data[i] = reinterpret_cast<const uint8_t*>(c.data);
  }
  return true;
}

// The samples of one row of code-blocks of every sub-band of each decoded
// component of the tile: what the library decodes beyond a band at an
// edge that cuts them (4 bytes each, held until the band is done).
double BlockRowSamples(const TileTarget& to, const TJ2000Layout& layout, uint64_t tile, const TileBox& box) {
  double samples = 0;
  for (uint32_t i : to.Decoded) {
    const opj_image_comp_t& c = to.Img.comps[i];
    samples += J2000BlockRowSamples(layout.StyleOf(tile, i), box.X0, box.Y0, box.X1, box.Y1,
                                    std::max<uint32_t>(c.dx, 1), std::max<uint32_t>(c.dy, 1), to.R);
  }
  return samples;
}

// Decodes the tiles with data, each in bands. Returns the tiles decoded.
uint64_t DecodeBands(const BandDecoder& d, const BandPlan& plan, TileTarget& to, const TJ2000Layout& layout,
                     TIOProgressRecord& progress, bool& failed) {
  failed = false;
  uint64_t decoded = 0, steps = 0;
  uint32_t dy = 1;
  for (uint32_t i = 0; i < to.Img.numcomps; ++i) dy = std::max(dy, to.Img.comps[i].dy);
  // Bands of whole rows of every component at the decoded resolution.
  const int64_t rowStep = int64_t(uint64_t(1) << d.R) * dy;
  TIEResourceCharge charge;
  std::vector<std::vector<uint8_t>> flat;
  for (uint64_t tile = 0; tile < layout.TileBytes.size(); ++tile) {
    if (layout.TileBytes[tile] == 0) continue;
    const TileBox box = TileOf(plan, to.Img, tile);
    if (box.X1 <= box.X0 || box.Y1 <= box.Y0) continue;
    // Rows of the reference grid per band: about kJ2000BandSamples samples, more
    // where what the library sets up again for each band, and the rows of
    // code-blocks it decodes whole where a band's edge cuts them, would
    // cost more than the band's samples.
    const double setup = layout.Flat[tile] ? 0 : d.HeaderBytes + d.TileRecords[tile];
    const double blockRows = d.BlockRows[tile];
    const int64_t perRow = std::max<int64_t>(BoxSamples(to, {box.X0, box.Y0, box.X1, box.Y0 + uint64_t(rowStep)}), 1);
    const int64_t bandSamples = std::max(kJ2000BandSamples, ToCharge(setup / 8 + blockRows));
    const uint64_t rows = uint64_t(std::max<int64_t>(bandSamples / perRow, 1) * rowStep);
    for (uint64_t y = box.Y0; y < box.Y1; y += rows) {
      if (progress.IsAborting()) return decoded;
      const TileBox band{box.X0, y, box.X1, std::min(y + rows, box.Y1)};
      const int64_t bytes = LibraryBytes(to, band);
      if (!charge.Charge(layout.Flat[tile] ? bytes / 2 : bytes * 2 + ToCharge(setup + 8 * blockRows))) return decoded;
      StepSamples samples;
      TJ2000ImagePtr image;
      if (layout.Flat[tile])
        FlatSamples(to, band, flat, samples);
      else if (!DecodeBand(d, to, band, image, samples)) {
        failed = true;
        return decoded;
      }
      if (!PlaceStep(to, band, samples)) {
        failed = true;
        return decoded;
      }
      progress.ReportRow(int64_t(++steps));
    }
    ++decoded;
  }
  return decoded;
}

// Otherwise, once every tile is in: each picture row gathers each chosen
// channel's values through its map, then converts.
void ConvertPlanes(TileTarget& to) {
  std::array<PlaneMap, 5> maps;
  std::array<std::vector<uint8_t>, 5> gathered;
  ChannelRows rows{};
  const std::vector<uint32_t> slots = to.Slots();
  for (uint32_t k : slots) {
    const ChosenChannel& c = to.Chosen[k];
    maps[k] = MapOf(c.Values, WholeExtent(to, c.Source->Component), to.Picture);
    gathered[k].resize(size_t(to.Picture.Width));
  }
  for (uint32_t k = 0; k < 4; ++k) rows[k] = gathered[std::min(k, to.Count - 1)].data();
  TIEBitmap* alpha = to.Alpha ? to.Bitmap.GetAlphaChannel() : nullptr;
  for (int64_t y = 0; y < to.Picture.Height; ++y) {
    for (uint32_t k : slots) {
      const uint8_t* plane = to.Chosen[k].Values.Data.data() + maps[k].Row[size_t(y)];
      const uint32_t* col = maps[k].Col.data();
      uint8_t* g = gathered[k].data();
      for (int64_t x = 0; x < to.Picture.Width; ++x) g[x] = plane[col[x]];
    }
    ConvertRow(static_cast<uint8_t*>(to.Bitmap.GetScanlineForWrite(int32_t(y))), 0, to.Picture.Width,
               to.Bitmap.PixelFormat, to.Colour, rows, to.Params, to.Scratch);
    if (alpha)
      std::memcpy(alpha->GetScanlineForWrite(int32_t(y)), gathered[kAlphaSlot].data(), size_t(to.Picture.Width));
  }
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
  const TIEStreamProbeSource src(stream);
  const bool jp2 = IsJp2Stream(src);
  if (!jp2 && !IsJ2kStream(src)) {
    progress.Abort(in.size < 12 ? iearTruncated : iearDamaged);
    return;
  }
  const TJ2000Layout layout = ScanJ2000Layout(src, jp2, progress);
  if (layout.Fault == TJ2000LayoutFault::Stopped) return;
  if (layout.Fault != TJ2000LayoutFault::None) {
    progress.Abort(layout.Fault == TJ2000LayoutFault::Truncated ? iearTruncated : iearDamaged,
                   LayoutFaultText(layout.Fault));
    return;
  }
  // A last tile-part that runs to the end of the data takes all of it but
  // the end marker's two bytes, which the library expects there: where
  // only the marker is missing, it is given one.
  if (layout.EndMarkerMissing) {
    in.Tail = {0xFF, 0xD9};
    in.TailSize = 2;
    in.size += 2;
  }
  // The library sets up the coding parameters of every declared tile
  // while it reads the main header, whether the tile has data or not:
  // counted (the walk refused a file whose bytes do not justify them), and
  // charged for as long as a codec holds them, before it is asked to.
  const double headerBytes = J2000HeaderBytes(layout.DeclaredTiles, layout.Components);
  TIEResourceCharge headerCharge;
  if (!headerCharge.Charge(ToCharge(headerBytes))) return;
  TJ2000CodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  TJ2000StreamPtr s(opj_stream_create(kJ2000StreamChunk, OPJ_TRUE));
  if (!codec || !s) {
    progress.Abort(iearTooLarge);
    return;
  }
  SilenceJ2000Codec(codec.get());
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  opj_stream_set_read_function(s.get(), InRead);
  opj_stream_set_skip_function(s.get(), InSkip);
  opj_stream_set_seek_function(s.get(), InSeek);
  opj_stream_set_user_data(s.get(), &in, nullptr);
  opj_stream_set_user_data_length(s.get(), OPJ_UINT64(in.size));
  opj_image_t* raw = nullptr;
  const bool header = opj_setup_decoder(codec.get(), &dp) && opj_read_header(s.get(), codec.get(), &raw);
  TJ2000ImagePtr img(raw);
  std::vector<Channel> channels;
  if (!header || !img || img->numcomps == 0 || img->x1 <= img->x0 || img->y1 <= img->y0) {
    progress.Abort(iearDamaged, "has a main header the decoder cannot read");
    return;
  }
  if (const std::string fault = ListChannels(*img, layout, channels); !fault.empty()) {
    progress.Abort(iearDamaged, fault);
    return;
  }
  // Lightness and two opponent axes: shown as RGB they are a picture in
  // false colours, so these are refused until they are converted.
  if (layout.EnumColourSpace == 14 || layout.EnumColourSpace == 19) {
    progress.Abort(iearUnsupported,
                   std::string("uses the ") + (layout.EnumColourSpace == 14 ? "CIELab" : "CIEJab") + " colour space");
    return;
  }
  // Four colour channels named by no colour space the reader applies
  // (only a profile whose header names no space it knows, say) could be
  // CMYK or anything else: not guessed.
  if (layout.UnusableColour &&
      std::count_if(channels.begin(), channels.end(), [](const Channel& c) { return !c.Opacity; }) >= 4) {
    progress.Abort(iearUnsupported, "has four or more colour channels in a colour space given only by a profile");
    return;
  }
  const Space space = ChooseSpace(*img, layout, channels.size());
  std::array<uint32_t, 4> chosenIndex{};
  if (!ChooseChannels(channels, space, chosenIndex)) {
    progress.Abort(iearDamaged, "has fewer than four channels for its CMYK colour space");
    return;
  }
  const uint32_t count = ColourCount(space);
  const uint32_t r = paramsOnly ? 0 : ChooseReduction(params, *img, ResolutionLevels(codec.get(), img->numcomps));
  const Grid full = PictureGrid(*img, 0), grid = PictureGrid(*img, r);
  const int64_t w = grid.Width, h = grid.Height;
  if (w <= 0 || h <= 0) {
    progress.Abort(iearDamaged, "has a picture without samples");
    return;
  }
  if (full.Width > kMaxImageSide || full.Height > kMaxImageSide) {
    progress.Abort(iearTooLarge, "is more than " + std::to_string(kMaxImageSide) + " pixels wide or high");
    return;
  }
  const uint32_t prec = channels[chosenIndex[0]].Depth;
  params.BitsPerSample = int32_t(std::clamp<uint32_t>(prec, 1, 16));
  params.SamplesPerPixel = int32_t(count);
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  params.JPEG_FullWidth = int32_t(full.Width);
  params.JPEG_FullHeight = int32_t(full.Height);
  params.JPEG_ScaleUsed = 1 << r;
  params.Width = int32_t(w);
  params.Height = int32_t(h);
  if (!layout.Profile.empty())
    params.GetInputICCProfile()->LoadFromBuffer(layout.Profile.data(), int64_t(layout.Profile.size()));
  if (paramsOnly) return;

  if (r > 0 && !opj_set_decoded_resolution_factor(codec.get(), r)) {
    progress.Abort(iearDamaged, "has a tile with fewer resolution levels than its main header");
    return;
  }
  // Every component is decoded, however many there are (the library
  // decodes tiles whole); only the chosen ones are kept, at one byte a
  // sample. The library keeps a tile's samples as 32 bits.
  int64_t sampleBytes = 0, coded = 0;
  for (uint32_t i = 0; i < img->numcomps; ++i) {
    const Extent e = ComponentExtent(img->comps[i], img->x0, img->y0, img->x1, img->y1, r);
    sampleBytes += (e.Width + 1) * (e.Height + 1) * 4;
  }
  for (size_t t = 0; t < layout.TileBytes.size(); ++t) coded += layout.Flat[t] ? 0 : int64_t(layout.TileBytes[t]);
  if (sampleBytes > kJ2000FreeSampleBytes &&
      !ClaimJustified(sampleBytes - kJ2000FreeSampleBytes, coded, kJ2000MaxSampleBytesPerDataByte)) {
    progress.Abort(iearTruncated, "describes a picture far larger than its data");
    return;
  }
  // The records the library sets up for each tile it decodes (tiles of
  // only empty packets do not go to it), all of them counted before the
  // first, against the coded bytes.
  std::vector<double> tileRecords(layout.TileBytes.size());
  double records = 0, largestRecords = 0;
  for (size_t t = 0; t < layout.TileBytes.size() && layout.CostsCounted; ++t)
    if (layout.TileBytes[t] != 0 && !layout.Flat[t]) {
      tileRecords[t] = RecordBytes(layout.Costs[t]);
      records += tileRecords[t];
      largestRecords = std::max(largestRecords, tileRecords[t]);
    }
  if (!layout.CostsCounted ||
      J2000Unjustified(records, kJ2000FreeRecordBytes, double(coded), kJ2000RecordBytesPerDataByte)) {
    progress.Abort(iearDamaged, "has far more code-blocks and precincts than its data can fill");
    return;
  }
  // Where every chosen channel lies on the picture's own grid, each tile
  // goes into the bitmap as it is decoded; otherwise (a coarser channel
  // is stretched over the grid, and its samples may come from the next
  // tile) the chosen channels are kept whole and converted at the end.
  bool direct = true;
  std::array<ChosenChannel, 5> chosen;
  // The first opacity channel becomes the picture's alpha.
  // The first opacity channel of the whole picture becomes its alpha;
  // opacity of one colour is left out.
  const auto opacity = std::find_if(channels.begin(), channels.end(), [](const Channel& c) { return c.WholeOpacity; });
  const bool alpha = opacity != channels.end();
  for (uint32_t k = 0; k < kAlphaSlot + 1; ++k) {
    if (k >= count && (k != kAlphaSlot || !alpha)) continue;
    const Channel& ch = k == kAlphaSlot ? *opacity : channels[chosenIndex[k]];
    const opj_image_comp_t& comp = img->comps[ch.Component];
    const Extent e = ComponentExtent(comp, img->x0, img->y0, img->x1, img->y1, r);
    if (e.Width <= 0 || e.Height <= 0) {
      progress.Abort(iearDamaged, "has a component without samples");
      return;
    }
    chosen[k].Source = &ch;
    chosen[k].Inverted = space == Space::Cmyk && k != kAlphaSlot;
    chosen[k].Table = ValueTable(ch, comp, chosen[k].Inverted);
    chosen[k].Values.Width = e.Width;
    chosen[k].Values.Height = e.Height;
    direct = direct && comp.dx == grid.Dx && comp.dy == grid.Dy;
  }
  // Only the components of the chosen channels are decoded where the
  // library can be told so: through the band decoder, whose codec reads
  // the main header again for each band, where that costs little, and
  // where no component transform ties components together (the library
  // does not apply it to a part of them). A tile decoded whole takes
  // every component, and the samples of those the picture does not use
  // must be justified by the data far more strictly than a picture's.
  std::vector<uint32_t> decode;
  for (uint32_t k = 0; k < kAlphaSlot + 1; ++k)
    if (chosen[k].Source) decode.push_back(chosen[k].Source->Component);
  std::sort(decode.begin(), decode.end());
  decode.erase(std::unique(decode.begin(), decode.end()), decode.end());
  const bool skip = decode.size() < img->numcomps && !layout.ComponentTransform &&
                    double(layout.TilesWithData) * headerBytes <= kJ2000FreeHeaderBytes;
  if (!skip) {
    double unusedBytes = 0;
    for (uint32_t i = 0; i < img->numcomps; ++i)
      if (!std::binary_search(decode.begin(), decode.end(), i)) {
        const Extent e = ComponentExtent(img->comps[i], img->x0, img->y0, img->x1, img->y1, r);
        unusedBytes += double(e.Width + 1) * double(e.Height + 1) * 4;
      }
    if (J2000Unjustified(unusedBytes, kJ2000FreeUnusedSampleBytes, double(coded), kJ2000UnusedSampleBytesPerDataByte)) {
      progress.Abort(iearDamaged, "has far more components than its data can fill");
      return;
    }
    decode.resize(img->numcomps);
    for (uint32_t i = 0; i < img->numcomps; ++i) decode[i] = i;
  }
  const bool bilevel = prec == 1 && space == Space::Gray && !alpha;
  TileTarget to{*img, r, grid, chosen, count, alpha, direct, space, bitmap, params, {}, std::move(decode)};
  const BandPlan plan = PlanBands(codec.get(), to, layout, skip);
  // The rows of code-blocks that every band of a tile holds whole, all of
  // them counted before the picture is allocated.
  std::vector<double> blockRows(layout.TileBytes.size());
  for (size_t t = 0; t < layout.TileBytes.size() && plan.Banded; ++t)
    if (layout.TileBytes[t] != 0 && !layout.Flat[t]) {
      blockRows[t] = BlockRowSamples(to, layout, t, TileOf(plan, *img, t));
      if (blockRows[t] > kJ2000FreeBlockRowSamples &&
          double(layout.TileBytes[t]) * kJ2000DenseSamplesPerByte < blockRows[t]) {
        progress.Abort(iearDamaged, "has code-blocks far larger than its data can fill");
        return;
      }
    }
  // The rows start cleared: a tile the library cannot decode leaves black.
  bool allocated = bitmap.AllocateCleared(int32_t(w), int32_t(h), bilevel ? ie1g : ie24RGB) &&
                   (!alpha || bitmap.GetAlphaChannel() != nullptr);
  try {
    for (uint32_t k : to.Slots())
      if (allocated && !direct)
        chosen[k].Values.Data.assign(size_t(chosen[k].Values.Width) * size_t(chosen[k].Values.Height), 0);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) {
    progress.Abort(iearTooLarge);
    return;
  }
  progress.Value = 0;
  bool failed = false;
  uint64_t decoded = 0;
  if (plan.Banded) {
    int64_t steps = 0;
    for (size_t t = 0; t < layout.TileBytes.size(); ++t)
      if (layout.TileBytes[t] != 0) {
        const TileBox box = TileOf(plan, *img, t);
        steps += std::max<int64_t>(1, BoxSamples(to, box) / kJ2000BandSamples + 1);
      }
    progress.PerUnit = 100.0 / double(std::max<int64_t>(steps, 1));
    decoded = DecodeBands({in, jp2, r, headerBytes, tileRecords, blockRows}, plan, to, layout, progress, failed);
  } else {
    // One tile's records at a time: the largest, charged before the first.
    TIEResourceCharge recordCharge;
    if (!recordCharge.Charge(ToCharge(largestRecords))) return;
    progress.PerUnit = 100.0 / double(std::max<uint64_t>(layout.TilesWithData, 1));
    decoded = DecodeTiles(codec.get(), s.get(), to, progress, failed);
  }
  if (progress.IsAborting()) {  // the owner's cancel, or the budget's refusal
    ReleaseInputTransform(params);
    return;
  }
  if (!direct) ConvertPlanes(to);
  // With colour management on, colours go through the profile's transform
  // as the JPEG reader's do: CMYK rows as they were converted, RGB and
  // YCbCr ones here; gray is left as it is.
  if (space == Space::Rgb || space == Space::Ycc) ApplyInputProfile(bitmap, params, progress);
  ReleaseInputTransform(params);
  if (alpha) bitmap.GetAlphaChannel()->SyncFull();
  // What was decoded stays. A code stream cut short is incomplete; any
  // other failure, on data that were all there, is damage. Every tile
  // decoded from data that end before the end marker, or from a code
  // stream that leaves tiles without data (the library decodes the tiles
  // it has), is a picture with parts missing.
  if (failed || decoded < layout.TilesWithData)
    progress.Abort(layout.DataEndEarly ? iearTruncated : iearDamaged,
                   layout.DataEndEarly ? "ends inside its tiles" : "has a tile the decoder cannot decode");
  else if (layout.DataEndEarly || layout.TilesMissing > 0)
    progress.Warn(iearTruncated);
}
