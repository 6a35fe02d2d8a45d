#pragma once
// What the JPEG 2000 reader lets a file make the library (OpenJPEG) set up
// and spend, in one place: what the library costs for what a file
// declares, the amounts that are free, the ratios to the code stream's
// bytes past them, the format's own limits the reader walks within, and
// how much of the walk goes by between two looks at the owner's Cancel.
// ARCHITECTURE.md's table of what the libraries may spend names these.

#include <cstdint>

// --- what OpenJPEG 2.5 sets up, besides the samples ---
// Measured as the resident memory of decodes over a range of tile,
// component, code-block and precinct counts (the allocator's overhead
// included), with a margin: reading the main header, the coding parameters
// of every declared tile, about 8.7 KB a tile and 1.06 KB for each of its
// components; decoding a tile, about 390 bytes a code-block and 170 a
// precinct of a sub-band, whether the data fill them or not. Its time
// follows the memory (most of it is clearing new pages), and each packet it
// steps through (every layer of every precinct) costs about as much as 40
// bytes.
inline constexpr double kJ2000TileParamBytes = 9 << 10;
inline constexpr double kJ2000TileComponentParamBytes = 1100;
inline constexpr double kJ2000BlockBytes = 400;
inline constexpr double kJ2000PrecinctBytes = 176;
inline constexpr double kJ2000PacketBytes = 42;

// A real file's coding parameters and records are a small part of what it
// costs: a few kilobytes a tile, a code-block for every thousand samples
// or more (code-blocks of 64 x 64 stay within the free amount up to a
// billion samples, of 32 x 32 up to 250 million). Past the free amounts
// they must be justified by the code stream's bytes (the tiles' coded
// bytes, for the records) at these ratios; a file of a few megabytes then
// costs the library a second and a few hundred megabytes at most.
inline constexpr double kJ2000FreeHeaderBytes = 64 << 20;
inline constexpr double kJ2000HeaderBytesPerDataByte = 32;
inline constexpr double kJ2000FreeRecordBytes = 128 << 20;
inline constexpr double kJ2000RecordBytesPerDataByte = 64;

// Components the picture does not use but the library decodes: the
// samples of an extra component (opacity no channel names, a band beyond
// the colours) are a part of a real file's data, not a thousand times it.
inline constexpr double kJ2000FreeUnusedSampleBytes = 64 << 20;
inline constexpr double kJ2000UnusedSampleBytesPerDataByte = 1024;

// Wavelet coding of flat areas costs next to nothing: OpenJPEG's encoder at
// its defaults makes a 7000 x 7000 RGB picture of one colour in about 1 KB
// of tile data, 600,000 bytes of decoded samples (four bytes each in the
// library) per byte. Pictures whose samples pass this many per byte of
// coded data (tiles of nothing but empty packets deliver none), beyond the
// free amount, are refused before anything is decoded.
inline constexpr int64_t kJ2000MaxSampleBytesPerDataByte = int64_t(4) << 20;
inline constexpr int64_t kJ2000FreeSampleBytes = int64_t(256) << 20;

// Large tiles that hold little data are decoded a band of rows at a time.
// A band holds about this many samples (of all components): the library
// decodes one in about a second on a busy machine. Tiles with at least one
// byte of data per kJ2000DenseSamplesPerByte samples go to the library
// whole: decoding them costs about what their data do.
inline constexpr int64_t kJ2000BandSamples = int64_t(8) << 20;
inline constexpr int64_t kJ2000DenseSamplesPerByte = 64;

// --- the format's own limits, as the reader walks the file ---
// Tile indices are 16 bits; a coding style has at most 32 decomposition
// levels.
inline constexpr uint64_t kJ2000MaxTiles = 65535;
inline constexpr uint32_t kJ2000MaxLevels = 32;
// The start-of-tile marker segment (12 bytes) and the start-of-data
// marker: the least a tile-part can be.
inline constexpr uint64_t kJ2000MinTilePart = 14;
// The header boxes read are small (a palette of 1024 entries and 255
// columns takes about 1.3 MB); a larger one is no box of this format.
inline constexpr uint64_t kJ2000MaxHeaderBox = 2 << 20;
inline constexpr uint32_t kJ2000MaxPaletteEntries = 1024;
// Component groups (components of one subsampling and coding style) over
// all tiles with data past which the costs are not counted: a file needs
// thousands of tiles, each with its own styles for thousands of components,
// to get there.
inline constexpr uint64_t kJ2000MaxCountedGroups = uint64_t(4) << 20;
// Tiles smaller than this (on the reference grid) decode quickly whatever
// they hold: their packets are not looked at. The bodies of empty-packet
// tiles are small (a byte a packet); one larger than kJ2000MaxFlatBody goes
// to the library however it looks.
inline constexpr uint64_t kJ2000FlatCheckArea = uint64_t(1) << 20;
inline constexpr uint64_t kJ2000MaxFlatBody = uint64_t(1) << 20;

// Cancel: markers of the main header and tile-parts walked between two
// looks at the owner (a code stream may declare hundreds of thousands).
inline constexpr uint64_t kJ2000MarkersBetweenLooks = 4096;

// What the library sets up while it reads the main header: the coding
// parameters of every declared tile, whether it has data or not.
inline double J2000HeaderBytes(uint64_t tiles, uint32_t components) {
  return double(tiles) * (kJ2000TileParamBytes + double(components) * kJ2000TileComponentParamBytes);
}

// A cost past its free amount that `dataBytes` do not justify at the ratio.
inline bool J2000Unjustified(double cost, double free, double dataBytes, double perDataByte) {
  return cost > free && (cost - free) / perDataByte > dataBytes;
}
