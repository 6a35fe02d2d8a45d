#pragma once
// The 12-byte header that headed stream saves put in front of an image:
// a four-letter magic ("JFIF", "PCX2", "TIFF") ended by a zero byte,
// padding, and the little-endian length of the data behind it.

#include <cstdint>
#include <functional>

#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

constexpr int64_t kStreamHeaderSize = 12;

// Reads a header at the stream's position. True, with the data's length,
// when its first five bytes are the magic and its zero; the stream then
// stands after the header (else where it stood before).
bool ReadStreamHeader(TStream& stream, const char (&magic)[5], int32_t& length);

// Writes a place-holder, runs writeBody, then the header with the length
// of what writeBody wrote over the place-holder; the stream ends after
// the data. A failed save leaves the place-holder, so no reader takes
// what was written for a whole picture.
void WriteHeadedStream(TStream& stream, TIOProgressRecord& progress, const char (&magic)[5],
                       const std::function<void()>& writeBody);
