#pragma once
// Photoshop PSD files: the merged picture or the layers (with their
// transparency and user masks), bitmap, gray, indexed, RGB, CMYK and Lab
// at 1, 8 and 16 bits per channel, and the resources the picture carries
// (resolution, IPTC, thumbnail, ICC profile, transparent index, XMP).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"
#include "processing/ielayer.h"

class TIOParamsVals;

using TPsdLayerList = std::vector<std::unique_ptr<TIELayer>>;

// The format's limit on either side of a PSD (not PSB) picture.
constexpr int32_t kPsdMaxSide = 30000;

// Reads the file at the stream's position. `bitmap` (may be null) receives
// the merged picture unless layers were read into `layers`; `layers` (may
// be null) receives the layers, a user mask as a hidden ActsAsMask layer
// right after its layer. Files with two or more layers are read as layers
// only with loadLayers; params.PSD_LayerCount receives their count either
// way. With preview only the header and the resources are read. Damage sets the progress record's abort flag (what was
// decoded stays); the abort flag set by the owner stops the read at the next row.
void ReadPsd(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TPsdLayerList* layers, bool loadLayers,
             TIOProgressRecord& progress, bool preview = false);

// Writes `merged` and `layers` (empty: one layer made of `merged`). The
// layers are the writer's own copies: their bitmaps are converted and
// resampled in place. A pixel format without a colour mode, a side above
// kPsdMaxSide or a short write sets the abort flag.
void WritePsd(TStream& stream, TIOParamsVals& params, TIOProgressRecord& progress, TPsdLayerList& layers,
              TIEBitmap& merged);

// PackBits. The encoder writes at most PsdPackBitsBound(length) bytes to
// `out` and returns how many; the decoder writes at most outLength bytes
// and returns how many it produced (a run past the end is cut there).
constexpr size_t PsdPackBitsBound(size_t length) { return length + (length + 127) / 128; }
size_t PsdPackBitsRow(const uint8_t* row, size_t length, uint8_t* out);
size_t PsdUnpackBitsRow(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength);
