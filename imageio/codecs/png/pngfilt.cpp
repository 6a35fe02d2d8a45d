#include "imageio/codecs/png/pngfilt.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/picturetoolarge.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/png/pngpalette.h"
#include "imageio/codecs/readerprofile.h"
#include "imageio/codecs/writerprofile.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

namespace {

// --- What a PNG file may make the reader and libpng spend ---
// (A picture whose rows arrive in part is made once 1/kPicturePerDeliveredPixel
// of them came and at most kMaxUnreachedBytes of it would stay unreached:
// DeliveryJustifies, imageio/boundedreader.h.)

// Deflate expands at most about 1032 times; raw image data larger than the
// rest of the stream times this cannot be in it, so such a size is refused
// before anything is allocated.
constexpr int64_t kMaxInflateRatio = 1032;
// The library's own working memory (its structures, the inflate window)
// needs no data behind it; everything larger is sized by the file's claims
// and must be justified by the data that remains.
constexpr png_alloc_size_t kLibraryAllocation = 64u << 10;
// Stream reads go through a read-ahead block of this size: the library
// asks for a few bytes at a time (chunk headers, CRCs).
constexpr int64_t kReadAhead = 64 << 10;
// Largest single chunk libpng may allocate for (text, ICC profile...).
constexpr png_alloc_size_t kMaxChunkBytes = 16u << 20;
// All text chunks of a file together (keys and texts, inflated, and what
// each entry costs to keep) may hold this much; a text past it is left
// out, with a warning: the picture is what the file is opened for, and
// the texts of real files (captions, XMP packets, a generator's settings)
// stay far below. It bounds the memory the texts take and the work of
// inflating them whatever the chunks claim.
constexpr int64_t kMaxTextBytes = int64_t(32) << 20;
constexpr int64_t kTextEntryCost = 64;
// Compressed texts are inflated this much at a time, Cancel seen between.
constexpr size_t kInflatePiece = 64u << 10;
// The colour profile of an iCCP chunk is inflated the same way, charged to
// the load, up to the size its header gives and at most the largest
// profile the picture's parameters keep (kMaxICCProfileSize, 64 MB); one
// past it is left out, with a warning. Real profiles take a few
// kilobytes, the largest a few megabytes.
// Ancillary chunks libpng keeps for the caller (unknown or repeated ones
// it stores in the info structure); past them it drops the rest.
constexpr png_uint_32 kMaxStoredChunks = 1000;
// Rows that wait for the picture to be made are kept in blocks of this
// size (or of one row, when a row is longer): they grow without moving
// what they hold, and what they hold is what they cost.
constexpr size_t kWaitingRowBlockBytes = size_t(4) << 20;

// --- End of the bounds ---

// The text chunks of a file as the reader takes them: tEXt, zTXt and
// iTXt, inflated here (not by libpng) so that their total has a limit,
// is charged to the load and is inflated in pieces that see Cancel. A
// chunk that does not parse or inflate is left out, as libpng leaves it.
class PngTexts {
 public:
  std::vector<std::string> keys, values;
  bool dropped = false;  // text past kMaxTextBytes was left out
  bool refused = false;  // the load's budget refused the texts (and said so)

  // One chunk's data; never throws.
  void Take(const char* name, const uint8_t* data, size_t size, const std::atomic<bool>* aborting) noexcept {
    if (dropped || refused) return;
    try {
      TakeChunk(std::string_view(name, 4), data, data + size, aborting);
    } catch (const std::bad_alloc&) {
      dropped = true;
    }
  }

 private:
  enum class Inflated { Whole, Damaged, TooLong, Stopped };

  void TakeChunk(std::string_view name, const uint8_t* d, const uint8_t* end, const std::atomic<bool>* aborting) {
    const uint8_t* keyEnd = std::find(d, end, uint8_t(0));
    const int64_t room = kMaxTextBytes - bytes_ - kTextEntryCost - (keyEnd - d);
    if (room < 0) {
      dropped = true;
      return;
    }
    std::string key(d, keyEnd);
    const uint8_t* p = keyEnd < end ? keyEnd + 1 : end;
    std::string value;
    // A text ends at its first NUL, as libpng gives it.
    auto plain = [&](const uint8_t* from) {
      const uint8_t* to = std::find(from, end, uint8_t(0));
      if (to - from > room) return false;
      value.assign(from, to);
      return true;
    };
    if (name == "tEXt") {
      if (!plain(p)) {
        dropped = true;
        return;
      }
    } else {
      if (key.empty() || key.size() > 79 || p == end) return;
      bool compressed = true;
      if (name == "iTXt") {
        // Compression flag and method, language tag, translated keyword.
        if (end - p < 2) return;
        compressed = p[0] != 0;
        if (compressed && p[1] != 0) return;
        p = std::find(p + 2, end, uint8_t(0));
        if (p < end) p = std::find(p + 1, end, uint8_t(0));
        if (p == end) return;
        ++p;
      } else if (*p++ != 0) {
        return;  // zTXt: a method other than deflate
      }
      if (!compressed) {
        if (!plain(p)) {
          dropped = true;
          return;
        }
      } else {
        switch (Inflate(p, size_t(end - p), room, value, aborting)) {
          case Inflated::Whole:
            break;
          case Inflated::TooLong:
            dropped = true;
            return;
          default:
            return;
        }
      }
    }
    const int64_t total = bytes_ + kTextEntryCost + int64_t(key.size() + value.size());
    if (!charge_.Charge(total)) {
      refused = true;
      return;
    }
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
    bytes_ = total;
  }

  // Inflates a zlib stream into `out` up to its first NUL, at most room
  // bytes; `out` holds no more than its text.
  Inflated Inflate(const uint8_t* in, size_t size, int64_t room, std::string& out, const std::atomic<bool>* aborting) {
    if (room < 0) return Inflated::TooLong;
    if (piece_.empty()) piece_.resize(kInflatePiece);
    const TZInflated end = ZInflatePieces(
        in, size, false, piece_,
        [&](const uint8_t* data, size_t got) {
          // The text ends at its first NUL: nothing after it is inflated.
          const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, got));
          const size_t text = nul ? size_t(nul - data) : got;
          if (int64_t(out.size() + text) > room) return TZPieceAnswer::Refuse;
          out.append(reinterpret_cast<const char*>(data), text);
          return nul ? TZPieceAnswer::Enough : TZPieceAnswer::More;
        },
        aborting);
    switch (end) {
      case TZInflated::Whole:
        if (out.capacity() > out.size() + out.size() / 8) out.shrink_to_fit();
        return Inflated::Whole;
      case TZInflated::Refused:
        return Inflated::TooLong;
      case TZInflated::Stopped:
        return Inflated::Stopped;
      case TZInflated::Damaged:
        break;
    }
    return Inflated::Damaged;
  }

  std::vector<uint8_t> piece_;  // inflated bytes before they join a text
  int64_t bytes_ = 0;
  TIEResourceCharge charge_;
};

// The colour profile of an iCCP chunk, inflated here (not by libpng) as
// the texts are: charged to the load, in pieces that see Cancel. As in
// libpng, the size the profile's header gives bounds what is inflated, and
// the data must hold exactly that; a size past kMaxICCProfileSize is left
// out at once, with a warning. The first iCCP chunk before the palette and
// the pixels counts (the format allows one there); a chunk that does not
// parse or inflate, or a profile shorter than its header, is left out, as
// libpng leaves it.
class PngProfile {
 public:
  std::vector<uint8_t> bytes;
  bool tooLarge = false;  // the profile passes the bound (or its chunk libpng's): left out
  bool refused = false;   // the load's budget refused it (and said so)

  // One iCCP chunk's data; never throws.
  void Take(const uint8_t* data, size_t size, const std::atomic<bool>* aborting) noexcept {
    if (seen_) return;
    seen_ = true;
    try {
      TakeChunk(data, data + size, aborting);
    } catch (const std::bad_alloc&) {
      bytes = {};
      tooLarge = true;
    }
  }

 private:
  static constexpr size_t kHeaderBytes = 128;

  void TakeChunk(const uint8_t* d, const uint8_t* end, const std::atomic<bool>* aborting) {
    // A name of 1 to 79 bytes and its NUL, the compression method (0,
    // deflate), then the zlib stream.
    const uint8_t* nameEnd = std::find(d, end, uint8_t(0));
    if (nameEnd == d || nameEnd - d > 79 || end - nameEnd < 2 || nameEnd[1] != 0) return;
    std::vector<uint8_t> piece, out;
    size_t declared = 0;  // 0 until the first four bytes came
    bool wrong = false;
    const TZInflated result = ZInflatePieces(
        nameEnd + 2, size_t(end - nameEnd - 2), false, piece,
        [&](const uint8_t* data, size_t got) {
          if (declared != 0 && out.size() + got > declared) {
            wrong = true;
            return TZPieceAnswer::Refuse;
          }
          // Before the size is known, a piece of at most kInflatePiece.
          out.insert(out.end(), data, data + got);
          if (declared == 0 && out.size() >= 4) {
            declared = GetBe32(out.data());
            if (declared > size_t(kMaxICCProfileSize)) {
              tooLarge = true;
              return TZPieceAnswer::Refuse;
            }
            if (declared < kHeaderBytes || out.size() > declared) {
              wrong = true;
              return TZPieceAnswer::Refuse;
            }
            if (!charge_.Charge(int64_t(declared))) {
              refused = true;  // the budget said why
              return TZPieceAnswer::Refuse;
            }
            out.reserve(declared);
          }
          return TZPieceAnswer::More;
        },
        aborting);
    if (result == TZInflated::Whole && !wrong && declared != 0 && out.size() == declared) bytes = std::move(out);
  }

