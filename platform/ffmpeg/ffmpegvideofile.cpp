#include "platform/ffmpeg/ffmpegvideofile.h"

#include "platform/hugepagememory.h"
#include "platform/nalunits.h"
#include "platform/videobounds.h"
#include "platform/ffmpeg/videopicturepool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// A frame whose time is not known after a seek cannot be placed.
constexpr int64_t kUnknownIndex = INT64_MIN;
// The stream probe's list of the decoders it may open: a name no decoder
// has.
constexpr const char* kNoDecoder = "(none)";

// The system reports through its own channel: FFmpeg's messages about
// damaged data would only reach a terminal.
void QuietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// --- FFmpeg's byte source over a TStream (no C++ exception may cross it) ---

struct TSource {
  TStream* stream = nullptr;
  const TFfmpegVideoFile::TGuard* guard = nullptr;
  // The owner asked the work to stop (seen by the source, the demuxer or
  // the decode loop).
  bool stopped = false;
  bool Stop() {
    if (!stopped && guard && guard->stop && guard->stop()) stopped = true;
    return stopped;
  }
};

int ReadSource(void* opaque, uint8_t* buffer, int size) {
  try {
    auto* source = static_cast<TSource*>(opaque);
    if (source->Stop()) return AVERROR_EXIT;
    const int64_t n = source->stream->Read(buffer, size);
    return n > 0 ? int(n) : AVERROR_EOF;
  } catch (...) {
    return AVERROR(EIO);
  }
}

// The demuxer's and the stream probe's check for a request to stop.
int Interrupted(void* opaque) {
  try {
    return static_cast<TSource*>(opaque)->Stop() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

int64_t SeekSource(void* opaque, int64_t offset, int whence) {
  try {
    auto* stream = static_cast<TSource*>(opaque)->stream;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return stream->GetSize();
    int64_t base = 0;
    if (whence == SEEK_CUR)
      base = stream->Position();
    else if (whence == SEEK_END)
      base = stream->GetSize();
    else if (whence != SEEK_SET)
      return AVERROR(EINVAL);
    // Streams differ on how they count from the end: always seek from the
    // start.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    return stream->Seek(base + offset, soBeginning);
  } catch (...) {
    return AVERROR(EIO);
  }
}

// Playlists, concatenation lists and external data references would make
// the demuxer open other files or addresses: a picture file names none.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

bool ValidRate(AVRational r) { return r.num > 0 && r.den > 0; }

// Times come from the file: sums and differences saturate instead of
// overflowing.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// FFmpeg stores what a stream states in its enum fields, values the enum
// does not list included (a colour space of 64); such a value must not be
// loaded as the enum, so it is read as the int the C structure holds.
template <typename E>
int EnumValue(const E& field) {
  static_assert(sizeof(E) == sizeof(int));
  int value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// What the picture buffers of a decoder hold, counted as they are made
// and freed (a buffer may outlive the reader's state on a decoder's
// thread, so each keeps the count alive).
struct TFrameBufferCount {
  std::atomic<int64_t> live{0};
};

// A picture buffer of FFmpeg's allocator wrapped so that its freeing is
// counted.
struct TCountedBuffer {
  AVBufferRef* inner;
  std::shared_ptr<TFrameBufferCount> count;
  int64_t bytes;
};

void ReleaseCountedBuffer(void* opaque, uint8_t*) {
  auto* counted = static_cast<TCountedBuffer*>(opaque);
  counted->count->live -= counted->bytes;
  av_buffer_unref(&counted->inner);
  delete counted;
}

// The stretches of the file whose bytes one frame's decoding was credited
// for: a container's index may point at the same chunks again and again,
// and their bytes justify their work once.
class TCreditedStretches {
 public:
  void Clear() { stretches_.clear(); }
  // Adds [begin, end) and gives how many of its bytes were not in yet.
  int64_t Add(int64_t begin, int64_t end) {
    if (end <= begin) return 0;
    int64_t fresh = end - begin;
    int64_t from = begin, to = end;
    auto it = stretches_.upper_bound(begin);
    if (it != stretches_.begin() && std::prev(it)->second >= begin) --it;
    // The stretches held are apart: each overlaps [begin, end) on its own.
    for (; it != stretches_.end() && it->first <= end; it = stretches_.erase(it)) {
      fresh -= std::max<int64_t>(0, std::min(end, it->second) - std::max(begin, it->first));
      from = std::min(from, it->first);
      to = std::max(to, it->second);
    }
    stretches_.emplace(from, to);
    return fresh;
  }

 private:
  std::map<int64_t, int64_t> stretches_;  // begin -> end, apart and sorted
};

}  // namespace

struct TFfmpegVideoFile::TState {
  std::unique_ptr<TStream> source;
  TSource guarded;  // what FFmpeg reads through
  const TGuard* guard = nullptr;
  const TFrameTarget* target = nullptr;  // where the frame being decoded goes
  const TFrameBands* bands = nullptr;    // or where its bands go
  // A frame the owner's guard refused, or a stop: the decode ends there.
  bool refused = false;
  int32_t statedWidth = 0, statedHeight = 0;
  bool endsEarly = false;  // a RIFF file shorter than its header states
  // The frame size known before any frame is decoded: the stated one, or
  // the one the coding's parser read (0 when neither is known).
  int32_t knownWidth = 0, knownHeight = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;  // the frame being received
  AVFrame* held = nullptr;   // the last frame before the wanted one
  SwsContext* scaler = nullptr;
  AVStream* stream = nullptr;

  // JPEG 2000 frames are decoded by the owner's reader (the guard), one a
  // packet, in place of a decoder, once shown: the frame of a packet sent
  // (its code stream, opaque_ref, in a frame of no rows), not yet received,
  // and whether the end of the data was sent; the picture a frame shown
  // was decoded into.
  bool ownJpeg2000 = false;
  AVFrame* ownFrame = nullptr;
  bool ownPending = false, ownDrained = false;
  AVFrame* ownPicture = nullptr;

  // What the decoder holds besides its picture buffers (its contexts, the
  // conversion), worked out before it opened; its picture buffers and what
  // it keeps beside each, counted as they are made, at their peak.
  const TVideoCodingCost* cost = nullptr;
  int64_t stateBytes = 0;
  std::shared_ptr<TFrameBufferCount> frameBuffers = std::make_shared<TFrameBufferCount>();
  std::atomic<int64_t> peakFrameBytes{0};
  std::mutex bufferMutex;  // one picture buffer checked and made at a time
  TVideoPicturePool pictures;

  AVRational rate{0, 0};
  int64_t frameCount = 0;
  double duration = 0;
  int64_t startPts = 0;
  // An AVI keeps decode times only: a frame comes out of the decoder with
  // the time of the packet that brought it out, as many frames late as the
  // decoder holds back to reorder them (FFmpeg's own tools count a stream's
  // first decode time as many frames early).
  bool decodeTimesOnly = false;
  // MPEG program and transport streams keep no index: FFmpeg finds a time
  // by searching decode times, and takes whatever packet it finds for a key
  // frame. Their start is their first byte.
  bool searchedByTime = false;

  // The palette of a stream of palette indices (8-bit uncompressed, MS
  // Video 1 or Cinepak of 256 colours): the one its header states, else the
  // first a packet brought. FFmpeg's demuxers hand it to the decoder once,
  // with the first packet read, which the stream probe reads and a seek
  // drops: every seek gives it again with the first packet sent after it.
  std::array<uint8_t, AVPALETTE_SIZE> palette{};
  bool hasPalette = false, paletteDue = false;

  // The decoding one DecodeFrame asks for: a frame's worth of pixels a
  // packet (the last frame's size, at first the size set up for), against
  // kFreeDecodePixels and kDecodePixelsPerPacketByte for each byte of the
  // packets read; past it the frame fails (overworked).
  int64_t lastFramePixels = 1;
  int64_t decodeWork = 0, decodeAllowance = 0;
  TCreditedStretches credited;
  bool overworked = false;
  // What the decoder may hold in all (its contexts, one a thread, and every
  // picture it keeps, the references of the frames to come among them),
  // justified by the file's bytes (kFreeDecodingBytes,
  // kDecodingBytesPerFileByte); a picture past it fails the frame
  // (overclaimed). Set on the decoder's threads.
  int64_t decodingAllowance = INT64_MAX;
  std::atomic<bool> overclaimed{false};
  // Whether an allocation failed (FFmpeg's own, or a picture buffer's),
  // not a refusal of the guard's or of the allowance's: the frame fails for
  // want of memory. A picture buffer refused by those makes FFmpeg fail
  // with the same code, and is told apart by pictureRefused.
  std::atomic<bool> outOfMemory{false};
  std::atomic<bool> pictureRefused{false};
  // A stream of NAL units (H.264, HEVC): the length size before each (0
  // after start codes), the most units its first packets held in one, and
  // whether the decoder works on several threads, each keeping a packet's
  // units (kMaxThreadedSlices).
  bool nalUnits = false;
  int nalLengthBytes = 0;
  int64_t mostSlices = 0;
  bool threadedSlices = false;

  // Where the decoder stands: the index and time of the last frame it gave
  // (kUnknownIndex right after a seek), whether packets are passed over
  // until a key frame (after a seek into the stream), and whether it has
  // been drained.
  int64_t decodedIndex = kUnknownIndex;
  int64_t decodedPts = AV_NOPTS_VALUE;
  bool awaitingKey = false;
  bool draining = false;
  bool atEnd = true;

  // The converted frame.
  int64_t shownIndex = -1;
  uint8_t* pixels = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  // What the scaler was set up for.
  int scalerFormat = -1, scalerRange = -1, scalerSpace = -1, scalerW = 0, scalerH = 0;

  ~TState() {
    av_free(pixels);
    sws_freeContext(scaler);
    av_frame_free(&ownFrame);
    av_frame_free(&ownPicture);
    av_frame_free(&held);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);  // leaves our own byte source alone
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // False with `failure` (and `info`) set.
  bool Open(TContainer container, TOpenFailure& failure, TFailureInfo& info);
  void CheckStatedSize();
  bool SizeFromParser(int32_t& w, int32_t& h);
  void CountSlices();
  bool OpenDecoder(int64_t framePixels, bool stated, TOpenFailure& failure, TFailureInfo& info);
  int64_t HeldBytes() const;
  bool Hold(int64_t bytes) const;
  static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);
  int MakePictureBuffer(AVCodecContext* context, AVFrame* f, int flags);
  int SendPacket(const AVPacket* p);
  bool DecodeOwnFrame(const uint8_t* data, int64_t size);
  bool WrapDecodedFrame(TDecodedFrame& decoded);
  int ReceiveFrame(AVFrame* f);
  void FlushDecoder();
  int64_t IndexOf(const AVFrame* f) const;
  int64_t TimeOf(int64_t index) const;
  int64_t IndexedFrames() const;
  bool SeekTo(int64_t ts);
  bool SeekToStart();
  void ReadHeaderPalette();
  void GivePalette(AVPacket* p);
  enum class TFound { Yes, No, Past };
  TFound DecodeForward(int64_t index, int64_t& pastIndex);
  bool Show(const AVFrame* f, int64_t index);
  bool ShowOwnFrame(const AVFrame* f, int64_t index);
  bool Convert(const AVFrame* f, uint8_t* row0, int64_t rowStride);
  bool CanConvertInBands(const AVFrame* f) const;
  using TTakeBand = std::function<bool(int32_t y, int32_t rows, const uint8_t* top, int64_t stride)>;
  // With `letGo`, the pages of the rows of `f` converted are given back as
  // the bands are taken (a frame not read again).
  bool ConvertInBands(const AVFrame* f, const TTakeBand& take, bool letGo = false);
  bool ConvertForOwner(const AVFrame* f, const TTakeBand& take, bool letGo = false);
  bool Decode(int64_t index);
  bool CanReadOn(int64_t index) const;
  bool Halted() { return refused || overclaimed || guarded.Stop(); }
  // `r`, FFmpeg's result, noting a want of memory in it.
  int Noted(int r) {
    if (r == AVERROR(ENOMEM) && !pictureRefused) outOfMemory = true;
    return r;
  }
  // A picture buffer refused (the guard's or the allowance's rule) or not
  // made (no memory), for GetBuffer.
  int RefusePicture() {
    pictureRefused = true;
    return AVERROR(ENOMEM);
  }
  int NoMemory() {
    outOfMemory = true;
    return AVERROR(ENOMEM);
  }
  // False: the frame fails for want of memory.
  bool FailForMemory() {
    outOfMemory = true;
    return false;
  }
};

// Every picture buffer the decoder makes passes the owner's guard first,
// and is counted while it lives.
int TFfmpegVideoFile::TState::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  try {
    return static_cast<TState*>(context->opaque)->MakePictureBuffer(context, frame, flags);
  } catch (...) {
    return static_cast<TState*>(context->opaque)->NoMemory();
  }
}

