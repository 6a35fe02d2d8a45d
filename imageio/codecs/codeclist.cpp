// The one list of formats. A codec lands by defining its record in its own
// folder and putting it here, in place of its name-only record.

#include "imageio/codecs/codec.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"

extern const TIECodec kBmpCodec;
extern const TIECodec kDicomCodec;
extern const TIECodec kGifCodec;
extern const TIECodec kDcxCodec;
extern const TIECodec kCurCodec;
extern const TIECodec kIcoCodec;
extern const TIECodec kJpegCodec;
extern const TIECodec kPcxCodec;
extern const TIECodec kJp2Codec;
extern const TIECodec kJ2kCodec;
extern const TIECodec kPngCodec;
extern const TIECodec kPsdCodec;
extern const TIECodec kPxmCodec;
extern const TIECodec kTgaCodec;
extern const TIECodec kWbmpCodec;
extern const TIECodec kTiffCodec;
extern const TIECodec kPdfCodec;
extern const TIECodec kPsCodec;
extern const TIECodec kRawCodec;
extern const TIECodec kAviCodec;
extern const TIECodec kWmfCodec;
extern const TIECodec kEmfCodec;

namespace {

// --- formats without a codec in this build: name, extensions, content tests ---

// The application's views set these hooks at start-up; unset they never
// match.
template <TIETryFunction TIEContentHooks::*Hook>
bool ByHook(const TIEProbeSource& src) {
  const TIETryFunction test = ContentHooks().*Hook;
  return test && test(src);
}

const TIECodec kIev{.FileType = ioIEV,
                    .Name = "Vectorial objects",
                    .Extensions = "IEV",
                    .Probes = {{{210, &ByHook<&TIEContentHooks::IsVectorObjectStream>}}},
                    .TypeNotedOnly = true};
const TIECodec kLyr{.FileType = ioLYR,
                    .Name = "Layers",
                    .Extensions = "LYR",
                    .Probes = {{{220, &ByHook<&TIEContentHooks::IsLayerStream>}}},
                    .TypeNotedOnly = true};
const TIECodec kAll{.FileType = ioALL,
                    .Name = "Layers and objects",
                    .Extensions = "ALL",
                    .Probes = {{{230, &ByHook<&TIEContentHooks::IsLayersAndObjectsStream>}}},
                    .TypeNotedOnly = true};

// Registry order. Content recognition runs the records' tests by rank.
const TIECodec* const kList[] = {
    &kTiffCodec, &kGifCodec, &kJpegCodec, &kPcxCodec, &kBmpCodec,  &kIcoCodec, &kCurCodec, &kPngCodec, &kDicomCodec,
    &kWmfCodec,  &kEmfCodec, &kTgaCodec,  &kPxmCodec, &kWbmpCodec, &kJp2Codec, &kJ2kCodec, &kPsCodec,  &kPdfCodec,
    &kDcxCodec,  &kRawCodec, &kPsdCodec,  &kIev,      &kLyr,       &kAll,      &kAviCodec,
};

}  // namespace

std::span<const TIECodec* const> CodecList() { return kList; }

const TIECodec* FindCodec(TIOFileType fileType) {
  for (const TIECodec* c : kList)
    if (c->FileType == fileType) return c;
  return nullptr;
}