  bool seen_ = false;
  TIEResourceCharge charge_;
};

// ---------------------------------------------------------------------------
// The libpng side. Everything from here to the end of the step functions is
// plain data and C-style code: libpng may jump out of any call into the
// step that made it, so no object with a destructor may live in between.

struct PngIo {
  png_structp png = nullptr;
  png_infop info = nullptr;
  TStream* stream = nullptr;
  TIEBoundedReader* in = nullptr;  // reading only
  std::atomic<bool>* aborting = nullptr;
  const TIOProgressRecord* progress = nullptr;  // writing only: its flag is `aborting`
  bool shortStream = false;                     // the reader ran out of bytes
  // The library's message of the error that ended the call, and whether a
  // warning before it said the image header exceeds a size limit.
  char error[128] = {};
  char warning[128] = {};  // the library's last warning
  bool overLimit = false;
  bool claimRefused = false;  // an allocation the rest of the data cannot justify
  bool cancelled = false;     // the abort flag was seen
  // Reading: where the text chunks and the colour profile go, and whether
  // the pixels have begun (text and profile chunks after them are not
  // read).
  PngTexts* texts = nullptr;
  PngProfile* profile = nullptr;
  bool pixelsBegun = false;
  // The load's budget, charged with the library's own allocations; it
  // reports a refusal itself.
  TIEResourceBudget* budget = nullptr;
  bool budgetRefused = false;
  png_uint_32 maxSide = png_uint_32(kMaxImageSide);
  png_alloc_size_t maxChunk = kMaxChunkBytes;
};

// Each block the library allocates carries its size in front of it, so
// that its release gives back to the budget what it took.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

void PngReadData(png_structp png, png_bytep data, size_t length) {
  PngIo* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // Every chunk, and the pixel data piece by piece, is read here: a raised
  // abort flag ends the read at the next piece.
  if (io->aborting && io->aborting->load(std::memory_order_relaxed)) {
    io->cancelled = true;
    png_error(png, "cancelled");
  }
  if (!io->in->Read(data, int64_t(length))) {
    io->shortStream = true;
    png_error(png, "read past the end of the stream");
  }
}

void PngWriteData(png_structp png, png_bytep data, size_t length) {
  PngIo* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // Never throws; sets the abort flag when the stream takes fewer bytes.
  WriteOrAbort(*io->stream, *io->progress, data, int64_t(length));
}

void PngFlush(png_structp) {}

// The library allocates what chunks claim (a text chunk's length, an ICC
// profile) before reading them; a claim the rest of the stream cannot hold
// even compressed is refused, which the library reports as out of memory.
png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
  PngIo* io = static_cast<PngIo*>(png_get_mem_ptr(png));
  if (io && io->in && size > kLibraryAllocation &&
      !ClaimJustified(int64_t(std::min<png_alloc_size_t>(size, INT64_MAX)), io->in->Remaining(), kMaxInflateRatio)) {
    io->claimRefused = true;
    return nullptr;
  }
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  if (io && io->budget && !io->budget->Reserve(int64_t(size))) {
    io->budgetRefused = true;
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(std::malloc(size + kBlockHeader));
  if (!block) {
    if (io && io->budget) io->budget->Release(int64_t(size));
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}
void PngFree(png_structp png, png_voidp p) {
  if (!p) return;
  uint8_t* block = static_cast<uint8_t*>(p) - kBlockHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (PngIo* io = static_cast<PngIo*>(png_get_mem_ptr(png)); io && io->budget) io->budget->Release(int64_t(size));
  std::free(block);
}

void PngError(png_structp png, png_const_charp message) {
  if (auto* io = static_cast<PngIo*>(png_get_error_ptr(png)); io && message)
    std::snprintf(io->error, sizeof io->error, "%s", message);
  png_longjmp(png, 1);
}
void PngWarning(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  if (!io || !message) return;
  std::snprintf(io->warning, sizeof io->warning, "%s", message);
  // The header check warns about each size it refuses before it fails.
  if (std::strstr(message, "exceeds user limit") || std::strstr(message, "too large")) io->overLimit = true;
  // A text or profile chunk larger than a chunk may be is skipped unread.
  if (io->texts && std::strstr(message, "exceeds memory limits") &&
      (std::strncmp(message, "tEXt", 4) == 0 || std::strncmp(message, "zTXt", 4) == 0 ||
       std::strncmp(message, "iTXt", 4) == 0))
    io->texts->dropped = true;
  if (io->profile && std::strstr(message, "exceeds memory limits") && std::strncmp(message, "iCCP", 4) == 0)
    io->profile->tooLarge = true;
}

// The chunks libpng hands over as unknown: the text chunks and the colour
// profile, taken before the pixels, and the ancillary chunks the reader
// does not use, which are dropped unread.
int PngChunk(png_structp png, png_unknown_chunkp chunk) {
  auto* io = static_cast<PngIo*>(png_get_user_chunk_ptr(png));
  if (!io || io->pixelsBegun || !chunk->data) return 1;
  if (io->texts && (std::memcmp(chunk->name, "tEXt", 4) == 0 || std::memcmp(chunk->name, "zTXt", 4) == 0 ||
                    std::memcmp(chunk->name, "iTXt", 4) == 0))
    io->texts->Take(reinterpret_cast<const char*>(chunk->name), chunk->data, chunk->size, io->aborting);
  else if (io->profile && std::memcmp(chunk->name, "iCCP", 4) == 0 && !png_get_valid(png, io->info, PNG_INFO_PLTE))
    io->profile->Take(chunk->data, chunk->size, io->aborting);  // after a palette it is out of place, as in libpng
  return 1;
}

// Text chunks, the colour profile and the ancillary chunks whose contents
// the reader does not use (EXIF, suggested palettes) go to PngChunk
// instead of libpng's own handlers, which would inflate, copy and keep
// them without a bound of ours.
constexpr png_byte kChunksTakenHere[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT";

// What the reader learns from the header.
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  png_uint_32 ppmX = 0, ppmY = 0;
  png_colorp palette = nullptr;
  int paletteCount = 0;
  png_color_16p background = nullptr;
  bool hasTrns = false;
  png_color_16p trnsColor = nullptr;
  png_bytep trnsAlpha = nullptr;  // of a palette's entries
  int trnsCount = 0;
};

bool StepReadInfo(PngIo* io, PngHeader* h) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_set_read_fn(io->png, io, PngReadData);
  png_set_user_limits(io->png, io->maxSide, io->maxSide);
  png_set_chunk_malloc_max(io->png, io->maxChunk);
  png_set_chunk_cache_max(io->png, kMaxStoredChunks);
  if (io->texts) {
    png_set_keep_unknown_chunks(io->png, PNG_HANDLE_CHUNK_NEVER, kChunksTakenHere, 6);
    png_set_read_user_chunk_fn(io->png, io, PngChunk);
  }
#ifdef PNG_IGNORE_ADLER32
  // The zlib stream's own checksum repeats what the IDAT CRCs, which stay
  // checked, already guard; a stream that does not inflate still fails.
  png_set_option(io->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(io->png, io->info);
  png_get_IHDR(io->png, io->info, &h->width, &h->height, &h->bitDepth, &h->colorType, &h->interlace, nullptr, nullptr);
  h->ppmX = png_get_x_pixels_per_meter(io->png, io->info);
  h->ppmY = png_get_y_pixels_per_meter(io->png, io->info);
  if (!png_get_PLTE(io->png, io->info, &h->palette, &h->paletteCount)) h->paletteCount = 0;
  if (!png_get_bKGD(io->png, io->info, &h->background)) h->background = nullptr;
  h->hasTrns = png_get_tRNS(io->png, io->info, &h->trnsAlpha, &h->trnsCount, &h->trnsColor) != 0;
  return true;
}

// The transformations; the resulting channel count goes to *channels.
// Native: the file's samples; Indices: palette indices, one a byte, for
// PalettePixels to expand; Color: blue, green, red (and alpha).
enum class PngPath { Native, OneBit, Color, Indices };

bool StepTransform(PngIo* io, PngPath path, int bitDepth, bool swapHere, int* passes, int* channels, size_t* rowBytes,
                   int* pixelBits) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  if (path == PngPath::Native) {
    if (bitDepth == 16) png_set_swap(io->png);
  } else if (path == PngPath::Indices) {
    if (bitDepth < 8) png_set_packing(io->png);
  } else if (path == PngPath::Color) {
    // Palette to RGB, gray below 8 bits to 8, tRNS of any colour type to an
    // alpha channel; 16 bits to 8; gray to RGB; blue, green, red order
    // (unless the caller puts the channels in order as it splits alpha off).
    png_set_expand(io->png);
    png_set_strip_16(io->png);
    png_set_gray_to_rgb(io->png);
    if (!swapHere) png_set_bgr(io->png);
  }
  *passes = png_set_interlace_handling(io->png);
  png_read_update_info(io->png, io->info);
  *channels = png_get_channels(io->png, io->info);
  *rowBytes = png_get_rowbytes(io->png, io->info);
  *pixelBits = png_get_bit_depth(io->png, io->info) * *channels;
  return true;
}

