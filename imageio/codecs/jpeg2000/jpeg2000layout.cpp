#include "imageio/codecs/jpeg2000/jpeg2000layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg2000/jpeg2000bounds.h"
#include "imagemodel/ieprogress.h"

namespace {

constexpr uint16_t kSOC = 0xFF4F, kSIZ = 0xFF51, kCOD = 0xFF52, kCOC = 0xFF53, kSOT = 0xFF90, kSOD = 0xFF93,
                   kEOC = 0xFFD9;

// Reads of the walk through a window of the data: the walk reads a few
// bytes at a time, mostly forwards, and a read of the stream each time
// costs a system call or two (a code stream of 65,280 tile-parts spent most
// of a second in the kernel).
class TWindowedSource final : public TIEProbeSource {
 public:
  explicit TWindowedSource(const TIEProbeSource& src) : src_(src) {}
  uint64_t Size() const override { return src_.Size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    if (out.size() > kWindow) return src_.ReadAt(offset, out);
    if (offset < start_ || offset - start_ + out.size() > window_.size()) {
      window_.resize(kWindow);
      window_.resize(src_.ReadAt(offset, window_));
      start_ = offset;
    }
    const size_t n = size_t(std::min<uint64_t>(out.size(), window_.size() - (offset - start_)));
    if (n > 0) std::memcpy(out.data(), window_.data() + (offset - start_), n);
    return n;
  }

 private:
  static constexpr size_t kWindow = 64 << 10;
  const TIEProbeSource& src_;
  mutable std::vector<uint8_t> window_;
  mutable uint64_t start_ = 0;
};

// The owner's Cancel, looked at every kJ2000MarkersBetweenLooks steps of
// the walk (boxes, markers, tile-parts).
class TLooks {
 public:
  explicit TLooks(const TIOProgressRecord& progress) : progress_(progress) {}
  bool GoOn() {
    if (++steps_ % kJ2000MarkersBetweenLooks != 0) return true;
    progress_.ReportRow(0);  // an owner that polls its Cancel there
    return !progress_.IsAborting();
  }

