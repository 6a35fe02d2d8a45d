// PSD: PackBits rows, round trips of every pixel format through our writer
// and reader, layers to and from a view, hand-made damaged files, and
// files of ImageMagick read by us and ours read by ImageMagick.

#include "imageio/codecs/psd/psdfilt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "processing/iememview.h"
#include "support/testsupport.h"
#include "viewlink.h"

namespace {

using iotest::Bytes;

struct ReadResult {
  TIEBitmap bitmap;
  TIOParamsVals params;
  TPsdLayerList layers;
  bool aborted = false;
  TIEAbortKind kind = iearNone;  // why it aborted, or the fault of what loaded
  std::string text;
};

void ReadBytes(const Bytes& file, ReadResult& r, bool loadLayers = false, bool native = true) {
  TIEMemStream s(file.data(), int64_t(file.size()));
  iotest::TestProgress progress;
  r.params.IsNativePixelFormat = native;
  ReadPsd(s, &r.bitmap, r.params, &r.layers, loadLayers, progress);
  r.aborted = progress.aborting;
  r.kind = progress.reason.Kind();
  r.text = progress.reason.Text();
}

Bytes Write(TIEBitmap& merged, TPsdLayerList& layers, TIOParamsVals* params = nullptr, bool* aborted = nullptr) {
  TMemoryStream s;
  TIOParamsVals own;
  iotest::TestProgress progress;
  WritePsd(s, params ? *params : own, progress, layers, merged);
  if (aborted)
    *aborted = progress.aborting;
  else
    EXPECT_FALSE(progress.aborting);
  return Bytes(static_cast<const uint8_t*>(s.Memory()), static_cast<const uint8_t*>(s.Memory()) + s.GetSize());
}

Bytes Write(TIEBitmap& merged) {
  TPsdLayerList none;
  return Write(merged, none);
}

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.PixelFormat != b.PixelFormat) return false;
  const size_t n = size_t((int64_t(a.Width) * a.GetBitCount() + 7) / 8);
  for (int32_t y = 0; y < a.Height; ++y)
    if (std::memcmp(a.GetScanline(y), b.GetScanline(y), n) != 0) return false;
  return true;
}

std::unique_ptr<TIELayer> Layer(std::unique_ptr<TIEBitmap> b, int32_t x, int32_t y, const std::string& name) {
  auto l = std::make_unique<TIELayer>(nullptr, b.release(), true);
  l->PosX = x;
  l->PosY = y;
  l->Name = name;
  return l;
}

// --- PackBits ---

TEST(PsdPackBits, EncodesRunsAndLiteralsAsTheFormatCountsThem) {
  struct Case {
    Bytes row, encoded;
  } cases[] = {
      {{7, 7, 7, 7, 7}, {0xFC, 7}},
      {{7, 7, 7, 1, 2}, {4, 7, 7, 7, 1, 2}},
      {{1, 2, 9, 9, 9, 9}, {1, 1, 2, 0xFD, 9}},
  };
  for (const Case& c : cases) {
    Bytes out(PsdPackBitsBound(c.row.size()));
    out.resize(PsdPackBitsRow(c.row.data(), c.row.size(), out.data()));
    EXPECT_EQ(out, c.encoded);
  }
  // Long rows of noise and of runs come back unchanged within the bound.
  Bytes row(1000);
  for (size_t i = 0; i < row.size(); ++i) row[i] = i < 400 ? uint8_t(i * 131 % 251) : uint8_t(i / 300);
  Bytes packed(PsdPackBitsBound(row.size()));
  const size_t n = PsdPackBitsRow(row.data(), row.size(), packed.data());
  ASSERT_LE(n, PsdPackBitsBound(row.size()));
  Bytes back(row.size());
  EXPECT_EQ(PsdUnpackBitsRow(packed.data(), n, back.data(), back.size()), row.size());
  EXPECT_EQ(back, row);
}

TEST(PsdPackBits, DecoderNeverPassesTheRowsEnd) {
  // 128 repeats 129 times; a literal claims more than there is.
  const Bytes runs = {128, 5, 0x81, 6};
  Bytes out(10, 0xEE);
  EXPECT_EQ(PsdUnpackBitsRow(runs.data(), runs.size(), out.data(), 8), 8u);
  EXPECT_EQ(out[7], 5);
  EXPECT_EQ(out[8], 0xEE);
  const Bytes literal = {100, 1, 2};
  EXPECT_EQ(PsdUnpackBitsRow(literal.data(), literal.size(), out.data(), 8), 2u);
  Bytes big(300);
  EXPECT_EQ(PsdUnpackBitsRow(runs.data(), runs.size(), big.data(), big.size()), 129u + 128u);
}

// --- round trips through our writer and reader ---

TEST(PsdRoundTrip, EveryPixelFormatComesBackUnchanged) {
  for (TIEPixelFormat pf : {ie1g, ie8g, ie8p, ie24RGB, ieGray16, ieRGB48, ieCMYK, ieCIELab}) {
    SCOPED_TRACE(int(pf));
    auto picture = iotest::TestPicture(10, 7, pf, 256, false);
    ASSERT_TRUE(picture);
    ReadResult r;
    ReadBytes(Write(*picture), r);
    ASSERT_FALSE(r.aborted);
    EXPECT_TRUE(SamePixels(r.bitmap, *picture));
    // One layer is always written, the merged picture at the origin.
    ASSERT_EQ(r.layers.size(), 1u);
    EXPECT_EQ(r.layers[0]->PosX, 0);
    EXPECT_EQ(r.layers[0]->Opacity, 255);
    EXPECT_TRUE(r.layers[0]->Visible);
    EXPECT_TRUE(SamePixels(*r.layers[0]->Bitmap, *picture));
    if (pf == ie8p) {
      EXPECT_FALSE(r.bitmap.HasAlphaChannel());
    }  // no transparent index unless there is one
  }
}

// The layer count of a file of ours: behind the header, the colour mode
// data, the resources and the lengths of the layer section and its info.
int16_t LayerCount(const Bytes& file) {
  size_t at = 26;
  at += 4 + GetBe32(file.data() + at);
  at += 4 + GetBe32(file.data() + at);
  return int16_t(GetBe16(file.data() + at + 8));
}

// A transparent picture keeps its transparency where a reader of the
// merged picture alone finds it, as the format defines it: the first
// channel after the colours, the layer count negative. Its RGB colours
// are stored composed over white, as the format's readers take them. One
// layer is the picture itself and reads back exact; under several the
// merged picture's colours come back to within what the alpha keeps of
// them. With one layer and with two, in the modes that have extra channels.
TEST(PsdRoundTrip, TheMergedPicturesTransparencyIsItsFirstExtraChannel) {
  for (const int layerCount : {0, 2}) {
    for (TIEPixelFormat pf : {ie8g, ie24RGB, ieRGB48, ieCMYK}) {
      SCOPED_TRACE(std::to_string(layerCount) + " layers, format " + std::to_string(int(pf)));
      auto picture = iotest::TestPicture(10, 7, pf, 256, true);
      ASSERT_TRUE(picture);
      TPsdLayerList layers;
      for (int i = 0; i < layerCount; ++i)
        layers.push_back(Layer(iotest::TestPicture(10 - i, 7, pf, 256, i == 1), 0, 0, "layer"));
      const Bytes file = Write(*picture, layers);
      const int colours = pf == ieCMYK ? 4 : pf == ie8g ? 1 : 3;
      EXPECT_EQ(GetBe16(file.data() + 12), colours + 1);
      EXPECT_EQ(LayerCount(file), -std::max(layerCount, 1));
      ReadResult r;
      ReadBytes(file, r);
      ASSERT_FALSE(r.aborted) << r.text;
      ASSERT_TRUE(r.bitmap.HasAlphaChannel());
      EXPECT_TRUE(SamePixels(*r.bitmap.GetAlphaChannel(), *picture->GetAlphaChannel()));
      const bool rgb = pf == ie24RGB || pf == ieRGB48;
      if (layerCount == 0 || !rgb) {
        EXPECT_TRUE(SamePixels(r.bitmap, *picture));
        continue;
      }
      ASSERT_EQ(r.bitmap.PixelFormat, pf);
      int64_t beyond = 0;
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 10; ++x) {
          const int a = picture->GetAlphaPixel(x, y);
          if (a == 0) continue;
          const int bound = 1 + 128 / a;
          for (int k = 0; k < 3; ++k) {
            const int want = pf == ie24RGB ? static_cast<uint8_t*>(picture->GetScanline(y))[3 * x + k]
                                           : static_cast<uint16_t*>(picture->GetScanline(y))[3 * x + k];
            const int got = pf == ie24RGB ? static_cast<uint8_t*>(r.bitmap.GetScanline(y))[3 * x + k]
                                          : static_cast<uint16_t*>(r.bitmap.GetScanline(y))[3 * x + k];
            beyond += std::abs(got - want) > bound ? 1 : 0;
          }
        }
      EXPECT_EQ(beyond, 0);
    }
  }
}