bool StepReadRow(PngIo* io, png_bytep row) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_read_row(io->png, row, nullptr);
  return true;
}

bool StepReadEnd(PngIo* io) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_read_end(io->png, nullptr);
  return true;
}

// What the writer puts into the header chunks.
struct PngWriteSetup {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 8, colorType = PNG_COLOR_TYPE_RGB, interlace = PNG_INTERLACE_NONE;
  png_colorp palette = nullptr;
  int paletteCount = 0;
  png_bytep trns = nullptr;
  int trnsCount = 0;
  const png_color_16* trnsGray = nullptr;  // the transparent level of a gray file
  png_uint_32 ppmX = 0, ppmY = 0;
  int filters = -1;  // -1: libpng's choice
  png_color_16 background{};
  int compression = 6;
  png_textp text = nullptr;
  int textCount = 0;
  const std::vector<uint8_t>* profile = nullptr;  // the colour profile to embed (StepSetProfile)
};

bool StepSetHeader(PngIo* io, const PngWriteSetup* s) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_set_write_fn(io->png, io, PngWriteData, PngFlush);
  png_set_IHDR(io->png, io->info, s->width, s->height, s->bitDepth, s->colorType, s->interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s->paletteCount > 0) png_set_PLTE(io->png, io->info, s->palette, s->paletteCount);
  if (s->trnsCount > 0) png_set_tRNS(io->png, io->info, s->trns, s->trnsCount, nullptr);
  if (s->trnsGray) png_set_tRNS(io->png, io->info, nullptr, 0, const_cast<png_color_16p>(s->trnsGray));
  png_set_pHYs(io->png, io->info, s->ppmX, s->ppmY, PNG_RESOLUTION_METER);
  if (s->filters >= 0) png_set_filter(io->png, PNG_FILTER_TYPE_BASE, s->filters);
  png_color_16 bk = s->background;
  png_set_bKGD(io->png, io->info, &bk);
  png_set_compression_level(io->png, s->compression);
  png_set_bgr(io->png);
  if (s->textCount > 0) png_set_text(io->png, io->info, s->text, s->textCount);
  return true;
}

// libpng checks the profile against the colour type and the ICC header
// rules first: one that fails them ends this call (before anything of it
// is kept) or is left out with a warning, and the file goes on without
// it. True when libpng took the profile.
bool StepSetProfile(PngIo* io, const std::vector<uint8_t>* profile) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_set_iCCP(io->png, io->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile->data(),
               png_uint_32(profile->size()));
  return png_get_valid(io->png, io->info, PNG_INFO_iCCP) != 0;
}

bool StepWriteInfo(PngIo* io, int* passes) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_write_info(io->png, io->info);
  *passes = png_set_interlace_handling(io->png);
  return true;
}

bool StepWriteRow(PngIo* io, png_bytep row) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_write_row(io->png, row);
  return true;
}

bool StepWriteEnd(PngIo* io) {
  if (setjmp(png_jmpbuf(io->png))) return false;
  png_write_end(io->png, io->info);
  return true;
}

// End of the libpng side.
// ---------------------------------------------------------------------------

// Owns the read or write structures of one call.
class PngStructs {
 public:
  PngStructs(bool write, std::atomic<bool>* aborting) : write_(write) {
    io.aborting = aborting;
    if (!write) {
      // Inside a load the library obeys its limits: no side above the
      // picture limit, no chunk above what memory remains, and its own
      // allocations charged like the picture's.
      budget_ = CurrentResourceBudgetShared();
      io.budget = budget_.get();
      if (io.budget) {
        const TIEResourceLimits& limits = io.budget->Limits();
        if (limits.MaxPixels > 0 && limits.MaxPixels < io.maxSide) io.maxSide = png_uint_32(limits.MaxPixels);
        io.maxChunk = png_alloc_size_t(std::clamp<int64_t>(io.budget->Available(), 1, int64_t(kMaxChunkBytes)));
      }
    }
    io.png = write
                 ? png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, PngError, PngWarning)
                 : png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &io, PngError, PngWarning, &io, PngMalloc, PngFree);
    if (io.png) io.info = png_create_info_struct(io.png);
  }
  ~PngStructs() {
    if (!io.png) return;
    png_infop* info = io.info ? &io.info : nullptr;
    if (write_)
      png_destroy_write_struct(&io.png, info);
    else
      png_destroy_read_struct(&io.png, info, nullptr);
  }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;
  bool Ok() const { return io.png && io.info; }

  PngIo io;

 private:
  bool write_;
  std::shared_ptr<TIEResourceBudget> budget_;
};

int32_t DpiFromPpm(png_uint_32 ppm, int32_t def) {
  const int32_t dpi = int32_t(std::nearbyint(double(ppm) / 100.0 * 2.54));
  return dpi == 0 ? def : dpi;
}

// The bKGD colour at 8 bits per sample.
TRGB BackgroundColor(const PngHeader& h, const TIEColorMap& map) {
  const png_color_16& b = *h.background;
  if (h.colorType == PNG_COLOR_TYPE_PALETTE) return b.index < map.size() ? map[b.index] : TRGB{};
  auto level = [&](png_uint_16 v) -> uint8_t {
    if (h.bitDepth == 16) return uint8_t(v >> 8);
    if (h.bitDepth == 8) return uint8_t(std::min<int>(v, 255));
    // Gray below 8 bits: scaled to the full range.
    const int maxv = (1 << h.bitDepth) - 1;
    return uint8_t(std::min<int>(v, maxv) * 255 / maxv);
  };
  if (h.colorType & PNG_COLOR_MASK_COLOR) return TRGB{level(b.blue), level(b.green), level(b.red)};
  const uint8_t g = level(b.gray);
  return TRGB{g, g, g};
}

// libpng's message of a read it gave up on in this reader's words: what
// was wrong and in which chunk ("IDAT: invalid distance too far back",
// "[00]IEN: invalid chunk type", the name's bytes that are no letters in
// brackets). A message no rule knows is told as damage, libpng's words in
// brackets after it.
std::string PngDamageText(std::string_view message) {
  const size_t colon = message.find(": ");
  const bool named = colon != std::string_view::npos && colon >= 4 && colon <= 16;
  const std::string chunk(named ? message.substr(0, colon) : std::string_view());
  const std::string_view what = named ? message.substr(colon + 2) : message;
  const bool plainName = chunk.size() == 4 && chunk.find('[') == std::string::npos;
  auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
  if (has("CRC error")) return "a wrong checksum in its " + chunk + " chunk";
  if (has("invalid chunk type")) return "has a chunk of an invalid type";
  if (has("critical chunk"))
    return plainName ? "has a critical chunk " + chunk + " of an unknown type"
                     : "has a critical chunk of an unknown type";
  if (has("out of place")) return plainName ? "has its " + chunk + " chunk out of place" : "has a chunk out of place";
  if (has("duplicate")) return plainName ? "has more than one " + chunk + " chunk" : "has a chunk twice";
  if (has("too large") || has("length exceeds"))
    return plainName ? "has a " + chunk + " chunk longer than it may be" : "has a chunk longer than it may be";
  if (has("Not a PNG file")) return "has no PNG signature";
  if (has("corrupted by ASCII conversion")) return "has a PNG signature changed by a text-mode transfer";
  if (has("IHDR") || chunk == "IHDR") return "has an invalid IHDR chunk";
  if (has("PLTE") || has("palette") || chunk == "PLTE") return "has an invalid palette";
  if (has("Not enough image data") || has("Not enough compressed data") || has("Truncated compressed data") ||
      has("unexpected end of LZ stream"))
    return "has too little pixel data for its size";
  if (has("IDAT") || chunk == "IDAT" || has("image data") || has("compressed data") || has("filter") ||
      has("LZ stream") || has("ecompression"))
    return "has damaged compressed pixel data";
  return "has damaged data [libpng: " + std::string(message) + "]";
}

