#include "imageio/codecs/jpeg2000/jpeg2000layout.h"

#include <array>
#include <cstring>
#include <span>

#include "imageio/byteorder.h"

namespace {

constexpr uint16_t kSOC = 0xFF4F, kSIZ = 0xFF51, kSOT = 0xFF90, kEOC = 0xFFD9;
// The start-of-tile marker segment (12 bytes) and the start-of-data marker:
// the least a tile-part can be.
constexpr uint64_t kMinTilePart = 14;
// The header boxes read here are small (a palette of 1024 entries and 255
// columns takes about 1.3 MB); a larger one is no box of this format.
constexpr uint64_t kMaxHeaderBox = 2 << 20;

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
  if (n > kMaxHeaderBox) return false;
  out.resize(size_t(n));
  if (!src.ReadExact(box.at + box.header, out)) {
    truncated = true;
    return false;
  }
  return true;
}

bool ParsePalette(const std::vector<uint8_t>& b, TJ2000Palette& p) {
  if (b.size() < 3) return false;
  p.Entries = GetBe16(b.data());
  p.Columns = b[2];
  if (p.Entries == 0 || p.Entries > 1024 || p.Columns == 0 || b.size() < 3 + p.Columns) return false;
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
  return true;
}

bool ParseComponentMapping(const std::vector<uint8_t>& b, std::vector<TJ2000ChannelSource>& channels) {
  if (b.empty() || b.size() % 4 != 0) return false;
  for (size_t at = 0; at < b.size(); at += 4) {
    TJ2000ChannelSource s;
    s.Component = GetBe16(b.data() + at);
    if (b[at + 2] == 1)
      s.PaletteColumn = b[at + 3];
    else if (b[at + 2] != 0)
      return false;
    channels.push_back(s);
  }
  return true;
}

bool ParseChannelDefs(const std::vector<uint8_t>& b, std::vector<TJ2000ChannelDef>& defs) {
  if (b.size() < 2 || b.size() != 2 + size_t(GetBe16(b.data())) * 6) return false;
  for (size_t at = 2; at < b.size(); at += 6)
    defs.push_back({GetBe16(b.data() + at), GetBe16(b.data() + at + 2), GetBe16(b.data() + at + 4)});
  return true;
}

// The boxes inside the JP2 header box that say how components become
// channels. Only the first colour box counts, as the format has it.
void ParseHeaderBox(const TIEProbeSource& src, const Box& header, TJ2000Layout& l) {
  const uint64_t end = header.at + header.length;
  bool colourSeen = false, truncated = false;
  std::vector<uint8_t> b;
  for (uint64_t at = header.at + header.header; at < end && l.Fault == TJ2000LayoutFault::None;) {
    Box box;
    if (!ReadBox(src, at, end, box, truncated) || box.length > end - at) {
      l.Fault = truncated ? TJ2000LayoutFault::Truncated : TJ2000LayoutFault::Damaged;
      return;
    }
    at += box.length;
    const bool colour = IsType(box, "colr") && !colourSeen, palette = IsType(box, "pclr"),
               mapping = IsType(box, "cmap"), defs = IsType(box, "cdef");
    if (!colour && !palette && !mapping && !defs) continue;
    bool ok = BoxContent(src, box, b, truncated);
    if (ok && colour) {
      colourSeen = true;
      ok = b.size() >= 3;
      if (ok && b[0] == 1) {
        ok = b.size() >= 7;
        if (ok) l.EnumColourSpace = GetBe32(b.data() + 3);
      }
    }
    if (ok && palette) ok = ParsePalette(b, l.Palette);
    if (ok && mapping) ok = ParseComponentMapping(b, l.Channels);
    if (ok && defs) ok = ParseChannelDefs(b, l.ChannelDefs);
    if (!ok) l.Fault = truncated ? TJ2000LayoutFault::Truncated : TJ2000LayoutFault::Damaged;
  }
}

// The JP2 boxes up to the contiguous code stream box; sets where the code
// stream starts and ends.
bool FindCodeStream(const TIEProbeSource& src, TJ2000Layout& l, uint64_t& end) {
  bool truncated = false;
  for (uint64_t at = 0;;) {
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
    if (IsType(box, "jp2h")) {
      ParseHeaderBox(src, box, l);
      if (l.Fault != TJ2000LayoutFault::None) return false;
    }
    at += box.length;
  }
  l.Fault = truncated ? TJ2000LayoutFault::Truncated : TJ2000LayoutFault::Damaged;
  return false;
}

