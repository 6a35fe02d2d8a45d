/*
 * Checks copy, cut and paste through TViruzIvProc against a clipboard kept in memory. The fixture
 * puts that clipboard into the global ClipboardAccess, and a processor attached to a view or a
 * bitmap reads and writes numbered blocks through it. Copy tests decode the blocks afterwards;
 * paste tests plant blocks first and then look at the picture, the undo count and the stored
 * reasons. ClipboardFileLoader and DefaultResourceLimits are globals too, which the fixture does
 * not reset, so a test that changes them has to put them back itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "imagemodel/iedib.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iesystem.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"

namespace {

// The clipboard as another process sees it: numbered blocks of bytes.
class MemoryClipboard : public IEClipboardAccess {
 public:
  // A second open is refused until Close, so a code path that forgets to close makes the next
  // clipboard call of the same test fail.
  bool TryOpen() override {
    if (open) return false;
    open = true;
    return true;
  }
  void Close() override { open = false; }
  void Empty() override { blocks.clear(); }
  // The map gives the formats in ascending number, not in the order they were set.
  std::vector<TIEClipboardFormat> Formats() override {
    std::vector<TIEClipboardFormat> f;
    for (const auto& [format, block] : blocks) f.push_back({NameOf(format), format});
    return f;
  }
  // Only the three names known to NameOf get a number; any other name yields 0 and nothing is
  // stored.
  uint32_t RegisterFormat(const std::string& name) override {
    for (const uint32_t format : {kRaw, kPng, kFile})
      if (name == NameOf(format)) return format;
    return 0;
  }
  // Refused unless the clipboard is open, so the copying code must open it first. A second block
  // of the same format replaces the first.
  bool SetData(uint32_t format, const std::vector<uint8_t>& block) override {
    if (!open) return false;
    blocks[format] = block;
    return true;
  }
  // An empty block still counts as present and returns true, which the case of a file handed over
  // empty relies on. When the format is absent, the caller's block is left as it was.
  bool GetData(uint32_t format, std::vector<uint8_t>& block) override {
    const auto it = blocks.find(format);
    if (it == blocks.end()) return false;
    block = it->second;
    return true;
  }

  // Serves both directions: Formats lists by it and RegisterFormat searches with it. CF_DIB has no
  // registered name and gets the empty string.
  static std::string NameOf(uint32_t format) {
    return format == kRaw    ? kViruzIvRawFormatName
           : format == kPng  ? kPngClipboardFormatName
           : format == kFile ? kPictureFileClipboardFormatName
                             : "";
  }

  static constexpr uint32_t kRaw = 0xC001, kPng = 0xC002, kFile = 0xC003;
  // Public so that tests can plant and inspect blocks directly, without opening the clipboard.
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  bool open = false;
};

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { ClipboardAccess = &clip; }
  // The global points into the fixture, so it must be cleared before clip is destroyed.
  void TearDown() override { ClipboardAccess = nullptr; }

  // A view on a w x h ie24RGB picture whose pixel (x, y) is (x, y, 100).
  static std::unique_ptr<TIEMemView> View(int32_t w, int32_t h) {
    auto pic = std::make_unique<TIEBitmap>(w, h, ie24RGB);
    // TRGB is initialised blue first, so x is the blue value, y the green and 100 the red. The
    // casts wrap at 256, so a colour names its position uniquely only below that.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) pic->SetPixelRGB(x, y, TRGB{uint8_t(x), uint8_t(y), 100});
    return std::make_unique<TIEMemView>(std::move(pic));
  }

  MemoryClipboard clip;
};

TEST_F(Clipboard, CopyOfARectangleGivesTheDibAndARawImageOpaqueInside) {
  auto view = View(40, 30);
  // Both corners belong to the selection: 5 to 14 and 6 to 15 give the 10 x 10 picture expected
  // below.
  view->SelectRect(5, 6, 14, 15, 8, 255);
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(view.get());
  ASSERT_TRUE(proc.CopyToClipboard(true));
  TIEBitmap dib;
  ASSERT_EQ(CopyDIBToIEBitmap(clip.blocks.at(CF_DIB), dib), 24);
  EXPECT_EQ(dib.Width, 10);
  EXPECT_EQ(dib.Height, 10);
  EXPECT_EQ(dib.GetPixelRGB(0, 0), (TRGB{5, 6, 100}));
  TIEBitmap raw;
  const auto& block = clip.blocks.at(MemoryClipboard::kRaw);
  ASSERT_TRUE(raw.LoadRawFromBuffer(block.data(), int64_t(block.size()), nullptr));
  EXPECT_EQ(raw.Width, 10);
  ASSERT_TRUE(raw.HasAlphaChannel());
  EXPECT_EQ(raw.GetAlphaPixel(9, 9), 255);
  // The last pixel of the copy, (9, 9), is (5 + 9, 6 + 9) = (14, 15) in the source, so an offset
  // or a flipped row order would show.
  EXPECT_EQ(raw.GetPixelRGB(9, 9), (TRGB{14, 15, 100}));
}

TEST_F(Clipboard, CopyOfAnEllipseCarriesTheBackgroundInTheCorners) {
  auto view = View(20, 20);
  TIEMask* mask = view->GetSelectionMask();
  ASSERT_TRUE(mask->AllocateBits(20, 20, 8));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      if ((x - 9.5) * (x - 9.5) + (y - 9.5) * (y - 9.5) <= 81) mask->SetPixel(x, y, 255);
  // The mask was filled pixel by pixel instead of through SelectRect, so the view is told
  // separately that a selection exists.
  view->SetSelected(true);
  view->Background = 0x0000FF;  // red
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(view.get());
  ASSERT_TRUE(proc.CopyToClipboard(false));
  // Passing false to CopyToClipboard leaves the raw record out; only the DIB is written.
  EXPECT_EQ(clip.blocks.count(MemoryClipboard::kRaw), 0u);
  TIEBitmap dib;
  ASSERT_EQ(CopyDIBToIEBitmap(clip.blocks.at(CF_DIB), dib), 24);
  // The corner of the disc's bounding box, (1, 1), has a squared distance of 2 * 8.5² = 144.5,
  // past 81, so it is unselected and takes the background. Red is the low byte of Background but
  // the last member of TRGB.
  EXPECT_EQ(dib.GetPixelRGB(0, 0), (TRGB{0, 0, 255}));
  // The DIB starts at the mask's bounding box, so X1 and Y1 are added to get back to source
  // coordinates.
  EXPECT_EQ(dib.GetPixelRGB(dib.Width / 2, dib.Height / 2),
            (TRGB{uint8_t(mask->X1 + dib.Width / 2), uint8_t(mask->Y1 + dib.Height / 2), 100}));
}

TEST_F(Clipboard, PastePrefersTheRawFormatKeepingPaletteAndAlpha) {
  TIEBitmap pal(3, 2, ie8p);
  pal.Palette[7] = TRGB{1, 2, 3};
  pal.SetPixel8(2, 1, 7);
  pal.GetAlphaChannel()->SetPixel8(2, 1, 33);
  pal.AlphaChannel->SetFull(false);
  TViruzIvProc source;
  source.SetAttachedIEBitmap(&pal);
  ASSERT_TRUE(source.CopyWholeImageToClipboard(true));
  // Both formats must be present, or the paste below would have no choice to make.
  ASSERT_TRUE(clip.blocks.count(CF_DIB));

  auto view = View(10, 10);
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(view.get());
  ASSERT_TRUE(proc.PasteFromClipboard());
  TIEBitmap& got = *view->GetIEBitmap();
  // Still being paletted shows that the raw record was used.
  EXPECT_EQ(got.PixelFormat, ie8p);
  EXPECT_EQ(got.Width, 3);
  EXPECT_EQ(got.Palette[7], (TRGB{1, 2, 3}));
  EXPECT_EQ(got.GetPixel8(2, 1), 7);
  ASSERT_TRUE(got.HasAlphaChannel());
  EXPECT_EQ(got.GetAlphaPixel(2, 1), 33);
  EXPECT_EQ(proc.UndoCount(), 1);
}

TEST_F(Clipboard, PasteOfDibsByDepth) {
  TIEBitmap bw(9, 3, ie1g);
  // Sets one bit in the first byte of row 1. A width of 9 makes each row run over into a second
  // byte.
  static_cast<uint8_t*>(bw.GetScanline(1))[0] = 0x40;
  clip.blocks[CF_DIB] = _CopyBitmaptoDIBEx(bw, 0, 0, 0, 0, 300, 300);
  TIEBitmap target(2, 2, ie24RGB);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&target);
  ASSERT_TRUE(proc.PasteFromClipboard());
  EXPECT_EQ(target.PixelFormat, ie1g);
  // On a 1-bit picture GetPixel8 is indexed by byte, so this reads back the whole byte written
  // above.
  EXPECT_EQ(target.GetPixel8(0, 1), 0x40);

  TIEBitmap gray(4, 4, ie8g);
  gray.SetPixel8(3, 3, 99);
  clip.blocks[CF_DIB] = _CopyBitmaptoDIBEx(gray, 0, 0, 0, 0, 300, 300);
  ASSERT_TRUE(proc.PasteFromClipboard());
  // Unlike the 1-bit DIB, which keeps its depth, an 8-bit gray one arrives as 24-bit with the gray
  // value in all three channels.
  EXPECT_EQ(target.PixelFormat, ie24RGB);
  EXPECT_EQ(target.GetPixelRGB(3, 3), (TRGB{99, 99, 99}));
}

TEST_F(Clipboard, DamagedBlocksLeaveThePictureAndTheUndoListAlone) {
  TIEBitmap pic(8, 8, ie24RGB);
  // Differs in size from pic, so even a partly applied paste would show in the width.
  TIEBitmap bigger(50, 40, ie24RGB);
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(bigger, 0, 0, 0, 0, 300, 300);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&pic);
  // A truncated DIB, then a damaged raw record (which takes precedence,
  // so the intact DIB beside it is not used).
  clip.blocks[CF_DIB] = std::vector<uint8_t>(dib.begin(), dib.end() - 100);
  EXPECT_FALSE(proc.PasteFromClipboard());
  clip.blocks[CF_DIB] = dib;
  std::vector<uint8_t> raw(bigger.GetRawFormatSize());
  bigger.SaveRawToBuffer(raw.data(), nullptr);
  raw.resize(raw.size() / 2);
  clip.blocks[MemoryClipboard::kRaw] = raw;
  EXPECT_FALSE(proc.PasteFromClipboard());
  EXPECT_EQ(pic.Width, 8);
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST_F(Clipboard, CutFillsTheSelectionAndNeedsOne) {
  auto view = View(10, 10);
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(view.get());
  // Without a selection the cut fails before anything reaches the clipboard.
  EXPECT_FALSE(proc.SelCutToClip(true));
  EXPECT_TRUE(clip.blocks.empty());
  view->SelectRect(2, 2, 4, 4, 8, 255);
  view->Background = 0xFFFFFF;
  ASSERT_TRUE(proc.SelCutToClip(true));
  EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(3, 3), (TRGB{255, 255, 255}));
  // The selection ends at 4 inclusive, so (5, 5) is the first diagonal pixel outside it and must
  // keep its colour.
  EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(5, 5), (TRGB{5, 5, 100}));
  EXPECT_EQ(proc.UndoCount(), 1);
  ASSERT_TRUE(clip.blocks.count(CF_DIB));
  // Clear ignores the selection.
  proc.Clear();
  // (9, 9) lies outside the selected 2 to 4, so its turning white proves that the whole picture
  // was cleared.
  EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(9, 9), (TRGB{255, 255, 255}));
}

TEST_F(Clipboard, StretchedPasteFillsTheSelectionRectangle) {
  TIEBitmap small(100, 50, ie24RGB);
  small.Fill(0x00FF00);
  clip.blocks[CF_DIB] = _CopyBitmaptoDIBEx(small, 0, 0, 0, 0, 300, 300);
  auto view = View(300, 300);
  // 50 to 249 inclusive is 200 x 200, so the 100 x 50 source is scaled by 2 across and 4 down: its
  // proportions are not kept.
  view->SelectRect(50, 50, 249, 249, 8, 255);
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(view.get());
  ASSERT_TRUE(proc.SelPasteFromClipStretch(true));
  TIEBitmap& got = *view->GetIEBitmap();
  EXPECT_EQ(got.GetPixelRGB(50, 50), (TRGB{0, 255, 0}));
  EXPECT_EQ(got.GetPixelRGB(249, 249), (TRGB{0, 255, 0}));
  // This and the next check look at the pixels just outside two opposite corners, where a
  // rectangle one pixel too large would show.
  EXPECT_EQ(got.GetPixelRGB(49, 49), (TRGB{49, 49, 100}));
  EXPECT_EQ(got.GetPixelRGB(250, 250), (TRGB{250, 250, 100}));
}

TEST_F(Clipboard, HasPictureAndAPngOrPictureFileWithoutALoader) {
  for (const uint32_t format : {MemoryClipboard::kPng, MemoryClipboard::kFile}) {
    SCOPED_TRACE(format);
    // Needed on the second round, because the end of the first sets the pointer to null.
    ClipboardAccess = &clip;
    clip.blocks.clear();
    EXPECT_FALSE(IEClipboardHasPicture());
    clip.blocks[format] = {0x89, 'P', 'N', 'G'};
    ClipboardFileLoader = nullptr;
    // A listed PNG or picture file counts as a picture only when a loader is there to read it.
    EXPECT_FALSE(IEClipboardHasPicture());
    bool askedForPng = false;
    // The loader holds a reference to askedForPng, so it must be removed before that variable goes
    // out of scope at the end of the round.
    ClipboardFileLoader = [&](std::span<const uint8_t>, bool png, TIEBitmap& b, TIEAbortReason&) {
      askedForPng = png;
      return b.Allocate(1, 1, ie24RGB);
    };
    EXPECT_TRUE(IEClipboardHasPicture());
    TIEBitmap target(4, 4, ie24RGB);
    TViruzIvProc proc;
    proc.SetAttachedIEBitmap(&target);
    EXPECT_TRUE(proc.PasteFromClipboard());
    EXPECT_EQ(target.Width, 1);
    EXPECT_EQ(askedForPng, format == MemoryClipboard::kPng);
    ClipboardFileLoader = nullptr;
    ClipboardAccess = nullptr;
    EXPECT_FALSE(IEClipboardHasPicture());
    EXPECT_FALSE(proc.PasteFromClipboard());
  }
}

// A block from another program is bounded as a load: a picture past the
// limits is refused as too large, with the reason kept for the editor,
// and a loader's reason for a picture file it refused is kept likewise.
TEST_F(Clipboard, PicturesPastTheLimitsAreRefusedWithTheirReason) {
  TIEBitmap block(20, 20, ie24RGB);
  std::vector<uint8_t> raw(block.GetRawFormatSize());
  block.SaveRawToBuffer(raw.data(), nullptr);
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(block, 0, 0, 0, 0, 300, 300);
  // Gives a reason other than iearTooLarge, so the test can tell the loader's own reason from the
  // limit's.
  ClipboardFileLoader = [](std::span<const uint8_t>, bool, TIEBitmap&, TIEAbortReason& why) {
    why.Set(iearDamaged, "it says so");
    return false;
  };
  struct Case {
    const char* name;
    uint32_t format;
    // A reference, so raw, dib and file must outlive the table.
    const std::vector<uint8_t>& bytes;
    bool stretched;
    TIEAbortKind kind;
  };
  const std::vector<uint8_t> file{1, 2, 3};
  const Case cases[] = {
      {"raw record", MemoryClipboard::kRaw, raw, false, iearTooLarge},
      {"DIB", CF_DIB, dib, false, iearTooLarge},
      {"DIB stretched", CF_DIB, dib, true, iearTooLarge},
      {"picture file", MemoryClipboard::kFile, file, false, iearDamaged},
  };
  const TIEResourceLimits saved = DefaultResourceLimits;
  // One less than the 20 * 20 = 400 pixels of the block. The blocks are built before the limit
  // drops, and the 8 x 8 view stays within it.
  DefaultResourceLimits = {399, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clip.blocks = {{c.format, c.bytes}};
    auto view = View(8, 8);
    view->SelectRect(1, 1, 4, 4, 8, 255);
    TViruzIvProc proc;
    proc.SetAttachedViruzIv(view.get());
    EXPECT_FALSE(c.stretched ? proc.SelPasteFromClipStretch(true) : proc.PasteFromClipboard());
    EXPECT_EQ(proc.PasteRefusal().Kind(), c.kind);
    EXPECT_EQ(view->GetIEBitmap()->Width, 8);
    EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(2, 2), (TRGB{2, 2, 100}));
    EXPECT_EQ(proc.UndoCount(), 0);
  }
  // Within the limits the same block pastes, and the refusal is forgotten.
  TIEBitmap target(2, 2, ie24RGB);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&target);
  clip.blocks = {{CF_DIB, dib}};
  // Refused once more first, so that the later check for iearNone shows a stored reason being
  // cleared and not one that was never set.
  EXPECT_FALSE(proc.PasteFromClipboard());
  DefaultResourceLimits = {400, 0};
  EXPECT_TRUE(proc.PasteFromClipboard());
  EXPECT_EQ(proc.PasteRefusal().Kind(), iearNone);
  EXPECT_EQ(target.Width, 20);
  // Reached because the test uses only EXPECT checks; a failing ASSERT above would return early
  // and leave the lowered limit to later tests.
  DefaultResourceLimits = saved;
  ClipboardFileLoader = nullptr;
}

// Every refusal of a block the clipboard lists gives a reason: one handed
// over empty, a DIB or raw record that holds no picture, a picture file
// the loader refuses without a word. A picture file the loader reads only
// in part pastes the part with the loader's reason, plain and stretched,
// and a later paste forgets it.
TEST_F(Clipboard, EveryRefusalHasAReasonAndAPartReadIsTold) {
  // The file's first byte says what the loader does with it.
  constexpr uint8_t kPart = 1, kSilent = 2;
  ClipboardFileLoader = [](std::span<const uint8_t> data, bool, TIEBitmap& b, TIEAbortReason& why) {
    // Reads the first byte unconditionally, so an empty block has to be refused before the loader
    // is called.
    if (data[0] != kPart) return false;
    why.Set(iearTruncated);
    // Returning true with a reason set is how a loader reports a partial read.
    return b.Allocate(2, 2, ie24RGB);
  };
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<uint8_t> bytes;
    TIEAbortKind refusal;  // none: pasted
  };
  const Case cases[] = {
      {"file handed over empty", MemoryClipboard::kFile, {}, iearFileAccess},
      {"DIB of no picture", CF_DIB, {1, 2, 3}, iearDamaged},
      {"raw record of no picture", MemoryClipboard::kRaw, {1, 2, 3}, iearDamaged},
      {"file refused without a word", MemoryClipboard::kFile, {kSilent}, iearDamaged},
      {"file read in part", MemoryClipboard::kFile, {kPart}, iearNone},
  };
  for (const Case& c : cases)
    for (const bool stretched : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stretched ? " stretched" : ""));
      clip.blocks = {{c.format, c.bytes}};
      auto view = View(8, 8);
      view->SelectRect(1, 1, 4, 4, 8, 255);
      TViruzIvProc proc;
      proc.SetAttachedViruzIv(view.get());
      const bool pasted = stretched ? proc.SelPasteFromClipStretch(true) : proc.PasteFromClipboard();
      EXPECT_EQ(pasted, c.refusal == iearNone);
      EXPECT_EQ(proc.PasteRefusal().Kind(), c.refusal);
      EXPECT_EQ(proc.PastePartReason().Kind(), pasted ? iearTruncated : iearNone);
      // A plain paste replaces the picture with the loader's 2 x 2 one; a stretched paste fills
      // the selection and keeps the width of 8.
      EXPECT_EQ(view->GetIEBitmap()->Width, pasted && !stretched ? 2 : 8);
      if (!pasted) {
        EXPECT_EQ(view->GetIEBitmap()->GetPixelRGB(2, 2), (TRGB{2, 2, 100}));
        continue;
      }
      // The temporary view lives until the end of this statement, long enough for its bitmap to be
      // copied into the block.
      clip.blocks = {{CF_DIB, _CopyBitmaptoDIBEx(*View(3, 3)->GetIEBitmap(), 0, 0, 0, 0, 300, 300)}};
      EXPECT_TRUE(proc.PasteFromClipboard());
      EXPECT_EQ(proc.PastePartReason().Kind(), iearNone);
    }
  ClipboardFileLoader = nullptr;
}

}  // namespace