// The reason of a read libpng gave up on: the data ran out (or cannot hold
// what a chunk claims), a size beyond the limits or memory, else damage,
// said in this reader's words (PngDamageText).
void AbortForPngError(const PngIo& io, const TIEBoundedReader& in, const TIOProgressRecord& progress) {
  const std::string message = io.error;
  if (io.cancelled) {
    // Whoever raised the flag gave the reason.
    progress.Abort();
  } else if (io.budgetRefused) {
    // The budget has given the reason, with the size and the limit.
    progress.Abort();
  } else if (in.FailureKind() == iearTruncated || io.claimRefused) {
    progress.Abort(iearTruncated);
  } else if (io.overLimit || message.find("memory") != std::string::npos) {
    progress.Abort(iearTooLarge);
  } else {
    progress.Abort(iearDamaged, PngDamageText(message));
  }
}

// The rows of a palette shorter than its indices reach, expanded here
// rather than by libpng (which reads an index past the palette as black
// without a word): the indices come one a byte into Indices(), and
// Expand puts out what libpng's expansion would, blue, green, red, or red,
// green, blue, alpha when the palette has transparency, for the pixels
// from column `first` on, every `step`th (those of an interlaced pass: libpng
// leaves the others of a row as they were). Largest() is the largest index
// seen.
class PalettePixels {
 public:
  PalettePixels(const PngHeader& h, bool rgba) : rgba_(rgba) {
    // Entries past the palette are opaque black, as libpng expands them.
    for (int i = 0; i < h.paletteCount && i < 256; ++i) {
      const png_color& c = h.palette[i];
      uint8_t* e = table_.data() + 4 * i;
      if (rgba) {
        e[0] = c.red;
        e[1] = c.green;
        e[2] = c.blue;
      } else {
        e[0] = c.blue;
        e[1] = c.green;
        e[2] = c.red;
      }
    }
    for (int i = 0; i < 256; ++i) table_[4 * size_t(i) + 3] = i < h.trnsCount ? h.trnsAlpha[i] : 255;
    indices_.assign(h.width, 0);
  }
  uint8_t* Indices() { return indices_.data(); }
  uint8_t Largest() const { return largest_; }
  void Expand(uint8_t* row, size_t first, size_t step) {
    if (rgba_)
      ExpandTo<4>(row, first, step);
    else
      ExpandTo<3>(row, first, step);
  }

 private:
  template <size_t PixelBytes>
  void ExpandTo(uint8_t* row, size_t first, size_t step) {
    uint8_t largest = largest_;
    for (size_t x = first; x < indices_.size(); x += step) {
      const uint8_t i = indices_[x];
      largest = std::max(largest, i);
      std::memcpy(row + PixelBytes * x, table_.data() + 4 * size_t(i), PixelBytes);
    }
    largest_ = largest;
  }

  bool rgba_;
  std::array<uint8_t, 4 * 256> table_{};  // blue, green, red or red, green, blue; and alpha
  std::vector<uint8_t> indices_;
  uint8_t largest_ = 0;
};

// The width and height of the IHDR chunk that opens the file, read again
// from the data (libpng keeps none of a header it refused).
bool HeaderSize(TIEBoundedReader& in, png_uint_32& width, png_uint_32& height) {
  constexpr int64_t kIhdrType = 12;
  if (!in.SeekTo(kIhdrType) || in.Be32() != 0x49484452u) return false;  // "IHDR"
  width = in.Be32();
  height = in.Be32();
  return in.Ok();
}

// The rows libpng gives, into the picture. The picture is made only once
// the pixels that came justify it (DeliveryJustifies); until then the
// pixels wait here, in blocks charged to the load for what they hold. A
// plain row waits as libpng writes it, straight into its block; an
// interlaced row holds the pixels of its pass at their places and nothing
// else: only those are taken. Once the picture is made, libpng writes
// into its rows wherever their layout is the file's.
class PngRows {
 public:
  PngRows(TIEBitmap& bitmap, int32_t width, int32_t height, TIEPixelFormat pf, int pixelBits, size_t rowBytes,
          bool withAlpha, bool interlaced)
      : bitmap_(bitmap),
        width_(width),
        height_(height),
        pf_(pf),
        pixelBits_(pixelBits),
        pixelBytes_(pixelBits < 8 ? 1 : pixelBits / 8),
        rowBytes_(rowBytes),
        withAlpha_(withAlpha),
        interlaced_(interlaced) {}

  // For the palette of an ie8p picture.
  const TIEColorMap* palette = nullptr;
  int paletteBits = 8;

  bool Made() const { return made_; }

  // Makes the picture when what came so far justifies it: a fair part of
  // its pixels came (DeliveryJustifies), and the part that did not would
  // cost at most kMaxUnreachedBytes (the system hands such a picture out
  // in huge pages, so pixels spread over it occupy all of it). False when
  // it cannot be made.
  bool MakeWhenJustified() {
    const int64_t pixels = int64_t(width_) * height_;
    const int64_t bits = PixelFormatBits(pf_) + (withAlpha_ ? 8 : 0);
    if (made_ || !DeliveryJustifies(pixels, delivered_, bits)) return true;
    if (!bitmap_.AllocateCleared(width_, height_, pf_)) return false;
    if (pf_ == ie8p) {
      for (int32_t i = 0; i < 256; ++i)
        bitmap_.SetPaletteEntry(i, size_t(i) < palette->size() ? (*palette)[size_t(i)] : TRGB{});
      bitmap_.QuantizerColors = 1 << std::min(paletteBits, 8);
    }
    if (withAlpha_) {
      // Pixels the data never reach stay transparent: the channel starts
      // cleared, not opaque.
      auto alpha = std::make_unique<TIEBitmap>();
      alpha->IsAlphaChannel = true;
      alpha->SetLocation(ScratchLike(bitmap_.Location));
      if (!alpha->AllocateCleared(width_, height_, ie8g)) return false;
      bitmap_.ReplaceAlphaChannel(std::move(alpha));
    }
    made_ = true;
    // Each waiting row lies whole in one block, the rows in order.
    size_t block = 0, at = 0;
    for (const auto& [pass, y] : waiting_) {
      const size_t bytes = WaitingBytes(pass);
      if (at + bytes > blockBytes_) {
        blocks_[block++].reset();
        at = 0;
      }
      Copy(pass, blocks_[block].get() + at, interlaced_, y);
      at += bytes;
    }
    waiting_ = {};
    blocks_.clear();
    charge_.Reset();
    return true;
  }

  // Where libpng puts row y of `pass`: the picture's row where it has the
  // file's layout (libpng puts an interlaced pass's pixels at their places
  // and leaves the others), a waiting row of a plain picture not yet made,
  // else `scratch`. Null when a waiting row cannot be had (the budget
  // refused it, and said so).
  uint8_t* RowFor(int32_t y, uint8_t* scratch) {
    direct_ = made_ && !withAlpha_ && rowBytes_ <= size_t(bitmap_.RowLen);
    if (direct_) return static_cast<uint8_t*>(bitmap_.GetScanline(y));
    return made_ || interlaced_ ? scratch : WaitingRoom(rowBytes_);
  }

