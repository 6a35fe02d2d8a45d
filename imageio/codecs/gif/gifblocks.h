#pragma once
// The block structure of a GIF file, walked once: the header and global
// colour table, then extensions (graphic control, comments) and image
// descriptors with their local tables. Frame data is passed over or handed
// to the LZW decoder hook.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/lzwhooks.h"
#include "imagemodel/iedefs.h"
#include "platform/stream.h"

// A colour table of 256 entries: those the file does not give are black,
// so an index beyond a short table reads black.
using TGifTable = std::array<TRGB, 256>;

struct TGifControl {
  uint8_t Packed = 0;
  uint16_t Delay = 0;
  uint8_t TransparentIndex = 0;
  int32_t Disposal() const { return (Packed >> 2) & 7; }
  bool HasTransparency() const { return (Packed & 1) != 0; }
};

struct TGifFrame {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool Interlaced = false;
  bool HasLocalTable = false;
  int32_t Bits = 1;  // of the frame's table (local, else the global size field)
  TGifTable Table{};
  TGifControl Control;
};

class TGifBlockReader {
 public:
  explicit TGifBlockReader(TStream& stream);

  // Reads the header and the global table; false when the data is not a
  // GIF. Then the fields below hold the logical screen.
  bool ReadScreen();
  char Version[6] = {};
  int32_t ScreenWidth = 0, ScreenHeight = 0;
  uint8_t BackgroundIndex = 0, AspectRatio = 0;
  bool HasGlobalTable = false;
  int32_t GlobalBits = 1;
  TGifTable GlobalTable{};
  bool AtEnd() { return in_.Remaining() == 0; }
  TIEAbortKind FailureKind() const { return in_.FailureKind(); }  // once the reading failed

  // The owner's record, told every kGifBlocksPerLook blocks, sub-blocks
  // or padding bytes of the walk (its handler is where a thumbnail's
  // cancel comes in); a raised abort flag ends the walk there, as the end
  // of the data would.
  void WatchAbort(const TIOProgressRecord* progress) { progress_ = progress; }

  // Walks to the next image descriptor and reads it with its local table
  // and the graphic control extension met since the previous frame.
  // Comment sub-blocks met on the way are added to `comments` (when not
  // null), up to kGifMaxCommentBytes in all. False at the trailer or the
  // end of the data.
  bool NextFrame(TGifFrame& frame, std::vector<std::string>* comments);
  // Comment lines past kGifMaxCommentBytes were left out.
  bool CommentsDropped() const { return commentsDropped_; }
  // The frame's code size byte and data sub-blocks: passed over, or
  // decoded into the rows (false when the decoder refused the data).
  void SkipFrameData();
  bool DecodeFrameData(const TGifFrame& frame, TGifLzwDecoder decoder, TGifRowSink& rows);
  // The bytes of the frame's data sub-blocks (the code size byte and the
  // length bytes not counted), measured without moving on.
  int64_t MeasureFrameData();
  // The data last measured or passed over ended with their zero-length
  // block, inside the file: a frame they leave short is damaged, not cut.
  bool FrameDataWhole() const { return frameDataWhole_; }

 private:
  // Passes over sub-blocks; true when their zero-length block was there.
  bool SkipSubBlocks();
  void ReadTable(TGifTable& table, int32_t bits);
  // One more step of the walk; false once the owner has asked it to stop.
  bool GoOn();

  TStream& stream_;
  TIEBoundedReader in_;
  TGifControl pending_;
  bool frameDataWhole_ = false;
  const TIOProgressRecord* progress_ = nullptr;
  int64_t steps_ = 0;
  bool stopped_ = false;
  int64_t commentBytes_ = 0;
  bool commentsDropped_ = false;
};
