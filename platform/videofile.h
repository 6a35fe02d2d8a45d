#pragma once
// TIEVideoFile: the video stream of a container file (AVI, MP4, Matroska
// and whatever else FFmpeg demuxes), read through FFmpeg over one of our
// own streams and decoded one frame at a time, frame-exact, in display
// order. It stands in for both video interfaces of the system (the AVI file
// API and the media player's frame grabber).
//
// The reading itself is the video module's (platform/videomodule.h), which
// a process loads when it first opens a file: FFmpeg and the
// libraries it brings are loaded by the processes that read video (the
// workers), not at the editor's start.
//
// Frame N is the frame shown at N / rate seconds after the stream's start:
// the reader seeks to the key frame at or before that time and decodes
// forward, placing each frame by its presentation time. Reading on from
// the last frame needs no seek when no key frame lies between.
//
// Only video containers are read (AVI, ASF/WMV, QuickTime/MP4, Matroska/
// WebM, MPEG program and transport streams, FLV, Ogg, DV, NUT); the bytes
// come only from the given stream: references a container makes
// to other files or addresses (playlists, concatenation lists, external
// data references) are refused. Only the codings listed in
// platform/videobounds.h are decoded, each by the FFmpeg decoder named
// there, set up for the frame size its stream states and charged for what
// it holds before it opens; JPEG 2000 frames go to the owner's reader
// (TGuard::decodeJpeg2000). The stream probe opens no decoder at all, and
// the streams not read get none.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/stream.h"

class TVideoFileEngine;

// Milliseconds one frame lasts at `rate` / `scale` frames per second,
// truncated; 0 when either is 0 or negative (a header that states no rate).
int32_t VideoFrameDelayMs(int64_t rate, int64_t scale);

class TIEVideoFile {
 public:
  enum class TContainer : uint8_t { Any, Avi };

  TIEVideoFile();
  ~TIEVideoFile();
  TIEVideoFile(const TIEVideoFile&) = delete;
  TIEVideoFile& operator=(const TIEVideoFile&) = delete;

  // Where a decoded frame goes: target(width, height, stride) gives where
  // row 0 of the frame goes (blue, green, red, 3 bytes a pixel), and in
  // `stride` the bytes from one row to the next (negative for memory that
  // keeps its rows bottom up), or nullptr when it cannot take the frame.
  using TFrameTarget = std::function<uint8_t*(int32_t width, int32_t height, int64_t& stride)>;
  // Takes a frame converted band by band, for an owner that hands its rows
  // on as they come: no memory of the whole converted frame is then made
  // here or there. `accept(width, height, moved)` is asked once the
  // frame's size is known (false refuses the frame, as a target's nullptr
  // does); `moved` says that the frame is a picture of the owner's reader
  // (TGuard::decodeJpeg2000, counted as that reader made it), whose rows
  // are given back as their bands are taken and which is let go of after:
  // the frame is held once, in the picture or in the owner's memory, and
  // what the owner makes for it is that picture moved, not more.
  // `take(y, rows, top, stride)` is given each band in order, rows
  // [y, y + rows) with row y at `top` and `stride` bytes from one row to
  // the next (blue, green, red, 3 bytes a pixel), in the reader's memory
  // until it returns (false fails the frame).
  struct TFrameBands {
    std::function<bool(int32_t width, int32_t height, bool moved)> accept;
    std::function<bool(int32_t y, int32_t rows, const uint8_t* top, int64_t stride)> take;
  };

  // A frame decoded by a reader of the owner's (blue, green, red, 3 bytes a
  // pixel): either its rows where they lie, kept alive by `owner` for as
  // long as the reader needs them (row0, stride, width, height set), or
  // written into the memory `rows` gives.
  struct TDecodedFrame {
    const uint8_t* row0 = nullptr;
    int64_t stride = 0;
    int32_t width = 0, height = 0;
    std::shared_ptr<const void> owner;
    TFrameTarget rows;
  };

  // What the work on the file may spend and when it stops: the owner sets
  // it before Open and DecodeFrame (it stays until set again). Every
  // member may be empty.
  struct TGuard {
    // Polled by the byte source, by the demuxer and between packets: true
    // ends the work there, and the call fails.
    std::function<bool()> stop;
    // Asked for every coded frame of a motion-JPEG stream before it goes to
    // the decoder (a JPEG's header may claim any size over a few bytes):
    // false keeps it from the decoder, and the call fails.
    std::function<bool(const uint8_t* data, int64_t size)> checkJpegFrame;
    // Asked before the decoder makes a picture buffer of width x height
    // (whatever the stream stated): false refuses it, and the frame fails.
    // May be called on the decoder's threads.
    std::function<bool(int32_t width, int32_t height)> allowFrame;
    // Asked before the decoder opens and whenever what the reading holds
    // grows, with `bytes` in all: the decoder's own buffers and tables
    // (worked out from the stream's header, a context a thread), the
    // picture buffers it made (at their peak, with what it keeps beside
    // each) and the reader's converted frame. False refuses: the open or
    // the frame fails. May be called on the decoder's threads.
    std::function<bool(int64_t bytes)> holdBytes;
    // Decodes a JPEG 2000 frame (a packet's code stream or JP2 file) in
    // place of FFmpeg's decoder: false when it cannot. The picture is handed
    // over as it lies in the reader's memory (`frame`), or else written
    // into the rows frame.rows gives. Only the frame shown is decoded, not
    // those read on the way to it. Without it, JPEG 2000 video is a coding
    // not read.
    std::function<bool(const uint8_t* data, int64_t size, TDecodedFrame& frame)> decodeJpeg2000;
  };
  void SetGuard(TGuard guard);

