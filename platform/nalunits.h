#pragma once

#include <cstdint>

// The NAL units of one H.264 or HEVC packet (a slice is one), counted from
// its bytes without a decoder: `lengthBytes` is the size of the length
// before each unit of a stream stored as MP4 keeps it (1 to 4), or 0 for
// units after start codes (00 00 01), as AVI and the elementary streams
// keep them.
int64_t CountNalUnits(const uint8_t* data, int64_t size, int lengthBytes);

// The length size a stream's decoder configuration (its extradata) states
// for the coding `codec` ("h264", "hevc"), or 0 when its units come after
// start codes.
int NalLengthBytes(const char* codec, const uint8_t* extradata, int64_t size);