  // Takes row y of `pass` that libpng wrote at `row` (RowFor's); false
  // when its pixels cannot be kept (the budget refused them, and said so)
  // or the picture cannot be made.
  bool Put(int pass, int32_t y, const uint8_t* row) {
    if (!interlaced_) pass = 0;
    const int32_t n = PassColumns(pass);
    delivered_ += n;
    if (made_) {
      // The row's pixels are where the picture's go, unless they are there.
      if (!direct_) Copy(pass, row, false, y);
      return true;
    }
    const size_t bytes = WaitingBytes(pass);
    uint8_t* room = interlaced_ ? WaitingRoom(bytes) : const_cast<uint8_t*>(row);
    if (!room) return false;
    if (interlaced_) Extract(pass, row, room);
    used_ += bytes;
    try {
      waiting_.emplace_back(pass, y);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return MakeWhenJustified();
  }

 private:
  int32_t PassColumns(int pass) const { return interlaced_ ? int32_t(PNG_PASS_COLS(width_, pass)) : width_; }
  int32_t StartColumn(int pass) const { return interlaced_ ? int32_t(PNG_PASS_START_COL(pass)) : 0; }
  int32_t ColumnStep(int pass) const { return interlaced_ ? int32_t(PNG_PASS_COL_OFFSET(pass)) : 1; }
  // A waiting row: libpng's row of a plain picture, the pass's pixels one
  // after another (a byte for a one-bit pixel) of an interlaced one.
  size_t WaitingBytes(int pass) const {
    return interlaced_ ? size_t(PassColumns(pass)) * size_t(pixelBytes_) : rowBytes_;
  }

  // Room for a waiting row of `bytes` after the rows kept; null when a
  // new block cannot be had.
  uint8_t* WaitingRoom(size_t bytes) {
    if (blocks_.empty() || used_ + bytes > blockBytes_) {
      if (blocks_.empty()) blockBytes_ = std::max(kWaitingRowBlockBytes, std::max(rowBytes_, size_t(1)));
      if (!charge_.Charge(int64_t(blockBytes_) * int64_t(blocks_.size() + 1) + int64_t(sizeof(waiting_[0])) * height_))
        return nullptr;
      try {
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(blockBytes_));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      used_ = 0;
    }
    return blocks_.back().get() + used_;
  }

  void Extract(int pass, const uint8_t* row, uint8_t* out) const {
    const int32_t n = PassColumns(pass), x0 = StartColumn(pass), step = ColumnStep(pass);
    if (pixelBits_ == 1) {
      for (int32_t k = 0, x = x0; k < n; ++k, x += step) out[k] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (step == 1) {
      std::memcpy(out, row, size_t(n) * size_t(pixelBytes_));
    } else {
      for (int32_t k = 0, x = x0; k < n; ++k, x += step)
        std::memcpy(out + size_t(k) * pixelBytes_, row + size_t(x) * pixelBytes_, size_t(pixelBytes_));
    }
  }
  // The pixels of the pass in `src` to their places in row y: `src` is an
  // interlaced waiting row (compact, a byte for a one-bit pixel) or libpng's
  // row (the pixels at their places, one-bit pixels packed).
  void Copy(int pass, const uint8_t* src, bool compact, int32_t y) {
    const int32_t n = PassColumns(pass), x0 = StartColumn(pass), step = ColumnStep(pass);
    const int32_t k0 = compact ? 0 : x0, dk = compact ? 1 : step;
    auto* dst = static_cast<uint8_t*>(bitmap_.GetScanline(y));
    if (pixelBits_ == 1) {
      if (!compact && step == 1) {
        std::memcpy(dst, src, size_t(width_ + 7) / 8);
        return;
      }
      for (int32_t k = 0, x = x0, s = k0; k < n; ++k, x += step, s += dk) {
        const bool on = compact ? src[s] != 0 : ((src[s >> 3] >> (7 - (s & 7))) & 1) != 0;
        const auto bit = uint8_t(0x80 >> (x & 7));
        dst[x >> 3] = on ? uint8_t(dst[x >> 3] | bit) : uint8_t(dst[x >> 3] & ~bit);
      }
    } else if (withAlpha_) {
      // RGBA in the file's order: the colour turned to blue, green, red.
      auto* a = static_cast<uint8_t*>(bitmap_.GetAlphaChannel()->GetScanlineForWrite(y));
      for (int32_t k = 0, x = x0, s = k0; k < n; ++k, x += step, s += dk) {
        const uint8_t* p = src + 4 * size_t(s);
        uint8_t* d = dst + 3 * size_t(x);
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
        a[x] = p[3];
      }
    } else if (step == 1 && dk == 1) {
      std::memcpy(dst, src + size_t(k0) * pixelBytes_, size_t(n) * size_t(pixelBytes_));
    } else {
      switch (pixelBytes_) {
        case 1:
          CopyPixels<1>(src, k0, dk, dst, x0, step, n);
          break;
        case 2:
          CopyPixels<2>(src, k0, dk, dst, x0, step, n);
          break;
        default:
          CopyPixels<3>(src, k0, dk, dst, x0, step, n);
          break;
      }
    }
  }
  template <size_t N>
  static void CopyPixels(const uint8_t* src, int32_t s, int32_t ds, uint8_t* dst, int32_t x, int32_t dx, int32_t n) {
    for (int32_t k = 0; k < n; ++k, s += ds, x += dx) std::memcpy(dst + size_t(x) * N, src + size_t(s) * N, N);
  }

  TIEBitmap& bitmap_;
  int32_t width_, height_;
  TIEPixelFormat pf_;
  int pixelBits_;
  int pixelBytes_;
  size_t rowBytes_;
  bool withAlpha_, interlaced_;
  bool made_ = false;
  bool direct_ = false;  // RowFor gave the picture's own row
  int64_t delivered_ = 0;
  std::vector<std::pair<int, int32_t>> waiting_;  // pass and row of each waiting row
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t blockBytes_ = 0;
  size_t used_ = 0;  // bytes of the last block that hold rows
  TIEResourceCharge charge_;
};

}  // namespace

bool IsValidPngTextKey(const std::string& key) {
  if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = uint8_t(key[i]);
    if (!((c >= 32 && c <= 126) || c >= 161)) return false;
    if (c == ' ' && i + 1 < key.size() && key[i + 1] == ' ') return false;
  }
  return true;
}

void ReadPngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                   bool preview) {
  PngStructs s(false, progress.Aborting);
  if (!s.Ok()) {
    progress.Abort(iearTooLarge);
    return;
  }
  s.io.stream = &stream;
  TIEBoundedReader in(stream, -1, kReadAhead);
  s.io.in = &in;
  // Held to the end of the load: the texts and the profile the parameters
  // take are charged to it while it runs.
  PngTexts texts;
  PngProfile profile;
  s.io.texts = &texts;
  s.io.profile = &profile;
  PngHeader h;
  const bool infoRead = StepReadInfo(&s.io, &h);
  s.io.pixelsBegun = true;
  if (!infoRead || texts.refused || profile.refused) {
    // A side past the limit the header was read with: said with the size.
    png_uint_32 width = 0, height = 0;
    if (s.io.overLimit && !s.io.budgetRefused && HeaderSize(in, width, height) &&
        (width > s.io.maxSide || height > s.io.maxSide)) {
      AbortPictureTooLarge(progress, width, height);
      return;
    }
    AbortForPngError(s.io, in, progress);
    return;
  }

  params.PNG_TextKeys = std::move(texts.keys);
  params.PNG_TextValues = std::move(texts.values);
  if (texts.dropped)
    progress.Warn(iearUnsupported, "holds more than " + std::to_string(kMaxTextBytes >> 20) + " MB of text");
  if (!profile.bytes.empty()) {
    params.GetInputICCProfile()->LoadFromBuffer(profile.bytes.data(), int64_t(profile.bytes.size()));
    profile.bytes = {};
  }
  if (profile.tooLarge) progress.Warn(iearUnsupported, "has a colour profile too large to keep");
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  if (h.colorType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < h.paletteCount; ++i)
      params.ColorMap.push_back(TRGB{h.palette[i].blue, h.palette[i].green, h.palette[i].red});
    params.ColorMapCount = int32_t(params.ColorMap.size());
  }
  if (h.background) params.PNG_Background = BackgroundColor(h, params.ColorMap);

  const bool grayType = (h.colorType & PNG_COLOR_MASK_COLOR) == 0;
  PngPath path = PngPath::Color;
  if (params.IsNativePixelFormat && (h.bitDepth == 8 || h.bitDepth == 16) &&
      (h.colorType == PNG_COLOR_TYPE_GRAY || h.colorType == PNG_COLOR_TYPE_PALETTE))
    path = PngPath::Native;
  else if (h.bitDepth == 1 && h.colorType == PNG_COLOR_TYPE_GRAY && !h.hasTrns)
    path = PngPath::OneBit;
  // A palette that does not fill its indices' range: an index past it is
  // damage, seen only before the expansion.
  const bool shortPalette = h.colorType == PNG_COLOR_TYPE_PALETTE && h.paletteCount < (1 << h.bitDepth);
  const bool expandHere = path == PngPath::Color && shortPalette;
  int passes = 1, channels = 0, pixelBits = 0;
  size_t rowBytes = 0;
  // With alpha the rows are split into colour and alpha here anyway: the
  // colour order is put right in the same loop.
  const bool alphaOut = path == PngPath::Color && ((h.colorType & PNG_COLOR_MASK_ALPHA) != 0 || h.hasTrns);
  if (!StepTransform(&s.io, expandHere ? PngPath::Indices : path, h.bitDepth, alphaOut, &passes, &channels, &rowBytes,
                     &pixelBits) ||
      (path == PngPath::Color && !expandHere && alphaOut != (channels == 4))) {
    AbortForPngError(s.io, in, progress);
    return;
  }
  std::unique_ptr<PalettePixels> expander;
  if (expandHere) {
    channels = alphaOut ? 4 : 3;
    rowBytes = size_t(h.width) * size_t(channels);
    pixelBits = 8 * channels;
    try {
      expander = std::make_unique<PalettePixels>(h, alphaOut);
    } catch (const std::bad_alloc&) {
      progress.Abort(iearTooLarge);
      return;
    }
  }
  uint8_t largestIndex = 0;

  params.Width = int32_t(h.width);
  params.Height = int32_t(h.height);
  params.BitsPerSample = h.bitDepth;
  switch (h.colorType) {
    case PNG_COLOR_TYPE_GRAY:
      params.SamplesPerPixel = 1;
      break;
    case PNG_COLOR_TYPE_RGB:
      params.SamplesPerPixel = 3;
      break;
    case PNG_COLOR_TYPE_PALETTE:
      params.SamplesPerPixel = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      params.SamplesPerPixel = 2;
      break;
    default:
      params.SamplesPerPixel = 4;
      break;
  }
  params.SetDpiX(DpiFromPpm(h.ppmX, DefaultDpiX));
  params.SetDpiY(DpiFromPpm(h.ppmY, DefaultDpiY));
  params.PNG_Interlaced = h.interlace != PNG_INTERLACE_NONE;
  if (preview) return;

  const int32_t width = int32_t(h.width), height = int32_t(h.height);
  TIEPixelFormat pf = ie24RGB;
  if (path == PngPath::OneBit)
    pf = ie1g;
  else if (path == PngPath::Native)
    pf = h.colorType == PNG_COLOR_TYPE_PALETTE ? ie8p : h.bitDepth == 16 ? ieGray16 : ie8g;
  // Raw data of the file's own depth; its size must fit what the rest of
  // the stream can inflate to.
  static constexpr int kSamplesOfType[7] = {1, 0, 3, 1, 2, 0, 4};
  const int64_t raw = (CalcRowLen64(width, h.bitDepth * kSamplesOfType[h.colorType & 7], 8) + 1) * height;
  if (!in.Justifies(raw, kMaxInflateRatio)) {
    progress.Abort(iearTruncated);
    return;
  }
  if (TIEResourceBudget* budget = CurrentResourceBudget(); budget && !budget->AllowPixels(width, height)) return;
  const bool interlaced = passes > 1;
  const bool withAlpha = channels == 4;
  PngRows rows(bitmap, width, height, pf, pixelBits, rowBytes, withAlpha, interlaced);
  rows.palette = &params.ColorMap;
  rows.paletteBits = h.bitDepth;
  std::vector<uint8_t> scratch;
  try {
    scratch.assign(rowBytes, 0);
  } catch (const std::bad_alloc&) {
    progress.Abort(iearTooLarge);
    return;
  }
  // The picture is made once the rows that came justify it (at once for
  // one of up to a million pixels): a header of millions of pixels over a
  // few bytes of data never commits the load to its picture.
  if (!rows.MakeWhenJustified()) {
    progress.Abort(iearTooLarge);
    return;
  }
  progress.PerUnit = 100.0 / (double(height) * passes);
  int64_t done = 0;
  bool failed = false;
  for (int pass = 0; pass < passes && !failed; ++pass) {
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* row = rows.RowFor(y, scratch.data());
      if (!row) {
        progress.Abort(iearTooLarge);
        return;
      }
      if (!StepReadRow(&s.io, expander ? expander->Indices() : row)) {
        failed = true;
        break;
      }
      if (expander) {
        if (!interlaced)
          expander->Expand(row, 0, 1);
        else if (PNG_ROW_IN_INTERLACE_PASS(y, pass))
          expander->Expand(row, PNG_PASS_START_COL(pass), PNG_PASS_COL_OFFSET(pass));
      } else if (shortPalette) {  // the file's 8-bit indices, as they are
        largestIndex = std::max(largestIndex, *std::max_element(row, row + width));
      }
      if ((!interlaced || PNG_ROW_IN_INTERLACE_PASS(y, pass)) && !rows.Put(pass, y, row)) {
        progress.Abort(iearTooLarge);
        return;
      }
      progress.ReportRow(++done);
      if (progress.IsAborting()) {
        failed = true;
        break;
      }
    }
  }
  if (failed) {
    // The rows decoded stay; the others are zero (and transparent).
    if (!progress.IsAborting()) AbortForPngError(s.io, in, progress);
    if (!rows.Made()) bitmap.FreeImage(true);
  } else if (!StepReadEnd(&s.io)) {
    AbortForPngError(s.io, in, progress);
  } else if (shortPalette && std::max(largestIndex, expander ? expander->Largest() : uint8_t(0)) >= h.paletteCount) {
    // Indices the palette does not hold read black: the picture is read,
    // but the file is damaged.
    progress.Warn(iearDamaged, "has pixels whose colour index lies past its palette");
  }
  if (!rows.Made()) return;
  // With colour management on, colours go through the profile's transform
  // as the JPEG reader's do (gray levels and palette indices kept in their
  // own format are left as they are, the profile with them).
  if (h.colorType & PNG_COLOR_MASK_COLOR) ApplyInputProfile(bitmap, params, progress);
  TIEBitmap* alpha = bitmap.HasAlphaChannel() ? bitmap.GetAlphaChannel() : nullptr;

  // A transparent gray level of a gray image kept in its own format.
  if (path == PngPath::Native && grayType && h.hasTrns && h.trnsColor) {
    TIEBitmap* a = bitmap.GetAlphaChannel();
    if (a) {
      const png_uint_16 key = h.trnsColor->gray;
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* p = static_cast<const uint8_t*>(bitmap.GetScanline(y));
        uint8_t* ar = static_cast<uint8_t*>(a->GetScanlineForWrite(y));
        for (int32_t x = 0; x < width; ++x) {
          const uint32_t v = h.bitDepth == 16 ? uint32_t(p[2 * x] | (p[2 * x + 1] << 8)) : p[x];
          ar[x] = v == key ? 0 : 255;
        }
      }
    }
  }
  bitmap.ReleaseMappedRows();
  if (alpha) alpha->ReleaseMappedRows();
}

namespace {

// The picture the rows come from: the bitmap itself, or a copy converted
// to what the file's layout takes (two colours for 1-bit files, gray
// levels kept with or without alpha, true colour where the file holds
// colour or colour and alpha). Null when no copy could be made. For a
// 1-bit file, `pair` receives the colours of bits 0 and 1.
TIEBitmap* ChooseWorkBitmap(TIEBitmap& bitmap, const TIOParamsVals& params, bool useAlpha,
                            std::unique_ptr<TIEBitmap>& copy, std::array<TRGB, 2>& pair) {
  TIEBitmap* work = &bitmap;
  auto convertedCopy = [&](TIEPixelFormat pf) {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Assign(bitmap) || !copy->SetPixelFormat(pf)) return false;
    work = copy.get();
    return true;
  };
  bool converted = true;
  const bool single = params.SamplesPerPixel == 1;
  const TIEPixelFormat spf = bitmap.PixelFormat;
  const bool graySource = spf == ie8g || spf == ieGray16;
  pair = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  if (single && params.BitsPerSample == 1) {
    if (spf != ie1g) {
      copy = ConvertTwoColorsTo1Bit(bitmap, pair[0], pair[1]);
      if (copy) {
        work = copy.get();
      } else {
        pair = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
        converted = convertedCopy(ie1g);
      }
    }
  } else if (single && graySource) {
    // Gray is written as gray at the asked depth, its alpha beside it.
  } else if (spf == ie1g || (!single && spf != ie24RGB) || (useAlpha && spf != ie24RGB) ||
             (single && spf != ie24RGB && spf != ie8p)) {
    converted = convertedCopy(ie24RGB);
  }
  return converted ? work : nullptr;
}

// The opacity of each of the two colours of a 1-bit work bitmap, when
// every pixel of a colour has the same one (as in a file whose
// transparency is one colour or a palette entry); false otherwise.
bool PairOpacity(TIEBitmap& bits, const TIEMask& alpha, std::array<png_byte, 2>& opacity) {
  bool seen[2] = {false, false};
  for (int32_t y = 0; y < bits.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(bits.GetScanline(y));
    const uint8_t* a = alpha.Scanline(y);
    for (int32_t x = 0; x < bits.Width; ++x) {
      const int bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
      if (!seen[bit]) {
        seen[bit] = true;
        opacity[size_t(bit)] = a[x];
      } else if (opacity[size_t(bit)] != a[x]) {
        return false;
      }
    }
  }
  for (int bit = 0; bit < 2; ++bit)
    if (!seen[bit]) opacity[size_t(bit)] = 255;
  return true;
}

// An ie24RGB copy of a 1-bit work bitmap in its two colours; null without
// memory.
std::unique_ptr<TIEBitmap> PairColors(TIEBitmap& bits, const std::array<TRGB, 2>& pair) {
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(bits.Width, bits.Height, ie24RGB)) return nullptr;
  for (int32_t y = 0; y < bits.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(bits.GetScanline(y));
    auto* dst = static_cast<uint8_t*>(out->GetScanlineForWrite(y));
    for (int32_t x = 0; x < bits.Width; ++x)
      std::memcpy(dst + 3 * size_t(x), &pair[(row[x >> 3] >> (7 - (x & 7))) & 1], 3);
  }
  bits.ReleaseMappedRows();
  out->ReleaseMappedRows();
  return out;
}