 private:
  const TIOProgressRecord& progress_;
  uint64_t steps_ = 0;
};

struct Box {
  uint64_t at = 0, header = 0, length = 0;  // length includes the header
  std::array<char, 4> type{};
  bool toEnd = false;  // the length field said: to the end of the data
};

// The box at `at`, ending no later than `end`. False when its header is
// cut (truncated set) or its length is impossible.
bool ReadBox(const TIEProbeSource& src, uint64_t at, uint64_t end, Box& box, bool& truncated) {
  std::array<uint8_t, 16> h{};
  if (at + 8 > end || !src.ReadExact(at, std::span(h).first(8))) {
    truncated = true;
    return false;
  }
  box.at = at;
  box.header = 8;
  box.length = GetBe32(h.data());
  std::memcpy(box.type.data(), h.data() + 4, 4);
  if (box.length == 1) {
    if (at + 16 > end || !src.ReadExact(at, h)) {
      truncated = true;
      return false;
    }
    box.length = uint64_t(GetBe32(h.data() + 8)) << 32 | GetBe32(h.data() + 12);
    box.header = 16;
  } else if (box.length == 0) {
    box.length = end - at;
    box.toEnd = true;
  }
  return box.length >= box.header;
}

bool IsType(const Box& box, const char* type) { return std::memcmp(box.type.data(), type, 4) == 0; }

// The content of a small header box, or false (truncated set when the data
// end inside it).
bool BoxContent(const TIEProbeSource& src, const Box& box, std::vector<uint8_t>& out, bool& truncated) {
  const uint64_t n = box.length - box.header;
  if (n > kJ2000MaxHeaderBox) return false;
  out.resize(size_t(n));
  if (!src.ReadExact(box.at + box.header, out)) {
    truncated = true;
    return false;
  }
  return true;
}

// Each box is parsed into a value of its own, so that what one box
// declares (a palette's column depths) never meets another box's data.
bool ParsePalette(const std::vector<uint8_t>& b, TJ2000Palette& out) {
  if (b.size() < 3) return false;
  TJ2000Palette p;
  p.Entries = GetBe16(b.data());
  p.Columns = b[2];
  if (p.Entries == 0 || p.Entries > kJ2000MaxPaletteEntries || p.Columns == 0 || b.size() < 3 + p.Columns) return false;
  size_t bytesPerEntry = 0;
  for (uint32_t c = 0; c < p.Columns; ++c) {
    p.Depth.push_back(uint8_t((b[3 + c] & 0x7F) + 1));
    p.Signed.push_back((b[3 + c] & 0x80) != 0);
    bytesPerEntry += (p.Depth.back() + 7u) / 8;
  }
  size_t at = 3 + p.Columns;
  if (b.size() - at < bytesPerEntry * p.Entries) return false;
  p.Values.reserve(size_t(p.Entries) * p.Columns);
  for (uint32_t e = 0; e < p.Entries; ++e)
    for (uint32_t c = 0; c < p.Columns; ++c) {
      uint64_t v = 0;
      for (uint32_t i = 0; i < (p.Depth[c] + 7u) / 8; ++i) v = v << 8 | b[at++];
      // Signed values are in two's complement of their depth.
      if (p.Signed[c] && p.Depth[c] < 64 && (v >> (p.Depth[c] - 1)) & 1) v -= uint64_t(1) << p.Depth[c];
      p.Values.push_back(int64_t(v));
    }
  out = std::move(p);
  return true;
}

bool ParseComponentMapping(const std::vector<uint8_t>& b, std::vector<TJ2000ChannelSource>& out) {
  if (b.empty() || b.size() % 4 != 0) return false;
  std::vector<TJ2000ChannelSource> channels;
  for (size_t at = 0; at < b.size(); at += 4) {
    TJ2000ChannelSource s;
    s.Component = GetBe16(b.data() + at);
    if (b[at + 2] == 1)
      s.PaletteColumn = b[at + 3];
    else if (b[at + 2] != 0)
      return false;
    channels.push_back(s);
  }
  out = std::move(channels);
  return true;
}

bool ParseChannelDefs(const std::vector<uint8_t>& b, std::vector<TJ2000ChannelDef>& out) {
  if (b.size() < 2 || b.size() != 2 + size_t(GetBe16(b.data())) * 6) return false;
  std::vector<TJ2000ChannelDef> defs;
  for (size_t at = 2; at < b.size(); at += 6)
    defs.push_back({GetBe16(b.data() + at), GetBe16(b.data() + at + 2), GetBe16(b.data() + at + 4)});
  out = std::move(defs);
  return true;
}

// Which of the boxes that say how components become channels have been
// read: each counts once, the first of its kind, as in the library.
struct HeaderSeen {
  bool Header = false;     // the JP2 header box
  bool Colour = false;     // a colour box with an enumerated space
  bool AnyColour = false;  // any colour box
  bool Palette = false, Mapping = false, Defs = false;
};

// The colour space named in the header of the ICC profile that a colour
// box of method 2 or 3 holds after its three bytes of method, precedence
// and approximation, as an enumerated space: RGB 16, gray 17, CMYK 12;
// 0 for any other, or for a profile too short to have a header.
uint32_t ProfileSpace(const std::vector<uint8_t>& b) {
  constexpr size_t kProfileAt = 3, kIccHeader = 128, kSpaceAt = 16;
  if (b.size() < kProfileAt + kIccHeader) return 0;
  const uint8_t* sig = b.data() + kProfileAt + kSpaceAt;
  if (std::memcmp(sig, "RGB ", 4) == 0) return 16;
  if (std::memcmp(sig, "GRAY", 4) == 0) return 17;
  if (std::memcmp(sig, "CMYK", 4) == 0) return 12;
  return 0;
}

// One box that says how components become channels, inside the JP2 header
// box or (as the library reads it) after it at the top level. Of the
// colour boxes, the first with an enumerated space counts: a profile
// (method 2 or 3) or a vendor's space is no colour space the reader
// applies, and a later enumerated box still says what the samples are.
// The profile is kept where the first colour box gives one, as the format
// (and the library) take the first colour box as the file's.
void ParseChannelBox(const TIEProbeSource& src, const Box& box, TJ2000Layout& l, HeaderSeen& seen) {
  const bool colour = IsType(box, "colr") && !seen.Colour, palette = IsType(box, "pclr") && !seen.Palette,
             mapping = IsType(box, "cmap") && !seen.Mapping, defs = IsType(box, "cdef") && !seen.Defs;
  if (!colour && !palette && !mapping && !defs) return;
  bool truncated = false;
  std::vector<uint8_t> b;
  bool ok = BoxContent(src, box, b, truncated);
  if (ok && colour) {
    ok = b.size() >= 3;
    if (ok && !seen.AnyColour && (b[0] == 2 || b[0] == 3)) l.Profile.assign(b.begin() + 3, b.end());
    seen.AnyColour = seen.AnyColour || ok;
    if (ok && b[0] == 1) {
      ok = b.size() >= 7;
      if (ok) {
        l.EnumColourSpace = GetBe32(b.data() + 3);
        l.UnusableColour = false;
        seen.Colour = true;
      }
    } else if (ok && l.EnumColourSpace == 0) {
      const uint32_t space = b[0] == 2 || b[0] == 3 ? ProfileSpace(b) : 0;
      if (l.ProfileColourSpace == 0) l.ProfileColourSpace = space;
      l.UnusableColour = l.ProfileColourSpace == 0;
    }
  }
  if (ok && palette) ok = seen.Palette = ParsePalette(b, l.Palette);
  if (ok && mapping) ok = seen.Mapping = ParseComponentMapping(b, l.Channels);
  if (ok && defs) ok = seen.Defs = ParseChannelDefs(b, l.ChannelDefs);
  if (!ok) l.Fault = truncated ? TJ2000LayoutFault::Truncated : TJ2000LayoutFault::Damaged;
}

// The boxes inside the JP2 header box.
void ParseHeaderBox(const TIEProbeSource& src, const Box& header, TJ2000Layout& l, HeaderSeen& seen, TLooks& looks) {
  const uint64_t end = header.at + header.length;
  bool truncated = false;
  seen.Header = true;
  for (uint64_t at = header.at + header.header; at < end && l.Fault == TJ2000LayoutFault::None;) {
    if (!looks.GoOn()) {
      l.Fault = TJ2000LayoutFault::Stopped;
      return;
    }
    Box box;
    if (!ReadBox(src, at, end, box, truncated) || box.length > end - at) {
      l.Fault = truncated ? TJ2000LayoutFault::Truncated : TJ2000LayoutFault::Damaged;
      return;
    }
    at += box.length;
    ParseChannelBox(src, box, l, seen);
  }
}

// The JP2 boxes up to the contiguous code stream box; sets where the code
// stream starts and ends. Only the first header box counts; the header's
// own boxes found after it at the top level are read as the library reads
// them, those before it are not.
bool FindCodeStream(const TIEProbeSource& src, TJ2000Layout& l, uint64_t& end, TLooks& looks) {
  bool truncated = false;
  HeaderSeen seen;
  for (uint64_t at = 0;;) {
    if (!looks.GoOn()) {
      l.Fault = TJ2000LayoutFault::Stopped;
      return false;
    }
    Box box;
    if (!ReadBox(src, at, src.Size(), box, truncated)) break;
    if (IsType(box, "jp2c")) {
      l.CodeStreamStart = at + box.header;
      // A box that claims more than the data holds is a cut code stream:
      // the tile-part walk finds where.
      end = box.length > src.Size() - at ? src.Size() : at + box.length;
      return true;
    }
    if (box.toEnd) break;  // nothing can follow it: no code stream
    if (box.length > src.Size() - at) {
      truncated = true;
      break;
    }
    if (IsType(box, "jp2h") && !seen.Header)
      ParseHeaderBox(src, box, l, seen, looks);
    else if (seen.Header)
      ParseChannelBox(src, box, l, seen);
    if (l.Fault != TJ2000LayoutFault::None) return false;
    at += box.length;
  }
  l.Fault = truncated ? TJ2000LayoutFault::Truncated : TJ2000LayoutFault::Damaged;
  return false;
}

// The size marker's geometry: the picture's and the tiles' rectangles on
// the reference grid, and each kind of component subsampling.
struct SizeInfo {
  uint32_t X1 = 0, Y1 = 0, X0 = 0, Y0 = 0, TileW = 0, TileH = 0, TileX0 = 0, TileY0 = 0;
  uint64_t Across = 0, Down = 0;                            // tiles in a row, in a column
  std::vector<std::pair<uint8_t, uint8_t>> Steps;           // distinct (dx, dy)
  std::vector<std::pair<uint8_t, uint8_t>> ComponentSteps;  // each component's (dx, dy)

