#pragma once
// The lossless (predictive) process of JPEG, frame type SOF3 with Huffman
// coding: the form in which DICOM carries its lossless JPEG transfer
// syntaxes. libjpeg62-turbo decodes no lossless streams, so this is a
// decoder of its own. It works on one frame's bytes in memory and never
// reads past them.

#include <cstdint>
#include <functional>
#include <span>

// The frame header of a lossless stream.
struct TLosslessJpegFrame {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Components = 0;
  int32_t Precision = 0;  // bits per sample, 2..16
};

enum class TLosslessJpegResult : uint8_t {
  Ok,
  Malformed,     // a marker segment is damaged, missing or runs past the data
  NotLossless,   // the frame is not SOF3 (another JPEG process)
  Unsupported,   // a lossless variant not read here (subsampling, several scans, a DNL height)
  SizeMismatch,  // the output buffer does not hold the frame's samples in its sample size
  Truncated,     // the entropy-coded data ended early
  Corrupt,       // a code no Huffman table defines
  Stopped,       // the caller's row callback asked the decoder to stop
  // Every sample decoded, but the data do not fit the frame: whole bytes
  // that no code used before a restart marker or the end of the scan,
  // restart markers out of their order, or samples beyond the precision
  // (the difference codes were damaged).
  DecodedDamaged,
};

// Told the rows decoded so far after each row; answers false to stop the
// decoder there.
using TLosslessJpegRows = std::function<bool(int32_t rows)>;

// Reads the frame header (without decoding). Ok, Malformed or NotLossless.
TLosslessJpegResult ReadLosslessJpegFrame(std::span<const uint8_t> data, TLosslessJpegFrame& frame);

// Decodes the stream into Width x Height pixels, row by row from the top,
// the components of a pixel side by side. Precisions up to 8 take the
// 8-bit buffer, higher ones the 16-bit buffer; the buffer must hold exactly
// Width x Height x Components values, else SizeMismatch and nothing is
// written. Samples come back with the point transform undone (shifted left
// by it). On Truncated, Corrupt and Stopped the rows before are kept; on
// DecodedDamaged every row is there, as the damaged codes gave it.
TLosslessJpegResult DecodeLosslessJpeg(std::span<const uint8_t> data, std::span<uint8_t> out,
                                       const TLosslessJpegRows& rowsDone = {});
TLosslessJpegResult DecodeLosslessJpeg(std::span<const uint8_t> data, std::span<uint16_t> out,
                                       const TLosslessJpegRows& rowsDone = {});
