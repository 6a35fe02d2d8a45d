#pragma once
// The bounds of the video reader (platform/videofile.cpp) and of the load
// guard around it (imageio/codecs/avi/videoframe.cpp), in one place: the
// codings read and what each decoder FFmpeg runs for them may hold, what a
// stream's header may claim against the file's bytes, and how far the
// reader decodes on its own. ARCHITECTURE.md's table of what each call into
// a decoder library may spend names them.
//
// In the editor every call into FFmpeg runs in the worker
// (imageio/videosession_worker.h), which the load's memory budget and
// MaxProcessorSeconds bound and Cancel ends whatever call it is in; nothing
// here only makes a call short enough to see a stop. What stays is the
// reader's own judgement of the file: what its bytes can justify (a
// stream's set-up, the reference frames it keeps, the frames decoded to
// reach one), refused as damaged with the reason long before those limits,
// and the same in the tests and tools that decode in their own process.

#include <cstdint>
#include <string_view>

// --- Containers ---

// The containers video files come in. FFmpeg also reads single pictures,
// text, subtitles and dozens of rare formats as "video": a picture editor
// hands it only these (fewer parsers to meet hostile files, and a picture
// is never mistaken for a one-frame clip).
inline constexpr const char* kVideoContainers = "avi,asf,mov,matroska,mpeg,mpegts,flv,ogg,dv,nut";

// --- Frames ---

// The longest frame side taken: the editor's picture buffer holds no side
// above a million pixels (kMaxImageSide), so a frame beyond it could never
// be shown. A video codec may code such a frame in a few bytes (an 800-byte
// clip declared frames 1,048,592 pixels wide: seconds and 400 MB a frame),
// so it is refused before anything is decoded, not after.
inline constexpr int32_t kMaxFrameSide = 1000000;

// A frame may be larger than its stream states by the rounding of its
// sides up to whole blocks of this many pixels (codecs code whole blocks),
// or when it has at most kFreeFramePixels: a small frame is taken on its
// own word. The decoder is set up for, and charged for, the stated size so
// rounded (never less than kFreeFramePixels), and refuses larger frames.
inline constexpr int32_t kFrameSideRounding = 16;
inline constexpr int64_t kFreeFramePixels = int64_t(1) << 20;
// Decoders check their own padded buffers against the largest frame they
// are set up for (ZMBV's inflate buffer is 255 columns and 64 rows larger
// than its frame; FFmpeg checks rows rounded up to 64 bytes): the largest
// frame is the stated one widened and heightened by this much.
inline constexpr int64_t kDecoderMarginColumns = 256 + 64;
inline constexpr int64_t kDecoderMarginRows = 64;

// A stream whose container states no frame size (MPEG program and
// transport streams, FLV, some QuickTime files), and whose first packets
// do not state one to FFmpeg's parser of its coding either, is decoded as
// frames of at most this many pixels (4096 x 2304): its decoder is charged
// for that size and refuses larger frames. kSizingPackets of its packets
// are offered to the parser.
inline constexpr int64_t kUnstatedFramePixels = int64_t(4096) * 2304;
inline constexpr int kSizingPackets = 64;

// --- What a container's headers may make FFmpeg hold ---

// FFmpeg's readers of containers make what a header states at the size it
// states before they read it (an AVI's stream name or set-up data, a
// QuickTime sample table, a Matroska element): a 2.4 KB AVI whose stream
// name claimed 1.85 GB was read as far as its bytes went where the memory
// allowed the claim, and failed for want of memory where it did not. What
// reading a container really holds (its index, its headers, the packets
// the stream probe keeps) grows with its bytes: at most kFreeContainerBytes
// and kContainerBytesPerFileByte bytes for each byte of the file (a
// QuickTime sample of a few bytes is an index entry and a size, 28 bytes).
// An allocation that fails while the container is read, where that much
// memory can still be had, was the file's claim: the file is damaged,
// whatever the memory limit.
inline constexpr int64_t kFreeContainerBytes = int64_t(16) << 20;
inline constexpr int64_t kContainerBytesPerFileByte = 64;

// --- What a stream's header may set up ---

