/*
 * Walks a GIF stream block by block and hands back one image descriptor at a time, with the colour
 * table and control values that apply to it. ReadScreen comes first, since NextFrame falls back on
 * the global table and its size. NextFrame stops just before the frame's code size byte, so the
 * caller must skip or decode that data before asking again, or it would be walked as blocks.
 * Measuring returns to where it began.
 */
#include "imageio/codecs/gif/gifblocks.h"

#include "imageio/codecs/gif/gifbounds.h"
#include "imageio/codecs/gif/giflzw.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int64_t kReadAhead = 64 * 1024;
constexpr uint8_t kImageIntroducer = 0x2C, kExtensionIntroducer = 0x21, kTrailer = 0x3B;
constexpr uint8_t kGraphicControlLabel = 0xF9, kCommentLabel = 0xFE;
}  // namespace

TGifBlockReader::TGifBlockReader(TStream& stream) : stream_(stream), in_(stream, -1, kReadAhead) {}

void TGifBlockReader::ReadTable(TGifTable& table, int32_t bits) {
  table.fill(TRGB{});
  uint8_t rgb[256 * 3];
  const int32_t count = 1 << bits;
  in_.Read(rgb, int64_t(count) * 3);
  // The file stores red first, while TRGB is filled blue first.
  for (int32_t i = 0; i < count; ++i) table[size_t(i)] = TRGB{rgb[i * 3 + 2], rgb[i * 3 + 1], rgb[i * 3]};
}

bool TGifBlockReader::ReadScreen() {
  uint8_t h[13];
  if (!in_.Read(h, sizeof h) || std::memcmp(h, "GIF", 3) != 0) return false;
  std::memcpy(Version, h, 6);
  ScreenWidth = h[6] | (h[7] << 8);
  ScreenHeight = h[8] | (h[9] << 8);
  HasGlobalTable = (h[10] & 0x80) != 0;
  // The low three bits hold the size less one: 0x91 announces a global table of 2 bits, so 4
  // entries.
  GlobalBits = (h[10] & 7) + 1;
  BackgroundIndex = h[11];
  AspectRatio = h[12];
  if (HasGlobalTable) ReadTable(GlobalTable, GlobalBits);
  return true;
}

// stopped_ stays set, so nested and outer loops both end at their next step. The owner is asked
// only at steps 16384, 32768 and so on.
bool TGifBlockReader::GoOn() {
  if (stopped_) return false;
  if (++steps_ % kGifBlocksPerLook != 0 || !progress_) return true;
  if (progress_->fOnProgress) progress_->fOnProgress(progress_->Sender, progress_->Value);
  stopped_ = progress_->IsAborting();
  return !stopped_;
}

bool TGifBlockReader::SkipSubBlocks() {
  while (GoOn()) {
    const uint8_t len = in_.U8();
    if (!in_.Ok() || !in_.Skip(len)) return false;
    if (len == 0) return true;
  }
  return false;
}

bool TGifBlockReader::NextFrame(TGifFrame& frame, std::vector<std::string>* comments) {
  while (in_.Ok() && GoOn()) {
    const uint8_t b = in_.U8();
    if (!in_.Ok() || b == kTrailer) return false;
    if (b == kExtensionIntroducer) {
      const uint8_t label = in_.U8();
      if (label == kGraphicControlLabel) {
        // The block's values are taken when it holds at least four bytes.
        uint8_t len = in_.U8();
        if (len >= 4) {
          uint8_t v[4];
          in_.Read(v, 4);
          pending_ = TGifControl{v[0], uint16_t(v[1] | (v[2] << 8)), v[3]};
          in_.Skip(len - 4);
        } else {
          in_.Skip(len);
        }
        // A length of 0 was itself the terminator; skipping on from there would swallow the blocks
        // that follow.
        if (len != 0) SkipSubBlocks();
      } else if (label == kCommentLabel) {
        while (GoOn()) {
          const uint8_t len = in_.U8();
          if (!in_.Ok() || len == 0) break;
          char text[256];
          const int64_t got = in_.ReadUpTo(text, len);
          // The text carries no terminator, so the search is bounded by got; a zero byte cuts the
          // line short.
          const size_t n = strnlen(text, size_t(got));
          const int64_t cost = kGifCommentEntryCost + int64_t(n);
          // Ten characters cost 74 with the entry's 64. A line that does not fit is dropped, yet a
          // shorter one after it may still be kept.
          if (comments && n > 0 && commentBytes_ + cost > kGifMaxCommentBytes) {
            commentsDropped_ = true;
          } else if (comments && n > 0) {
            comments->emplace_back(text, n);
            commentBytes_ += cost;
          }
          if (got < len) break;
        }
      } else {
        SkipSubBlocks();
      }
    } else if (b == kImageIntroducer) {
      uint8_t d[9];
      if (!in_.Read(d, sizeof d)) return false;
      frame.Left = d[0] | (d[1] << 8);
      frame.Top = d[2] | (d[3] << 8);
      frame.Width = d[4] | (d[5] << 8);
      frame.Height = d[6] | (d[7] << 8);
      frame.Interlaced = (d[8] & 0x40) != 0;
      frame.HasLocalTable = (d[8] & 0x80) != 0;
      if (frame.HasLocalTable) {
        frame.Bits = (d[8] & 7) + 1;
        ReadTable(frame.Table, frame.Bits);
      } else {
        frame.Bits = GlobalBits;
        frame.Table = GlobalTable;
      }
      frame.Control = pending_;
      // Control values serve one frame; without this reset the next frame would inherit the delay
      // and transparency.
      pending_ = TGifControl{};
      return in_.Ok();
    }
    // Any other byte is padding between blocks.
  }
  return false;
}

void TGifBlockReader::SkipFrameData() {
  in_.U8();  // the code size
  frameDataWhole_ = in_.Ok() && SkipSubBlocks();
}

int64_t TGifBlockReader::MeasureFrameData() {
  const int64_t at = in_.Offset();
  if (in_.Remaining() > 0) in_.U8();  // the code size
  const int64_t total = MeasureGifSubBlocks(in_, &frameDataWhole_);
  in_.SeekTo(at);
  return total;
}

bool TGifBlockReader::DecodeFrameData(const TGifFrame& frame, TGifLzwDecoder decoder, TGifRowSink& rows) {
  in_.Release();
  const int64_t before = stream_.Position();
  if (decoder) decoder(stream_, frame.Height, frame.Width, frame.Interlaced, rows);
  const int64_t after = stream_.Position();
  // The decoder moved stream_ itself, so the reader is set to the place it reached, counted from
  // the reader's own start.
  in_.SeekTo(after - in_.StartPosition());
  return decoder && after != before;
}
