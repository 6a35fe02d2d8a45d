#pragma once
// What the JPEG 2000 reader learns of a file before the library sees it:
// where the code stream lies, how many tiles it declares, which of them its
// tile-parts hold and whether the data end before the code stream does;
// and, in a JP2 file, the header boxes that say how the code stream's
// components become the picture's channels (colour space, palette,
// component mapping, channel definitions). The library applies those boxes
// only when it decodes the whole picture at once; the reader decodes tile
// by tile and applies them itself.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "imageio/codecs/jpeg2000/jpeg2000bounds.h"

#include "imageio/probesource.h"

struct TIOProgressRecord;

enum class TJ2000LayoutFault : uint8_t {
  None,
  Truncated,  // the data end inside the boxes or the main header
  Damaged,    // a box or marker contradicts the format, or a tile-part leads to no marker
  // The coding parameters the library sets up for every declared tile are
  // more than the code stream's bytes justify (J2000HeaderBytes): told
  // before the tile-parts are walked.
  TooManyTiles,
  Stopped,  // the owner's Cancel
};

// The palette box: Entries rows of one value per column.
struct TJ2000Palette {
  uint32_t Entries = 0;  // 0: no palette
  uint32_t Columns = 0;
  std::vector<uint8_t> Depth;  // bits of each column, 1..38
  std::vector<bool> Signed;
  std::vector<int64_t> Values;  // entry-major: Values[entry x Columns + column]
};

// Where one channel's samples come from (component mapping box): a
// component itself, or the palette column that the component indexes.
struct TJ2000ChannelSource {
  uint32_t Component = 0;
  int32_t PaletteColumn = -1;  // -1: the component's own samples
};

// One entry of the channel definition box.
struct TJ2000ChannelDef {
  uint32_t Channel = 0;
  uint32_t Type = 0;   // 0 colour, 1 opacity, 2 premultiplied opacity, 65535 unspecified
  uint32_t Assoc = 0;  // the colour (1..n) a colour channel is; 0 whole picture, 65535 none
};

// What the library sets up to decode one tile, whatever its data hold:
// a record per code-block, one per precinct of each sub-band, and the
// packets its decoder steps through (every layer of every precinct of
// every resolution of every component). Counted from the coding style
// that applies to each component of the tile.
struct TJ2000TileCost {
  double Blocks = 0, Precincts = 0, Packets = 0;
};

// What decides how a tile-component's samples fall into code-blocks and
// precincts: its decomposition levels, its code-block size and the
// precinct size of each resolution (exponents of two; 15 where the style
// gives none).
struct TJ2000CodingStyle {
  uint32_t Levels = 5;
  uint32_t BlockW = 6, BlockH = 6;
  std::array<uint8_t, kJ2000MaxLevels + 1> PrecW{}, PrecH{};
};

// The samples of one row of code-blocks of every sub-band of a component
// of step (dx, dy) in the tile [x0, x1) x [y0, y1) of the reference grid,
// over the resolutions decoded at reduction r. The library decodes
// code-blocks whole: a band of the tile's rows costs it this much beyond
// its own samples at each edge that cuts a row of code-blocks.
double J2000BlockRowSamples(const TJ2000CodingStyle& c, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t dx,
                            uint32_t dy, uint32_t r);

struct TJ2000Layout {
  TJ2000LayoutFault Fault = TJ2000LayoutFault::None;
  uint64_t CodeStreamStart = 0;  // offset of the start-of-code-stream marker
  uint64_t DeclaredTiles = 0;
  uint32_t Components = 0;
  uint64_t TilesWithData = 0;  // tiles with at least one tile-part
  // The data end inside the code stream: a tile-part reaches past them, or
  // they end before the end-of-code-stream marker.
  bool DataEndEarly = false;
  // The last tile-part runs to the end of the data (its length is 0), and
  // the end-of-code-stream marker that should follow it is missing.
  bool EndMarkerMissing = false;

  // Tiles that hold at least one sample of some component (an image
  // offset and a subsampling can leave a row or column of tiles empty).
  uint64_t TilesWithSamples = 0;
  // Tiles with samples but no tile-part, in a code stream that ends where
  // it should.
  uint64_t TilesMissing = 0;
  // Per tile: every packet its tile-parts hold is empty (each starts with
  // a zero bit), so every coefficient is zero and each sample is the
  // level-shift value. Only checked for tiles with at least
  // kJ2000FlatCheckArea (jpeg2000bounds.h) reference grid positions.
  std::vector<bool> Flat;
  // Per tile: the bytes of its tile-parts (0: none).
  std::vector<uint64_t> TileBytes;
  // Per tile with data: what the library sets up to decode it.
  // CostsCounted is false when the tiles and coding styles were too many
  // to count (no file that could be decoded has them).
  std::vector<TJ2000TileCost> Costs;
  bool CostsCounted = false;
  // The coding style of each component of each tile with data: an index
  // into Styles, the main header's (MainStyles, per component) unless the
  // tile's own tile-part headers give it styles (TileStyles). Kept when
  // CostsCounted.
  std::vector<TJ2000CodingStyle> Styles;
  std::vector<uint32_t> MainStyles;
  std::map<uint64_t, std::vector<uint32_t>> TileStyles;
  const TJ2000CodingStyle& StyleOf(uint64_t tile, uint32_t component) const {
    const auto own = TileStyles.find(tile);
    return Styles[(own != TileStyles.end() ? own->second : MainStyles)[component]];
  }
  // Some coding style applies the multiple-component transform to the
  // first three components (which then decode only together).
  bool ComponentTransform = false;

  // JP2 files only.
  uint32_t EnumColourSpace = 0;  // the first enumerated colour space; 0: none given
  // Without one: the space (as an enumerated one: 16 RGB, 17 gray, 12
  // CMYK) that the header of the first ICC profile which names one of
  // these gives; 0: none.
  uint32_t ProfileColourSpace = 0;
  bool UnusableColour = false;  // colour boxes, none of them an enumerated space or a profile naming one
  // The ICC profile of the first colour box, where that box gives one
  // (method 2 or 3): what the samples' colours mean. Empty otherwise.
  std::vector<uint8_t> Profile;
  TJ2000Palette Palette;
  std::vector<TJ2000ChannelSource> Channels;  // empty: channel i is component i
  std::vector<TJ2000ChannelDef> ChannelDefs;
};

// Walks a JP2 file's boxes (jp2 true) or a bare code stream from the
// source's start. Reads only headers: markers and tile-part lengths, never
// the coded data. Tells the owner of `progress` of the walk and stops when
// asked (the Stopped fault).
TJ2000Layout ScanJ2000Layout(const TIEProbeSource& src, bool jp2, const TIOProgressRecord& progress);
