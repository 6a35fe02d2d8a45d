/*
 * Frames a block of data with a header whose length is known only once the data is written, so the
 * writer goes back to fill it in and the reader checks the magic before decoding it.
 */
#include "imageio/streamheader.h"

#include <cstring>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imagemodel/iestreams.h"

bool ReadStreamHeader(TStream& stream, const char (&magic)[5], int32_t& length) {
  const int64_t start = stream.Position();
  uint8_t header[kStreamHeaderSize];
  TIEBoundedReader in(stream, kStreamHeaderSize);
  // A short read and a wrong magic end alike, with length left unset.
  if (!in.Read(header, kStreamHeaderSize) || std::memcmp(header, magic, 5) != 0) {
    in.Release();
    stream.SetPosition(start);
    return false;
  }
  in.Release();
  length = int32_t(GetLe32(header + 8));
  return true;
}

void WriteHeadedStream(TStream& stream, TIOProgressRecord& progress, const char (&magic)[5],
                       const std::function<void()>& writeBody) {
  const int64_t headerPos = stream.Position();
  const uint8_t placeHolder[kStreamHeaderSize] = {};
  WriteOrAbort(stream, progress, placeHolder, kStreamHeaderSize);
  writeBody();
  if (progress.IsAborting()) return;  // a failed save leaves the place-holder's zeros
  const int64_t endPos = stream.Position();
  uint8_t header[kStreamHeaderSize] = {};
  // The fifth byte, which the reader compares too, is already zero from the initializer.
  std::memcpy(header, magic, 4);
  // With the header at 100 and the data ending at 162, the length is 50.
  PutLe32(header + 8, uint32_t(endPos - headerPos - kStreamHeaderSize));
  stream.SetPosition(headerPos);
  WriteOrAbort(stream, progress, header, kStreamHeaderSize);
  stream.SetPosition(endPos);
}