  // Tile column p's (or row q's) span on the reference grid.
  std::pair<uint64_t, uint64_t> Column(uint64_t p) const {
    return {std::max<uint64_t>(TileX0 + p * TileW, X0), std::min<uint64_t>(TileX0 + (p + 1) * TileW, X1)};
  }
  std::pair<uint64_t, uint64_t> Row(uint64_t q) const {
    return {std::max<uint64_t>(TileY0 + q * TileH, Y0), std::min<uint64_t>(TileY0 + (q + 1) * TileH, Y1)};
  }
};

// Whether a span of the reference grid holds a sample of a component with
// this step: some multiple of the step lies in it.
bool HoldsSample(std::pair<uint64_t, uint64_t> span, uint32_t step) {
  return (span.second + step - 1) / step > (span.first + step - 1) / step;
}

// The size marker: the tiles it declares and the components' steps.
bool ReadSize(const TIEProbeSource& src, TJ2000Layout& l, uint64_t end, SizeInfo& z) {
  std::array<uint8_t, 42> siz{};
  const uint64_t at = l.CodeStreamStart;
  if (at + siz.size() > end || !src.ReadExact(at, siz)) {
    l.Fault = TJ2000LayoutFault::Truncated;
    return false;
  }
  if (GetBe16(siz.data()) != kSOC || GetBe16(siz.data() + 2) != kSIZ) {
    l.Fault = TJ2000LayoutFault::Damaged;
    return false;
  }
  z.X1 = GetBe32(siz.data() + 8);
  z.Y1 = GetBe32(siz.data() + 12);
  z.X0 = GetBe32(siz.data() + 16);
  z.Y0 = GetBe32(siz.data() + 20);
  z.TileW = GetBe32(siz.data() + 24);
  z.TileH = GetBe32(siz.data() + 28);
  z.TileX0 = GetBe32(siz.data() + 32);
  z.TileY0 = GetBe32(siz.data() + 36);
  const uint32_t comps = GetBe16(siz.data() + 40);
  if (z.TileW == 0 || z.TileH == 0 || z.X1 <= z.TileX0 || z.Y1 <= z.TileY0 || z.X1 <= z.X0 || z.Y1 <= z.Y0 ||
      comps == 0) {
    l.Fault = TJ2000LayoutFault::Damaged;  // the library refuses these too
    return false;
  }
  z.Across = (z.X1 - z.TileX0 + uint64_t(z.TileW) - 1) / z.TileW;
  z.Down = (z.Y1 - z.TileY0 + uint64_t(z.TileH) - 1) / z.TileH;
  // The library refuses more tiles than a tile index can name. What it
  // sets up for those it takes is for the reader to count.
  if (z.Across > kJ2000MaxTiles || z.Down > kJ2000MaxTiles || z.Across * z.Down > kJ2000MaxTiles) {
    l.Fault = TJ2000LayoutFault::Damaged;
    return false;
  }
  l.DeclaredTiles = z.Across * z.Down;
  l.Components = comps;
  std::vector<uint8_t> c(size_t(comps) * 3);
  if (at + siz.size() + c.size() > end || !src.ReadExact(at + siz.size(), c)) {
    l.Fault = TJ2000LayoutFault::Truncated;
    return false;
  }
  for (uint32_t i = 0; i < comps; ++i) {
    const std::pair<uint8_t, uint8_t> step{c[3 * i + 1], c[3 * i + 2]};
    if (step.first == 0 || step.second == 0) {
      l.Fault = TJ2000LayoutFault::Damaged;
      return false;
    }
    if (std::find(z.Steps.begin(), z.Steps.end(), step) == z.Steps.end()) z.Steps.push_back(step);
    z.ComponentSteps.push_back(step);
  }
  return true;
}

// Whether tile t holds a sample of any component.
bool TileHoldsSamples(const SizeInfo& z, uint64_t t) {
  const auto col = z.Column(t % z.Across), row = z.Row(t / z.Across);
  for (const auto& [dx, dy] : z.Steps)
    if (HoldsSample(col, dx) && HoldsSample(row, dy)) return true;
  return false;
}

// --- what the library sets up per tile ---

// The coding styles of the main header or of one tile's tile-part
// headers: the style of every component (COD) with its layer count, and
// the styles of single components (COC).
struct Styles {
  std::optional<TJ2000CodingStyle> All;
  uint32_t Layers = 1;
  bool Transform = false;  // the multiple-component transform
  std::map<uint32_t, TJ2000CodingStyle> One;
};

// The part of COD and COC after their own fields: levels, code-block
// size and style, the wavelet, and the precinct sizes when `precincts`.
bool ParseStyle(std::span<const uint8_t> b, bool precincts, TJ2000CodingStyle& out) {
  if (b.size() < 5) return false;
  TJ2000CodingStyle c;
  c.Levels = std::min<uint32_t>(b[0], kJ2000MaxLevels);
  c.BlockW = (b[1] & 0x0F) + 2u;
  c.BlockH = (b[2] & 0x0F) + 2u;
  for (uint32_t r = 0; r <= c.Levels; ++r) {
    uint8_t v = 0xFF;
    if (precincts) {
      if (b.size() < 5 + size_t(r) + 1) return false;
      v = b[5 + r];
    }
    c.PrecW[r] = precincts ? v & 0x0F : 15;
    c.PrecH[r] = precincts ? v >> 4 : 15;
  }
  out = c;
  return true;
}

// A COD or COC segment's content (after its length) into `s`; a segment
// the library would refuse is left out (the library says what it thinks
// of it).
void ParseStyleMarker(uint16_t marker, std::span<const uint8_t> b, uint32_t comps, Styles& s) {
  TJ2000CodingStyle c;
  if (marker == kCOD) {
    if (b.size() >= 5 && ParseStyle(b.subspan(5), (b[0] & 1) != 0, c)) {
      s.All = c;
      s.Layers = std::max<uint32_t>(GetBe16(b.data() + 2), 1);
      s.Transform = b[4] != 0;
    }
    return;
  }
  const size_t n = comps < 257 ? 1 : 2;
  if (b.size() < n + 1) return;
  const uint32_t comp = n == 1 ? b[0] : GetBe16(b.data());
  if (comp < comps && ParseStyle(b.subspan(n + 1), (b[n] & 1) != 0, c)) s.One[comp] = c;
}

int64_t CeilShift(int64_t a, uint32_t n) { return (a + (int64_t(1) << n) - 1) >> n; }

// One sub-band of a tile-component as the library lays it out: its
// resolution's precincts (Across x Down), its samples [X0, X1) x [Y0, Y1)
// and its code-blocks' exponents (no larger than half a precinct above
// the lowest resolution). Band 0 is the lowest resolution's only one, 1
// to 3 those of a higher resolution.
struct SubBand {
  uint32_t Band = 0;
  double Across = 0, Down = 0;
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  uint32_t BlockW = 0, BlockH = 0;
};

// Each sub-band of a component of step (dx, dy) in the tile [x0, x1) x
// [y0, y1) of the reference grid, resolutions 0 to `top`.
template <class Visit>
void ForEachSubBand(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t dx, uint32_t dy,
                    const TJ2000CodingStyle& c, uint32_t top, Visit visit) {
  const int64_t cx0 = int64_t((x0 + dx - 1) / dx), cy0 = int64_t((y0 + dy - 1) / dy);
  const int64_t cx1 = int64_t((x1 + dx - 1) / dx), cy1 = int64_t((y1 + dy - 1) / dy);
  for (uint32_t r = 0; r <= std::min(c.Levels, top); ++r) {
    const uint32_t n = c.Levels - r;
    const int64_t rx0 = CeilShift(cx0, n), ry0 = CeilShift(cy0, n), rx1 = CeilShift(cx1, n), ry1 = CeilShift(cy1, n);
    const uint32_t pw = c.PrecW[r], ph = c.PrecH[r];
    SubBand s;
    s.Across = rx0 == rx1 ? 0 : double(CeilShift(rx1, pw) - (rx0 >> pw));
    s.Down = ry0 == ry1 ? 0 : double(CeilShift(ry1, ph) - (ry0 >> ph));
    s.BlockW = std::min(c.BlockW, r == 0 ? pw : std::max<uint32_t>(pw, 1) - 1);
    s.BlockH = std::min(c.BlockH, r == 0 ? ph : std::max<uint32_t>(ph, 1) - 1);
    for (s.Band = r == 0 ? 0 : 1; s.Band <= (r == 0 ? 0u : 3u); ++s.Band) {
      s.X0 = rx0, s.Y0 = ry0, s.X1 = rx1, s.Y1 = ry1;
      if (r > 0) {
        // Sub-band (xo, yo) of decomposition level n + 1.
        const int64_t ox = (s.Band & 1) ? int64_t(1) << n : 0, oy = (s.Band & 2) ? int64_t(1) << n : 0;
        s.X0 = CeilShift(cx0 - ox, n + 1);
        s.X1 = CeilShift(cx1 - ox, n + 1);
        s.Y0 = CeilShift(cy0 - oy, n + 1);
        s.Y1 = CeilShift(cy1 - oy, n + 1);
      }
      visit(s);
    }
  }
}

// Code-blocks, precincts and packets (of one layer) of a component of
// step (dx, dy) in the tile [x0, x1) x [y0, y1) of the reference grid:
// precincts per resolution, a precinct record for each sub-band in each,
// code-blocks over each sub-band.
TJ2000TileCost ComponentCost(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t dx, uint32_t dy,
                             const TJ2000CodingStyle& c) {
  TJ2000TileCost cost;
  ForEachSubBand(x0, y0, x1, y1, dx, dy, c, c.Levels, [&](const SubBand& s) {
    if (s.Band <= 1) cost.Packets += s.Across * s.Down;
    cost.Precincts += s.Across * s.Down;
    if (s.X1 > s.X0 && s.Y1 > s.Y0)
      cost.Blocks += double(CeilShift(s.X1, s.BlockW) - (s.X0 >> s.BlockW)) *
                     double(CeilShift(s.Y1, s.BlockH) - (s.Y0 >> s.BlockH));
  });
  return cost;
}

// Components that share a step and a coding style: counted once.
struct Group {
  uint32_t Dx = 1, Dy = 1;
  const TJ2000CodingStyle* Style = nullptr;
  uint64_t Count = 0;
};

// The coding style of component i: a tile's own styles (`tile`, may be
// null) before the main header's, a component's own before the one of
// every component.
const TJ2000CodingStyle* StyleOf(uint32_t i, const Styles& main, const Styles* tile) {
  static const TJ2000CodingStyle fallback;
  const TJ2000CodingStyle* c = main.All ? &*main.All : &fallback;
  if (const auto m = main.One.find(i); m != main.One.end()) c = &m->second;
  if (tile && tile->All) c = &*tile->All;
  if (tile)
    if (const auto m = tile->One.find(i); m != tile->One.end()) c = &m->second;
  return c;
}

// The components grouped by step and coding style.
std::vector<Group> GroupComponents(const SizeInfo& z, uint32_t comps, const Styles& main, const Styles* tile) {
  std::map<std::vector<uint8_t>, Group> grouped;
  for (uint32_t i = 0; i < comps; ++i) {
    const TJ2000CodingStyle* c = StyleOf(i, main, tile);
    std::vector<uint8_t> key = {z.ComponentSteps[i].first, z.ComponentSteps[i].second, uint8_t(c->Levels),
                                uint8_t(c->BlockW), uint8_t(c->BlockH)};
    key.insert(key.end(), c->PrecW.begin(), c->PrecW.begin() + c->Levels + 1);
    key.insert(key.end(), c->PrecH.begin(), c->PrecH.begin() + c->Levels + 1);
    Group& g = grouped[key];
    g = {z.ComponentSteps[i].first, z.ComponentSteps[i].second, c, g.Count + 1};
  }
  std::vector<Group> out;
  for (const auto& [key, g] : grouped) out.push_back(g);
  return out;
}

// Each tile with data, its components in groups (the main header's
// grouping, unless the tile has styles of its own).
void CountCosts(TJ2000Layout& l, const SizeInfo& z, const Styles& main, const std::map<uint32_t, Styles>& tiles) {
  l.Costs.assign(size_t(l.DeclaredTiles), {});
  const std::vector<Group> mainGroups = GroupComponents(z, l.Components, main, nullptr);
  l.ComponentTransform = main.Transform;
  for (const auto& [tile, styles] : tiles) l.ComponentTransform = l.ComponentTransform || styles.Transform;
  // Each component's style kept for the reader, an entry per distinct one.
  std::map<const TJ2000CodingStyle*, uint32_t> index;
  const auto keep = [&](const Styles* tile) {
    std::vector<uint32_t> of(l.Components);
    for (uint32_t i = 0; i < l.Components; ++i) {
      const TJ2000CodingStyle* c = StyleOf(i, main, tile);
      const auto [at, added] = index.emplace(c, uint32_t(l.Styles.size()));
      if (added) l.Styles.push_back(*c);
      of[i] = at->second;
    }
    return of;
  };
  l.MainStyles = keep(nullptr);
  uint64_t counted = 0;
  for (uint64_t t = 0; t < l.DeclaredTiles; ++t) {
    if (l.TileBytes[size_t(t)] == 0) continue;
    const auto own = tiles.find(uint32_t(t));
    std::vector<Group> ownGroups;
    if (own != tiles.end()) {
      counted += l.Components;
      if (counted > kJ2000MaxCountedGroups) return;
      ownGroups = GroupComponents(z, l.Components, main, &own->second);
      l.TileStyles[t] = keep(&own->second);
    }
    const std::vector<Group>& groups = own != tiles.end() ? ownGroups : mainGroups;
    const uint32_t layers = own != tiles.end() && own->second.All ? own->second.Layers : main.Layers;
    counted += groups.size();
    if (counted > kJ2000MaxCountedGroups) return;
    const auto col = z.Column(t % z.Across), row = z.Row(t / z.Across);
    TJ2000TileCost& cost = l.Costs[size_t(t)];
    for (const Group& g : groups) {
      const TJ2000TileCost one = ComponentCost(col.first, row.first, col.second, row.second, g.Dx, g.Dy, *g.Style);
      cost.Blocks += one.Blocks * double(g.Count);
      cost.Precincts += one.Precincts * double(g.Count);
      cost.Packets += one.Packets * double(g.Count) * layers;
    }
  }
  l.CostsCounted = true;
}

// The COD or COC segment at `pos` (its marker there), read into `styles`
// when the data hold it.
void ReadStyleMarker(const TIEProbeSource& src, uint16_t marker, uint64_t pos, uint64_t end, uint32_t comps,
                     Styles& styles) {
  std::array<uint8_t, 2> len{};
  if (pos + 4 > end || !src.ReadExact(pos + 2, len) || GetBe16(len.data()) < 2) return;
  std::vector<uint8_t> b(GetBe16(len.data()) - 2u);
  if (pos + 4 + b.size() > end || !src.ReadExact(pos + 4, b)) return;
  ParseStyleMarker(marker, b, comps, styles);
}

// The coding styles a tile-part header (from `at`, after the start-of-tile
// segment, up to the start-of-data marker) gives its tile.
void ReadTilePartStyles(const TIEProbeSource& src, uint64_t at, uint64_t bodyEnd, uint32_t comps,
                        std::map<uint32_t, Styles>& tiles, uint32_t tile, uint32_t mainLayers) {
  for (;;) {
    std::array<uint8_t, 4> m{};
    if (at + 4 > bodyEnd || !src.ReadExact(at, m)) return;
    const uint16_t marker = GetBe16(m.data());
    if (marker == kSOD || m[0] != 0xFF || GetBe16(m.data() + 2) < 2) return;
    if (marker == kCOD || marker == kCOC) {
      if (!tiles.count(tile)) tiles[tile].Layers = mainLayers;
      ReadStyleMarker(src, marker, at, bodyEnd, comps, tiles[tile]);
    }
    at += 2 + GetBe16(m.data() + 2);
  }
}

// Main-header markers that change what a packet's bytes mean: packed
// packet headers (the packets' first bits are elsewhere) and the
// multiple-component transforms of the extensions.
bool ChangesPackets(uint16_t marker) { return marker == 0xFF60 || (marker >= 0xFF74 && marker <= 0xFF77); }

// The main header's marker segments up to the first tile-part. Markers
// 0xFF30 to 0xFF3F carry no length. `flatPossible` is cleared by a marker
// that changes what a packet's bytes mean.
bool SkipMainHeader(const TIEProbeSource& src, TJ2000Layout& l, uint64_t end, uint64_t& pos, bool& flatPossible,
                    Styles& styles, TLooks& looks) {
  for (pos = l.CodeStreamStart + 2;;) {
    if (!looks.GoOn()) {
      l.Fault = TJ2000LayoutFault::Stopped;
      return false;
    }
    std::array<uint8_t, 4> m{};
    if (pos + 4 > end || !src.ReadExact(pos, m)) {
      l.Fault = TJ2000LayoutFault::Truncated;
      return false;
    }
    const uint16_t marker = GetBe16(m.data());
    if (marker == kSOT) return true;
    if (marker >= 0xFF30 && marker <= 0xFF3F) {
      pos += 2;
      continue;
    }
    if (m[0] != 0xFF || GetBe16(m.data() + 2) < 2) {
      l.Fault = TJ2000LayoutFault::Damaged;
      return false;
    }
    if (ChangesPackets(marker)) flatPossible = false;
    if (marker == kCOD || marker == kCOC) ReadStyleMarker(src, marker, pos, end, l.Components, styles);
    pos += 2 + GetBe16(m.data() + 2);
  }
}

// Whether the tile-part at `pos` (its body ending at `bodyEnd`) holds only
// empty packets: the start-of-data marker follows its start-of-tile marker
// directly (no header marker changes the coding), and every byte of its
// body has its top bit clear, so every packet header read from it begins
// with the zero bit of an empty packet and ends in the same byte.
bool OnlyEmptyPackets(const TIEProbeSource& src, uint64_t pos, uint64_t bodyEnd) {
  std::array<uint8_t, 2> sod{};
  if (!src.ReadExact(pos + 12, sod) || GetBe16(sod.data()) != 0xFF93) return false;
  uint64_t at = pos + kJ2000MinTilePart;
  if (bodyEnd < at || bodyEnd - at > kJ2000MaxFlatBody) return false;
  std::array<uint8_t, 4096> chunk{};
  while (at < bodyEnd) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), bodyEnd - at));
    if (!src.ReadExact(at, std::span(chunk).first(n))) return false;
    for (size_t i = 0; i < n; ++i)
      if (chunk[i] & 0x80) return false;
    at += n;
  }
  return true;
}