// How a row of the work bitmap becomes a row of the file.
enum class PngRowKind { Direct, Index, IndexAlpha, PairIndex, Gray8, Gray16, GrayAlpha8, GrayAlpha16, Rgba };

// The file's layout, decided once: what libpng is told (its palette,
// transparency and text point into this structure) and how rows are built.
struct PngWriteLayout {
  PngWriteSetup setup;
  std::array<png_color, 256> palette{};
  std::array<TRGB, 256> colors{};
  png_byte trns0 = 0;
  std::array<png_byte, 2> pairOpacity{255, 255};
  png_color_16 trnsGray{};
  std::unique_ptr<TIEQuantizer> quantizer;
  // A palette of the picture's own (colour, opacity) pairs, its tRNS
  // values and the entry of the background colour (-1: none).
  TPngPairPalette pairs;
  std::array<png_byte, 256> pairOpacities{};
  int32_t pairBackground = -1;
  PngRowKind kind = PngRowKind::Direct;
  TIEPixelFormat pf = ie24RGB;  // the work bitmap's
  std::vector<png_text> text;
};

// Whether some pixel is neither opaque nor fully transparent.
bool HasSoftAlpha(const TIEMask& alpha) {
  for (int32_t y = 0; y < alpha.Height; ++y) {
    const uint8_t* a = alpha.Scanline(y);
    for (int32_t x = 0; x < alpha.Width; ++x)
      if (a[x] != 0 && a[x] != 255) return true;
  }
  return false;
}

// Colour type, depth and palette for the work bitmap. A single sample is
// gray for gray and black-and-white pictures, a two-entry palette for
// any other two colours, else palette indices (gray again when the
// quantizer finds only gray levels). Alpha goes into the opacity of the
// two entries (the transparent level of a black-and-white file), a
// second sample beside gray, or a fourth sample; a palette takes the
// picture's (colour, opacity) pairs as its entries when they fit in it,
// else the file holds colour and alpha where the alpha has levels, and
// only a picture whose pixels are opaque or fully transparent is
// quantised, its transparent pixels on entry 0. False when the quantizer
// cannot be had.
bool ChoosePngLayout(TIEBitmap& work, const TIOParamsVals& params, const TIEMask* alphaMask,
                     const std::array<TRGB, 2>& pair, PngWriteLayout& l) {
  PngWriteSetup& w = l.setup;
  const bool single = params.SamplesPerPixel == 1;
  const bool useAlpha = alphaMask != nullptr;
  const TIEPixelFormat wpf = l.pf = work.PixelFormat;
  w.width = png_uint_32(work.Width);
  w.height = png_uint_32(work.Height);
  w.interlace = params.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  if (single && wpf == ie1g) {
    const bool blackAndWhite = IsBlackAndWhitePair(pair[0], pair[1]);
    const auto& op = l.pairOpacity;
    const bool oneTransparent = (op[0] == 0 && op[1] == 255) || (op[0] == 255 && op[1] == 0);
    w.bitDepth = 1;
    if (blackAndWhite && (!useAlpha || oneTransparent)) {
      w.colorType = PNG_COLOR_TYPE_GRAY;
      if (useAlpha) {
        l.trnsGray.gray = op[0] == 0 ? 0 : 1;
        w.trnsGray = &l.trnsGray;
      }
    } else {
      w.colorType = PNG_COLOR_TYPE_PALETTE;
      for (size_t i = 0; i < 2; ++i) {
        l.colors[i] = pair[i];
        l.palette[i] = png_color{pair[i].r, pair[i].g, pair[i].b};
      }
      w.palette = l.palette.data();
      w.paletteCount = 2;
      if (useAlpha) {
        w.trns = l.pairOpacity.data();
        w.trnsCount = l.pairOpacity[1] == 255 ? 1 : 2;
      }
    }
  } else if (single && (wpf == ie8g || wpf == ieGray16)) {
    w.colorType = useAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
    w.bitDepth = params.BitsPerSample == 16 ? 16 : 8;
    if (useAlpha)
      l.kind = w.bitDepth == 16 ? PngRowKind::GrayAlpha16 : PngRowKind::GrayAlpha8;
    else
      l.kind = w.bitDepth == 16 ? PngRowKind::Gray16 : PngRowKind::Gray8;
  } else if (single && useAlpha && wpf == ie24RGB && l.pairs.Build(work, *alphaMask)) {
    // Every pixel keeps its colour and its opacity; the background colour
    // gets an entry of its own where there is room, so that it is kept.
    w.colorType = PNG_COLOR_TYPE_PALETTE;
    w.bitDepth = 8;
    l.pairBackground = l.pairs.OpaqueEntry(params.PNG_Background);
    w.paletteCount = l.pairs.Count();
    for (int32_t i = 0; i < w.paletteCount; ++i) {
      const TRGB c = l.pairs.Color(i);
      l.palette[size_t(i)] = png_color{c.r, c.g, c.b};
      l.pairOpacities[size_t(i)] = l.pairs.Opacity(i);
    }
    w.palette = l.palette.data();
    w.trns = l.pairOpacities.data();
    w.trnsCount = l.pairs.SeeThrough();
    l.kind = PngRowKind::PairIndex;
  } else if (single && useAlpha && HasSoftAlpha(*alphaMask)) {
    // Too many pairs for a palette, and levels of opacity that one
    // transparent entry would lose.
    w.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    w.bitDepth = 8;
    l.kind = PngRowKind::Rgba;
  } else if (single) {
    w.colorType = PNG_COLOR_TYPE_PALETTE;
    w.bitDepth = 8;  // palette images hold at most 8 bits per index
    const int32_t bps = std::min(params.BitsPerSample, 8);
    try {
      if (useAlpha) {
        const int32_t ncol = std::min(1 << bps, 255);
        l.quantizer = std::make_unique<TIEQuantizer>(work, std::span<TRGB>(l.colors.data() + 1, size_t(ncol)), ncol);
        l.colors[0] = params.PNG_Background;
        w.paletteCount = std::min((1 << bps) + 1, 256);
        w.trns = &l.trns0;
        w.trnsCount = 1;
        l.kind = PngRowKind::IndexAlpha;
      } else {
        l.quantizer = std::make_unique<TIEQuantizer>(work, std::span<TRGB>(l.colors.data(), 256), 256);
        w.paletteCount = 256;
        l.kind = PngRowKind::Index;
        if (l.quantizer->IsGray()) {
          w.colorType = PNG_COLOR_TYPE_GRAY;
          w.bitDepth = params.BitsPerSample == 16 ? 16 : 8;
          w.paletteCount = 0;
          l.kind = w.bitDepth == 16 ? PngRowKind::Gray16 : PngRowKind::Gray8;
        }
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int i = 0; i < w.paletteCount; ++i)
      l.palette[size_t(i)] = png_color{l.colors[size_t(i)].r, l.colors[size_t(i)].g, l.colors[size_t(i)].b};
    if (w.paletteCount > 0) w.palette = l.palette.data();
  } else {
    w.colorType = useAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    w.bitDepth = 8;
    l.kind = useAlpha ? PngRowKind::Rgba : PngRowKind::Direct;
  }
  return true;
}

// Resolution, filters, background colour and compression level.
void SetPngOptions(const TIOParamsVals& params, PngWriteLayout& l) {
  PngWriteSetup& w = l.setup;
  // Resolutions beyond what the chunk holds are clamped, never converted
  // out of range.
  auto ppm = [](int32_t dpi) { return png_uint_32(std::clamp(std::nearbyint(dpi * 100.0 / 2.54), 0.0, 2147483647.0)); };
  w.ppmX = ppm(params.DpiX);
  w.ppmY = ppm(params.DpiY);
  switch (params.PNG_Filter) {
    case 0:
      w.filters = PNG_FILTER_NONE;
      break;
    case 1:
      w.filters = PNG_FILTER_SUB;
      break;
    case 2:
      w.filters = PNG_FILTER_PAETH;
      break;
    default:
      w.filters = -1;
      break;
  }
  if (l.kind == PngRowKind::PairIndex) {
    w.background.index = png_byte(std::max(l.pairBackground, 0));
  } else if (l.quantizer && w.colorType == PNG_COLOR_TYPE_PALETTE) {
    w.background.index = png_byte(std::clamp(l.quantizer->RGBIndex(params.PNG_Background), 0, 255));
  } else if (w.colorType == PNG_COLOR_TYPE_PALETTE) {
    w.background.index = 0;
  } else if (w.colorType & PNG_COLOR_MASK_COLOR) {
    w.background.red = params.PNG_Background.r;
    w.background.green = params.PNG_Background.g;
    w.background.blue = params.PNG_Background.b;
  }
  w.compression = std::clamp(params.PNG_Compression, 0, 9);
}

// Text chunks; keys libpng would refuse are left out rather than failing
// the file halfway. The chunks point into the parameters' strings.
void SetPngTexts(const TIOParamsVals& params, PngWriteLayout& l) {
  const size_t pairs = std::min(params.PNG_TextKeys.size(), params.PNG_TextValues.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (!IsValidPngTextKey(params.PNG_TextKeys[i])) continue;
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(params.PNG_TextKeys[i].c_str());
    t.text = const_cast<char*>(params.PNG_TextValues[i].c_str());
    t.text_length = params.PNG_TextValues[i].size();
    l.text.push_back(t);
  }
  l.setup.text = l.text.empty() ? nullptr : l.text.data();
  l.setup.textCount = int(l.text.size());
}

// Puts one row of the work bitmap (src, with its alpha row a) into out in
// the file's layout; Direct rows are written from src as they stand.
void BuildPngRow(const PngWriteLayout& l, uint8_t* src, const uint8_t* a, int32_t width, png_bytep out) {
  const TIEPixelFormat wpf = l.pf;
  switch (l.kind) {
    case PngRowKind::Direct:
      break;
    case PngRowKind::Index:
      if (wpf == ie8p)
        std::memcpy(out, src, size_t(width));
      else
        l.quantizer->RGBIndexRow(src, out, width);
      break;
    case PngRowKind::IndexAlpha:
      l.quantizer->RGBIndexRow(src, out, width);
      for (int32_t x = 0; x < width; ++x) out[x] = a[x] < 255 ? 0 : uint8_t(out[x] + 1);
      break;
    case PngRowKind::PairIndex:
      l.pairs.IndexRow(src, a, out, width);
      break;
    case PngRowKind::Gray8:
      if (wpf == ie8g) {
        std::memcpy(out, src, size_t(width));
      } else if (wpf == ieGray16) {
        for (int32_t x = 0; x < width; ++x) out[x] = src[2 * x + 1];
      } else if (wpf == ie8p) {
        for (int32_t x = 0; x < width; ++x) out[x] = l.colors[src[x]].r;
      } else {
        l.quantizer->RGBIndexRow(src, out, width);
      }
      break;
    case PngRowKind::Gray16:
      // Big-endian samples; 8-bit levels are spread over the full
      // 16-bit range (v x 257), so white stays white.
      for (int32_t x = 0; x < width; ++x) {
        uint16_t v;
        if (wpf == ieGray16)
          v = uint16_t(src[2 * x] | (src[2 * x + 1] << 8));
        else if (wpf == ie8g)
          v = uint16_t(src[x] * 257);
        else if (wpf == ie8p)
          v = uint16_t(l.colors[src[x]].r * 257);
        else {
          TRGB c;
          std::memcpy(&c, src + 3 * x, 3);
          v = uint16_t(uint8_t(l.quantizer->RGBIndex(c)) * 257);
        }
        out[2 * x] = uint8_t(v >> 8);
        out[2 * x + 1] = uint8_t(v);
      }
      break;
    case PngRowKind::GrayAlpha8:
      // The gray level (a 16-bit sample's high byte), then the opacity.
      if (wpf == ieGray16) {
        for (int32_t x = 0; x < width; ++x) {
          out[2 * x] = src[2 * x + 1];
          out[2 * x + 1] = a[x];
        }
      } else {
        for (int32_t x = 0; x < width; ++x) {
          out[2 * x] = src[x];
          out[2 * x + 1] = a[x];
        }
      }
      break;
    case PngRowKind::GrayAlpha16: {
      // Big-endian samples, 8-bit levels and the opacity spread over the
      // 16-bit range.
      auto put = [&](int32_t x, uint16_t v) {
        out[4 * x] = uint8_t(v >> 8);
        out[4 * x + 1] = uint8_t(v);
        out[4 * x + 2] = a[x];
        out[4 * x + 3] = a[x];
      };
      if (wpf == ieGray16) {
        for (int32_t x = 0; x < width; ++x) put(x, uint16_t(src[2 * x] | (src[2 * x + 1] << 8)));
      } else {
        for (int32_t x = 0; x < width; ++x) put(x, uint16_t(src[x] * 257));
      }
      break;
    }
    case PngRowKind::Rgba:
      for (int32_t x = 0; x < width; ++x) {
        std::memcpy(out + 4 * x, src + 3 * x, 3);
        out[4 * x + 3] = a[x];
      }
      break;
  }
}

// Every row of every pass; false when libpng fails (the abort flag is then
// to be set). A raised abort flag stops the rows.
bool WritePngRows(PngIo& io, TIEBitmap& work, const PngWriteLayout& l, const TIEMask* alphaMask, int passes,
                  TIOProgressRecord& progress, const std::atomic<bool>& aborting) {
  const int32_t width = work.Width, height = work.Height;
  progress.PerUnit = 100.0 / (double(height) * passes);
  size_t bytesPerPixel = 1;
  if (l.kind == PngRowKind::Rgba || l.kind == PngRowKind::GrayAlpha16)
    bytesPerPixel = 4;
  else if (l.kind == PngRowKind::Gray16 || l.kind == PngRowKind::GrayAlpha8)
    bytesPerPixel = 2;
  std::vector<uint8_t> row(l.kind == PngRowKind::Direct ? 0 : size_t(width) * bytesPerPixel + 8);
  int64_t done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* src = static_cast<uint8_t*>(work.GetScanline(y));
      const uint8_t* a = alphaMask ? alphaMask->Scanline(y) : nullptr;
      png_bytep out = row.empty() ? src : row.data();
      BuildPngRow(l, src, a, width, out);
      if (!StepWriteRow(&io, out)) return false;
      progress.ReportRow(++done);
      if (aborting.load(std::memory_order_relaxed)) break;
    }
    if (aborting.load(std::memory_order_relaxed)) break;
  }
  return true;
}

}  // namespace

void WritePngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                    const TIEMask* alphaMask) {
  if (bitmap.IsEmpty()) {
    progress.Abort(iearDamaged);
    return;
  }
  // The rows stop at a short write, which needs a flag to be seen.
  std::atomic<bool> localAbort{false};
  TIOProgressRecord record = progress;
  if (!record.Aborting) record.Aborting = &localAbort;
  std::atomic<bool>* aborting = record.Aborting;
  PngStructs s(true, aborting);
  if (!s.Ok()) {
    progress.Abort(iearTooLarge);
    return;
  }
  s.io.stream = &stream;
  s.io.progress = &record;

  if (params.SamplesPerPixel == 1 && params.BitsPerSample != 1 && params.BitsPerSample != 8 &&
      params.BitsPerSample != 16)
    params.BitsPerSample = 8;
  const bool useAlpha = alphaMask && alphaMask->BitsPerPixel == 8 && !alphaMask->Full &&
                        alphaMask->Width == bitmap.Width && alphaMask->Height == bitmap.Height;
  std::unique_ptr<TIEBitmap> copy;
  std::array<TRGB, 2> pair;
  TIEBitmap* work = ChooseWorkBitmap(bitmap, params, useAlpha, copy, pair);
  PngWriteLayout layout;
  std::unique_ptr<TIEBitmap> pairCopy;
  if (work && useAlpha && work->PixelFormat == ie1g && params.SamplesPerPixel == 1 &&
      !PairOpacity(*work, *alphaMask, layout.pairOpacity)) {
    // Transparency that does not follow the two colours needs palette
    // entries of its own: the same two colours go through the 8-bit
    // palette with their opacities.
    pairCopy = PairColors(*work, pair);
    work = pairCopy.get();
  }
  if (!work || !ChoosePngLayout(*work, params, useAlpha ? alphaMask : nullptr, pair, layout)) {
    progress.Abort(iearTooLarge);
    return;
  }
  SetPngOptions(params, layout);
  SetPngTexts(params, layout);
  // The picture's colour profile, where it describes the samples written:
  // a gray one in a gray file, an RGB one in a colour or palette file.
  const bool grayFile = (layout.setup.colorType & PNG_COLOR_MASK_COLOR) == 0;
  const TIEICC* profile = ProfileToEmbed(params, grayFile ? TProfileSpace::Gray : TProfileSpace::Rgb);
  if (profile) layout.setup.profile = &profile->ProfileData;

  int passes = 1;
  const bool headerSet = StepSetHeader(&s.io, &layout.setup);
  if (headerSet && layout.setup.profile && !StepSetProfile(&s.io, layout.setup.profile))
    progress.Warn(iearUnsupported, std::string("has a colour profile that a PNG file cannot hold; it was left out "
                                               "[libpng: ") +
                                       (s.io.error[0] ? s.io.error : s.io.warning) + "]");
  if (!headerSet || !StepWriteInfo(&s.io, &passes) ||
      !WritePngRows(s.io, *work, layout, useAlpha ? alphaMask : nullptr, passes, progress, *aborting)) {
    progress.Abort(iearUnsupported);
    return;
  }
  work->ReleaseMappedRows();
  if (aborting->load(std::memory_order_relaxed)) return;
  if (!StepWriteEnd(&s.io)) progress.Abort(iearUnsupported);
}
