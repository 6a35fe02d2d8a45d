#pragma once
// The XMP packet of a JPEG APP1 segment: the namespace signature the XMP
// specification prescribes for JPEG (28 characters and a zero byte), then
// the packet text.

#include <cstddef>
#include <cstdint>
#include <vector>

class TIOParamsVals;

// Where the packet of an APP1 payload starts: just after the zero byte that
// ends the signature. None when the payload is shorter than 30 bytes, its
// first 24 characters are not the signature's, or no zero byte ends it.
const uint8_t* XMPPacketStart(const uint8_t* data, size_t length);
// Params.XMP_Info := the packet when the payload holds one (true); else
// nothing changes (false).
bool LoadXMPFromMarker(const uint8_t* data, size_t length, TIOParamsVals& params);
// The APP1 payload for Params.XMP_Info: the signature with its zero byte,
// then the packet text without a zero byte.
std::vector<uint8_t> SaveXMPToMarker(const TIOParamsVals& params);