// The size marker: the tiles it declares.
bool ReadTileCount(const TIEProbeSource& src, TJ2000Layout& l, uint64_t end) {
  std::array<uint8_t, 40> siz{};
  const uint64_t at = l.CodeStreamStart;
  if (at + siz.size() > end || !src.ReadExact(at, siz)) {
    l.Fault = TJ2000LayoutFault::Truncated;
    return false;
  }
  if (GetBe16(siz.data()) != kSOC || GetBe16(siz.data() + 2) != kSIZ) {
    l.Fault = TJ2000LayoutFault::Damaged;
    return false;
  }
  const uint32_t x1 = GetBe32(siz.data() + 8), y1 = GetBe32(siz.data() + 12);
  const uint32_t tileW = GetBe32(siz.data() + 24), tileH = GetBe32(siz.data() + 28);
  const uint32_t tileX0 = GetBe32(siz.data() + 32), tileY0 = GetBe32(siz.data() + 36);
  if (tileW == 0 || tileH == 0 || x1 <= tileX0 || y1 <= tileY0) {
    l.Fault = TJ2000LayoutFault::Damaged;  // the library refuses these too
    return false;
  }
  l.DeclaredTiles =
      uint64_t((x1 - tileX0 + uint64_t(tileW) - 1) / tileW) * ((y1 - tileY0 + uint64_t(tileH) - 1) / tileH);
  // The library sets up every declared tile (kilobytes each) while it reads
  // the header: tiles the data cannot hold are refused before it does.
  if (l.DeclaredTiles > (end - (at + 2)) / kMinTilePart) {
    l.Fault = TJ2000LayoutFault::TooManyTiles;
    return false;
  }
  return true;
}

// The main header's marker segments up to the first tile-part.
bool SkipMainHeader(const TIEProbeSource& src, TJ2000Layout& l, uint64_t end, uint64_t& pos) {
  for (pos = l.CodeStreamStart + 2;;) {
    std::array<uint8_t, 4> m{};
    if (pos + 4 > end || !src.ReadExact(pos, m)) {
      l.Fault = TJ2000LayoutFault::Truncated;
      return false;
    }
    if (GetBe16(m.data()) == kSOT) return true;
    if (m[0] != 0xFF || GetBe16(m.data() + 2) < 2) {
      l.Fault = TJ2000LayoutFault::Damaged;
      return false;
    }
    pos += 2 + GetBe16(m.data() + 2);
  }
}

// Follows the tile-parts by their lengths: which tiles hold data, and
// whether the data end before the end-of-code-stream marker.
void WalkTileParts(const TIEProbeSource& src, TJ2000Layout& l, uint64_t end, uint64_t pos) {
  std::vector<bool> seen(size_t(l.DeclaredTiles));
  for (;;) {
    std::array<uint8_t, 12> sot{};
    if (pos + 2 > end || !src.ReadExact(pos, std::span(sot).first(2))) {
      l.DataEndEarly = true;  // no end-of-code-stream marker
      return;
    }
    const uint16_t marker = GetBe16(sot.data());
    if (marker == kEOC) return;
    if (marker != kSOT) {
      // The library expects a marker there as well and gives up.
      l.Fault = TJ2000LayoutFault::Damaged;
      return;
    }
    if (pos + sot.size() > end || !src.ReadExact(pos, sot)) {
      l.DataEndEarly = true;
      return;
    }
    const uint32_t tile = GetBe16(sot.data() + 4), length = GetBe32(sot.data() + 6);
    if (tile >= l.DeclaredTiles || (length != 0 && length < kMinTilePart)) {
      l.Fault = TJ2000LayoutFault::Damaged;
      return;
    }
    if (!seen[tile]) {
      seen[tile] = true;
      ++l.TilesWithData;
    }
    if (length == 0) {
      // The last tile-part, running to the end of the code stream.
      std::array<uint8_t, 2> last{};
      l.DataEndEarly = !(src.ReadExact(end - 2, last) && GetBe16(last.data()) == kEOC);
      return;
    }
    if (length > end - pos) {
      l.DataEndEarly = true;
      return;
    }
    pos += length;
  }
}

}  // namespace

TJ2000Layout ScanJ2000Layout(const TIEProbeSource& src, bool jp2) {
  TJ2000Layout l;
  uint64_t end = src.Size(), pos = 0;
  if (jp2 && !FindCodeStream(src, l, end)) return l;
  if (!ReadTileCount(src, l, end) || !SkipMainHeader(src, l, end, pos)) return l;
  WalkTileParts(src, l, end, pos);
  return l;
}
