#pragma once
// What the TIFF reader lets a file make it hold and do, in one place: the
// ratios of decoded bytes to data bytes each coding may claim, what a page
// may hold before its data are looked at, how much of the file its blocks
// may read, and the limits on the directory's values. ARCHITECTURE.md's
// table of what the libraries may spend names these.

#include <cstdint>

// --- decoded bytes one byte of data may stand for (the allocation rule's
// ratio), by coding ---
// Stored data keep a cut file's rows (the 8x allowance).
inline constexpr int64_t kTiffStoredBytesPerDataByte = 8;
// A PackBits run of 128 from 2 bytes, with room.
inline constexpr int64_t kTiffPackBitsBytesPerDataByte = 128;
// LZW codes of 9 to 12 bits stand for at most about 1365 bytes a byte: from
// a Clear the table's strings grow by one byte a code, so a run of one value
// gives 1 + 2 + ... + 3839 bytes from the 5.4 KB of codes that fill the
// table, and the decoder allows no code past a full table.
inline constexpr int64_t kTiffLzwBytesPerDataByte = 1366;
// The most a deflate stream inflates to, a byte.
inline constexpr int64_t kTiffDeflateBytesPerDataByte = 1032;
// JPEG blocks: three bytes a pixel from a fraction of a bit.
inline constexpr int64_t kTiffJpegBytesPerDataByte = 3 * 1024;
// The widest fax row that is paid for by its rows' bits alone (16384
// pixels: an A3 page scanned at 1200 dpi is 14032). Two-dimensional fax
// codes a row like the one above it in a single bit, whatever its width; a
// wider row must bring more data per row. (At 65536 pixels, 2.8 KB of such
// rows stood for a 134 MB page: seconds of decoding, twice the page's
// memory with its strip.)
inline constexpr int64_t kTiffMaxFaxRowBytes = 2048;
// The rows of a fax page paid for by a bit each. Paper runs out well
// before: an A3 page at 1200 dpi is 19843 rows, an A0 drawing at 600 dpi
// 28087, and a fax machine's long page at its finest resolution still less.
// Rows past it are held to what general coders reach (a byte stands for at
// most kTiffDeflateBytesPerDataByte of rows): a long roll scanned for real
// has content in its rows. (A page of 800,000 blank rows, a bit each,
// claimed 1.6 GB from 100 KB.)
inline constexpr int64_t kTiffFaxRowsPaidByABit = 32768;

// --- the page ---
// Pictures up to this size are allocated once the page's tags and the
// allocation rule allow them. A larger one whose data are sparse for it
// (more than kTiffSparseBytesPerDataByte picture bytes a data byte: real
// photographs code at a few to one) is first surveyed: its blocks are
// decoded without a picture, and it is allocated only when they fill at
// least half of it. (An LZW strip of 100 KB claimed a 400 MB picture, and
// the reader allocated and cleared it all before the data ended a third of
// the way in.)
inline constexpr int64_t kTiffFreePictureBytes = int64_t(64) << 20;
inline constexpr int64_t kTiffSparseBytesPerDataByte = 16;
// What decoded JPEG blocks that other blocks share may hold at once; past
// it a shared JPEG is decoded again for each block.
inline constexpr int64_t kTiffSharedJpegBytes = int64_t(64) << 20;
// The bytes the blocks of a page read from the file, all together: past
// the free amount, at most this many times the file. The blocks of a real
// file lie side by side and read it once; counts that each reach over the
// data of other blocks (every strip's count the rest of the file) would
// have every block read them all.
inline constexpr int64_t kTiffFreeBlockReadBytes = int64_t(64) << 20;
inline constexpr int64_t kTiffBlockReadsPerDataByte = 4;
// Old-style JPEG strips decode at most the page's width and height rounded
// up to this (the widest sampling's blocks); the header they all share may
// be parsed again for every strip only within the free amount or this many
// times the file's bytes.
inline constexpr int64_t kTiffOldJpegBlockRounding = 32;
inline constexpr int64_t kTiffOldJpegFreeHeaderBytes = int64_t(1) << 28;
inline constexpr int64_t kTiffOldJpegHeaderBytesPerDataByte = 16;
// The largest side of a page read as a thumbnail (an EXIF block's page 1).
inline constexpr int32_t kTiffMaxThumbnailSide = 400;

// --- the directory ---
// Texts and arrays longer than this are not believed.
inline constexpr int64_t kTiffMaxStringBytes = 1048575;
// A maker note's entries: at most this many, and what their values copy
// from the file at most the file's own size (entries of a real note point
// at values of their own).
inline constexpr uint32_t kTiffMaxMakerNoteEntries = 256;