// Follows the tile-parts by their lengths: which tiles hold data, whether
// the data end before the end-of-code-stream marker, and which large tiles
// hold only empty packets.
void WalkTileParts(const TIEProbeSource& src, TJ2000Layout& l, const SizeInfo& z, uint64_t end, uint64_t pos,
                   bool flatPossible, const Styles& main, TLooks& looks) {
  std::map<uint32_t, Styles> tileStyles;
  std::vector<bool> seen(size_t(l.DeclaredTiles));
  l.Flat.assign(size_t(l.DeclaredTiles), false);
  l.TileBytes.assign(size_t(l.DeclaredTiles), 0);
  const auto visit = [&](uint32_t tile, uint64_t at, uint64_t bodyEnd) {
    if (!seen[tile]) {
      seen[tile] = true;
      ++l.TilesWithData;
      const auto col = z.Column(tile % z.Across), row = z.Row(tile / z.Across);
      l.Flat[tile] = flatPossible && col.second > col.first && row.second > row.first &&
                     (col.second - col.first) * (row.second - row.first) >= kJ2000FlatCheckArea;
    }
    l.TileBytes[tile] += bodyEnd - at;
    if (l.Flat[tile]) l.Flat[tile] = OnlyEmptyPackets(src, at, bodyEnd);
    ReadTilePartStyles(src, at + 12, bodyEnd, l.Components, tileStyles, tile, main.Layers);
  };
  const auto finish = [&] {
    for (uint64_t t = 0; t < l.DeclaredTiles; ++t) {
      const bool samples = TileHoldsSamples(z, t);
      l.TilesWithSamples += samples;
      l.TilesMissing += samples && !seen[size_t(t)];
    }
    CountCosts(l, z, main, tileStyles);
  };
  for (;;) {
    if (!looks.GoOn()) {
      l.Fault = TJ2000LayoutFault::Stopped;
      return;
    }
    std::array<uint8_t, 12> sot{};
    if (pos + 2 > end || !src.ReadExact(pos, std::span(sot).first(2))) {
      l.DataEndEarly = true;  // no end-of-code-stream marker
      return finish();
    }
    const uint16_t marker = GetBe16(sot.data());
    if (marker == kEOC) return finish();
    if (marker != kSOT) {
      // The library expects a marker there as well and gives up.
      l.Fault = TJ2000LayoutFault::Damaged;
      return;
    }
    if (pos + sot.size() > end || !src.ReadExact(pos, sot)) {
      l.DataEndEarly = true;
      return finish();
    }
    const uint32_t tile = GetBe16(sot.data() + 4), length = GetBe32(sot.data() + 6);
    if (tile >= l.DeclaredTiles || (length != 0 && length < kJ2000MinTilePart)) {
      l.Fault = TJ2000LayoutFault::Damaged;
      return;
    }
    if (length == 0) {
      // The last tile-part, running to the end of the code stream.
      std::array<uint8_t, 2> last{};
      l.DataEndEarly = !(src.ReadExact(end - 2, last) && GetBe16(last.data()) == kEOC);
      l.EndMarkerMissing = l.DataEndEarly;
      visit(tile, pos, l.DataEndEarly ? end : end - 2);
      return finish();
    }
    visit(tile, pos, std::min<uint64_t>(pos + length, end));
    if (length > end - pos) {
      l.DataEndEarly = true;
      return finish();
    }
    pos += length;
  }
}

}  // namespace

