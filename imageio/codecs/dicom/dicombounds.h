#pragma once
// What the DICOM reader lets a file make it hold and do, in one place: the
// ratios its claims are checked against, the limits on what it lists and
// inflates, and how much work goes by between two looks at the owner's
// Cancel. ARCHITECTURE.md's table of what the libraries may spend names
// these.

#include <cstddef>
#include <cstdint>

#include "imagemodel/ieprogress.h"

// Most bytes one byte of pixel data stands for: a PackBits run of 128 from
// 2 bytes; lossless JPEG codes a 16-bit sample in 1 bit at best; stored
// samples of a cut file keep the rows they have.
inline constexpr int64_t kDicomRleBytesPerDataByte = 64;
inline constexpr int64_t kDicomLosslessBytesPerDataByte = 16;
inline constexpr int64_t kDicomNativeBytesPerDataByte = 8;

// Deepest nesting of sequences followed; a data set nested deeper is
// damaged.
inline constexpr int32_t kDicomMaxSequenceDepth = 64;

// The deflated data set is inflated and held in pieces of this size,
// Cancel seen between them.
inline constexpr size_t kDicomInflatePiece = size_t(1) << 20;
// Past this many inflated bytes the data set must stay within
// kDicomMaxInflatedPerDeflatedByte of its deflated bytes: deflate reaches a
// thousand to one only on runs of one value, which no real image data set
// is made of, while a bomb of zeros is.
inline constexpr int64_t kDicomFreeInflatedBytes = int64_t(16) << 20;
inline constexpr int64_t kDicomMaxInflatedPerDeflatedByte = 128;

// The element list (TIEDICOMTags) keeps this many elements at most. An
// element costs the list about 40 bytes even without a value, five times
// its 8 bytes of data, and inflated data are cheap: a data set of empty
// elements would cost the list far more than the data set. Pictures come
// with a few hundred to some hundred thousand elements (per-frame
// attributes of thousands of frames); past the limit the elements are
// still read for the picture's attributes, but not listed.
inline constexpr int64_t kDicomMaxListedElements = int64_t(1) << 20;

// The elements of a deflated data set: past kDicomFreeElements, at most
// kDicomElementsPerFileByte for each byte of the file. A plain data set
// cannot pass it (an element takes 8 bytes at least), nor any real one,
// whose bytes are mostly its pixel data; but within its ratio a deflated
// data set may hold 16 empty elements for each byte of the file, and a
// walk of the 32 million of a 2 MB file takes seconds (and the load walks
// them twice after a count of frames).
inline constexpr int64_t kDicomFreeElements = int64_t(1) << 22;
inline constexpr int64_t kDicomElementsPerFileByte = 2;

// Cancel: elements of the data set, items of the encapsulated pixel data
// (fragments walked, offset table entries matched) between two looks; rows
// of a pass over a frame (decoding, tone, palette) between two; bytes of
// an encapsulated frame read between two.
inline constexpr uint32_t kDicomElementsBetweenLooks = 4096;
inline constexpr size_t kDicomItemsBetweenLooks = 4096;
inline constexpr int32_t kDicomBandRows = 16;
inline constexpr int64_t kDicomFrameReadPiece = int64_t(1) << 22;

// At a band's start (row % kDicomBandRows == 0): reports `reported` rows done
// and answers whether the owner wants the work to go on. The owner's
// progress handler is where a thumbnail's cancel comes in.
inline bool DicomGoOn(const TIOProgressRecord& progress, int32_t row, int64_t reported) {
  if (row % kDicomBandRows != 0) return true;
  progress.ReportRow(reported);
  return !progress.IsAborting();
}