// The merged picture's samples of a file of ours: channel c's rows, for a
// file of PackBits rows (the writer's).
Bytes MergedChannel(const Bytes& file, int c) {
  size_t at = 26;
  at += 4 + GetBe32(file.data() + at);
  at += 4 + GetBe32(file.data() + at);
  at += 4 + GetBe32(file.data() + at);
  EXPECT_EQ(GetBe16(file.data() + at), 1);
  const int channels = GetBe16(file.data() + 12);
  const uint32_t rows = GetBe32(file.data() + 14), width = GetBe32(file.data() + 18);
  const uint8_t* counts = file.data() + at + 2;
  const uint8_t* data = counts + 2 * size_t(channels) * rows;
  Bytes out;
  for (int k = 0; k < channels; ++k)
    for (uint32_t y = 0; y < rows; ++y) {
      const uint16_t n = GetBe16(counts + 2 * (size_t(k) * rows + y));
      if (k == c) {
        Bytes row(width);
        row.resize(PsdUnpackBitsRow(data, n, row.data(), row.size()));
        out.insert(out.end(), row.begin(), row.end());
      }
      data += n;
    }
  return out;
}

// (239, 142, 43) at alpha 250, and fully transparent black: the merged
// picture holds them over white, its layer as they are, and our reader
// gives them back as they were.
TEST(PsdRoundTrip, PartlyTransparentRgbIsStoredOverWhiteAndReadBackExact) {
  TIEBitmap picture(2, 1, ie24RGB);
  picture.SetPixelRGB(0, 0, TRGB{43, 142, 239});  // TRGB is blue, green, red
  picture.SetAlphaPixel(0, 0, 250);
  picture.SetPixelRGB(1, 0, TRGB{0, 0, 0});
  picture.SetAlphaPixel(1, 0, 0);
  const Bytes file = Write(picture);
  EXPECT_EQ(MergedChannel(file, 0), (Bytes{239, 255}));
  EXPECT_EQ(MergedChannel(file, 1), (Bytes{144, 255}));
  EXPECT_EQ(MergedChannel(file, 2), (Bytes{47, 255}));
  EXPECT_EQ(MergedChannel(file, 3), (Bytes{250, 0}));
  ReadResult r;
  ReadBytes(file, r);
  ASSERT_FALSE(r.aborted);
  EXPECT_TRUE(SamePixels(r.bitmap, picture));
  EXPECT_TRUE(SamePixels(*r.bitmap.GetAlphaChannel(), *picture.GetAlphaChannel()));
}

// Bitmap-mode and indexed files have no extra channels: an indexed one
// keeps a transparent index, and the save says what neither can keep.
TEST(PsdWriter, SaysWhatTransparencyItLeavesOut) {
  struct Case {
    const char* name;
    TIEPixelFormat pf;
    int alpha;  // -1 the test picture's many levels, else every pixel's
    const char* note;
  } const cases[] = {
      {"black and white, transparent", ie1g, -1, "would need transparency in a black-and-white PSD file"},
      {"black and white, opaque", ie1g, 255, ""},
      {"palette, partly transparent", ie8p, -1,
       "would need transparency other than one palette colour in an indexed PSD file"},
      {"palette, opaque", ie8p, 255, ""},
      {"rgb, partly transparent", ie24RGB, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::TestPicture(10, 7, c.pf, 256, true);
    if (c.alpha >= 0) picture->GetAlphaChannel()->Fill(c.alpha);
    TMemoryStream s;
    TIOParamsVals params;
    TPsdLayerList none;
    iotest::TestProgress progress;
    WritePsd(s, params, progress, none, *picture);
    EXPECT_FALSE(progress.aborting);
    EXPECT_EQ(progress.reason.Kind(), *c.note ? iearUnsupported : iearNone);
    EXPECT_EQ(progress.reason.Text(), c.note);
  }
}

TEST(PsdRoundTrip, LayersKeepNamesPlacesOpacityVisibilityAlphaAndMasks) {
  auto merged = iotest::Gradient(40, 30);
  TPsdLayerList layers;
  layers.push_back(Layer(iotest::Gradient(40, 30), 0, 0, "Background"));
  auto top = iotest::TestPicture(13, 9, ie24RGB, 256, true);
  layers.push_back(Layer(std::move(top), 5, -3, "Top ü"));
  layers.back()->Opacity = 128;
  layers.back()->Visible = false;
  auto mask = std::make_unique<TIEBitmap>(6, 4, ie8g);
  mask->Fill(200);
  layers.push_back(Layer(std::move(mask), 7, 2, ""));
  layers.back()->ActsAsMask = true;
  layers.push_back(Layer(iotest::Gradient(3, 3), 30, 20, std::string(300, 'n')));
  ReadResult r;
  ReadBytes(Write(*merged, layers), r, true);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.layers.size(), 4u);
  EXPECT_EQ(r.layers[1]->Name, "Top ü");
  EXPECT_EQ(r.layers[1]->PosX, 5);
  EXPECT_EQ(r.layers[1]->PosY, -3);
  EXPECT_EQ(r.layers[1]->Opacity, 128);
  EXPECT_FALSE(r.layers[1]->Visible);
  ASSERT_TRUE(r.layers[1]->Bitmap->HasAlphaChannel());
  EXPECT_TRUE(SamePixels(*r.layers[1]->Bitmap->GetAlphaChannel(), *layers[1]->Bitmap->GetAlphaChannel()));
  EXPECT_TRUE(SamePixels(*r.layers[1]->Bitmap, *layers[1]->Bitmap));
  EXPECT_TRUE(r.layers[2]->ActsAsMask);
  EXPECT_EQ(r.layers[2]->PosX, 7);
  EXPECT_EQ(r.layers[2]->Bitmap->GetPixel8(5, 3), 200);
  // Names longer than the length byte allows are cut to 255 bytes.
  EXPECT_EQ(r.layers[3]->Name, std::string(255, 'n'));
  // Base layers (clipping 0, as written) stay inside the picture; a layer
  // clipped to the one below does not.
  EXPECT_TRUE(r.layers[0]->Cropped);
  EXPECT_TRUE(r.layers[1]->Cropped);
  Bytes clipped = Write(*merged, layers);
  const std::string blend = "8BIMnorm";
  const auto second = std::search(std::search(clipped.begin(), clipped.end(), blend.begin(), blend.end()) + 1,
                                  clipped.end(), blend.begin(), blend.end());
  ASSERT_NE(second, clipped.end());
  second[9] = 1;  // after signature, key and opacity
  ReadResult c;
  ReadBytes(clipped, c, true);
  ASSERT_EQ(c.layers.size(), 4u);
  EXPECT_TRUE(c.layers[0]->Cropped);
  EXPECT_FALSE(c.layers[1]->Cropped);
  EXPECT_EQ(c.layers[1]->Opacity, 128);
  // A layer drawn larger than its bitmap is stored at the drawn size.
  TPsdLayerList scaled;
  scaled.push_back(Layer(iotest::Gradient(4, 3), 0, 0, "scaled"));
  scaled.back()->Width = 8;
  scaled.back()->Height = 6;
  ReadResult s;
  ReadBytes(Write(*merged, scaled), s, true);
  ASSERT_EQ(s.layers.size(), 1u);
  EXPECT_EQ(s.layers[0]->Bitmap->Width, 8);
  EXPECT_EQ(s.layers[0]->Bitmap->GetPixelRGB(7, 5), iotest::Gradient(4, 3)->GetPixelRGB(3, 2));
  // Without loadLayers a file of several layers gives the merged picture.
  ReadResult m;
  ReadBytes(Write(*merged, layers), m, false);
  EXPECT_TRUE(m.layers.empty());
  EXPECT_TRUE(SamePixels(m.bitmap, *merged));
}

