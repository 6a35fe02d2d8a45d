#pragma once
// The TIFF file structure both ways: the directory (IFD) a reader walks to
// and takes values out of, and the entry list a writer fills and stores.
// Every offset and count in a directory comes from the file: the value
// readers check each against the stream before reading or allocating, and
// treat what the stream cannot hold as absent.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream.h"

enum TTiffType : uint16_t {
  ttByte = 1,
  ttAscii = 2,
  ttShort = 3,
  ttLong = 4,
  ttRational = 5,
  ttSByte = 6,
  ttUndefined = 7,
  ttSShort = 8,
  ttSLong = 9,
  ttSRational = 10,
  ttFloat = 11,
  ttDouble = 12,
};

// Bytes of one value of a TIFF type; 0 for a number that is not a type.
int32_t TiffTypeSize(uint16_t type);

// One directory entry as read: tag, type and count in host order, the
// 4-byte value field as it stands in the file.
struct TIFDEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint8_t Value[4]{};
};

// The reader's view of one directory.
struct TIFDContext {
  bool LittleEndian = true;
  TStream* Stream = nullptr;  // not owned
  std::vector<TIFDEntry> Entries;
  int64_t Base = 0;  // stream position every offset counts from
  // The directory read was cut short by the stream's end (its missing
  // entries, or its next pointer): the file is damaged.
  bool Truncated = false;
};

// A 16- or 32-bit number from file bytes in the directory's byte order.
uint16_t TiffGet16(const TIFDContext& ctx, const uint8_t* p);
uint32_t TiffGet32(const TIFDContext& ctx, const uint8_t* p);

// Index of the first entry with the tag, -1 when none.
int32_t TiffFindTag(uint16_t tag, const TIFDContext& ctx);
const TIFDEntry* TiffEntry(const TIFDContext& ctx, uint16_t tag);
// The inline value: a SHORT's or BYTE's first element, else the whole
// 32-bit field; def when the tag is absent.
int64_t TiffGetValue(const TIFDContext& ctx, uint16_t tag, int64_t def);
// The value field as an unsigned offset.
uint32_t TiffGetOffset(const TIFDContext& ctx, uint16_t tag);
// RATIONAL (unsigned) or SRATIONAL (signed) element i; a denominator of 0
// counts as 1; 0 when absent, out of the count or out of the stream.
double TiffGetRationalItem(const TIFDContext& ctx, uint16_t tag, int32_t i);
// The numerator and denominator of that element as stored (a denominator
// of 0 as 1); false when the tag holds no such rational.
bool TiffGetRationalPair(const TIFDContext& ctx, uint16_t tag, int32_t i, int64_t& numerator, int64_t& denominator);
inline double TiffGetRational(const TIFDContext& ctx, uint16_t tag) { return TiffGetRationalItem(ctx, tag, 0); }
// Element i of a BYTE, SHORT or LONG array (0 when absent or i is not
// below the count).
uint32_t TiffGetIndexedValue(const TIFDContext& ctx, uint16_t tag, int64_t i);
// All elements of a SHORT or LONG array; empty when absent or when the
// stream cannot hold them.
std::vector<uint32_t> TiffGetLongArray(const TIFDContext& ctx, uint16_t tag);
// The value bytes of an entry (count x type size), inline or at the
// offset; empty when absent or when the stream cannot hold them.
std::vector<uint8_t> TiffGetRawData(const TIFDContext& ctx, uint16_t tag);
// Text: the characters less one NUL at the end (inline too); empty beyond
// 1 MiB.
std::string TiffGetString(const TIFDContext& ctx, uint16_t tag);
// Text as counted (a NUL inside stays), less the NULs that end an ASCII
// value: for the short texts and version bytes of EXIF and GPS.
std::string TiffGetInlineString(const TIFDContext& ctx, uint16_t tag);
// UTF-16LE text of the XP tags, less one NUL character at the end.
std::u16string TiffGetWideString(const TIFDContext& ctx, uint16_t tag);

// Walks the chain from firstOffset; reads the directory at pageIndex
// (-1: none) into ctx and counts the directories into count. A loop, an
// offset outside the stream or inside the header, or an empty directory
// ends the chain. True when the page was read.
bool TiffWalkIFDs(int32_t pageIndex, uint32_t firstOffset, TIFDContext& ctx, int32_t& count);

std::string BytesToDotted(const std::string& bytes);
std::string DottedToBytes(const std::string& dotted);

// --- writing ---

// One entry as it will stand in a little-endian file.
struct TTIFFTagEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint32_t Value = 0;
};
using TTIFFTagList = std::vector<TTIFFTagEntry>;

// Pads the stream to an even position; returns the position.
int64_t TiffEvenPosition(TStream& stream, std::atomic<bool>& aborting);
// Writes data at an even position and returns that position (as a 32-bit
// offset: TIFF cannot point further, so a larger position aborts).
uint32_t TiffWriteValueData(TStream& stream, const void* data, int64_t size, std::atomic<bool>& aborting);

void TiffAddLong(TTIFFTagList& list, uint16_t tag, uint32_t value);
void TiffAddShort(TTIFFTagList& list, uint16_t tag, uint32_t value);
void TiffAddByte(TTIFFTagList& list, uint16_t tag, uint32_t value);
void TiffAddBytesInline(TTIFFTagList& list, uint16_t tag, const std::string& s);
void TiffAddUndefinedInline(TTIFFTagList& list, uint16_t tag, const std::string& s);
// Nothing for an empty text; else the text and its NUL (inline up to 3
// characters).
void TiffAddAscii(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::string& s, std::atomic<bool>& aborting);
void TiffAddWideString(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::u16string& s,
                       std::atomic<bool>& aborting);
// Bytes of any type (inline when they fit four bytes).
void TiffAddData(TTIFFTagList& list, TStream& stream, uint16_t tag, uint16_t type, uint32_t count, const void* data,
                 int64_t size, std::atomic<bool>& aborting);
// Numerator/denominator pairs: RATIONAL, or SRATIONAL when isSigned.
void TiffAddRationals(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::vector<int64_t>& pairs,
                      bool isSigned, std::atomic<bool>& aborting);
void TiffAddLongs(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::vector<uint32_t>& values,
                  std::atomic<bool>& aborting);
void TiffAddShorts(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::vector<uint16_t>& values,
                   std::atomic<bool>& aborting);
void TiffSortTags(TTIFFTagList& list);
// Writes the directory (count, sorted entries, next offset) at an even
// position and returns it.
uint32_t TiffWriteIFD(TStream& stream, TTIFFTagList& list, uint32_t nextOffset, std::atomic<bool>& aborting);

// value ~ numerator / denominator with the denominator a power of ten from
// 1,000,000 down, so that the numerator fits 32 bits. NaN and infinities
// give 0/1; magnitudes beyond 32 bits are clamped.
int64_t FloatToRational(double value, int64_t& denominator);