// What a stream's header makes its decoder set up (its own buffers and
// tables for one thread, and one picture) must be justified by the file's
// bytes: up to kFreeDecoderBytes on the header's word, past it at most
// kDecoderBytesPerFileByte bytes for each byte of the file. A real clip
// holds a frame's worth of data many times over; a header of 7,800 x 7,800
// pixels in a file of 604 bytes (a gigabyte of decoder set-up) is damaged.
inline constexpr int64_t kFreeDecoderBytes = int64_t(64) << 20;
inline constexpr int64_t kDecoderBytesPerFileByte = 1024;
// The same holds for all a decoder keeps while it decodes: its contexts (a
// thread each) and every picture it makes, the reference frames a stream
// asks it to keep among them: up to kFreeDecodingBytes on the file's word,
// past it kDecodingBytesPerFileByte for each byte of the file. A decoder
// runs on no more threads than that leaves room for (each holds a context
// and a picture), and a picture past it fails the frame: 38 KB of H.264
// asking 16 reference frames of 4096 x 2304 held 709 MB. A file of up to
// 2 MB gets the free amount alone, so that its decoding stays within a
// hostile file's bound together with the editor and the frame it hands
// over: a 2.3 MB clip of 4096 x 2304 H.264 decoded on nine threads held
// 475 MB in the worker, one asking 16 reference frames 776 MB (each
// thread's context and picture in flight, 65 MB at that size, are most
// of it); a longer clip of such frames, which its bytes justify, still
// gets as many threads as the machine has processors.
inline constexpr int64_t kFreeDecodingBytes = int64_t(256) << 20;
inline constexpr int64_t kDecodingBytesPerFileByte = 128;

// Frames from kThreadedFramePixels on are decoded on several threads (a
// small one is decoded faster than threads start and copy their
// contexts): as many as the machine has processors, plus one, at most
// kMaxDecoderThreads, as FFmpeg would choose. A decoder that works on
// several threads holds one context (its per-frame state) a thread.
inline constexpr int64_t kThreadedFramePixels = int64_t(640) * 480;
inline constexpr int kMaxDecoderThreads = 16;

// A decoder of H.264 or HEVC splits each packet into its NAL units (a slice
// is one) and keeps what it reads of each, about kSliceStateBytes a unit,
// on every frame thread for the packet that thread decodes: 4096 x 2304
// pixels in slices of one macroblock held 400 MB a thread. A stream whose
// first kSlicePackets packets hold more than kMaxThreadedSlices units in
// one packet is decoded on one thread, which reads it as fast as several;
// a later packet of more units on a decoder with several threads fails the
// frame (its memory).
inline constexpr int64_t kSliceStateBytes = int64_t(12) << 10;
inline constexpr int kSlicePackets = 8;
inline constexpr int64_t kMaxThreadedSlices = 256;

// The conversion of a decoded frame into the picture (FFmpeg's scaler):
// its context, and the rows it buffers, a few bytes a column.
inline constexpr int64_t kScalerBytes = int64_t(2) << 20;
inline constexpr int64_t kScalerBytesPerColumn = 64;
// A frame converted for an owner that hands its rows on as they come
// (TIEVideoFile::TFrameBands) goes through one band of about
// kConvertBandBytes, kept from frame to frame: small enough to stay in the
// processor's cache between the scaler's write and the owner's copy. Its
// rows are a multiple of kConvertBandRowStep, which every chroma
// subsampling divides.
inline constexpr int64_t kConvertBandBytes = int64_t(1) << 20;
inline constexpr int kConvertBandRowStep = 16;
// A frame of more than kBandedFramePixels (4K) is one whose decoder
// pictures an intra-only stream lets go of once it is converted.
inline constexpr int64_t kBandedFramePixels = int64_t(3840) * 2160;

// --- The codings read ---

// A coding the editor lets FFmpeg decode, and what the decoder holds of
// its own besides the picture buffers it makes (those go through the
// reader's checked get_buffer2 and are counted as they are made):
// - per context (one, or one a thread for a decoder that works on
//   several): contextBytes, and contextBytesPerPixel of the frame it is
//   set up for (block and motion tables, decompression buffers, frames it
//   keeps outside get_buffer2);
// - per picture it makes, sideBytesPerPixel (the motion vectors and block
//   types kept beside each reference picture);
// - pictureBytesPerPixel: the decoded picture, for the justification of a
//   header's claim (one picture and one context).
// Measured on FFmpeg 5.1 (the heap above the picture buffers while clips
// of 320 x 240 and 1280 x 720 decode, on one thread and nine) and rounded
// up. Every other coding is refused by name before any decoder opens.
struct TVideoCodingCost {
  std::string_view coding;   // FFmpeg's name of the coding
  std::string_view decoder;  // FFmpeg's decoder that reads it
  int64_t contextBytes;
  double contextBytesPerPixel;
  double sideBytesPerPixel;
  double pictureBytesPerPixel;
};

inline constexpr int64_t kMiB = int64_t(1) << 20;