  // Opens the container held by `source` (taken over) and its best video
  // stream. False, with nothing open, when the bytes are not such a
  // container (AVI only, when asked) or no decoder takes the stream;
  // OpenFailure then says which.
  bool Open(std::unique_ptr<TStream> source, TContainer container);
  enum class TOpenFailure : uint8_t {
    None,
    NoReader,   // the video module could not be loaded (VideoModuleError says why)
    Damaged,    // not a container of the kinds read, or one that cannot be read
    NoVideo,    // a container of other streams only (sound)
    NoDecoder,  // a video stream in a coding not read (OpenFailureCoding names it)
    TooLarge,   // frames beyond the largest side taken, or more memory than the guard allows
    NoMemory,   // an allocation failed (FFmpeg's, or a thread it could not start)
    // An allocation failed while the container's headers and index were
    // read, with memory left for all that its bytes could need there
    // (kFreeContainerBytes, kContainerBytesPerFileByte): a container's
    // reader makes what a header states (a tag, a coding's set-up data, an
    // index) at the size it states before it reads it, so the size that
    // failed was the file's claim, which its bytes cannot fill.
    // OpenFailureStated().fileBytes gives its bytes.
    ContainerOverclaimed,
    Overstated,  // a stream header that sets its decoder up for far more than
                 // the file's bytes can justify (OpenFailureStated says what)
  };
  TOpenFailure OpenFailure() const;
  // The coding of the video stream a failure concerns: FFmpeg's name of it
  // ("vp6f"), or its tag when FFmpeg has none ("ZZZZ"); else empty.
  const std::string& OpenFailureCoding() const;
  // What an Overstated stream states: its frame size, and the file's bytes
  // (those alone for ContainerOverclaimed).
  struct TStated {
    int32_t width = 0, height = 0;
    int64_t fileBytes = 0;
  };
  const TStated& OpenFailureStated() const;
  void Close();
  bool IsOpen() const;

  // Frames of the stream: the container's count, else the duration times
  // the rate (rounded); 0 when neither is known.
  int64_t FrameCount() const;
  // Frames per second as Rate / Scale (both 0 when the stream states none).
  int64_t Rate() const;
  int64_t Scale() const;
  // Seconds the stream lasts (0 when unknown).
  double DurationSeconds() const;
  // The frame size known before any frame is decoded: the one the stream
  // header states, or the one FFmpeg's parser of its coding read from its
  // first packets; 0 when neither is known.
  int32_t Width() const;
  int32_t Height() const;
  // The size the container stated before any frame was read (0 when it
  // states none): Width and Height may come from a decoded frame.
  int32_t StatedWidth() const;
  int32_t StatedHeight() const;
  // Whether the file ends before the size its container states (a RIFF
  // file, AVI, cut short): a frame that cannot be decoded is then missing,
  // not damaged.
  bool EndsEarly() const;
  // Whether the stream is motion JPEG (a JPEG a frame).
  bool IsMotionJpeg() const;
  // What the reading holds now (see TGuard::holdBytes): a guard set after
  // Open charges it.
  int64_t HeldBytes() const;

  // Decodes frame `index`. False, keeping the previous frame, when the
  // index is negative, no frame is shown at that time or the data are
  // damaged there.
  bool DecodeFrame(int64_t index);

  // Whether the last DecodeFrame failed because reaching its frame would
  // have taken far more decoding than the packets read can justify
  // (kDecodePixelsPerPacketByte).
  bool DecodeOverworked() const;
  // Whether the last DecodeFrame failed because the decoder would have held
  // far more pictures (the references a stream asks it to keep) and threads
  // than the file's bytes can justify (kFreeDecodingBytes,
  // kDecodingBytesPerFileByte).
  bool DecodeOverclaimed() const;
  // Whether the last DecodeFrame failed for want of memory: an allocation
  // failed, FFmpeg's or a picture buffer's (not a refusal of the guard's).
  bool DecodeOutOfMemory() const;

  // Decodes frame `index` as DecodeFrame does, converting it straight into
  // memory of the owner's that `target` gives, or, when it gives nullptr,
  // keeping it here (FrameRow). A frame converted there is not kept here:
  // FrameRow gives nothing.
  // With `bands`, the frame goes to them instead, and `target` is not
  // asked: a band at a time wherever the scaler can give it so (every frame
  // but one whose height it cannot end a band on), else whole as one band.
  bool DecodeFrameInto(int64_t index, const TFrameTarget& target, const TFrameBands* bands = nullptr);

  // Lets the decoder's pictures go, for a stream of a coding whose every
  // frame is decoded on its own (motion JPEG): the next frame costs no more
  // for it. False, nothing let go, for any other coding.
  bool ReleaseIntraPictures();

  // The last decoded frame: 3 bytes a pixel (blue, green, red), row 0 at
  // the top; valid until the next DecodeFrame or Close.
  int32_t FrameWidth() const;
  int32_t FrameHeight() const;
  const uint8_t* FrameRow(int32_t y) const;

 private:
  // The module's reader, made by the first Open; none when the module
  // could not be loaded (failedToLoad_). The guard set before it is made.
  std::unique_ptr<TVideoFileEngine> engine_;
  TGuard guard_;
  bool failedToLoad_ = false;
};

// Makes the band this thread converts frames through for an owner that
// takes them in bands (TIEVideoFile::TFrameBands), ahead of its first frame
// (the video module is loaded for it).
void PrepareFrameConversion();
// Opens and closes the decoder of the `index`th of the commonest codings
// (from 0; false past the last) once, so that a process's first file of
// that coding does not build its tables (in a worker made by its template,
// every page they write is a copy too): a fresh worker's first 720p
// motion-JPEG or Xvid frame took a quarter longer.
bool PrepareVideoDecoder(size_t index);
