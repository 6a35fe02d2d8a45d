// The one list of formats. A codec lands by defining its record in its own
// folder and putting it here, in place of its name-only record.

#include "imageio/codecs/codec.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"

extern const TIECodec kBmpCodec;
extern const TIECodec kGifCodec;
extern const TIECodec kJpegCodec;
extern const TIECodec kJp2Codec;
extern const TIECodec kJ2kCodec;
extern const TIECodec kPngCodec;

namespace {

// --- formats without a codec in this build: name, extensions, content tests ---

bool IsPlainTiffStream(const TIEProbeSource& src) { return IsTiffStream(src) && !IsRawInTiff(src); }

// The application's views and the camera RAW decoder set these hooks at
// start-up; unset they never match.
template <TIETryFunction TIEContentHooks::*Hook>
bool ByHook(const TIEProbeSource& src) {
  const TIETryFunction test = ContentHooks().*Hook;
  return test && test(src);
}

const TIECodec kTiff{ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", iepTIFF,
                     {{{60, &HasTiffStreamHeader}, {61, &IsPlainTiffStream}}}};
const TIECodec kPcx{ioPCX, "PaintBrush", "PCX", iepPCX,
                    {{{30, &HasPcxStreamHeader}, {31, &HasShortPcxStreamHeader}, {50, &IsPcxStream}}}};
const TIECodec kIco{ioICO, "Windows Icon", "ICO", 0, {{{90, &IsIcoStream}}}};
const TIECodec kCur{ioCUR, "Windows Cursor", "CUR", 0, {{{100, &IsCurStream}}}};
const TIECodec kDicom{ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", 0, {{{80, &IsDicomStream}}}};
const TIECodec kWmf{ioWMF, "Windows Metafile", "WMF", 0, {{{180, &IsWmfStream}}}};
const TIECodec kEmf{ioEMF, "Enhanced Windows Metafile", "EMF", 0, {{{190, &IsEmfStream}}}};
const TIECodec kTga{ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", iepTGA, {{{110, &IsTgaStream}}}};
const TIECodec kPxm{ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0, {{{120, &IsPxmStream}}}};
const TIECodec kWbmp{ioWBMP, "Wireless Bitmap", "WBMP", 0, {}};  // no signature: loaded only when named
const TIECodec kPs{ioPS, "PostScript Level 2", "PS;EPS", 0, {}};
const TIECodec kPdf{ioPDF, "Adobe PDF", "PDF", 0, {}};
const TIECodec kDcx{ioDCX, "Multipage PCX", "DCX", 0, {{{170, &IsDcxStream}}}};
const TIECodec kRaw{ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", 0,
                    {{{kOutsideFormatsProbeRank + 10, &ByHook<&TIEContentHooks::IsRawStream>}}}};
const TIECodec kPsd{ioPSD, "Photoshop PSD", "PSD", 0, {{{200, &IsPsdStream}}}};
const TIECodec kIev{ioIEV, "Vectorial objects", "IEV", 0, {{{210, &ByHook<&TIEContentHooks::IsVectorObjectStream>}}}};
const TIECodec kLyr{ioLYR, "Layers", "LYR", 0, {{{220, &ByHook<&TIEContentHooks::IsLayerStream>}}}};
const TIECodec kAll{ioALL, "Layers and objects", "ALL", 0, {{{230, &ByHook<&TIEContentHooks::IsLayersAndObjectsStream>}}}};
// Video is recognised so that it can be refused by name; it has no row.
const TIECodec kAvi{.FileType = ioAVI, .Probes = {{{160, &IsAviStream}}}, .RecognitionOnly = true};

// Registry order. Content recognition runs the records' tests by rank.
const TIECodec* const kList[] = {
    &kTiff,
    &kGifCodec,
    &kJpegCodec,
    &kPcx,
    &kBmpCodec,
    &kIco,
    &kCur,
    &kPngCodec,
    &kDicom,
    &kWmf,
    &kEmf,
    &kTga,
    &kPxm,
    &kWbmp,
    &kJp2Codec,
    &kJ2kCodec,
    &kPs,
    &kPdf,
    &kDcx,
    &kRaw,
    &kPsd,
    &kIev,
    &kLyr,
    &kAll,
    &kAvi,
};

}  // namespace

std::span<const TIECodec* const> CodecList() { return kList; }

const TIECodec* FindCodec(TIOFileType fileType) {
  for (const TIECodec* c : kList)
    if (c->FileType == fileType) return c;
  return nullptr;
}