TEST(PsdWriter, WorksOnItsOwnCopyAndRefusesWhatTheFormatCannotHold) {
  // The writer converts the layers it is given; the glue gives it copies,
  // and the merged picture itself is never converted.
  auto rgba = std::make_unique<TIEBitmap>(4, 4, ieRGBA32);
  rgba->Fill(0);
  TPsdLayerList none;
  Write(*rgba, none);
  EXPECT_EQ(rgba->PixelFormat, ieRGBA32);
  bool aborted = false;
  TIEBitmap wide(kPsdMaxSide + 1, 1, ie8g);
  EXPECT_TRUE(Write(wide, none, nullptr, &aborted).empty());
  EXPECT_TRUE(aborted);
  TIEBitmap floats(2, 2, ie32f);
  aborted = false;
  EXPECT_TRUE(Write(floats, none, nullptr, &aborted).empty());
  EXPECT_TRUE(aborted);
}

TEST(PsdResources, SurviveRoundTripsWithoutGrowing) {
  auto picture = iotest::TestPicture(8, 8, ie8p, 256, false);
  picture->GetAlphaChannel()->Fill(255);
  // Index 3 is transparent exactly where it stands.
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      if (picture->GetPixel8(x, y) == 3) picture->SetAlphaPixel(x, y, 0);
  picture->SetPixel8(0, 0, 3);
  picture->SetAlphaPixel(0, 0, 0);
  TIOParamsVals params;
  params.SetDpiX(300);
  params.SetDpiY(150);
  params.XMP_Info = "<x:xmpmeta/>";
  params.IPTC_Info.AddStringItem(2, 120, "caption");
  params.EXIF_Bitmap = iotest::Gradient(16, 12);
  TPsdLayerList none;
  Bytes file = Write(*picture, none, &params);
  for (int i = 0; i < 2; ++i) {
    ReadResult r;
    ReadBytes(file, r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.DpiX, 300);
    EXPECT_EQ(r.params.DpiY, 150);
    EXPECT_EQ(r.params.XMP_Info, "<x:xmpmeta/>");
    ASSERT_GE(r.params.IPTC_Info.GetCount(), 1);
    EXPECT_EQ(r.params.IPTC_Info.GetStringItem(r.params.IPTC_Info.GetCount() - 1), "caption");
    ASSERT_TRUE(r.params.EXIF_Bitmap);
    EXPECT_EQ(r.params.EXIF_Bitmap->Width, 16);
    ASSERT_TRUE(r.bitmap.HasAlphaChannel());
    EXPECT_EQ(r.bitmap.GetAlphaPixel(0, 0), 0);
    EXPECT_FALSE(r.bitmap.AlphaChannel->Full);  // a transparent pixel read is not full
    TPsdLayerList again;
    file = Write(r.bitmap, again, &r.params);
  }
}

// --- the IO component and a view's layers ---

// A file of two layers, the first off the origin, and its merged picture.
Bytes TwoLayerFile(TIEBitmap& merged) {
  TPsdLayerList layers;
  layers.push_back(Layer(iotest::Gradient(8, 6), 10, 2, "first"));
  layers.push_back(Layer(iotest::Gradient(5, 5), 1, 1, "second"));
  return Write(merged, layers);
}

TEST(PsdView, LoadsLayersIntoTheViewAndSavesThemBack) {
  auto merged = iotest::Gradient(20, 10);
  const Bytes file = TwoLayerFile(*merged);

  TIEMemView view;
  TIEViewIOLink link(view);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&link);
  io.Params->PSD_LoadLayers = true;
  TIEMemStream s(file.data(), int64_t(file.size()));
  io.LoadFromStreamPSD(s);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->PSD_LayerCount, 2);
  // A first layer off the origin gets a locked transparent background.
  ASSERT_EQ(view.GetLayersCount(), 3);
  EXPECT_TRUE(view.GetLayer(0).ResizeLocked);
  EXPECT_EQ(view.GetLayer(0).Bitmap->Width, 20);
  EXPECT_EQ(view.GetLayer(1).Name, "first");
  EXPECT_EQ(view.GetLayer(1).PosX, 10);
  EXPECT_EQ(view.GetLayer(2).Name, "second");

  TMemoryStream out;
  const TIEPixelFormat before = view.GetLayer(1).Bitmap->PixelFormat;
  io.SaveToStreamPSD(out);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(view.GetLayer(1).Bitmap->PixelFormat, before);
  ReadResult r;
  ReadBytes(Bytes(static_cast<const uint8_t*>(out.Memory()), static_cast<const uint8_t*>(out.Memory()) + out.GetSize()),
            r, true);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.layers.size(), 3u);
  EXPECT_EQ(r.layers[2]->Name, "second");
  EXPECT_EQ(r.layers[1]->PosY, 2);
}

// Asked for layers with no view to take them, the load gives the merged
// picture.
TEST(PsdView, LayersWithoutAViewLoadTheMergedPicture) {
  auto merged = iotest::Gradient(20, 10);
  const Bytes file = TwoLayerFile(*merged);
  TViruzIvIO io;
  io.Params->PSD_LoadLayers = true;
  io.Params->IsNativePixelFormat = true;
  TIEMemStream s(file.data(), int64_t(file.size()));
  io.LoadFromStreamPSD(s);
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(SamePixels(*io.WorkBitmap, *merged));
  // The file's layers are counted all the same: the picture is less than
  // the file.
  EXPECT_EQ(io.Params->PSD_LayerCount, 2);
}

TEST(PsdView, SavingLeavesTheDocumentsLayersAsTheyAre) {
  // Layer 0 is gray, so the file is gray and every layer is converted:
  // the writer converts copies, never the view's own layers.
  auto gray = iotest::TestPicture(12, 8, ie8g, 256, false);
  TIEMemView view(std::move(gray));
  const int32_t top = view.LayersAdd();
  view.GetLayer(top).Bitmap->Assign(*iotest::Gradient(12, 8));
  view.GetLayer(top).Width = 24;  // drawn at twice its size
  TIEViewIOLink link(view);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&link);
  TMemoryStream out;
  io.SaveToStreamPSD(out);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(view.GetLayer(top).Bitmap->PixelFormat, ie24RGB);
  EXPECT_EQ(view.GetLayer(top).Bitmap->Width, 12);
  ReadResult r;
  ReadBytes(Bytes(static_cast<const uint8_t*>(out.Memory()), static_cast<const uint8_t*>(out.Memory()) + out.GetSize()),
            r, true);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.layers.size(), 2u);
  EXPECT_EQ(r.layers[1]->Bitmap->PixelFormat, ie8g);
  EXPECT_EQ(r.layers[1]->Bitmap->Width, 24);
}

TEST(PsdView, OneLayersAlphaBecomesThePicturesAtItsPlace) {
  auto merged = iotest::Gradient(12, 10);
  TPsdLayerList layers;
  layers.push_back(Layer(iotest::TestPicture(4, 3, ie24RGB, 256, true), 5, 6, "only"));
  const Bytes file = Write(*merged, layers);
  TViruzIvIO io;
  TIEMemStream s(file.data(), int64_t(file.size()));
  io.LoadFromStreamPSD(s);
  ASSERT_FALSE(io.Aborting);
  TIEBitmap& b = *io.WorkBitmap;
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlphaPixel(0, 0), 0);
  EXPECT_EQ(b.GetAlphaPixel(5 + 3, 6 + 2), layers[0]->Bitmap->GetAlphaPixel(3, 2));
  EXPECT_EQ(b.GetPixelRGB(11, 9), merged->GetPixelRGB(11, 9));
}

