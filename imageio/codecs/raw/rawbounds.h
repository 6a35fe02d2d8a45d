#pragma once
// What the camera RAW reader lets a file make the decoder library (LibRaw)
// hold and do, and what its own walk of a CRW heap may take, in one place.
// ARCHITECTURE.md's table of what the libraries may spend names these.

#include <cstdint>

// Bytes of sensor data (16 bits a sample) one byte of the file may stand
// for. Lossless JPEG spends at least one bit on a sample: 16; the rest is
// room for the other cameras' coders. A file claiming more is refused
// before the decoder allocates for it.
inline constexpr int64_t kRawMaxBytesPerFileByte = 32;

// The decoder's byte input (TRawDataStream) is also its budget. Calls that
// found the end of the data beyond kRawPastEndAllowance (besides one per
// byte of data), or bytes and calls served beyond kRawWorkAllowance plus
// kRawWorkPerDataByte times the data's size, fail the input: a damaged
// directory can keep the decoder reading past the end, or walking the same
// bytes over and over, for minutes.
inline constexpr int64_t kRawPastEndAllowance = 1 << 16;
inline constexpr int64_t kRawWorkAllowance = int64_t(64) << 20;
inline constexpr int64_t kRawWorkPerDataByte = 64;

// The maker-note block built from a CRW heap.
inline constexpr int64_t kRawMaxMakerNoteBytes = 16 << 20;

// The CRW heap (CIFF): heaps nest at most kCiffMaxDepth deep below the
// root; a heap's directory is read for at most kCiffMaxEntries entries (a
// larger count is cut); at most kCiffMaxTotalEntries entries are visited
// in the whole file (heaps that share a child would otherwise be walked
// once per path to it). Its texts together read at most the file's bytes.
inline constexpr int kCiffMaxDepth = 8;
inline constexpr int kCiffMaxEntries = 256;
inline constexpr int kCiffMaxTotalEntries = 8192;
