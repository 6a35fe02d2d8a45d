#pragma once
// The record heap of Canon CRW files (CIFF): what the reader takes from it
// (texts, the image size, the maker-note records and the embedded JPEGs),
// walked with every offset checked against its parent heap.

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/codecs/raw/rawbounds.h"
#include "platform/stream.h"

// A piece of the file, as offsets from the stream's position at the walk.
struct TCiffPiece {
  int64_t Offset = 0;
  int64_t Size = 0;
};

struct TCiffMakerRecord {
  uint16_t Tag = 0;  // 4 for record 0x102A, 1 for 0x102D
  TCiffPiece Data;
};

struct TCiffContents {
  std::string Description, Make, Model, Software;
  int32_t ImageWidth = 0, ImageHeight = 0;
  bool HasImageSize = false;
  std::vector<TCiffMakerRecord> MakerRecords;  // in the order found
  std::vector<TCiffPiece> Jpegs;               // thumbnail candidates
};

// Walks the heap of the CRW file at the stream's position. False, with
// nothing filled, when the header is not a CIFF header (byte order II or
// MM, or else the signature "HEAPCCDR"). Damaged heaps, offsets outside
// their parent, heaps that contain themselves and nesting beyond
// kCiffMaxDepth are skipped; what was read before stays. The stream's
// position is restored.
bool WalkCiffHeap(TStream& stream, TCiffContents& out);