// A view of a 20 x 10 background and a 6 x 4 layer at (x, 2), saved.
Bytes SavedViewWithLayerAt(int32_t x, bool cropped) {
  TIEMemView view(iotest::Gradient(20, 10));
  const int32_t top = view.LayersAdd();
  TIELayer& layer = view.GetLayer(top);
  layer.Bitmap->Assign(*iotest::TestPicture(6, 4, ie24RGB, 256, false));
  layer.PosX = x;
  layer.PosY = 2;
  layer.Cropped = cropped;
  TIEViewIOLink link(view);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&link);
  TMemoryStream out;
  io.SaveToStreamPSD(out);
  EXPECT_FALSE(io.Aborting);
  return Bytes(static_cast<const uint8_t*>(out.Memory()), static_cast<const uint8_t*>(out.Memory()) + out.GetSize());
}

// A Cropped layer reaching past the background leaves the canvas at the
// background's size: its overhang is cut from the merged picture and kept
// in its own record. A layer that is not Cropped widens the canvas, to the
// left too, where the file's coordinates then start.
TEST(PsdView, OnlyLayersThatAreNotCroppedWidenTheCanvas) {
  auto layerPicture = iotest::TestPicture(6, 4, ie24RGB, 256, false);
  struct Case {
    int32_t x;
    bool cropped;
    int32_t width, backgroundX, layerX;
  } cases[] = {{17, true, 20, 0, 17}, {17, false, 23, 0, 17}, {-3, true, 20, 0, -3}, {-3, false, 23, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + (c.cropped ? " cropped" : " not cropped"));
    const Bytes file = SavedViewWithLayerAt(c.x, c.cropped);
    ReadResult merged;
    ReadBytes(file, merged);
    ASSERT_FALSE(merged.aborted);
    EXPECT_EQ(merged.bitmap.Width, c.width);
    EXPECT_EQ(merged.bitmap.Height, 10);
    // A pixel of the layer that lies on the background, in the merged picture.
    const int32_t column = c.x < 0 ? 4 : 1;
    const int32_t mx = c.x + column - (c.cropped ? 0 : std::min(c.x, 0));
    EXPECT_EQ(merged.bitmap.GetPixelRGB(mx, 3), layerPicture->GetPixelRGB(column, 1));
    ReadResult layers;
    ReadBytes(file, layers, true);
    ASSERT_EQ(layers.layers.size(), 2u);
    EXPECT_EQ(layers.layers[0]->PosX, c.backgroundX);
    EXPECT_EQ(layers.layers[1]->PosX, c.layerX);
    EXPECT_EQ(layers.layers[1]->Bitmap->Width, 6);
    EXPECT_TRUE(SamePixels(*layers.layers[1]->Bitmap, *layerPicture));
  }
}

// --- hand-made damaged files ---

// A file of one 8-bit gray layer whose parts the cases change.
struct PsdBuilder {
  int32_t mode = 1;
  uint16_t depth = 8;
  Bytes colorData;
  Bytes resources;
  int16_t layerCount = 1;
  int32_t top = 0, left = 0, bottom = 2, right = 3;
  std::vector<std::pair<int16_t, Bytes>> channels = {{0, {0, 0, 1, 2, 3, 4, 5, 6}}};
  Bytes merged = {0, 0, 1, 2, 3, 4, 5, 6};
  int32_t infoLengthDelta = 0;

