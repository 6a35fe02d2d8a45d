#pragma once
// The record a format gives the system: its registry row (name, extensions,
// options page), its content tests with their place in recognition, and
// its reader and writer as the IO component calls them (with the context
// of the call, imageio/iocodeccontext.h, never the component itself). Each
// codec defines its record beside its code (codecs/<format>/);
// codeclist.cpp lists every record once, and the registry, content
// recognition, the IO component's codec lookup and can-read / can-write all
// derive from that list.
//
// A format without a codec yet has a name-only record (no Read, no Write):
// it keeps its registry row and its content tests, and cannot be read or
// written.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "imageio/iofiletype.h"
#include "imageio/probesource.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIEBitmap;
class TIOParamsVals;
struct TIOCodecContext;

// One content test and its place in recognition: lower ranks run first,
// and the first test that matches decides. Cheap signature tests get low
// ranks, heuristic ones (TGA, PNM, the JPEG start search) high ones, so
// that the order decides between formats whose tests overlap.
struct TIEProbeStep {
  int32_t Rank = 0;
  bool (*Test)(const TIEProbeSource& src) = nullptr;
};

// Outside formats' try functions run at this rank; camera RAW after them.
constexpr int32_t kOutsideFormatsProbeRank = 1000;

struct TIECodec {
  TIOFileType FileType = ioUnknown;
  const char* Name = "";        // the registry's full name (at most 80 characters)
  const char* Extensions = "";  // upper case, without dots, ";"-separated
  uint16_t DialogPage = 0;      // TIEDialogPage bits, 0 without a page
  std::array<TIEProbeStep, 3> Probes{};
  // Reads the image at the stream's position into io.WorkBitmap and
  // io.Params (parameters only with preview). Damage, truncation and
  // unsupported variants set the progress record's abort flag; nothing is
  // thrown.
  void (*Read)(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) = nullptr;
  // Writes io.WorkBitmap with the options of io.Params; every failure sets
  // the abort flag (nothing is thrown).
  void (*Write)(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) = nullptr;
  // The writer takes the working bitmap in any pixel format; otherwise the
  // save wrapper first converts it to ie24RGB (unless it is ie1g).
  bool KeepsPixelFormat = false;
  // Whether the writer keeps the picture's transparency with these options,
  // as alpha samples, a transparent colour or a mask (its own rules then
  // decide what becomes of see-through pixels); null when it never does.
  // For a writer that does not, the save wrapper hands it the picture
  // composed over white.
  bool (*KeepsAlpha)(TIEBitmap& picture, const TIOParamsVals& params) = nullptr;
  // Null, or whether the reader (write false) or writer (write true) can
  // run now: a codec that needs a hook set at start-up says so here.
  bool (*Available)(bool write) = nullptr;
  // Recognised by content but not a picture format of the registry (video).
  bool RecognitionOnly = false;
  // Null for single-image formats, else the number of images of the file
  // at the stream's position (0 when it is not one of this format). A
  // count that walks what the file states ends, with 0, once `stop` (may
  // be null) is seen raised.
  int32_t (*ImageCount)(TStream& stream, const std::atomic<bool>* stop) = nullptr;
  // A format of the views' own (vector objects, layers) that this build
  // has no view for: a load by name or from a stream only notes the type
  // in Params (TViruzIvIO::LoadFromFileVectorsAndLayers), without a job or
  // events.
  bool TypeNotedOnly = false;
  // A format written but not read: the reason's text for a file of it
  // ("is a PDF document, which Lumaforge writes but does not read"), which
  // its content tests recognise so that the refusal says so.
  const char* NotReadText = nullptr;

  bool CanRead() const { return Read && (!Available || Available(false)); }
  bool CanWrite() const { return Write && (!Available || Available(true)); }
};

// KeepsAlpha of a writer that keeps transparency with every option.
inline bool AlwaysKeepsAlpha(TIEBitmap&, const TIOParamsVals&) { return true; }

// Every record, in registry order (lookups return the first match and the
// picture dialogs list the formats in this order).
std::span<const TIECodec* const> CodecList();
// The record of a type (name-only records included), or nullptr.
const TIECodec* FindCodec(TIOFileType fileType);