double J2000BlockRowSamples(const TJ2000CodingStyle& c, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t dx,
                            uint32_t dy, uint32_t r) {
  double samples = 0;
  ForEachSubBand(x0, y0, x1, y1, dx, dy, c, c.Levels - std::min(r, c.Levels), [&](const SubBand& s) {
    if (s.X1 > s.X0 && s.Y1 > s.Y0)
      samples += double(s.X1 - s.X0) * double(std::min<int64_t>(int64_t(1) << s.BlockH, s.Y1 - s.Y0));
  });
  return samples;
}

TJ2000Layout ScanJ2000Layout(const TIEProbeSource& data, bool jp2, const TIOProgressRecord& progress) {
  const TWindowedSource src(data);
  TLooks looks(progress);
  TJ2000Layout l;
  uint64_t end = src.Size(), pos = 0;
  if (jp2 && !FindCodeStream(src, l, end, looks)) return l;
  SizeInfo z;
  bool flatPossible = true;
  Styles main;
  if (!ReadSize(src, l, end, z) || !SkipMainHeader(src, l, end, pos, flatPossible, main, looks)) return l;
  // What the library sets up for the declared tiles is known now: a file
  // that declares far more than its bytes justify is refused before its
  // tile-parts (as many as the tiles, or more) are walked.
  if (J2000Unjustified(J2000HeaderBytes(l.DeclaredTiles, l.Components), kJ2000FreeHeaderBytes,
                       double(src.Size() - l.CodeStreamStart), kJ2000HeaderBytesPerDataByte)) {
    l.Fault = TJ2000LayoutFault::TooManyTiles;
    return l;
  }
  WalkTileParts(src, l, z, end, pos, flatPossible, main, looks);
  return l;
}