  static void U16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  static void U32(Bytes& b, uint32_t v) {
    U16(b, v >> 16);
    U16(b, v & 0xFFFF);
  }
  Bytes Build() const {
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    U16(b, 1);
    U32(b, 2);
    U32(b, 3);
    U16(b, depth);
    U16(b, uint32_t(mode));
    U32(b, uint32_t(colorData.size()));
    b.insert(b.end(), colorData.begin(), colorData.end());
    U32(b, uint32_t(resources.size()));
    b.insert(b.end(), resources.begin(), resources.end());
    Bytes info;
    U16(info, uint16_t(layerCount));
    U32(info, uint32_t(top));
    U32(info, uint32_t(left));
    U32(info, uint32_t(bottom));
    U32(info, uint32_t(right));
    U16(info, uint32_t(channels.size()));
    for (const auto& c : channels) {
      U16(info, uint16_t(c.first));
      U32(info, uint32_t(c.second.size()));
    }
    info.insert(info.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
    U32(info, 12);
    U32(info, 0);
    U32(info, 0);
    info.insert(info.end(), {3, 'a', 'b', 'c'});
    for (const auto& c : channels) info.insert(info.end(), c.second.begin(), c.second.end());
    Bytes section;
    U32(section, uint32_t(int64_t(info.size()) + infoLengthDelta));
    section.insert(section.end(), info.begin(), info.end());
    U32(section, 0);
    U32(b, uint32_t(section.size()));
    b.insert(b.end(), section.begin(), section.end());
    b.insert(b.end(), merged.begin(), merged.end());
    return b;
  }
};

Bytes Resource(uint16_t id, const Bytes& data, uint32_t claimed) {
  Bytes r = {'8', 'B', 'I', 'M'};
  PsdBuilder::U16(r, id);
  PsdBuilder::U16(r, 0);
  PsdBuilder::U32(r, claimed);
  r.insert(r.end(), data.begin(), data.end());
  if (r.size() & 1) r.push_back(0);
  return r;
}

TEST(PsdDamage, HostileStructuresAreRefusedOrPassedOver) {
  const Bytes xmp = Resource(1060, {'<', 'x', '/', '>', 0}, 5);
  // Layers that cannot be read leave the merged picture, which loads with
  // the damage told.
  struct Case {
    const char* name;
    void (*edit)(PsdBuilder&);
    bool aborts;
    size_t layers;
    TIEAbortKind kind = iearNone;
  } cases[] = {
      {"valid", [](PsdBuilder&) {}, false, 1},
      // -32768 as a count: its magnitude cannot be justified by the data.
      {"count -32768", [](PsdBuilder& p) { p.layerCount = -32768; }, false, 0, iearDamaged},
      // 32-bit float samples are not read: refused before anything is (as
      // a variant, not as damage: codectable_test).
      {"32-bit depth", [](PsdBuilder& p) { p.depth = 32; }, true, 0, iearUnsupported},
      {"inverted rectangle", [](PsdBuilder& p) { p.bottom = -5; }, false, 0},
      {"huge rectangle", [](PsdBuilder& p) { p.right = 2000000000; }, false, 0},
      // A channel no rule decodes is passed by its length; the next is read.
      {"channel -3 first",
       [](PsdBuilder& p) {
         p.channels.insert(p.channels.begin(), {-3, {0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9}});
       },
       false, 1},
      {"channel length past the section",
       [](PsdBuilder& p) {
         p.channels[0].second.resize(4);
         p.infoLengthDelta = -4;
       },
       false, 0, iearDamaged},
      {"run past the row", [](PsdBuilder& p) { p.channels[0].second = {0, 1, 0, 2, 0, 2, 0x80, 7, 0x80, 7}; }, false,
       1},
      {"resource longer than its section",
       [](PsdBuilder& p) {
         p.resources = Resource(1060, {'<', 'x', '/', '>'}, 4);
         PutBe32(p.resources.data() + 8, 1000);
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdBuilder p;
    c.edit(p);
    ReadResult r;
    ReadBytes(p.Build(), r, true);
    EXPECT_EQ(r.aborted, c.aborts);
    EXPECT_EQ(r.kind, c.kind) << r.text;
    EXPECT_EQ(r.layers.size(), c.layers);
    if (!c.aborts && c.layers == 0) {
      // The merged picture.
      ASSERT_EQ(r.bitmap.Width, 3);
      EXPECT_EQ(r.bitmap.GetPixel8(2, 1), 6);
    }
  }
  // The row run of 129 bytes stays within the layer's 3-pixel row.
  PsdBuilder runs;
  runs.channels[0].second = {0, 1, 0, 2, 0, 2, 0x80, 7, 0x80, 7};
  ReadResult r;
  ReadBytes(runs.Build(), r, true);
  ASSERT_EQ(r.layers.size(), 1u);
  EXPECT_EQ(r.layers[0]->Bitmap->GetPixel8(2, 1), 7);
  // XMP's terminating zero is not part of the text.
  PsdBuilder withXmp;
  withXmp.resources = xmp;
  ReadResult x;
  ReadBytes(withXmp.Build(), x);
  EXPECT_EQ(x.params.XMP_Info, "<x/>");
}

TEST(PsdDamage, IndexedWithoutTableReadsAsAGrayRamp) {
  PsdBuilder p;
  p.mode = 2;
  ReadResult r;
  ReadBytes(p.Build(), r);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap.PixelFormat, ie8p);
  EXPECT_EQ(r.bitmap.GetPixelAsRGB(2, 1), (TRGB{6, 6, 6}));
}

TEST(PsdDamage, TheOwnersAbortStopsTheReadWithinARow) {
  auto picture = iotest::Gradient(50, 40);
  const Bytes file = Write(*picture);
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIEBitmap bitmap;
  TIOParamsVals params;
  iotest::TestProgress progress;
  progress.fOnProgress = [&](void*, int32_t per) {
    if (per >= 10) progress.aborting = true;
  };
  ReadPsd(s, &bitmap, params, nullptr, false, progress);
  ASSERT_TRUE(progress.aborting);
  // Rows after the stop stay as allocated (zero).
  EXPECT_EQ(bitmap.GetPixelRGB(49, 39), (TRGB{}));
}

// RGB files of `layers` layers of width x height whose channels `ids`
// hold one flat colour each, stored (compression 0), in PackBits at its
// densest (1: two bytes for 128 pixels) or deflated (2, which the reader
// does not decode); the merged picture of `mergedChannels` channels (an
// alpha channel as the fourth) is one flat PackBits row per row.
Bytes LayeredPsd(int32_t layers, int32_t width, int32_t height, const std::vector<int16_t>& ids, int compression,
                 int32_t mergedChannels = 3) {
  auto u16 = [](Bytes& b, uint32_t v) { PsdBuilder::U16(b, v); };
  auto u32 = [](Bytes& b, uint32_t v) { PsdBuilder::U32(b, v); };
  auto flatRows = [&](Bytes& table, Bytes& data, uint8_t value) {
    for (int32_t y = 0; y < height; ++y) {
      Bytes row;
      for (int32_t left = width; left > 0; left -= 128) {
        row.push_back(uint8_t(257 - std::min(left, 128)));
        row.push_back(value);
      }
      u16(table, uint32_t(row.size()));
      data.insert(data.end(), row.begin(), row.end());
    }
  };
  Bytes channel = {0, uint8_t(compression)};
  if (compression == 1) {
    Bytes table, data;
    flatRows(table, data, 200);
    channel.insert(channel.end(), table.begin(), table.end());
    channel.insert(channel.end(), data.begin(), data.end());
  } else if (compression == 2) {
    const Bytes plane(size_t(width) * height, 200);
    uLongf size = compressBound(uLong(plane.size()));
    Bytes zipped(size);
    EXPECT_EQ(compress2(zipped.data(), &size, plane.data(), uLong(plane.size()), 9), Z_OK);
    channel.insert(channel.end(), zipped.begin(), zipped.begin() + std::ptrdiff_t(size));
  } else {
    channel.resize(channel.size() + size_t(width) * height, 200);
  }
  Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  u16(b, uint32_t(mergedChannels));
  u32(b, uint32_t(height));
  u32(b, uint32_t(width));
  u16(b, 8);
  u16(b, 3);
  u32(b, 0);
  u32(b, 0);
  Bytes info;
  // A fourth merged channel is the merged picture's transparency, as the
  // negative count says.
  u16(info, uint16_t(mergedChannels > 3 ? -layers : layers));
  for (int32_t k = 0; k < layers; ++k) {
    u32(info, 0);
    u32(info, 0);
    u32(info, uint32_t(height));
    u32(info, uint32_t(width));
    u16(info, uint32_t(ids.size()));
    for (int16_t id : ids) {
      u16(info, uint16_t(id));
      u32(info, uint32_t(channel.size()));
    }
    info.insert(info.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
    u32(info, 12);
    u32(info, 0);
    u32(info, 0);
    info.insert(info.end(), {3, 'a', 'b', 'c'});
  }
  for (int32_t k = 0; k < layers; ++k)
    for (size_t i = 0; i < ids.size(); ++i) info.insert(info.end(), channel.begin(), channel.end());
  if (info.size() & 1) info.push_back(0);
  u32(b, uint32_t(info.size() + 8));
  u32(b, uint32_t(info.size()));
  b.insert(b.end(), info.begin(), info.end());
  u32(b, 0);
  u16(b, 1);
  Bytes table, data;
  for (int c = 0; c < mergedChannels; ++c) flatRows(table, data, c < 3 ? 90 : 180);
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The owner hears of a large layer's rows as they are read (the folder
// browser's cancel comes through the progress handler), not only once the
// layer is whole: a cancel at the first report after the start ends the
// read within a band of its rows.
TEST(PsdDamage, ALargeLayerTellsTheOwnerOfItsRowsAndItsCancelEndsTheRead) {
  const Bytes file = LayeredPsd(1, 256, 1024, {0, 1, 2}, 0);
  iotest::CountingStream whole(file);
  {
    TIEBitmap bitmap;
    TIOParamsVals params;
    TPsdLayerList layers;
    iotest::TestProgress progress;
    ReadPsd(whole, &bitmap, params, &layers, true, progress);
    ASSERT_FALSE(progress.aborting);
    ASSERT_EQ(layers.size(), 1u);
  }
  iotest::CountingStream s(file);
  TIEBitmap bitmap;
  TIOParamsVals params;
  TPsdLayerList layers;
  iotest::CancelOnReport cancel(2);
  ReadPsd(s, &bitmap, params, &layers, true, cancel);
  EXPECT_TRUE(cancel.aborting);
  EXPECT_TRUE(layers.empty());
  EXPECT_LT(s.read, whole.read / 4);
}

// The document's JPEG thumbnail is decoded as part of the load: the owner
// hears of its rows, and a cancel from its progress handler ends the
// decode within a band, with no thumbnail kept.
TEST(PsdDamage, TheThumbnailsDecodeHearsTheOwnersCancel) {
  TIEBitmap source;
  ASSERT_TRUE(source.Allocate(48, 400, ie24RGB));
  for (int32_t y = 0; y < source.Height; ++y) std::memset(source.GetScanline(y), y % 200, size_t(source.RowLen));
  TMemoryStream jpeg;
  TIOParamsVals jpegParams;
  iotest::TestProgress written;
  WriteJpegStream(jpeg, source, jpegParams, written);
  ASSERT_FALSE(written.aborting);
  Bytes thumbnail(28, 0);
  thumbnail.insert(thumbnail.end(), jpeg.Memory(), jpeg.Memory() + jpeg.Size());
  PsdBuilder p;
  p.resources = Resource(1036, thumbnail, uint32_t(thumbnail.size()));
  const Bytes file = p.Build();
  for (int atReport : {0, 4}) {
    SCOPED_TRACE(atReport ? "cancelled in the thumbnail's rows" : "whole");
    TIEMemStream s(file.data(), int64_t(file.size()));
    TIEBitmap bitmap;
    TIOParamsVals params;
    iotest::CancelOnReport cancel(atReport ? atReport : 1 << 30);
    ReadPsd(s, &bitmap, params, nullptr, false, cancel);
    if (!atReport) {
      ASSERT_FALSE(cancel.aborting);
      ASSERT_TRUE(params.EXIF_Bitmap);
      EXPECT_EQ(params.EXIF_Bitmap->Height, 400);
      EXPECT_GT(cancel.reports, 8);
    } else {
      EXPECT_TRUE(cancel.aborting);
      EXPECT_LE(cancel.reportsAfter, 1);
      EXPECT_FALSE(params.EXIF_Bitmap);
    }
  }
}

// Each layer was once checked against all the data after it, so every
// layer could claim the same bytes: a few hundred kilobytes of one-channel
// layers made a hundred megabytes of rasters. All the layers' rasters
// together must now fit the data they share; layers that do not are
// damage, and the merged picture loads in their place.
TEST(PsdBounds, LayersShareTheirDataInsteadOfEachClaimingAllOfIt) {
  struct Case {
    const char* name;
    int32_t layers, width, height;
    std::vector<int16_t> ids;
    bool packBits, refused;
  } cases[] = {
      {"40 one-channel layers", 40, 1000, 1000, {0}, true, true},
      {"12 one-channel layers of 2000 x 1500", 12, 2000, 1500, {1}, true, true},
      {"alpha only", 30, 1200, 1000, {-1}, true, true},
      {"every channel present", 6, 1000, 1000, {-1, 0, 1, 2}, true, false},
      {"stored channels", 3, 400, 300, {0, 1, 2}, false, false},
      {"one stored channel", 3, 400, 300, {0}, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes file = LayeredPsd(k.layers, k.width, k.height, k.ids, k.packBits);
    ReadResult r;
    // Refused layers allocate nothing beyond the merged picture.
    const int64_t merged = int64_t(k.width) * k.height * 3;
    iotest::ExpectHeapPeakBelow(k.refused ? (int64_t(8) << 20) + merged : int64_t(64) << 20, [&] {
      TIEMemStream s(file.data(), int64_t(file.size()));
      iotest::TestProgress progress;
      r.params.IsNativePixelFormat = true;
      ReadPsd(s, &r.bitmap, r.params, &r.layers, true, progress);
      r.aborted = progress.aborting;
      r.kind = progress.reason.Kind();
    });
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.kind, k.refused ? iearDamaged : iearNone);
    EXPECT_EQ(r.layers.size(), k.refused ? 0u : size_t(k.layers));
    if (!k.refused && !r.layers.empty()) {
      EXPECT_EQ(r.layers.back()->Bitmap->GetPixelAsRGB(k.width - 1, k.height - 1).r, 200);
    }
    if (k.refused) {
      ASSERT_EQ(r.bitmap.Width, k.width);
      EXPECT_EQ(r.bitmap.GetPixelAsRGB(k.width - 1, k.height - 1).r, 90);
    }
  }
}

// Thousands of 1 x 1 layers whose four channels each hold their PackBits
// compression word alone (too little for the row lengths it needs): their
// words are read through a read-ahead, not one read each, and no layer is
// made for them only to be dropped (32,000 such layers took 4 s, an abort
// seen 3 s late).
TEST(PsdBounds, LayersOfNothingAreWalkedWithoutAReadOrALayerEach) {
  constexpr int32_t kLayers = 5000;
  auto u16 = [](Bytes& b, uint32_t v) { PsdBuilder::U16(b, v); };
  auto u32 = [](Bytes& b, uint32_t v) { PsdBuilder::U32(b, v); };
  const std::vector<int16_t> ids = {0, 1, 2, -1};
  Bytes info;
  u16(info, kLayers);
  for (int32_t k = 0; k < kLayers; ++k) {
    for (uint32_t v : {0u, 0u, 1u, 1u}) u32(info, v);
    u16(info, uint32_t(ids.size()));
    for (int16_t id : ids) {
      u16(info, uint16_t(id));
      u32(info, 2);
    }
    info.insert(info.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
    u32(info, 9);  // no mask, no blending ranges, an empty name
    u32(info, 0);
    u32(info, 0);
    info.push_back(0);
  }
  for (size_t c = 0; c < kLayers * ids.size(); ++c) u16(info, 1);
  Bytes file = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  for (uint32_t v : {3u}) u16(file, v);
  for (uint32_t v : {1u, 1u}) u32(file, v);
  for (uint32_t v : {8u, 3u}) u16(file, v);
  for (uint32_t v : {0u, 0u, uint32_t(4 + info.size() + 4), uint32_t(info.size())}) u32(file, v);
  file.insert(file.end(), info.begin(), info.end());
  u32(file, 0);  // the global layer mask info
  file.insert(file.end(), {0, 0, 10, 20, 30});

  struct ReadCalls : TIEMemStream {
    using TIEMemStream::TIEMemStream;
    int64_t Read(void* buffer, int64_t count) override {
      ++calls;
      return TIEMemStream::Read(buffer, count);
    }
    int64_t calls = 0;
  } s(file.data(), int64_t(file.size()));
  ReadResult r;
  iotest::TestProgress progress;
  ReadPsd(s, &r.bitmap, r.params, &r.layers, true, progress);
  EXPECT_FALSE(progress.aborting) << progress.reason.Text();
  EXPECT_TRUE(r.layers.empty());
  EXPECT_EQ(r.bitmap.GetPixelAsRGB(0, 0), (TRGB{30, 20, 10}));
  EXPECT_LT(s.calls, int64_t(kLayers) / 16);
}

// Only the channels the reader decodes count against the layers' data,
// each at its own coding's ratio: deflated channels are passed over and
// claim nothing. Layers that cannot be read, in a flat load too, leave the
// merged picture to load, with the damage told.
TEST(PsdBounds, OnlyChannelsDecodedCountAndUnreadableLayersLeaveTheMergedPicture) {
  struct Case {
    const char* name;
    int32_t width, height;
    std::vector<int16_t> ids;
    int compression;
    bool loadLayers;
    size_t layers;
    TIEAbortKind kind;
  } cases[] = {
      {"deflated layer with alpha, flat load", 100, 100, {-1, 0, 1, 2}, 2, false, 0, iearNone},
      {"deflated layer with alpha, layers", 100, 100, {-1, 0, 1, 2}, 2, true, 0, iearNone},
      {"stored layer", 100, 100, {-1, 0, 1, 2}, 0, true, 1, iearNone},
      // One PackBits channel cannot justify the three of the layer's picture.
      {"one channel of a large layer, flat load", 1000, 1000, {0}, 1, false, 0, iearDamaged},
      {"one channel of a large layer, layers", 1000, 1000, {0}, 1, true, 0, iearDamaged},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReadResult r;
    ReadBytes(LayeredPsd(1, k.width, k.height, k.ids, k.compression, 4), r, k.loadLayers);
    EXPECT_FALSE(r.aborted) << r.text;
    EXPECT_EQ(r.kind, k.kind) << r.text;
    if (k.kind == iearDamaged) {
      EXPECT_EQ(r.text, "has layers that cannot be read");
    }
    EXPECT_EQ(r.layers.size(), k.layers);
    if (k.layers == 0) {
      // The merged picture, with its transparency: 90 is 21 at 180
      // composed over white.
      ASSERT_EQ(r.bitmap.Width, k.width);
      EXPECT_EQ(r.bitmap.GetPixelAsRGB(k.width - 1, k.height - 1).r, 21);
      ASSERT_NE(r.bitmap.GetAlphaChannel(), nullptr);
      EXPECT_EQ(r.bitmap.GetAlphaChannel()->GetPixel8(k.width - 1, k.height - 1), 180);
    }
  }
}

// Raises the owner's abort flag once the reader has read past `at`.
class AbortPastStream final : public TIEMemStream {
 public:
  AbortPastStream(const Bytes& data, int64_t at, std::atomic<bool>& flag)
      : TIEMemStream(data.data(), int64_t(data.size())), at_(at), flag_(flag) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t got = TIEMemStream::Read(buffer, count);
    if (Position() > at_) flag_ = true;
    return got;
  }

 private:
  int64_t at_;
  std::atomic<bool>& flag_;
};

TEST(PsdBounds, TheOwnersAbortStopsInsideTheLayers) {
  const Bytes file = LayeredPsd(8, 2000, 1000, {-1, 0, 1, 2}, true);
  for (int64_t at : {int64_t(1000), int64_t(300) << 10}) {
    SCOPED_TRACE(at);
    iotest::TestProgress progress;
    AbortPastStream s(file, at, progress.aborting);
    TIEBitmap bitmap;
    TIOParamsVals params;
    TPsdLayerList layers;
    ReadPsd(s, &bitmap, params, &layers, true, progress);
    EXPECT_TRUE(progress.aborting);
    // The read-ahead block is all the reader takes after the flag.
    EXPECT_LE(s.Position(), at + (128 << 10));
    EXPECT_LT(layers.size(), 8u);
  }
}

// A file cut anywhere says it is incomplete, never that it is damaged.
TEST(PsdDamage, ACutFileIsIncomplete) {
  auto merged = iotest::Gradient(40, 30);
  TPsdLayerList layers;
  layers.push_back(Layer(iotest::Gradient(40, 30), 0, 0, "Background"));
  layers.push_back(Layer(iotest::Gradient(20, 10), 5, 6, "Top"));
  layers.back()->Bitmap->GetAlphaChannel()->Fill(128);
  TIOParamsVals params;
  params.XMP_Info = "<x/>";
  const Bytes whole = Write(*merged, layers, &params);
  for (bool withLayers : {false, true})
    for (size_t at = 27; at < whole.size(); at += std::max<size_t>(1, whole.size() / 97)) {
      SCOPED_TRACE(std::to_string(at) + (withLayers ? " with layers" : ""));
      const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(at));
      TIEMemStream s(cut.data(), int64_t(cut.size()));
      TIEBitmap bitmap;
      TIOParamsVals p;
      TPsdLayerList read;
      iotest::TestProgress progress;
      ReadPsd(s, &bitmap, p, &read, withLayers, progress);
      // Layers read whole need nothing of the merged picture after them.
      if (!withLayers || read.size() < 2) {
        EXPECT_TRUE(progress.aborting);
        EXPECT_EQ(progress.reason.Kind(), iearTruncated);
      }
    }
}

// --- which extra channel is transparency ---

// A 2 x 1 RGB file of `channels` channels whose layer and mask section is
// `section`, its merged picture stored: pixel 0 (200, 200, 200) fully
// transparent, pixel 1 (239, 144, 47) at 250, which is (239, 142, 43)
// composed over white; any channel past the fourth holds 77.
Bytes MergedTransparencyFile(const Bytes& section, int channels = 4) {
  Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  PsdBuilder::U16(b, uint32_t(channels));
  PsdBuilder::U32(b, 1);
  PsdBuilder::U32(b, 2);
  PsdBuilder::U16(b, 8);
  PsdBuilder::U16(b, 3);
  PsdBuilder::U32(b, 0);
  PsdBuilder::U32(b, 0);
  PsdBuilder::U32(b, uint32_t(section.size()));
  b.insert(b.end(), section.begin(), section.end());
  PsdBuilder::U16(b, 0);
  b.insert(b.end(), {200, 239, 200, 144, 200, 47, 0, 250});
  for (int c = 4; c < channels; ++c) b.insert(b.end(), {77, 77});
  return b;
}

// A layer and mask section: layer info of `count` (the records of `count`
// 2 x 1 layers of stored colour channels 0 to 2) unless `info` is false,
// no global mask, then `blocks`.
Bytes LayerSection(int16_t count, bool info = true, const Bytes& blocks = {}) {
  Bytes layers;
  if (info) {
    PsdBuilder::U16(layers, uint16_t(count));
    for (int k = 0; k < std::abs(count); ++k) {
      for (uint32_t v : {0u, 0u, 1u, 2u}) PsdBuilder::U32(layers, v);
      PsdBuilder::U16(layers, 3);
      for (uint16_t id = 0; id < 3; ++id) {
        PsdBuilder::U16(layers, id);
        PsdBuilder::U32(layers, 4);
      }
      layers.insert(layers.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
      PsdBuilder::U32(layers, 12);
      PsdBuilder::U32(layers, 0);
      PsdBuilder::U32(layers, 0);
      layers.insert(layers.end(), {3, 'a', 'b', 'c'});
    }
    for (int k = 0; k < std::abs(count); ++k)
      for (int c = 0; c < 3; ++c) layers.insert(layers.end(), {0, 0, 10, 20});
  }
  Bytes s;
  PsdBuilder::U32(s, uint32_t(layers.size()));
  s.insert(s.end(), layers.begin(), layers.end());
  PsdBuilder::U32(s, 0);
  s.insert(s.end(), blocks.begin(), blocks.end());
  return s;
}

// A tagged block of the layer and mask section.
Bytes TaggedBlock(const char* key, const Bytes& data) {
  Bytes b = {'8', 'B', 'I', 'M'};
  b.insert(b.end(), key, key + 4);
  PsdBuilder::U32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct TransparencyCase {
  const char* name;
  Bytes file;
  bool transparent;
  // ImageMagick takes the file's layer and mask section as the format
  // defines it (it does not take the 16-bit layer info block and the
  // merged transparency block for that).
  bool readByImageMagick = true;
};

// Only what the format defines makes an extra channel the merged
// picture's transparency: a negative layer count (in the layer info, or in
// the 16- and 32-bit documents' layer info block) or a block that says the
// merged picture was saved with transparency. Otherwise the extra
// channels are the document's own (saved selections, spot colours): the
// picture is opaque and its colours are as stored.
std::vector<TransparencyCase> TransparencyCases() {
  // A block whose length is not a multiple of 4, padded by one byte, then
  // the merged transparency block.
  Bytes padded = TaggedBlock("Patt", {1, 2, 3});
  padded.push_back(0);
  const Bytes mtrn = TaggedBlock("Mtrn", {});
  padded.insert(padded.end(), mtrn.begin(), mtrn.end());
  return {
      {"no layer and mask section", MergedTransparencyFile({}), false},
      {"no layers", MergedTransparencyFile(LayerSection(0, false)), false},
      {"one layer, its count positive (a spot channel)", MergedTransparencyFile(LayerSection(1)), false},
      {"one layer, its count negative", MergedTransparencyFile(LayerSection(-1)), true},
      {"negative count, a spot channel after the transparency", MergedTransparencyFile(LayerSection(-1), 5), true},
      {"positive count, two extra channels", MergedTransparencyFile(LayerSection(1), 5), false},
      {"16-bit layer info block, count negative",
       MergedTransparencyFile(LayerSection(0, false, TaggedBlock("Lr16", {0xFF, 0xFF, 0, 0}))), true, false},
      {"16-bit layer info block, count positive",
       MergedTransparencyFile(LayerSection(0, false, TaggedBlock("Lr16", {0, 1, 0, 0}))), false, false},
      {"merged transparency block after a padded one", MergedTransparencyFile(LayerSection(0, false, padded)), true,
       false},
  };
}

TEST(PsdTransparency, ExtraChannelsAreTransparencyOnlyWhenTheFileSaysSo) {
  for (const TransparencyCase& c : TransparencyCases()) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    ReadBytes(c.file, r);
    ASSERT_FALSE(r.aborted) << r.text;
    ASSERT_EQ(r.bitmap.Width, 2);
    EXPECT_EQ(r.bitmap.HasAlphaChannel(), c.transparent);
    // Fully transparent pixels keep what was stored; the white is taken
    // out of partly transparent ones.
    EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), (TRGB{200, 200, 200}));
    EXPECT_EQ(r.bitmap.GetPixelRGB(1, 0), c.transparent ? (TRGB{43, 142, 239}) : (TRGB{47, 144, 239}));
    if (c.transparent) {
      EXPECT_EQ(r.bitmap.GetAlphaPixel(0, 0), 0);
      EXPECT_EQ(r.bitmap.GetAlphaPixel(1, 0), 250);
    }
  }
}

// --- ImageMagick ---

class PsdTools : public ::testing::Test {
 protected:
  void SetUp() override { IOTEST_REQUIRE_TOOL("convert"); }
  iotest::Rgba Decode(const std::filesystem::path& f, int index) {
    const auto pam = dir / ("l" + std::to_string(index) + ".pam");
    if (!iotest::Run("convert '" + f.string() + "[" + std::to_string(index) + "]' -depth 8 PAM:'" + pam.string() + "'"))
      return {};
    return iotest::ReadPam(pam);
  }
  lftest::ScratchDir dir;
};

TEST_F(PsdTools, ReadsOurLayersAndMergedPicture) {
  auto merged = iotest::Gradient(40, 30);
  TPsdLayerList layers;
  layers.push_back(Layer(iotest::Gradient(40, 30), 0, 0, "base"));
  layers.push_back(Layer(iotest::TestPicture(11, 7, ie24RGB, 256, true), 6, 4, "top"));
  layers.push_back(Layer(iotest::Gradient(5, 5), 2, 3, "half"));
  layers.back()->Opacity = 128;
  const auto file = dir / "ours.psd";
  iotest::WriteFileBytes(file, Write(*merged, layers));
  EXPECT_EQ(iotest::CountDifferent(Decode(file, 0), iotest::FromBitmap(*merged)), 0);
  EXPECT_EQ(iotest::CountDifferent(Decode(file, 2), iotest::FromBitmap(*layers[1]->Bitmap)), 0);
  ASSERT_TRUE(iotest::Run("convert '" + file.string() + "' -format '%l:%X:%Y\\n' -write info:'" +
                          (dir / "ids.txt").string() + "' null:"));
  const Bytes ids = iotest::ReadFileBytes(dir / "ids.txt");
  const std::string text(ids.begin(), ids.end());
  EXPECT_NE(text.find("top:+6:+4"), std::string::npos) << text;
  EXPECT_NE(text.find("half:+2:+3"), std::string::npos) << text;
  // The merged picture and three layers.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  // ImageMagick folds a layer's opacity into its alpha.
  const iotest::Rgba half = Decode(file, 3);
  ASSERT_EQ(half.width, 5);
  for (size_t i = 3; i < half.px.size(); i += 4) EXPECT_NEAR(half.px[i], 128, 1);
}

// ImageMagick reads the merged picture's transparency as ours: alone,
// and under layers. It takes a partly transparent pixel's RGB colours as
// composed over white, as ours are stored, and gray ones as they stand:
// every colour comes back to within what its alpha keeps of it.
TEST_F(PsdTools, ReadsTheMergedPicturesTransparency) {
  for (const int layerCount : {0, 2}) {
    for (TIEPixelFormat pf : {ie8g, ie24RGB, ieRGB48}) {
      SCOPED_TRACE(std::to_string(layerCount) + " layers, format " + std::to_string(int(pf)));
      auto picture = iotest::TestPicture(12, 9, pf, 256, true);
      for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 6; ++x) picture->SetAlphaPixel(x, y, 255);
      TPsdLayerList layers;
      for (int i = 0; i < layerCount; ++i)
        layers.push_back(Layer(iotest::TestPicture(12, 9 - i, pf, 256, true), 0, 0, "layer"));
      const auto file = dir / "transparent.psd";
      iotest::WriteFileBytes(file, Write(*picture, layers));
      const iotest::Rgba theirs = Decode(file, 0), ours = iotest::FromBitmap(*picture);
      ASSERT_TRUE(theirs.hasAlpha);
      ASSERT_EQ(theirs.px.size(), ours.px.size());
      int64_t different = 0;
      for (size_t i = 0; i < ours.px.size(); i += 4) {
        const int a = ours.px[i + 3];
        different += theirs.px[i + 3] != a ? 1 : 0;
        if (a == 0) continue;
        for (size_t k = 0; k < 3; ++k) different += std::abs(theirs.px[i + k] - ours.px[i + k]) > 2 + 128 / a ? 1 : 0;
      }
      EXPECT_EQ(different, 0);
    }
  }
}

// ImageMagick and we agree on which extra channel is transparency and on
// the colours, in the files whose layer and mask section it reads as the
// format defines it.
TEST_F(PsdTools, AgreeWhichExtraChannelIsTransparency) {
  for (const TransparencyCase& c : TransparencyCases()) {
    if (!c.readByImageMagick) continue;
    SCOPED_TRACE(c.name);
    const auto file = dir / "case.psd";
    iotest::WriteFileBytes(file, c.file);
    ReadResult r;
    ReadBytes(c.file, r, false, false);
    ASSERT_FALSE(r.aborted);
    const iotest::Rgba theirs = Decode(file, 0);
    EXPECT_EQ(theirs.hasAlpha, c.transparent);
    EXPECT_EQ(iotest::CountDifferent(theirs, iotest::FromBitmap(r.bitmap), 1), 0);
  }
}

// A transparent picture of ImageMagick's reads as its layer holds it (its
// merged picture holds the colours as they stand, which ImageMagick itself
// then reads as composed over white).
TEST_F(PsdTools, ReadsImageMagicksTransparentPictureAsItsLayerHoldsIt) {
  const auto file = dir / "im-alpha.psd";
  ASSERT_TRUE(
      iotest::Run("convert -size 24x16 gradient:red-blue \\( -size 24x16 gradient:white-black \\) -alpha off "
                  "-compose CopyOpacity -composite -depth 8 '" +
                  file.string() + "'"));
  ReadResult r;
  ReadBytes(iotest::ReadFileBytes(file), r, false, false);
  ASSERT_FALSE(r.aborted);
  ASSERT_TRUE(r.bitmap.HasAlphaChannel());
  EXPECT_EQ(iotest::CountDifferent(Decode(file, 1), iotest::FromBitmap(r.bitmap)), 0);
}

TEST_F(PsdTools, ACroppedLayersOverhangLeavesTheCanvasAsItIs) {
  const auto file = dir / "overhang.psd";
  iotest::WriteFileBytes(file, SavedViewWithLayerAt(17, true));
  const auto sizes = dir / "sizes.txt";
  ASSERT_TRUE(iotest::Run("identify -format '%w %h %X%Y\\n' '" + file.string() + "' > '" + sizes.string() + "'"));
  const Bytes text = iotest::ReadFileBytes(sizes);
  // The merged picture, the background, and the whole layer at its place.
  EXPECT_EQ(std::string(text.begin(), text.end()), "20 10 +0+0\n20 10 +0+0\n6 4 +17+2\n");
}

TEST_F(PsdTools, WeReadItsLayersAsItDoes) {
  const auto file = dir / "im.psd";
  ASSERT_TRUE(
      iotest::Run("convert -size 30x20 gradient:red-blue \\( -page +0+0 -size 30x20 gradient:green-yellow "
                  "-set label back \\) \\( -page +7+3 -size 9x5 xc:'rgba(200,100,50,0.5)' -set label spot \\) "
                  "\\( -clone 0 \\) -delete 0 -insert 0 -depth 8 '" +
                  file.string() + "'"));
  ReadResult r;
  ReadBytes(iotest::ReadFileBytes(file), r, true, false);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.layers.size(), 2u);
  EXPECT_EQ(r.layers[0]->Name, "back");
  EXPECT_EQ(r.layers[1]->Name, "spot");
  EXPECT_EQ(r.layers[1]->PosX, 7);
  EXPECT_EQ(r.layers[1]->PosY, 3);
  EXPECT_EQ(r.layers[1]->Opacity, 255);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(iotest::CountDifferent(Decode(file, i + 1), iotest::FromBitmap(*r.layers[size_t(i)]->Bitmap)), 0) << i;
  ReadResult m;
  ReadBytes(iotest::ReadFileBytes(file), m, false, false);
  EXPECT_EQ(iotest::CountDifferent(Decode(file, 0), iotest::FromBitmap(m.bitmap), 0, false), 0);
}

TEST_F(PsdTools, ReadsItsSixteenBitAndGrayFiles) {
  for (const char* opts : {"-depth 16", "-colorspace gray -depth 8", "-colorspace gray -depth 16"}) {
    SCOPED_TRACE(opts);
    const auto file = dir / "im16.psd";
    ASSERT_TRUE(iotest::Run("convert -size 23x17 gradient:red-blue " + std::string(opts) + " '" + file.string() + "'"));
    ReadResult r;
    ReadBytes(iotest::ReadFileBytes(file), r, false, false);
    ASSERT_FALSE(r.aborted);
    // 16-bit samples are reduced to their high byte, ImageMagick rounds.
    EXPECT_EQ(iotest::CountDifferent(Decode(file, 0), iotest::FromBitmap(r.bitmap), 1, false), 0);
  }
}

}  // namespace
