#pragma once
// What a GIF file may make the reader spend, in one place: how far its LZW
// data reach, what a picture made on them may cost, and how often the
// owner is asked while the file's own counts drive a loop. Pictures whose
// data reach only a part of them follow the rule of every such reader as
// well (DeliveryJustifies, imageio/boundedreader.h).

#include <cstdint>

// The most pixels one byte of LZW data can stand for. A code is at least
// three bits wide and no string is longer than the 4096 codes of the table.
constexpr int64_t kGifMaxPixelsPerLzwByte = 4096;

// The bits a pixel of a composed screen costs: the screen, its alpha
// channel and the picture made of them.
constexpr int64_t kGifScreenBitsPerPixel = 24 + 8 + 24;

// Frame rows are charged to the load this many at a time.
constexpr int64_t kGifRowsPerCharge = 256;

// The frames composed on the screen before the one asked cost their
// pixels each (decoded and drawn, 5 to 10 ns a pixel): up to
// kGifFreeComposePixels on the file's word (a second or two), past that
// kGifComposePixelsPerByte pixels for each byte of the file. One LZW byte
// may stand for 4096 pixels, so that 500 KB of frames of 16 MP each would
// otherwise take 20 s to reach their last. A real animation holds a few
// bytes for every pixel it changes, and a frame that covers the whole
// screen ends the frames that must be composed before it.
constexpr int64_t kGifFreeComposePixels = int64_t(1) << 28;
constexpr int64_t kGifComposePixelsPerByte = 128;

// Rows a long pass over a frame or the screen works through between two
// looks at the owner.
constexpr int32_t kGifBandRows = 16;

// Blocks, sub-blocks and padding bytes the walk over the file passes
// between two looks at the owner: a few milliseconds of work.
constexpr int64_t kGifBlocksPerLook = 16384;

// All comments of a file together (their text, and what each line costs to
// keep) may hold this much; the lines past it are left out, with a
// warning. Real comments are a few lines: a million one-byte sub-blocks
// would otherwise cost 70 MB and most of a second.
constexpr int64_t kGifMaxCommentBytes = int64_t(1) << 20;
constexpr int64_t kGifCommentEntryCost = 64;