inline constexpr TVideoCodingCost kVideoCodings[] = {
    // Motion JPEG: a JPEG's own header sets the decoder up, not the
    // stream's: each packet is checked against its bytes and the coefficient
    // store of a progressive frame charged from its frame header (imageio's
    // packet check); what it keeps besides is a copy of the packet.
    {"mjpeg", "mjpeg", 1 * kMiB, 0, 0, 0},
    // Uncompressed frames: the decoder copies a frame out of its packet
    // into buffers of its own (two held, and one spare) of up to 8 bytes a
    // pixel.
    {"rawvideo", "rawvideo", kMiB / 16, 24, 0, 4},
    {"msrle", "msrle", kMiB / 16, 0, 0, 4},
    {"msvideo1", "msvideo1", kMiB / 16, 0, 0, 2},
    {"cinepak", "cinepak", kMiB / 2, 0, 0, 3},
    // DOSBox captures: an inflate buffer and the current and previous
    // frames at 4 bytes a pixel.
    {"zmbv", "zmbv", 1 * kMiB, 16, 0, 4},
    {"huffyuv", "huffyuv", 2 * kMiB, 2, 0, 4},
    {"ffvhuff", "ffvhuff", 2 * kMiB, 2, 0, 4},
    {"ffv1", "ffv1", 2 * kMiB, 2, 0, 4},
    {"dvvideo", "dvvideo", 1 * kMiB, 0.5, 0, 2},
    // The MPEG-4 part 2 family: DivX, Xvid, DivX 3 (Microsoft's MPEG-4),
    // H.263 (3GP), Sorenson (FLV), Windows Media 7 and 8.
    {"mpeg4", "mpeg4", 1 * kMiB, 2.5, 0.5, 1.5},
    {"msmpeg4v2", "msmpeg4v2", 1 * kMiB, 2.5, 0.5, 1.5},
    {"msmpeg4v3", "msmpeg4", 1 * kMiB, 2.5, 0.5, 1.5},
    {"h263", "h263", 1 * kMiB, 2.5, 0.5, 1.5},
    {"h263p", "h263p", 1 * kMiB, 2.5, 0.5, 1.5},
    {"flv1", "flv", 1 * kMiB, 2.5, 0.5, 1.5},
    {"wmv1", "wmv1", 1 * kMiB, 2.5, 0.5, 1.5},
    {"wmv2", "wmv2", 1 * kMiB, 2.5, 0.5, 1.5},
    {"mpeg1video", "mpeg1video", 1 * kMiB, 1.5, 0.5, 2},
    {"mpeg2video", "mpeg2video", 1 * kMiB, 1.5, 0.5, 2},
    {"h264", "h264", 2 * kMiB, 2, 1, 3},
    {"hevc", "hevc", 2 * kMiB, 2, 1.5, 3},
    {"vp8", "vp8", 1 * kMiB, 1, 0.5, 1.5},
    {"vp9", "vp9", 1 * kMiB, 2, 0.5, 3},
    // Intel's Indeo, in AVIs of the 1990s. Their pictures go through
    // get_buffer2; Indeo 3 keeps two frames of its own besides (9 bits a
    // pixel each, at most 640 x 480); Indeo 4 and 5 keep their bands'
    // coefficients, 16-bit, up to four buffers of each (measured 4.2 bytes a
    // pixel with one band a plane; four luma bands add a buffer), set up for
    // the size their own picture header states, which max_pixels bounds.
    {"indeo2", "indeo2", kMiB / 16, 0, 0, 1.5},
    {"indeo3", "indeo3", kMiB / 4, 2.5, 0, 1.5},
    {"indeo4", "indeo4", 1 * kMiB, 6, 0, 1.5},
    {"indeo5", "indeo5", 1 * kMiB, 6, 0, 1.5},
};

// The cost row of FFmpeg's coding `coding`, or nullptr for a coding not read.
inline const TVideoCodingCost* VideoCodingCost(std::string_view coding) {
  for (const TVideoCodingCost& c : kVideoCodings)
    if (c.coding == coding) return &c;
  return nullptr;
}

// JPEG 2000 frames (MJ2C and the like) never reach FFmpeg's decoder: they
// are read by the editor's own JPEG 2000 reader, with its bounds.
inline constexpr std::string_view kJpeg2000Coding = "jpeg2000";

// --- How far the reader decodes on its own ---

// Every packet the decoder is given may cost it a frame's worth of work,
// whatever its size (a two-byte packet of a frame that repeats the one
// before, a motion vector for every block): the frames one DecodeFrame
// decodes to reach its frame may count kFreeDecodePixels pixels (a
// thousand frames of 1920 x 1080, a second or two), past that
// kDecodePixelsPerPacketByte pixels for each byte of the packets read,
// and the frame fails. A real clip's key frames come every few seconds.
inline constexpr int64_t kFreeDecodePixels = int64_t(1) << 31;
inline constexpr int64_t kDecodePixelsPerPacketByte = 4096;

// Reading on without a seek is taken when the container keeps no key-frame
// index and the wanted frame is at most this many frames ahead.
inline constexpr int64_t kForwardWithoutIndex = 64;
// A seek that lands after the wanted frame is tried again this many times,
// a second, two, four ... earlier, then from the start.
inline constexpr int kSeekAttempts = 8;
