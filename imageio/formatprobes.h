#pragma once
// Content probes: each tells whether the bytes of a source hold one image
// format. They read at offsets from the source's start and never fail
// loudly: missing bytes simply mean "not this format".

#include <cstdint>
#include <string>

#include "imageio/probesource.h"

// Header of the 12-byte stream header that the JPEG, PCX and TIFF stream
// savers can put in front of an image ("JFIF", "PCX2", "TIFF" and a zero).
bool HasJpegStreamHeader(const TIEProbeSource& src);
bool HasPcxStreamHeader(const TIEProbeSource& src);
bool HasTiffStreamHeader(const TIEProbeSource& src);
// "PCX" and a zero: the PCX stream header as older savers wrote it.
bool HasShortPcxStreamHeader(const TIEProbeSource& src);

bool IsGifStream(const TIEProbeSource& src);
// Defined beside their codecs (codecs/bmp/, codecs/png/).
bool IsBmpStream(const TIEProbeSource& src);
bool IsPngStream(const TIEProbeSource& src);
// A PCX file: manufacturer byte 10, version byte at most 5.
bool IsPcxStream(const TIEProbeSource& src);

bool IsTiffStream(const TIEProbeSource& src);
// True when a TIFF-structured source is a camera RAW file (DNG and kin).
bool IsRawInTiff(const TIEProbeSource& src);

bool IsDicomStream(const TIEProbeSource& src);
bool IsIcoStream(const TIEProbeSource& src);
bool IsCurStream(const TIEProbeSource& src);
bool IsTgaStream(const TIEProbeSource& src);
bool IsPxmStream(const TIEProbeSource& src);
// Offset of a JPEG start of image (FF D8 FF) within the first 100 bytes, or -1.
int64_t FindJpegStart(const TIEProbeSource& src);
bool IsJp2Stream(const TIEProbeSource& src);
bool IsJ2kStream(const TIEProbeSource& src);
bool IsAviStream(const TIEProbeSource& src);
bool IsDcxStream(const TIEProbeSource& src);
bool IsWmfStream(const TIEProbeSource& src);
bool IsEmfStream(const TIEProbeSource& src);
bool IsPsdStream(const TIEProbeSource& src);

// Reads one PNM header token starting at Offset (see the PNM reader):
// separators are skipped, "#..." is a comment (returned as '#' and its
// trimmed text), a token of letters and digits, after a sign that it keeps
// ("-1" reads as a negative number), ends at the first other byte, which
// is consumed unless it is the '#' of a comment right behind the token.
// Offset moves past what was consumed.
std::string ReadPxmToken(const TIEProbeSource& src, uint64_t& offset);