namespace {

// FFmpeg's name of the stream's coding, or its tag when FFmpeg has none.
std::string CodingName(const AVCodecParameters* par) {
  if (par->codec_id != AV_CODEC_ID_NONE) return avcodec_get_name(par->codec_id);
  char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
  return av_fourcc_make_string(tag, par->codec_tag);
}

int64_t RoundUp(int64_t v, int64_t step) { return (v + step - 1) / step * step; }

// The threads a decoder of frames of `pixels` works on, as FFmpeg would
// choose them.
int DecoderThreads(int64_t pixels) {
  if (pixels < kThreadedFramePixels) return 1;
  return std::clamp(av_cpu_count() + 1, 1, kMaxDecoderThreads);
}

}  // namespace

int64_t TFfmpegVideoFile::TState::HeldBytes() const {
  int64_t bytes = stateBytes + peakFrameBytes.load();
  if (pixels) bytes += stride * height;
  return bytes;
}

bool TFfmpegVideoFile::TState::Hold(int64_t bytes) const {
  return !guard || !guard->holdBytes || guard->holdBytes(bytes);
}

int TFfmpegVideoFile::TState::MakePictureBuffer(AVCodecContext* context, AVFrame* f, int flags) {
  if (guard && guard->allowFrame && !guard->allowFrame(f->width, f->height)) return RefusePicture();
  // A decoder that takes buffers made elsewhere gets the pool's; the others
  // (and pictures the pool cannot lay out) FFmpeg's own.
  std::lock_guard lock(bufferMutex);
  const bool pooled =
      (context->codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
      (pictures.Fits(f->format, f->width, f->height) || pictures.SetUp(context, f->format, f->width, f->height));
  int64_t expected = pictures.PictureBytes();
  if (!pooled) {
    // The buffer's bytes as FFmpeg's allocator lays it out (rows and height
    // aligned for the decoder).
    int w = f->width, h = f->height;
    int aligns[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &w, &h, aligns);
    expected = av_image_get_buffer_size(AVPixelFormat(f->format), w, h, int(kDecoderRowAlign));
  }
  // What the decoder keeps beside the picture.
  const int64_t side = cost ? int64_t(std::ceil(cost->sideBytesPerPixel * double(f->width) * double(f->height))) : 0;
  const int64_t live = frameBuffers->live.load();
  if (expected >= 0 && stateBytes + live + expected + side > decodingAllowance) {
    overclaimed = true;  // the pictures it keeps: more than the file's bytes justify
    return RefusePicture();
  }
  if (expected < 0 || !Hold(stateBytes + std::max(peakFrameBytes.load(), live + expected + side)))
    return RefusePicture();
  const int made = pooled ? (pictures.Get(f) ? 0 : AVERROR(ENOMEM)) : avcodec_default_get_buffer2(context, f, flags);
  if (made < 0) return made == AVERROR(ENOMEM) ? NoMemory() : made;
  if (f->nb_extended_buf > 0) {  // never for pictures
    av_frame_unref(f);
    return RefusePicture();
  }
  // What the decoder keeps beside the picture goes with its first buffer.
  int64_t bytes = 0, extra = side;
  for (AVBufferRef*& buf : f->buf) {
    if (!buf) continue;
    auto* counted = new (std::nothrow) TCountedBuffer{buf, frameBuffers, int64_t(buf->size) + extra};
    extra = 0;
    AVBufferRef* outer = counted ? av_buffer_create(buf->data, buf->size, &ReleaseCountedBuffer, counted, 0) : nullptr;
    if (!outer) {
      delete counted;
      av_frame_unref(f);
      return NoMemory();
    }
    buf = outer;
    bytes += counted->bytes;
  }
  const int64_t now = frameBuffers->live += bytes;
  if (now > peakFrameBytes.load()) {
    peakFrameBytes = now;
    if (!Hold(HeldBytes())) {
      av_frame_unref(f);
      return RefusePicture();
    }
  }
  return 0;
}

// The frame size FFmpeg's parser of the stream's coding reads from its
// first packets, for a container that states none.
bool TFfmpegVideoFile::TState::SizeFromParser(int32_t& w, int32_t& h) {
  AVCodecParserContext* parser = av_parser_init(stream->codecpar->codec_id);
  AVCodecContext* context = parser ? avcodec_alloc_context3(nullptr) : nullptr;
  bool found = false;
  if (context && avcodec_parameters_to_context(context, stream->codecpar) >= 0) {
    for (int n = 0; !found && n < kSizingPackets && !Halted() && av_read_frame(format, packet) >= 0;) {
      if (packet->stream_index == stream->index) {
        ++n;
        const uint8_t* data = packet->data;
        int left = packet->size;
        while (left > 0 && !found) {
          uint8_t* out = nullptr;
          int outSize = 0;
          const int used =
              av_parser_parse2(parser, context, &out, &outSize, data, left, packet->pts, packet->dts, packet->pos);
          if (used <= 0) break;
          data += used;
          left -= used;
          w = std::max(parser->width, context->width);
          h = std::max(parser->height, context->height);
          found = w > 0 && h > 0;
        }
      }
      av_packet_unref(packet);
    }
  }
  avcodec_free_context(&context);
  av_parser_close(parser);
  return found;
}

// The most NAL units one of the stream's first kSlicePackets packets holds,
// for a coding of NAL units (the first frame decoded seeks back).
void TFfmpegVideoFile::TState::CountSlices() {
  const AVCodecParameters* par = stream->codecpar;
  const char* name = par->codec_id == AV_CODEC_ID_H264 ? "h264" : par->codec_id == AV_CODEC_ID_HEVC ? "hevc" : nullptr;
  if (!name) return;
  nalUnits = true;
  nalLengthBytes = NalLengthBytes(name, par->extradata, par->extradata_size);
  for (int n = 0; n < kSlicePackets && !Halted() && av_read_frame(format, packet) >= 0;) {
    if (packet->stream_index == stream->index) {
      ++n;
      mostSlices = std::max(mostSlices, CountNalUnits(packet->data, packet->size, nalLengthBytes));
    }
    av_packet_unref(packet);
  }
}

// A RIFF file (AVI) states its size in its first 8 bytes.
void TFfmpegVideoFile::TState::CheckStatedSize() {
  try {
    uint8_t head[8] = {};
    if (source->Read(head, 8) == 8 && std::memcmp(head, "RIFF", 4) == 0) {
      const int64_t stated = int64_t(head[4]) | int64_t(head[5]) << 8 | int64_t(head[6]) << 16 | int64_t(head[7]) << 24;
      endsEarly = stated + 8 > source->GetSize();
    }
    source->Seek(0, soBeginning);
  } catch (...) {
    // A source that cannot be read fails the open below.
  }
}

bool TFfmpegVideoFile::TState::Open(TContainer container, TOpenFailure& failure, TFailureInfo& info) {
  const auto fail = [&failure](TOpenFailure f) {
    failure = f;
    return false;
  };
  // FFmpeg's result while it reads the container: a want of memory, else a
  // file it cannot read. Where the memory that all the file's bytes could
  // need there can still be had, what failed was a size the file claims.
  const auto failed = [&](int r) {
    if (r != AVERROR(ENOMEM)) return fail(TOpenFailure::Damaged);
    const int64_t fileBytes = std::max<int64_t>(source->GetSize(), 0);
    info.stated.fileBytes = fileBytes;
    const int64_t could = fileBytes > (INT64_MAX - kFreeContainerBytes) / kContainerBytesPerFileByte
                              ? INT64_MAX
                              : kFreeContainerBytes + fileBytes * kContainerBytesPerFileByte;
    // Asked of FFmpeg's own allocator, which failed; its pages are never
    // touched.
    void* room = could <= INT64_MAX / 2 ? av_malloc(size_t(could)) : nullptr;
    const bool roomLeft = room != nullptr;
    av_free(room);
    return fail(roomLeft ? TOpenFailure::ContainerOverclaimed : TOpenFailure::NoMemory);
  };
  CheckStatedSize();
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return fail(TOpenFailure::NoMemory);
  guarded.stream = source.get();
  guarded.guard = guard;
  io = avio_alloc_context(buffer, kIoBufferSize, 0, &guarded, &ReadSource, nullptr, &SeekSource);
  if (!io) {
    av_free(buffer);
    return fail(TOpenFailure::NoMemory);
  }
  format = avformat_alloc_context();
  packet = av_packet_alloc();
  frame = av_frame_alloc();
  held = av_frame_alloc();
  if (!format || !packet || !frame || !held) return fail(TOpenFailure::NoMemory);
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &RefuseNestedOpen;
  format->interrupt_callback.callback = &Interrupted;
  format->interrupt_callback.opaque = &guarded;
  if (av_opt_set(format, "format_whitelist", kVideoContainers, 0) < 0) return fail(TOpenFailure::Damaged);
  // The stream probe would open a decoder for every stream the file
  // declares and decode its first frames, none of it charged or checked (a
  // 604-byte AVI of four ZMBV streams of 7,800 x 7,800 cost a gigabyte):
  // it may open none. What it learns from a decoder (the pixel format)
  // comes with the decoder the stream gets below.
  if (av_opt_set(format, "codec_whitelist", kNoDecoder, 0) < 0) return fail(TOpenFailure::Damaged);
  const AVInputFormat* only = container == TContainer::Avi ? av_find_input_format("avi") : nullptr;
  if (const int r = avformat_open_input(&format, "", only, nullptr); r < 0) return failed(r);  // frees format
  const int probed = avformat_find_stream_info(format, nullptr);
  if (guarded.stopped) return fail(TOpenFailure::Damaged);
  if (probed < 0) return failed(probed);
  // Streams of other kinds only (sound) are no video; no streams at all is
  // a container that could not be read.
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return fail(format->nb_streams > 0 ? TOpenFailure::NoVideo : TOpenFailure::Damaged);
  stream = format->streams[index];
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (int(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  const AVCodecParameters* par = stream->codecpar;
  info.coding = CodingName(par);
  if (par->width > kMaxFrameSide || par->height > kMaxFrameSide) return fail(TOpenFailure::TooLarge);
  statedWidth = std::max(par->width, 0);
  statedHeight = std::max(par->height, 0);
  if (info.coding == kJpeg2000Coding) {
    if (!guard || !guard->decodeJpeg2000) return fail(TOpenFailure::NoDecoder);
    ownJpeg2000 = true;
  } else if (!(cost = VideoCodingCost(info.coding))) {
    return fail(TOpenFailure::NoDecoder);
  }
  // The frame size the decoder is set up for: the stated one rounded up to
  // whole blocks, with the margins decoders check their buffers with, the
  // one the coding's parser reads where the container states none, else
  // the largest taken from such a stream.
  int32_t w = statedWidth, h = statedHeight;
  const bool stated = (w > 0 && h > 0) || SizeFromParser(w, h);
  if (guarded.stopped) return fail(TOpenFailure::Damaged);
  if (w > kMaxFrameSide || h > kMaxFrameSide) return fail(TOpenFailure::TooLarge);
  const int64_t framePixels =
      stated ? std::max(kFreeFramePixels, (RoundUp(w, kFrameSideRounding) + kDecoderMarginColumns) *
                                              (RoundUp(h, kFrameSideRounding) + kDecoderMarginRows))
             : kUnstatedFramePixels;
  if (stated) {
    info.stated = {w, h, 0};
    knownWidth = w;
    knownHeight = h;
  }
  lastFramePixels = stated ? int64_t(w) * h : framePixels;
  CountSlices();
  if (guarded.stopped) return fail(TOpenFailure::Damaged);
  if (!OpenDecoder(framePixels, stated, failure, info)) return false;
  ReadHeaderPalette();

  if (ValidRate(stream->avg_frame_rate))
    rate = stream->avg_frame_rate;
  else if (ValidRate(stream->r_frame_rate))
    rate = stream->r_frame_rate;
  if (!ValidRate(stream->time_base)) rate = {0, 0};  // no time can be placed
  startPts = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const std::string_view demuxer = format->iformat->name;
  decodeTimesOnly = demuxer == "avi";
  searchedByTime = demuxer == "mpeg" || demuxer == "mpegts";

  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && ValidRate(stream->time_base))
    duration = double(stream->duration) * av_q2d(stream->time_base);
  else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
    duration = double(format->duration) / AV_TIME_BASE;

  if (stream->nb_frames > 0) {
    frameCount = stream->nb_frames;
    // An AVI's header may state any count; its index lists the frames the
    // file holds, by their times.
    if (demuxer == "avi") frameCount = std::min(frameCount, IndexedFrames());
  } else if (ValidRate(rate)) {
    // The container keeps no count: estimate it from the duration.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && ValidRate(stream->time_base))
      frameCount = av_rescale_q(stream->duration, stream->time_base, av_inv_q(rate));
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
      frameCount = av_rescale_q(format->duration, AV_TIME_BASE_Q, av_inv_q(rate));
    frameCount = frameCount > 0 ? frameCount : 0;
  }
  return true;
}

// The frames the container's index places: up to the time of its last
// entry (a frame the index leaves out, dropped by its encoder, shows the
// one before it). INT64_MAX without an index or a rate.
int64_t TFfmpegVideoFile::TState::IndexedFrames() const {
  const int entries = avformat_index_get_entries_count(stream);
  const AVIndexEntry* last = entries > 0 ? avformat_index_get_entry(stream, entries - 1) : nullptr;
  if (!last || !ValidRate(rate) || last->timestamp == AV_NOPTS_VALUE) return INT64_MAX;
  const int64_t at = av_rescale_q_rnd(SaturatedSub(last->timestamp, startPts), stream->time_base, av_inv_q(rate),
                                      AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  return at >= 0 && at < INT64_MAX ? at + 1 : INT64_MAX;
}

// Charges what the stream's decoder will hold of its own for frames of up
// to `framePixels` (refusing a stated size the file's bytes cannot
// justify) and opens it, set up for no larger frame.
bool TFfmpegVideoFile::TState::OpenDecoder(int64_t framePixels, bool stated, TOpenFailure& failure,
                                           TFailureInfo& info) {
  const auto fail = [&failure](TOpenFailure f) {
    failure = f;
    return false;
  };
  const int64_t conversion = kScalerBytes + kScalerBytesPerColumn * int64_t(std::sqrt(double(framePixels)) + 1);
  if (ownJpeg2000) {
    // The reader charges its own work; the frame it gives is a picture
    // buffer of the reader's, counted as it is made.
    stateBytes = conversion;
    ownFrame = av_frame_alloc();
    ownPicture = av_frame_alloc();
    if (!ownFrame || !ownPicture) return fail(TOpenFailure::NoMemory);
    return Hold(HeldBytes()) ? true : fail(TOpenFailure::TooLarge);
  }
  const AVCodec* codec = avcodec_find_decoder_by_name(std::string(cost->decoder).c_str());
  if (!codec) return fail(TOpenFailure::NoDecoder);
  const double pixels = double(framePixels);
  const double context = double(cost->contextBytes) + cost->contextBytesPerPixel * pixels;
  // A stated size is the file's own claim: what it sets up (one context
  // and one picture) must be justified by the file's bytes.
  const int64_t fileBytes = std::max<int64_t>(source->GetSize(), 0);
  const double setUp = context + cost->pictureBytesPerPixel * pixels;
  if (stated && setUp > double(kFreeDecoderBytes) && setUp / double(kDecoderBytesPerFileByte) > double(fileBytes)) {
    info.stated.fileBytes = fileBytes;
    return fail(TOpenFailure::Overstated);
  }
  const double picture = (cost->pictureBytesPerPixel + cost->sideBytesPerPixel) * pixels;
  decodingAllowance = fileBytes > INT64_MAX / kDecodingBytesPerFileByte
                          ? INT64_MAX
                          : std::max(kFreeDecodingBytes, fileBytes * kDecodingBytesPerFileByte);
  // Each thread beyond the first holds a context and a picture in flight of
  // its own: no more of them than the file's bytes justify, and no more
  // than the stream has frames to share among them.
  const int64_t framesHeld = stream->nb_frames > 0 ? stream->nb_frames : kMaxDecoderThreads;
  const int64_t justified = std::max<int64_t>(1, int64_t((double(decodingAllowance) - picture) / (context + picture)));
  const int threads = stated && mostSlices <= kMaxThreadedSlices
                          ? int(std::min({int64_t(DecoderThreads(int64_t(info.stated.width) * info.stated.height)),
                                          framesHeld, justified}))
                          : 1;
  const bool threaded = (codec->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS)) != 0;
  threadedSlices = nalUnits && threaded && threads > 1;
  stateBytes = int64_t(std::ceil(context * (threaded ? threads : 1))) + conversion +
               mostSlices * kSliceStateBytes * (threaded ? threads : 1);
  if (!Hold(HeldBytes())) return fail(TOpenFailure::TooLarge);

  decoder = avcodec_alloc_context3(codec);
  if (!decoder || avcodec_parameters_to_context(decoder, stream->codecpar) < 0) return fail(TOpenFailure::NoMemory);
  if (av_opt_set_int(decoder, "max_pixels", framePixels, 0) < 0) return fail(TOpenFailure::Damaged);
  decoder->pkt_timebase = stream->time_base;
  decoder->opaque = this;
  decoder->get_buffer2 = &TState::GetBuffer;
  decoder->thread_count = threads;
  // The decoder refuses what its stream header states; a thread it cannot
  // start (EAGAIN) is a want of memory too.
  if (const int r = avcodec_open2(decoder, codec, nullptr); r < 0)
    return fail(r == AVERROR(ENOMEM) || r == AVERROR(EAGAIN) ? TOpenFailure::NoMemory : TOpenFailure::Damaged);
  return true;
}

int TFfmpegVideoFile::TState::SendPacket(const AVPacket* p) {
  if (!ownJpeg2000) return avcodec_send_packet(decoder, p);
  if (!p) {
    ownDrained = true;
    return 0;
  }
  if (ownPending) return AVERROR(EAGAIN);
  // The packet is the frame until it is shown (ShowOwnFrame): the frames
  // read on the way to the one asked are never decoded.
  av_frame_unref(ownFrame);
  AVBufferRef* coded = p->buf ? av_buffer_ref(p->buf) : av_buffer_alloc(size_t(std::max(p->size, 0)));
  if (!coded) return NoMemory();
  if (p->buf) {
    coded->data = p->data;
  } else if (p->size > 0) {
    std::memcpy(coded->data, p->data, size_t(p->size));
  }
  coded->size = size_t(std::max(p->size, 0));
  ownFrame->opaque_ref = coded;
  // No rows; the size its stream states is what reading on past it counts,
  // as a decoded frame's would (kDecodePixelsPerPacketByte): an index that
  // names a large packet again and again is read only as far as the bytes
  // it reads justify.
  ownFrame->format = AV_PIX_FMT_BGR24;
  ownFrame->width = std::max(statedWidth, 1);
  ownFrame->height = std::max(statedHeight, 1);
  ownFrame->pts = p->pts;
  ownFrame->pkt_dts = p->dts;
  ownFrame->best_effort_timestamp = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  ownPending = true;
  return 0;
}

// Decodes a JPEG 2000 frame by the owner's reader into ownPicture: the
// reader hands its picture over, or writes it into a frame of ours, counted
// as a decoder's picture buffer is.
bool TFfmpegVideoFile::TState::DecodeOwnFrame(const uint8_t* data, int64_t size) {
  av_frame_unref(ownPicture);
  TDecodedFrame decoded;
  decoded.rows = [this](int32_t w, int32_t h, int64_t& rowStride) -> uint8_t* {
    av_frame_unref(ownPicture);
    if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) return nullptr;
    if (guard->allowFrame && !guard->allowFrame(w, h)) return nullptr;
    const int64_t bytes = (int64_t(w) * 3 + kDecoderRowAlign) * h;
    const int64_t peak = std::max(peakFrameBytes.load(), bytes);
    if (!Hold(stateBytes + peak)) return nullptr;
    peakFrameBytes = peak;
    ownPicture->format = AV_PIX_FMT_BGR24;
    ownPicture->width = w;
    ownPicture->height = h;
    if (av_frame_get_buffer(ownPicture, int(kDecoderRowAlign)) < 0) return nullptr;
    rowStride = ownPicture->linesize[0];
    return ownPicture->data[0];
  };
  if (guard->decodeJpeg2000(data, size, decoded) &&
      (decoded.row0 ? WrapDecodedFrame(decoded) : ownPicture->data[0] != nullptr))
    return true;
  av_frame_unref(ownPicture);
  return false;
}

// A JPEG 2000 frame shown: decoded now and shown as a decoder's picture,
// which is let go of after.
bool TFfmpegVideoFile::TState::ShowOwnFrame(const AVFrame* f, int64_t index) {
  const bool shown = DecodeOwnFrame(f->opaque_ref->data, int64_t(f->opaque_ref->size)) && Show(ownPicture, index);
  av_frame_unref(ownPicture);
  return shown;
}

namespace {

void ReleaseDecodedFrame(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const void>*>(opaque); }

}  // namespace

// A picture the owner's reader keeps, made the frame without a copy.
bool TFfmpegVideoFile::TState::WrapDecodedFrame(TDecodedFrame& decoded) {
  av_frame_unref(ownPicture);
  const int64_t rowBytes = int64_t(decoded.width) * 3;
  if (decoded.width <= 0 || decoded.height <= 0 || decoded.width > kMaxFrameSide || decoded.height > kMaxFrameSide ||
      std::abs(decoded.stride) < rowBytes || std::abs(decoded.stride) > INT_MAX)
    return false;
  auto* owner = new (std::nothrow) std::shared_ptr<const void>(std::move(decoded.owner));
  AVBufferRef* buf = owner ? av_buffer_create(const_cast<uint8_t*>(decoded.row0), 0, &ReleaseDecodedFrame, owner,
                                              AV_BUFFER_FLAG_READONLY)
                           : nullptr;
  if (!buf) {
    delete owner;
    return false;
  }
  ownPicture->buf[0] = buf;
  ownPicture->data[0] = const_cast<uint8_t*>(decoded.row0);
  ownPicture->linesize[0] = int(decoded.stride);
  ownPicture->format = AV_PIX_FMT_BGR24;
  ownPicture->width = decoded.width;
  ownPicture->height = decoded.height;
  return true;
}

int TFfmpegVideoFile::TState::ReceiveFrame(AVFrame* f) {
  if (!ownJpeg2000) return avcodec_receive_frame(decoder, f);
  if (ownPending) {
    av_frame_unref(f);
    av_frame_move_ref(f, ownFrame);
    ownPending = false;
    return 0;
  }
  return ownDrained ? AVERROR_EOF : AVERROR(EAGAIN);
}

void TFfmpegVideoFile::TState::FlushDecoder() {
  if (decoder) avcodec_flush_buffers(decoder);
  if (ownFrame) av_frame_unref(ownFrame);
  ownPending = ownDrained = false;
  paletteDue = hasPalette;
}

// An AVI stream of palette indices keeps its palette in its format header,
// after the bitmap header: the last entries of what follows it (before the
// mark FFmpeg adds for a picture stored bottom up), read as FFmpeg's AVI
// demuxer reads them for the first packet.
void TFfmpegVideoFile::TState::ReadHeaderPalette() {
  const AVCodecParameters* par = stream->codecpar;
  if (std::string_view(format->iformat->name) != "avi" || par->bits_per_coded_sample <= 0 ||
      par->bits_per_coded_sample > 8 || !par->extradata || par->extradata_size <= 0)
    return;
  static constexpr char kBottomUp[] = "BottomUp";  // with its NUL: 9 bytes
  const int64_t size = par->extradata_size;
  const int64_t paletteBytes = std::min<int64_t>(int64_t(4) << par->bits_per_coded_sample, size);
  int64_t at = size - paletteBytes;
  if (at >= int64_t(sizeof kBottomUp) &&
      std::memcmp(par->extradata + size - sizeof kBottomUp, kBottomUp, sizeof kBottomUp) == 0)
    at -= int64_t(sizeof kBottomUp);
  // Blue, green, red and a byte the file leaves unset: FFmpeg's entries are
  // opaque.
  for (int64_t i = 0; i < paletteBytes / 4; ++i) {
    std::memcpy(palette.data() + 4 * i, par->extradata + at + 4 * i, 3);
    palette[size_t(4 * i + 3)] = 0xFF;
  }
  hasPalette = true;
}

// Gives the stream's palette with the first packet after a seek, unless the
// packet brings its own; the first a packet brings is the stream's where its
// header states none.
void TFfmpegVideoFile::TState::GivePalette(AVPacket* p) {
  size_t size = 0;
  const uint8_t* own = av_packet_get_side_data(p, AV_PKT_DATA_PALETTE, &size);
  if (own && size >= AVPALETTE_SIZE) {
    if (!hasPalette) std::memcpy(palette.data(), own, AVPALETTE_SIZE);
    hasPalette = true;
  } else if (paletteDue) {
    uint8_t* given = av_packet_new_side_data(p, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (given) std::memcpy(given, palette.data(), AVPALETTE_SIZE);
  }
  paletteDue = false;
}

// The frame's index by its presentation time; without a rate (or without a
// time) the one after the previous frame.
int64_t TFfmpegVideoFile::TState::IndexOf(const AVFrame* f) const {
  const int64_t pts = f->best_effort_timestamp;
  if (!ValidRate(rate) || pts == AV_NOPTS_VALUE)
    return decodedIndex == kUnknownIndex ? kUnknownIndex : decodedIndex + 1;
  const int64_t index = av_rescale_q_rnd(SaturatedSub(pts, startPts), stream->time_base, av_inv_q(rate),
                                         AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  return decodeTimesOnly && decoder ? SaturatedSub(index, decoder->has_b_frames) : index;
}

int64_t TFfmpegVideoFile::TState::TimeOf(int64_t index) const {
  return SaturatedAdd(startPts, av_rescale_q(index, av_inv_q(rate), stream->time_base));
}

bool TFfmpegVideoFile::TState::SeekTo(int64_t ts) {
  if (av_seek_frame(format, stream->index, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
  FlushDecoder();
  decodedIndex = kUnknownIndex;
  decodedPts = AV_NOPTS_VALUE;
  awaitingKey = true;
  draining = false;
  atEnd = false;
  return true;
}

bool TFfmpegVideoFile::TState::SeekToStart() {
  const auto firstByte = [this] { return av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0; };
  const auto startTime = [this] {
    return avformat_seek_file(format, stream->index, INT64_MIN, startPts, startPts, 0) >= 0 ||
           av_seek_frame(format, stream->index, startPts, AVSEEK_FLAG_BACKWARD) >= 0;
  };
  if (!(searchedByTime ? firstByte() || startTime() : startTime() || firstByte())) return false;
  FlushDecoder();
  decodedIndex = -1;  // counting starts again
  decodedPts = AV_NOPTS_VALUE;
  awaitingKey = false;
  draining = false;
  atEnd = false;
  return true;
}

// Decodes on until frame `index` is converted (Yes), the data end before it
// (No), or the first frame decoded is already past it (Past, its index in
// pastIndex, the frame kept in `frame`; kUnknownIndex when the data end
// before a frame is placed after a seek).
TFfmpegVideoFile::TState::TFound TFfmpegVideoFile::TState::DecodeForward(int64_t index, int64_t& pastIndex) {
  int64_t heldIndex = kUnknownIndex;
  av_frame_unref(held);
  for (;;) {
    const int r = Noted(ReceiveFrame(frame));
    if (r == 0) {
      lastFramePixels = std::max<int64_t>(int64_t(frame->width) * frame->height, 1);
      const int64_t i = IndexOf(frame);
      if (i == kUnknownIndex) {
        av_frame_unref(frame);
        if (!draining) continue;  // cannot be placed: wait for one with a time
        // The frames the decoder held back come without times: after a
        // seek none was placed, and a seek from further back places them.
        pastIndex = kUnknownIndex;
        return TFound::Past;
      }
      decodedIndex = i;
      decodedPts = frame->best_effort_timestamp;
      if (i == index) return Show(frame, index) ? TFound::Yes : TFound::No;
      if (i < index) {
        av_frame_unref(held);
        av_frame_move_ref(held, frame);
        heldIndex = i;
        continue;
      }
      // A gap in the times: the frame before it is still shown at the time
      // of `index`.
      if (heldIndex != kUnknownIndex) return Show(held, index) ? TFound::Yes : TFound::No;
      pastIndex = i;
      return TFound::Past;
    }
    if (r == AVERROR_EOF) {
      atEnd = true;
      // The last frame lasts to the end; an estimated count may round up by
      // one frame past it.
      if (heldIndex != kUnknownIndex && heldIndex + 1 >= index) return Show(held, index) ? TFound::Yes : TFound::No;
      return TFound::No;
    }
    if (r != AVERROR(EAGAIN)) {
      atEnd = true;
      return TFound::No;
    }
    if (draining) {  // a decoder that wants input after the flush packet
      atEnd = true;
      return TFound::No;
    }
    if (Halted()) return TFound::No;
    if (Noted(av_read_frame(format, packet)) < 0) {
      if (awaitingKey) {  // no key frame after the seek: one from further back
        atEnd = true;
        pastIndex = kUnknownIndex;
        return TFound::Past;
      }
      // The end of the data (or damage the demuxer cannot pass): let the
      // decoder give out the frames it holds.
      draining = true;
      Noted(SendPacket(nullptr));
      continue;
    }
    // After a seek into the stream, decoding starts at a key frame: the
    // packets before it refer to frames the decoder never saw, and a
    // decoder would give them out damaged (over a grey picture).
    if (packet->stream_index != stream->index || (awaitingKey && !(packet->flags & AV_PKT_FLAG_KEY))) {
      av_packet_unref(packet);
      continue;
    }
    awaitingKey = false;
    // What the packet may cost the decoder (a frame's worth) against what
    // the packets read justify.
    decodeWork = SaturatedAdd(decodeWork, lastFramePixels);
    // Each byte of the file once: the same chunk read again (an index that
    // names it again and again) justifies no more.
    const int64_t fresh =
        packet->pos >= 0 ? credited.Add(packet->pos, SaturatedAdd(packet->pos, packet->size)) : packet->size;
    decodeAllowance = SaturatedAdd(decodeAllowance, fresh * kDecodePixelsPerPacketByte);
    if (decodeWork > decodeAllowance) {
      av_packet_unref(packet);
      overworked = refused = true;
      return TFound::No;
    }
    if (stream->codecpar->codec_id == AV_CODEC_ID_MJPEG && guard && guard->checkJpegFrame &&
        !guard->checkJpegFrame(packet->data, packet->size)) {
      av_packet_unref(packet);
      refused = true;
      return TFound::No;
    }
    if (threadedSlices && CountNalUnits(packet->data, packet->size, nalLengthBytes) > kMaxThreadedSlices) {
      av_packet_unref(packet);
      overclaimed = refused = true;  // each thread would keep its units
      return TFound::No;
    }
    GivePalette(packet);
    // A damaged packet is skipped: the decoder goes on with the next one.
    Noted(SendPacket(packet));
    av_packet_unref(packet);
  }
}

bool TFfmpegVideoFile::TState::Show(const AVFrame* f, int64_t index) {
  if (ownJpeg2000 && f->opaque_ref) return ShowOwnFrame(f, index);
  const int w = f->width, h = f->height;
  if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide || f->format < 0) return false;
  const int range = EnumValue(f->color_range) == AVCOL_RANGE_JPEG ? 1 : 0;
  const int space = EnumValue(f->colorspace);
  if (!scaler || scalerFormat != f->format || scalerRange != range || scalerSpace != space || scalerW != w ||
      scalerH != h) {
    if (!sws_isSupportedInput(AVPixelFormat(f->format))) return false;
    sws_freeContext(scaler);
    scaler =
        sws_getContext(w, h, AVPixelFormat(f->format), w, h, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    scalerFormat = -1;
    if (!scaler) return FailForMemory();  // the input and the sizes were checked above
    // The matrix and range the frame states (high-definition video is
    // BT.709); what the scaler assumed for the pixel format stays otherwise.
    int *invTable = nullptr, *table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      const bool known = space == AVCOL_SPC_BT709 || space == AVCOL_SPC_FCC || space == AVCOL_SPC_BT470BG ||
                         space == AVCOL_SPC_SMPTE170M || space == AVCOL_SPC_SMPTE240M ||
                         space == AVCOL_SPC_BT2020_NCL || space == AVCOL_SPC_BT2020_CL;
      sws_setColorspaceDetails(scaler, sws_getCoefficients(known ? space : SWS_CS_DEFAULT), srcRange | range, table,
                               dstRange, brightness, contrast, saturation);
    }
    scalerFormat = f->format;
    scalerRange = range;
    scalerSpace = space;
    scalerW = w;
    scalerH = h;
  }
  if (Halted()) return false;
  shownIndex = -1;  // the rows are overwritten from here on
  if (bands && bands->take) {
    // Handed on as it is converted: the frame is not kept here either. A
    // picture of the owner's reader is the frame alone (no decoder refers
    // to it, and it is let go of after): its rows are given back as their
    // bands are taken, so that the frame is held once.
    av_freep(&pixels);
    width = height = 0;
    const bool moved = f == ownPicture;
    return bands->accept && bands->accept(w, h, moved) && ConvertForOwner(f, bands->take, moved);
  }
  int64_t ownerStride = 0;
  uint8_t* row0 = target && *target ? (*target)(w, h, ownerStride) : nullptr;
  if (!row0 && Halted()) return false;  // the owner refused the frame's memory
  if (row0) {
    // The owner's memory: the frame is not kept here.
    av_freep(&pixels);
    width = height = 0;
    // Rows kept bottom up are written through the negative stride, top
    // row first: reading the source upside down instead would move the
    // chroma of a format subsampled in height by a row, and give other
    // colours than the frame's own.
    // The scaler's vector code gives other pixels at the right edge of a
    // frame subsampled in chroma (whole columns of them wrong) when its
    // rows do not start on its alignment, as a picture's rows of 4 bytes
    // often do not: such rows are copied from the scaler's, row by row.
    const int64_t align = int64_t(av_cpu_max_align());
    if ((reinterpret_cast<uintptr_t>(row0) % uintptr_t(align)) == 0 && ownerStride % align == 0)
      return Convert(f, row0, ownerStride);
    const size_t pixelBytes = size_t(w) * 3;
    return ConvertForOwner(f, [&](int32_t y, int32_t rows, const uint8_t* top, int64_t rowStride) {
      for (int32_t r = 0; r < rows; ++r) std::memcpy(row0 + (y + r) * ownerStride, top + r * rowStride, pixelBytes);
      return true;
    });
  }
  if (w != width || h != height || !pixels) {
    av_freep(&pixels);
    width = height = 0;
    const int64_t rowBytes = (int64_t(w) * 3 + 63) & ~int64_t(63);
    if (!Hold(HeldBytes() + rowBytes * h)) return false;
    pixels = static_cast<uint8_t*>(av_malloc(size_t(rowBytes * h + 64)));
    if (!pixels) return FailForMemory();
    stride = rowBytes;
    width = w;
    height = h;
  }
  if (!Convert(f, pixels, stride)) return false;
  shownIndex = index;
  return true;
}

// Converts frame `f` into the rows from row0 on. In the editor the frame
// is converted in the worker, which Cancel ends at once.
bool TFfmpegVideoFile::TState::Convert(const AVFrame* f, uint8_t* row0, int64_t rowStride) {
  if (rowStride < INT_MIN || rowStride > INT_MAX) return false;
  uint8_t* const dst[4] = {row0, nullptr, nullptr, nullptr};
  const int dstStride[4] = {int(rowStride), 0, 0, 0};
  return Noted(sws_scale(scaler, f->data, f->linesize, 0, f->height, dst, dstStride)) == f->height;
}

// Whether the scaler can give frame `f` in bands of kConvertBandRowStep:
// the rows it gives at a time must divide the step and end the frame (the
// last band of a frame may not be shorter than those before it), and the
// frame must be one it can keep a reference to.
bool TFfmpegVideoFile::TState::CanConvertInBands(const AVFrame* f) const {
  const unsigned align = sws_receive_slice_alignment(scaler);
  return align > 0 && kConvertBandRowStep % align == 0 && f->height % int(align) == 0 && f->buf[0] && !f->hw_frames_ctx;
}

namespace {

// The band frames are converted through, one a thread, made once and kept
// for the thread's life: a huge page, in the worker made before its first
// frame (PrepareFrameConversion). Made for each session instead, its pages
// were new for every file, and a 720p frame cost the worker a sixth more.
class TThreadBand {
 public:
  ~TThreadBand() { lf::UnmapHugePageMemory(bytes_, lf::kHugePageBytes); }
  uint8_t* Get() {
    if (!bytes_) {
      bytes_ = static_cast<uint8_t*>(lf::MapHugePageMemory(lf::kHugePageBytes));
      if (bytes_) std::memset(bytes_, 0, lf::kHugePageBytes);  // its pages given now
    }
    return bytes_;
  }

 private:
  uint8_t* bytes_ = nullptr;
};

thread_local TThreadBand threadBand;

void KeepBand(void*, uint8_t*) {}  // the band is not the frame's to free

// The pages of a frame's rows handed on one band after another, given
// back to the system as the bands are taken: the packed frame `f` (one
// plane, its rows top down or bottom up) is not read again.
class TRowPages {
 public:
  explicit TRowPages(const AVFrame* f) : f_(f) {}
  // Gives back the pages that hold nothing but rows [0, rows), but for
  // those given back already.
  void LetGoBefore(int rows) {
    const intptr_t stride = f_->linesize[0];
    if (rows <= 0 || !f_->data[0] || f_->data[1] || stride == 0) return;
    const uintptr_t row0 = reinterpret_cast<uintptr_t>(f_->data[0]);
    const uintptr_t last = row0 + uintptr_t(intptr_t(rows - 1) * stride);
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = ((stride > 0 ? row0 : last) + page - 1) & ~(page - 1);
    const uintptr_t end = ((stride > 0 ? last : row0) + uintptr_t(std::abs(stride))) & ~(page - 1);
    if (end <= start) return;
    // The rows grow one way: the pages new since the last band lie at one
    // end of those given back before.
    const uintptr_t from = given_ && stride > 0 ? std::max(start, givenEnd_) : start;
    const uintptr_t to = given_ && stride < 0 ? std::min(end, givenStart_) : end;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    given_ = true;
    givenStart_ = start;
    givenEnd_ = end;
  }

 private:
  const AVFrame* f_;
  bool given_ = false;
  uintptr_t givenStart_ = 0, givenEnd_ = 0;
};

// Makes the band this thread converts frames through, ahead of its first
// frame.
void MakeConversionBand() { (void)threadBand.Get(); }

// Opens and closes the decoder of the `index`th of the commonest codings
// once (see PrepareVideoDecoder in platform/videofile.h).
bool OpenDecoderOnce(size_t index) {
  // The codings most AVI files hold. An opening at a picture size builds
  // what a decoder keeps for every picture (its tables), as a file's would.
  static constexpr const char* kCodings[] = {"mjpeg", "mpeg4", "h264", "msmpeg4"};
  if (index >= std::size(kCodings)) return false;
  const AVCodec* codec = avcodec_find_decoder_by_name(kCodings[index]);
  if (!codec) return true;
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  if (!decoder) return true;
  decoder->width = 64;
  decoder->height = 64;
  (void)avcodec_open2(decoder, codec, nullptr);
  avcodec_free_context(&decoder);
  return true;
}

}  // namespace

// Converts frame `f` through the band, handing each to `take`. The
// scaler writes the rows asked for where they lie in its output frame, so
// that frame's row 0 is set that many rows before the band: only the band's
// rows are written. Each band is scaled from the whole frame, as one call
// would (the rows a vertical filter reads across a band's edge are read
// again): the pixels are those of a conversion in one call.
bool TFfmpegVideoFile::TState::ConvertInBands(const AVFrame* f, const TTakeBand& take, bool letGo) {
  const int64_t pixelBytes = int64_t(f->width) * 3;
  const int64_t rowBytes = (pixelBytes + 63) & ~int64_t(63);
  const int64_t step = kConvertBandRowStep;
  const int bandRows = int(std::max(step, kConvertBandBytes / rowBytes / step * step));
  const int64_t bytes = rowBytes * bandRows;
  // A frame so wide that its band passes the thread's gets one of its own.
  std::unique_ptr<uint8_t, decltype(&av_free)> own(nullptr, &av_free);
  uint8_t* band = nullptr;
  if (bytes <= int64_t(lf::kHugePageBytes)) {
    band = threadBand.Get();
  } else if (Hold(HeldBytes() + bytes)) {
    own.reset(static_cast<uint8_t*>(av_mallocz(size_t(bytes))));
    if (!own) return FailForMemory();
    band = own.get();
  }
  if (!band) return false;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> out(av_frame_alloc(), [](AVFrame* a) { av_frame_free(&a); });
  if (!out) return FailForMemory();
  out->buf[0] = av_buffer_create(band, size_t(bytes), &KeepBand, nullptr, 0);
  if (!out->buf[0]) return FailForMemory();
  out->format = AV_PIX_FMT_BGR24;
  out->width = f->width;
  out->height = f->height;
  out->linesize[0] = int(rowBytes);
  TRowPages given(f);
  for (int y = 0; y < f->height; y += bandRows) {
    const int rows = std::min(bandRows, f->height - y);
    // Never read through: the scaler writes rows [y, y + rows) only.
    out->data[0] = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(band) - uintptr_t(y) * uintptr_t(rowBytes));
    int r = sws_frame_start(scaler, out.get(), f);
    if (r >= 0) r = sws_send_slice(scaler, 0, unsigned(f->height));
    if (r >= 0) r = sws_receive_slice(scaler, unsigned(y), unsigned(rows));
    sws_frame_end(scaler);
    if (Noted(r) < 0) return false;
    // The bytes past each row's pixels, which the scaler's vector code may
    // have written and an owner may hand on with the row, hold zeros, not
    // what an earlier frame left in the band.
    if (pixelBytes < rowBytes)
      for (int k = 0; k < rows; ++k) std::memset(band + k * rowBytes + pixelBytes, 0, size_t(rowBytes - pixelBytes));
    if (!take(y, rows, band, rowBytes) || Halted()) return false;
    // The rows before this band are read no more (a vertical filter reads
    // a few rows past a band's edge).
    if (letGo) given.LetGoBefore(y);
  }
  return true;
}

// Converts frame `f` for an owner that takes its rows as `take` gives
// them: in bands where the scaler can give them, else whole, as one band.
bool TFfmpegVideoFile::TState::ConvertForOwner(const AVFrame* f, const TTakeBand& take, bool letGo) {
  if (CanConvertInBands(f)) return ConvertInBands(f, take, letGo);
  const int64_t rowBytes = (int64_t(f->width) * 3 + 63) & ~int64_t(63);
  if (!Hold(HeldBytes() + rowBytes * f->height)) return false;
  // Cleared, as the band is: the bytes past a row's pixels hold zeros.
  std::unique_ptr<uint8_t, decltype(&av_free)> whole(static_cast<uint8_t*>(av_mallocz(size_t(rowBytes * f->height))),
                                                     &av_free);
  if (!whole) return FailForMemory();
  return Convert(f, whole.get(), rowBytes) && take(0, f->height, whole.get(), rowBytes);
}

// Whether reading on from where the decoder stands reaches `index` at
// least as soon as a seek would.
bool TFfmpegVideoFile::TState::CanReadOn(int64_t index) const {
  if (atEnd || decodedIndex == kUnknownIndex || decodedIndex >= index) return false;
  if (!ValidRate(rate)) return true;
  // What FFmpeg keeps as the index of a stream searched by time are the
  // packets its searches met, each taken for a key frame: no index at all.
  const int entries = searchedByTime ? 0 : avformat_index_get_entries_count(stream);
  if (entries <= 0 || decodedPts == AV_NOPTS_VALUE) return index - decodedIndex <= kForwardWithoutIndex;
  const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(stream, TimeOf(index), AVSEEK_FLAG_BACKWARD);
  return key && key->timestamp <= decodedPts;
}

bool TFfmpegVideoFile::TState::Decode(int64_t index) {
  refused = false;
  overworked = false;
  guarded.stopped = false;
  overclaimed = false;
  outOfMemory = false;
  pictureRefused = false;
  decodeWork = 0;
  decodeAllowance = kFreeDecodePixels;
  credited.Clear();
  int64_t pastIndex = 0;
  if (CanReadOn(index)) {
    const TFound found = DecodeForward(index, pastIndex);
    if (found != TFound::Past || Halted()) return found == TFound::Yes;
  }
  if (!ValidRate(rate)) {
    // No times to seek by: count the frames from the start.
    if (!SeekToStart()) return false;
    return DecodeForward(index, pastIndex) == TFound::Yes;
  }
  // Seek to the key frame before the frame's time; when the container's
  // index lands after it, step back further, up to the start.
  const int64_t target = TimeOf(index);
  for (int attempt = 0; attempt < kSeekAttempts; ++attempt) {
    const int64_t backSeconds = attempt == 0 ? 0 : int64_t(1) << (attempt - 1);
    const int64_t ts = SaturatedSub(target, av_rescale_q(backSeconds, AVRational{1, 1}, stream->time_base));
    const bool fromStart = ts <= startPts;
    if (!(fromStart ? SeekToStart() : SeekTo(ts))) {
      if (fromStart || !SeekToStart()) return false;
    }
    const TFound found = DecodeForward(index, pastIndex);
    if (found != TFound::Past || Halted()) return found == TFound::Yes;
    if (fromStart) {
      // The times before the stream's first frame (an encoder's lag, frames
      // at the start that cannot be decoded) show that frame.
      return pastIndex != kUnknownIndex && Show(frame, index);
    }
  }
  return false;
}

// --- TFfmpegVideoFile ---

TFfmpegVideoFile::TFfmpegVideoFile() = default;
TFfmpegVideoFile::~TFfmpegVideoFile() = default;

bool TFfmpegVideoFile::Open(std::unique_ptr<TStream> source, TContainer container) {
  Close();
  openFailure_ = TOpenFailure::None;
  failureInfo_ = {};
  if (!source) {
    openFailure_ = TOpenFailure::Damaged;
    return false;
  }
  QuietLibrary();
  auto state = std::make_unique<TState>();
  state->source = std::move(source);
  state->guard = &guard_;
  if (!state->Open(container, openFailure_, failureInfo_)) return false;
  state_ = std::move(state);
  return true;
}

void TFfmpegVideoFile::Close() { state_.reset(); }

int64_t TFfmpegVideoFile::FrameCount() const { return state_ ? state_->frameCount : 0; }
int64_t TFfmpegVideoFile::Rate() const { return state_ ? state_->rate.num : 0; }
int64_t TFfmpegVideoFile::Scale() const { return state_ ? state_->rate.den : 0; }
double TFfmpegVideoFile::DurationSeconds() const { return state_ ? state_->duration : 0; }
int32_t TFfmpegVideoFile::Width() const { return state_ ? state_->knownWidth : 0; }
int32_t TFfmpegVideoFile::Height() const { return state_ ? state_->knownHeight : 0; }
int32_t TFfmpegVideoFile::StatedWidth() const { return state_ ? state_->statedWidth : 0; }
int32_t TFfmpegVideoFile::StatedHeight() const { return state_ ? state_->statedHeight : 0; }
bool TFfmpegVideoFile::EndsEarly() const { return state_ && state_->endsEarly; }
bool TFfmpegVideoFile::IsMotionJpeg() const {
  return state_ && state_->stream->codecpar->codec_id == AV_CODEC_ID_MJPEG;
}
int64_t TFfmpegVideoFile::HeldBytes() const { return state_ ? state_->HeldBytes() : 0; }
bool TFfmpegVideoFile::DecodeOverworked() const { return state_ && state_->overworked; }
bool TFfmpegVideoFile::DecodeOverclaimed() const { return state_ && state_->overclaimed; }
bool TFfmpegVideoFile::DecodeOutOfMemory() const { return state_ && state_->outOfMemory; }

bool TFfmpegVideoFile::DecodeFrameInto(int64_t index, const TFrameTarget& target, const TFrameBands* bands) {
  if (!state_ || index < 0) return false;
  if (index == state_->shownIndex && state_->pixels && !target && !bands) return true;
  state_->target = &target;
  state_->bands = bands;
  const bool decoded = state_->Decode(index);
  state_->target = nullptr;
  state_->bands = nullptr;
  return decoded;
}

namespace {

// Gives the system back the pages of a picture whose contents are not read
// again. FFmpeg's motion-JPEG decoder keeps its last picture, flushed or
// not, until its next frame: its pages would stay with the decoder.
void DiscardPictureMemory(const AVFrame* f) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (const AVBufferRef* b : f->buf) {
    if (!b) continue;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(b->data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(b->data) + b->size) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
}

}  // namespace

bool TFfmpegVideoFile::ReleaseIntraPictures() {
  if (!state_ || !state_->decoder || state_->ownJpeg2000) return false;
  const AVCodecDescriptor* coding = avcodec_descriptor_get(state_->stream->codecpar->codec_id);
  if (!coding || !(coding->props & AV_CODEC_PROP_INTRA_ONLY)) return false;
  TState& s = *state_;
  DiscardPictureMemory(s.frame);
  DiscardPictureMemory(s.held);
  av_frame_unref(s.frame);
  av_frame_unref(s.held);
  s.FlushDecoder();
  s.pictures.Release();
  // The decoder is read again from a seek, as after one.
  s.decodedIndex = kUnknownIndex;
  s.decodedPts = AV_NOPTS_VALUE;
  s.atEnd = true;
  return true;
}

int32_t TFfmpegVideoFile::FrameWidth() const { return state_ && state_->pixels ? state_->width : 0; }
int32_t TFfmpegVideoFile::FrameHeight() const { return state_ && state_->pixels ? state_->height : 0; }

const uint8_t* TFfmpegVideoFile::FrameRow(int32_t y) const {
  if (!state_ || !state_->pixels || y < 0 || y >= state_->height) return nullptr;
  return state_->pixels + int64_t(y) * state_->stride;
}

const TVideoModule* FfmpegVideoModule() {
  static const TVideoModule module = [] {
    TVideoModule m;
    m.makeFile = []() -> TVideoFileEngine* { return new TFfmpegVideoFile; };
    m.prepareFrameConversion = &MakeConversionBand;
    m.prepareDecoder = &OpenDecoderOnce;
    return m;
  }();
  return &module;
}
