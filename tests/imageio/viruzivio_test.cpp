// The IO component: dispatch, the load and save wrappers' outcome
// (Aborting, OnFinishWork, the claimed file), saves that never destroy the
// old file, parameters-only reads, DPI adjustment, views and outside
// formats.

#include "imageio/viruzivio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/formatregistry.h"
#include "viewlink.h"
#include "processing/iememview.h"
#include "imagemodel/iestreams.h"
#include "dicomtest_util.h"
#include "iotest_util.h"
#include "rawtest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;
namespace fs = std::filesystem;

// Counts completions and remembers the last progress value.
struct Watch {
  explicit Watch(TViruzIvIO& io) {
    io.OnFinishWork = [this](TViruzIvIO*) { ++finished; };
    io.OnProgress = [this](void*, int32_t per) { last = per; };
  }
  int finished = 0;
  int32_t last = -1;
};

class IOComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildFileFormatRegistry();
    picture = iotest::Gradient(23, 11);
  }
  // Writes the picture with a fresh component.
  fs::path Saved(const std::string& name) {
    TViruzIvIO w;
    w.SetAttachedIEBitmap(picture.get());
    const fs::path p = dir / name;
    w.SaveToFile(p.string());
    EXPECT_FALSE(w.Aborting);
    return p;
  }
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    return names;
  }
  lftest::ScratchDir dir;
  std::unique_ptr<TIEBitmap> picture;
};

TEST_F(IOComponent, LoadsIntoTheBitmapOfASystemImageControl) {
  const fs::path p = Saved("picture.bmp");
  TImage image;
  TViruzIvIO io;
  io.SetAttachedTImage(&image);
  EXPECT_EQ(io.GetAttachedTImage(), &image);
  io.LoadFromFile(p.string());
  ASSERT_FALSE(io.Aborting);
  // The control's picture holds the loaded pixels.
  EXPECT_EQ(image.Picture.Width(), 23);
  EXPECT_EQ(image.Picture.Height(), 11);
  EXPECT_EQ(io.GetBitmap(), &image.Picture);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  // An outside buffer releases the control; a nil bitmap is then refused
  // only while something is attached.
  TIEBitmap outside;
  io.SetAttachedIEBitmap(&outside);
  EXPECT_EQ(io.GetAttachedTImage(), nullptr);
  EXPECT_EQ(io.GetBitmap(), nullptr);
}

TEST_F(IOComponent, SavesTheControlPictureAsItsOwnerReshapedIt) {
  TImage image;
  TViruzIvIO io;
  io.SetAttachedTImage(&image);
  io.LoadFromFile(Saved("picture.bmp").string());
  ASSERT_FALSE(io.Aborting);
  // The owner reshapes the picture (black now) behind the component.
  ASSERT_TRUE(image.Picture.SetSize(5, 4));
  const fs::path p = dir / "reshaped.bmp";
  io.SaveToFile(p.string());
  ASSERT_FALSE(io.Aborting);
  TViruzIvIO r;
  r.LoadFromFile(p.string());
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.WorkBitmap->Width, 5);
  EXPECT_EQ(r.WorkBitmap->Height, 4);
  EXPECT_EQ(r.WorkBitmap->GetPixelAsRGB(4, 3), (TRGB{0, 0, 0}));
}

TEST_F(IOComponent, LoadsWhatItSavedByExtension) {
  for (const char* name : {"a.bmp", "b.PNG", "c.dib", "d.rle"}) {
    SCOPED_TRACE(name);
    const fs::path p = Saved(name);
    TViruzIvIO io;
    Watch w(io);
    io.LoadFromFile(p.string());
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(w.finished, 1);
    EXPECT_EQ(w.last, 100);
    EXPECT_EQ(io.Params->FileName, p.string());
    EXPECT_EQ(io.Params->FileType, std::string(name) == "b.PNG" ? ioPNG : ioBMP);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  }
}

// The published per-format entries: every saver with its loader, by file
// and by stream, gives the picture back and claims its type; the loaders
// without a saver read a file made for them.
TEST_F(IOComponent, PerFormatEntriesRoundTrip) {
  using FileCall = std::function<void(TViruzIvIO&, const std::string&)>;
  using StreamCall = std::function<void(TViruzIvIO&, TStream&)>;
  struct Pair {
    const char* name;
    TIOFileType type;
    FileCall saveFile, loadFile;
    StreamCall saveStream, loadStream;
    int tolerance;
  };
#define LF_PAIR(F, type, tol)                                                                    \
  Pair {                                                                                         \
#F, type, [](TViruzIvIO& io, const std::string& n) { io.SaveToFile##F(n); },                   \
        [](TViruzIvIO& io, const std::string& n) { io.LoadFromFile##F(n); },                        \
        [](TViruzIvIO& io, TStream& s) { io.SaveToStream##F(s); },                                  \
        [](TViruzIvIO& io, TStream& s) { io.LoadFromStream##F(s); }, tol \
  }
  const Pair pairs[] = {
      LF_PAIR(TIFF, ioTIFF, 0), LF_PAIR(PCX, ioPCX, 0),   LF_PAIR(DCX, ioDCX, 0), LF_PAIR(ICO, ioICO, 0),
      LF_PAIR(PXM, ioPXM, 0),   LF_PAIR(WBMP, ioWBMP, 0), LF_PAIR(TGA, ioTGA, 0), LF_PAIR(JP2, ioJP2, 0),
      LF_PAIR(J2K, ioJ2K, 0),   LF_PAIR(BMP, ioBMP, 0),   LF_PAIR(PNG, ioPNG, 0), LF_PAIR(JPEG, ioJPEG, 40),
      LF_PAIR(PSD, ioPSD, 0),   LF_PAIR(GIF, ioGIF, 0),
  };
#undef LF_PAIR
  // Black and white: every format holds it exactly.
  auto bw = iotest::TestPicture(23, 11, ie1g, 256, false);
  ASSERT_TRUE(bw && bw->SetPixelFormat(ie24RGB));
  const iotest::Rgba expected = iotest::FromBitmap(*bw);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const std::string file = (dir / (std::string("pair.") + p.name)).string();
    TViruzIvIO writer;
    writer.SetAttachedIEBitmap(bw.get());
    // An icon of the picture's own size and colours.
    writer.Params->ICO_Sizes[0] = {23, 11};
    writer.Params->ICO_BitCount[0] = 24;
    p.saveFile(writer, file);
    ASSERT_FALSE(writer.Aborting);
    EXPECT_EQ(writer.Params->FileName, file);
    EXPECT_EQ(writer.Params->FileType, p.type);
    TMemoryStream stream;
    p.saveStream(writer, stream);
    ASSERT_FALSE(writer.Aborting);
    for (bool fromFile : {true, false}) {
      SCOPED_TRACE(fromFile ? "file" : "stream");
      TViruzIvIO io;
      Watch w(io);
      stream.SetPosition(0);
      if (fromFile)
        p.loadFile(io, file);
      else
        p.loadStream(io, stream);
      EXPECT_FALSE(io.Aborting);
      EXPECT_EQ(w.finished, 1);
      EXPECT_EQ(io.Params->FileType, p.type);
      EXPECT_EQ(io.Params->FileName, fromFile ? file : "");
      // The colours (an icon comes with its transparency mask).
      EXPECT_EQ(iotest::CountDifferent(expected, iotest::FromBitmap(*io.WorkBitmap), p.tolerance, false), 0);
    }
  }

  // The TIFF loaders answer the number of pages.
  TViruzIvIO io;
  EXPECT_EQ(io.LoadFromFileTIFF((dir / "pair.TIFF").string()), 1);
  TMemoryStream bmp;
  io.SaveToStreamBMP(bmp);
  bmp.SetPosition(0);
  EXPECT_EQ(io.LoadFromStreamTIFF(bmp), 0);
  EXPECT_TRUE(io.Aborting);

  // Cursors, DICOM, camera RAW files and raw pixel data are read only: a
  // cursor is an icon file of type 2, the DNG one the RAW tests make; raw
  // pixels go into a bitmap the caller shaped.
  Bytes cur = iotest::ReadFileBytes(dir / "pair.ICO");
  ASSERT_GT(cur.size(), 6u);
  cur[2] = 2;
  iotest::WriteFileBytes(dir / "a.cur", cur);
  iotest::WriteFileBytes(dir / "a.dng", rawtest::Dng());
  dicomtest::TNativeImage dicom;
  dicom.Width = 3;
  dicom.Height = 2;
  dicom.Values = {0, 40, 80, 120, 160, 255};
  iotest::WriteFileBytes(dir / "a.dcm", dicomtest::NativeFile(dicom));
  iotest::WriteFileBytes(dir / "a.raw", Bytes{1, 2, 3, 4, 5, 6});
  struct LoadOnly {
    const char* name;
    TIOFileType type;
    FileCall loadFile;
    StreamCall loadStream;
    std::function<void(TViruzIvIO&)> shape = [](TViruzIvIO&) {};
  };
  const LoadOnly loaders[] = {
      {"a.cur", ioCUR, [](TViruzIvIO& io, const std::string& n) { io.LoadFromFileCUR(n); },
       [](TViruzIvIO& io, TStream& s) { io.LoadFromStreamCUR(s); }},
      {"a.dcm", ioDICOM, [](TViruzIvIO& io, const std::string& n) { io.LoadFromFileDICOM(n); },
       [](TViruzIvIO& io, TStream& s) { io.LoadFromStreamDICOM(s); }},
      {"a.dng", ioRAW, [](TViruzIvIO& io, const std::string& n) { io.LoadFromFileRAW(n); },
       [](TViruzIvIO& io, TStream& s) { io.LoadFromStreamRAW(s); }},
      {"a.raw", ioBMPRAW, [](TViruzIvIO& io, const std::string& n) { io.LoadFromFileBMPRAW(n); },
       [](TViruzIvIO& io, TStream& s) { io.LoadFromStreamBMPRAW(s); },
       [](TViruzIvIO& io) { ASSERT_TRUE(io.WorkBitmap->Allocate(2, 1, ie24RGB)); }},
  };
  for (const LoadOnly& l : loaders) {
    SCOPED_TRACE(l.name);
    const std::string file = (dir / l.name).string();
    TViruzIvIO byFile;
    l.shape(byFile);
    l.loadFile(byFile, file);
    EXPECT_FALSE(byFile.Aborting);
    EXPECT_EQ(byFile.Params->FileType, l.type);
    EXPECT_EQ(byFile.Params->FileName, file);
    TIEWideFileStream s(file, fmOpenRead | fmShareDenyWrite);
    TViruzIvIO byStream;
    l.shape(byStream);
    l.loadStream(byStream, s);
    EXPECT_FALSE(byStream.Aborting);
    EXPECT_EQ(byStream.Params->FileType, l.type);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*byFile.WorkBitmap), iotest::FromBitmap(*byStream.WorkBitmap)),
              0);
  }
}

// The Internal loaders take the stream header as told, whatever
// StreamHeaders says: a headed stream read as headed ends after its image;
// read as bare it is no TIFF.
TEST_F(IOComponent, InternalLoadersTakeTheHeaderAsTold) {
  TViruzIvIO writer;
  writer.SetAttachedIEBitmap(picture.get());
  writer.StreamHeaders = true;
  TMemoryStream s;
  writer.SaveToStreamTIFF(s);
  writer.SaveToStreamPCX(s);
  const int64_t end = s.Size();
  TViruzIvIO io;
  s.SetPosition(0);
  EXPECT_EQ(io.InternalLoadTIFF(s, false), 0);
  EXPECT_TRUE(io.Aborting);
  s.SetPosition(0);
  EXPECT_EQ(io.InternalLoadTIFF(s, true), 1);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  io.InternalLoadPCX(s, true);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(s.Position(), end);
  EXPECT_EQ(io.Params->FileType, ioPCX);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*picture)), 0);
}

TEST_F(IOComponent, ContentWinsForAutoStreamAndBuffer) {
  const fs::path png = Saved("x.png");
  const fs::path misnamed = dir / "really_png.bmp";
  fs::copy_file(png, misnamed);
  TViruzIvIO io;
  io.LoadFromFileAuto(misnamed.string());
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioPNG);

  const Bytes bytes = iotest::ReadFileBytes(png);
  TViruzIvIO fromBuffer;
  fromBuffer.LoadFromBuffer(bytes.data(), int64_t(bytes.size()), ioUnknown);
  EXPECT_FALSE(fromBuffer.Aborting);
  EXPECT_EQ(fromBuffer.Params->FileType, ioPNG);
  EXPECT_EQ(fromBuffer.WorkBitmap->Width, 23);

  TMemoryStream s;
  s.Write("junk", 4);
  s.Write(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(4);
  TViruzIvIO fromStream;
  fromStream.LoadFromStream(s);
  EXPECT_FALSE(fromStream.Aborting);
  EXPECT_EQ(fromStream.Params->FileName, "");
  EXPECT_EQ(fromStream.Params->FileType, ioPNG);
}

// A name no format claims leaves the choice to the content: a picture
// loads as what it is, a large PSD document (version 2 of the header) is
// refused by the PSD reader with its reason, and what is no picture is
// refused as such.
TEST_F(IOComponent, ANameNoFormatClaimsLoadsByContent) {
  const fs::path bmp = Saved("good.bmp");
  fs::copy_file(bmp, dir / "photo");
  fs::copy_file(bmp, dir / "photo.dat");
  // The header alone: signature, version 2, 3 channels of 4 x 4 8-bit RGB.
  iotest::WriteFileBytes(dir / "big.psb",
                         Bytes{'8', 'B', 'P', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 4, 0, 8, 0, 3});
  iotest::WriteFileBytes(dir / "x.zzz", Bytes{1, 2, 3});
  for (const char* name : {"photo", "photo.dat"}) {
    SCOPED_TRACE(name);
    TViruzIvIO io;
    io.LoadFromFile((dir / name).string());
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params->FileType, ioBMP);
    EXPECT_EQ(io.Params->FileName, (dir / name).string());
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  }
  TViruzIvIO io;
  Watch w(io);
  io.LoadFromFile((dir / "big.psb").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(w.finished, 1);
  EXPECT_EQ(io.AbortReason.Kind(), iearUnsupported);
  EXPECT_EQ(DescribeAbortReason(io, false), "it is a large document (PSB), which Lumaforge does not read");
  EXPECT_EQ(io.Params->FileName, "");
  io.LoadFromFile((dir / "x.zzz").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearUnsupported);
  EXPECT_EQ(DescribeAbortReason(io, false), "it is not a picture format Lumaforge reads");
  EXPECT_EQ(w.finished, 2);
  // A missing file of such a name raises no open error, but says why.
  io.LoadFromFile((dir / "none.zzz").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(w.finished, 3);
  EXPECT_EQ(DescribeAbortReason(io, false), "the file cannot be read (no such file or directory)");
}

// Bytes no reader recognises are refused as such on every path that goes
// by the content: by a name no format claims, by content first, from a
// stream or a buffer of no stated type.
TEST_F(IOComponent, ContentNoReaderRecognisesIsRefusedAsSuch) {
  Bytes junk(300, 0);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
  iotest::WriteFileBytes(dir / "notes.zzz", junk);
  iotest::WriteFileBytes(dir / "notes", junk);
  TIEMemStream stream(junk.data(), int64_t(junk.size()));
  const struct {
    const char* name;
    std::function<void(TViruzIvIO&)> load;
  } cases[] = {
      {"unclaimed_extension", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "notes.zzz").string()); }},
      {"no_extension", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "notes").string()); }},
      {"by_content_first", [&](TViruzIvIO& io) { io.LoadFromFileAuto((dir / "notes.zzz").string()); }},
      {"stream", [&](TViruzIvIO& io) { io.LoadFromStream(stream); }},
      {"stream_of_no_type", [&](TViruzIvIO& io) { io.LoadFromStreamFormat(stream, ioUnknown); }},
      {"buffer", [&](TViruzIvIO& io) { io.LoadFromBuffer(junk.data(), int64_t(junk.size()), ioUnknown); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream.SetPosition(0);
    TViruzIvIO io;
    Watch w(io);
    c.load(io);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(w.finished, 1);
    EXPECT_EQ(io.AbortReason.Kind(), iearUnsupported);
    EXPECT_EQ(DescribeAbortReason(io, false), "it is not a picture format Lumaforge reads");
  }
}

// A picture whose extension names another format (a PNG saved as .jpg)
// fails its extension's reader and loads by its content, with one finish
// and no reason left from the first reader; a load stopped by its caller
// stays stopped.
TEST_F(IOComponent, AMisnamedPictureLoadsByItsContent) {
  fs::copy_file(Saved("x.png"), dir / "really_png.jpg");
  fs::copy_file(Saved("x.bmp"), dir / "really_bmp.png");
  fs::copy_file(Saved("x.tif"), dir / "really_tiff.gif");
  const struct {
    const char* name;
    TIOFileType content;
  } cases[] = {{"really_png.jpg", ioPNG}, {"really_bmp.png", ioBMP}, {"really_tiff.gif", ioTIFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    Watch w(io);
    io.LoadFromFile((dir / c.name).string());
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(w.finished, 1);
    EXPECT_EQ(io.AbortReason.Kind(), iearNone);
    EXPECT_EQ(io.Params->FileType, c.content);
    EXPECT_EQ(io.Params->FileName, (dir / c.name).string());
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  }
  TViruzIvIO cancelled;
  cancelled.OnProgress = [&cancelled](void*, int32_t per) {
    if (per >= 0 && per < 100) cancelled.Aborting = true;
  };
  cancelled.LoadFromFile((dir / "really_png.jpg").string());
  EXPECT_TRUE(cancelled.Aborting);
  EXPECT_EQ(cancelled.AbortReason.Kind(), iearCancelled);
}

// Every recognition fixture under the first extension of every readable
// built-in format: one finish; a picture loaded is either the same picture
// its own name gives (read by its content's reader) or what the
// extension's reader made of the bytes; a failure claims no file. Every
// picture that opens under its own name opens under any other, except a
// TIFF named as a camera's raw file: raw files are TIFF inside, so that
// content stays with the raw reader rather than show only the first page.
TEST_F(IOComponent, EveryPictureUnderEveryReadableExtension) {
  std::vector<std::pair<std::string, TIOFileType>> extensions;
  for (const TIEFileFormatInfo& row : FileFormatRegistry()) {
    if (!row.InternalFormat || !row.CanRead()) continue;
    const std::string ext = FileFormatExtension(row.FileType, 0);
    // Video goes by its own path and tools, before the registry.
    if (!ext.empty() && row.FileType != ioAVI) extensions.emplace_back(ext, row.FileType);
  }
  ASSERT_GT(extensions.size(), 10u);
  for (const auto& entry : fs::directory_iterator(lftest::FixturePath("recognition"))) {
    TViruzIvIO own;
    own.LoadFromFile(entry.path().string());
    for (const auto& [ext, type] : extensions) {
      SCOPED_TRACE(entry.path().filename().string() + " as ." + ext);
      const fs::path renamed = dir / ("renamed." + ext);
      fs::remove(renamed);
      fs::copy_file(entry.path(), renamed);
      TViruzIvIO io;
      Watch w(io);
      io.LoadFromFile(renamed.string());
      EXPECT_EQ(w.finished, 1);
      if (io.Aborting) {
        EXPECT_EQ(io.Params->FileName, "");
        EXPECT_TRUE(own.Aborting || (type == ioRAW && own.Params->FileType == ioTIFF));
        continue;
      }
      EXPECT_EQ(io.Params->FileName, renamed.string());
      if (io.Params->FileType == type) continue;  // the extension's reader took the bytes
      ASSERT_FALSE(own.Aborting);
      EXPECT_EQ(io.Params->FileType, own.Params->FileType);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), iotest::FromBitmap(*own.WorkBitmap)), 0);
    }
  }
}

// Every failed load: Aborting, one OnFinishWork, no file claimed.
TEST_F(IOComponent, EveryFailedLoadReportsAndClaimsNothing) {
  const fs::path good = Saved("good.bmp");
  Bytes damaged = iotest::ReadFileBytes(Saved("bad.png"));
  damaged.resize(40);
  iotest::WriteFileBytes(dir / "bad.png", damaged);
  iotest::WriteFileBytes(dir / "pic.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0});
  iotest::WriteFileBytes(dir / "x.zzz", Bytes{1, 2, 3});
  iotest::WriteFileBytes(dir / "bad_png.jpg", damaged);
  iotest::WriteFileBytes(dir / "junk.jpg", Bytes(64, 0x11));
  iotest::WriteFileBytes(dir / "movie.AVI", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 9});
  struct Case {
    const char* name;
    std::function<void(TViruzIvIO&)> load;
  };
  const Bytes junk(64, 0x11);
  TIEMemStream junkStream(junk.data(), int64_t(junk.size()));
  const std::vector<Case> cases = {
      {"empty_name", [](TViruzIvIO& io) { io.LoadFromFile(""); }},
      {"unknown_extension", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "x.zzz").string()); }},
      {"web_address", [](TViruzIvIO& io) { io.LoadFromFile("HTTP://example.invalid/a.png"); }},
      {"damaged_video", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "movie.AVI").string()); }},
      {"damaged", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "bad.png").string()); }},
      {"damaged_under_another_name", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "bad_png.jpg").string()); }},
      {"no_picture_under_a_known_name", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "junk.jpg").string()); }},
      {"codec_not_available", [&](TViruzIvIO& io) { io.LoadFromFile((dir / "pic.gif").string()); }},
      {"bitmap_as_video", [&](TViruzIvIO& io) { io.LoadFromFileFormat(good.string(), ioAVI); }},
      {"unrecognised_stream", [&](TViruzIvIO& io) { io.LoadFromStream(junkStream); }},
      {"stream_type_without_loader", [&](TViruzIvIO& io) { io.LoadFromStreamFormat(junkStream, ioPDF); }},
      {"damaged_buffer", [&](TViruzIvIO& io) { io.LoadFromBuffer(damaged.data(), int64_t(damaged.size()), ioPNG); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    io.LoadFromFile(good.string());  // a file claimed before
    ASSERT_FALSE(io.Aborting);
    Watch w(io);
    c.load(io);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(w.finished, 1);
    EXPECT_EQ(w.last, 100);
    EXPECT_EQ(io.Params->FileName, "");
    EXPECT_EQ(io.Params->FileType, ioUnknown);
  }
}

TEST_F(IOComponent, MissingFileRaisesAfterFinishing) {
  TViruzIvIO io;
  Watch w(io);
  EXPECT_THROW(io.LoadFromFile((dir / "none.bmp").string()), EFOpenError);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(w.finished, 1);
  EXPECT_EQ(DescribeAbortReason(io, false), "the file cannot be read (no such file or directory)");
}

// The reason of an abort is the first one given, and a new call starts
// without one: a load stopped by its caller is cancelled, whatever the
// reader made of the stop; a later good load has no reason; a later
// damaged one its own.
TEST_F(IOComponent, AbortReasonsBelongToTheirCall) {
  const fs::path good = Saved("good.bmp");
  TViruzIvIO io;
  io.OnProgress = [&io](void*, int32_t per) {
    if (per > 0 && per < 100) io.Aborting = true;
  };
  io.LoadFromFile(good.string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearCancelled);
  EXPECT_EQ(DescribeAbortReason(io, false), "opening was cancelled");
  io.OnProgress = nullptr;
  io.LoadFromFile(good.string());
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearNone);
  Bytes cut = iotest::ReadFileBytes(good);
  cut.resize(cut.size() / 2);
  iotest::WriteFileBytes(dir / "cut.bmp", cut);
  io.LoadFromFile((dir / "cut.bmp").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearTruncated);
  EXPECT_EQ(DescribeAbortReason(io, false), "the file is incomplete");
  // Without a kind an abort reads as damage, or a format not read.
  io.LoadFromFile("");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(DescribeAbortReason(io, false), "it is damaged or not in a format Lumaforge reads");
}

TEST_F(IOComponent, SavingOverALinkReplacesItsTarget) {
  fs::create_directory(dir / "albums");
  const fs::path target = dir / "albums" / "photo.png";
  iotest::WriteFileBytes(target, Bytes{1, 2, 3});
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path link = dir / "photo.png";
  fs::create_symlink(fs::path("albums") / "photo.png", link);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.SaveToFile(link.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  TViruzIvIO back;
  back.LoadFromFile(target.string());
  ASSERT_FALSE(back.Aborting);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*back.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  // No temporary file is left in either folder.
  EXPECT_EQ(FolderEntries().size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "albums"), fs::directory_iterator()), 1);
}

TEST_F(IOComponent, SaveDispatch) {
  struct Case {
    const char* name;
    bool written;
  };
  // XIF saves TIFF and WIN (any case) TGA; formats without a writer fail
  // without creating a file.
  for (const Case& c :
       {Case{"a.bmp", true}, Case{"a.Dib", true}, Case{"a.png", true}, Case{"a.xif", true}, Case{"a.win", true},
        Case{"b.WIN", true}, Case{"a.cur", false}, Case{"a.zzz", false}, Case{"a.nef", false}}) {
    SCOPED_TRACE(c.name);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    Watch w(io);
    io.SaveToFile((dir / c.name).string());
    EXPECT_EQ(io.Aborting, !c.written);
    EXPECT_EQ(w.finished, 1);
    EXPECT_EQ(fs::exists(dir / c.name), c.written);
    EXPECT_EQ(io.Params->FileName, c.written ? (dir / c.name).string() : "");
  }
  {
    // The WIN file is a Targa file: no registry row claims the extension,
    // so a load by name as well as by content reads it by its content.
    const std::string win = (dir / "a.win").string();
    EXPECT_EQ(FindFileFormatInfoByExtension(".win"), nullptr);
    EXPECT_EQ(FindSaveFormatInfoByExtension(".WIN"), FindFileFormatInfo(ioTGA));
    TViruzIvIO back;
    for (const bool byName : {true, false}) {
      if (byName)
        back.LoadFromFile(win);
      else
        back.LoadFromFileAuto(win);
      ASSERT_FALSE(back.Aborting);
      EXPECT_EQ(back.Params->FileType, ioTGA);
      EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*back.WorkBitmap), iotest::FromBitmap(*picture)), 0);
    }
  }
  TViruzIvIO io;
  Watch w(io);
  io.SaveToFile("");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(w.finished, 1);
  for (TIOFileType t : {ioCUR, ioWMF, ioEMF, ioRAW, ioIEV, ioLYR, ioALL, ioDICOM}) {
    TMemoryStream s;
    io.SetAttachedIEBitmap(picture.get());
    io.SaveToStream(s, t);
    EXPECT_TRUE(io.Aborting) << t;
    EXPECT_EQ(s.GetSize(), 0) << t;
  }
  TMemoryStream s;
  io.SaveToStream(s, ioBMP);
  EXPECT_FALSE(io.Aborting);
  EXPECT_GT(s.GetSize(), 0);
}

TEST_F(IOComponent, FailedSaveKeepsTheOldFile) {
  const fs::path target = Saved("keep.png");
  const Bytes before = iotest::ReadFileBytes(target);
  auto other = iotest::Gradient(300, 200);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(other.get());
  // The caller stops the writer halfway, as a Cancel button would.
  io.OnProgress = [&io](void*, int32_t per) {
    if (per > 30 && per < 100) io.Aborting = true;
  };
  io.SaveToFile(target.string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearCancelled);
  EXPECT_EQ(DescribeAbortReason(io, true), "saving was cancelled");
  EXPECT_EQ(iotest::ReadFileBytes(target), before);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"keep.png"});  // no temporary file left

  // Saved over successfully, the permissions of the old file stay.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  io.OnProgress = nullptr;
  io.SaveToFile(target.string());
  EXPECT_FALSE(io.Aborting);
  EXPECT_NE(iotest::ReadFileBytes(target), before);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(FolderEntries().size(), 1u);
}

TEST_F(IOComponent, SaveIntoMissingFolderRaises) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  Watch w(io);
  EXPECT_THROW(io.SaveToFile((dir / "no" / "such.bmp").string()), EFCreateError);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(w.finished, 1);
}

TEST_F(IOComponent, EmptyPictureIsNotSaved) {
  TViruzIvIO io;
  io.SaveToFile((dir / "empty.bmp").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(fs::exists(dir / "empty.bmp"));
}

TEST_F(IOComponent, ParametersOnly) {
  const fs::path bmp = Saved("p.bmp");
  TViruzIvIO io;
  Watch w(io);
  io.ParamsFromFile(bmp.string());
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->Width, 23);
  EXPECT_EQ(io.Params->Height, 11);
  EXPECT_EQ(io.Params->FileType, ioBMP);
  EXPECT_TRUE(io.WorkBitmap->IsEmpty());
  EXPECT_EQ(w.finished, 1);

  const Bytes png = iotest::ReadFileBytes(Saved("p.png"));
  TIEMemStream s(png.data(), int64_t(png.size()));
  io.ParamsFromStream(s);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioPNG);
  EXPECT_TRUE(io.WorkBitmap->IsEmpty());

  io.ParamsFromFile((dir / "none.bmp").string());
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioUnknown);
}

TEST_F(IOComponent, AdjustDpiSquaresThePixels) {
  struct Case {
    int32_t w, h, dpiX, dpiY, newW, newH, dpi;
  };
  for (const Case& c : {Case{100, 50, 300, 150, 100, 100, 300}, Case{50, 100, 150, 300, 100, 100, 300},
                        Case{10, 10, 96, 96, 10, 10, 96}}) {
    TViruzIvIO io;
    ASSERT_TRUE(io.WorkBitmap->Allocate(c.w, c.h, ie24RGB));
    io.WorkBitmap->GetAlphaChannel();
    io.Params->Width = c.w;
    io.Params->Height = c.h;
    io.Params->DpiX = c.dpiX;
    io.Params->DpiY = c.dpiY;
    io.AdjustDPI();
    EXPECT_EQ(io.WorkBitmap->Width, c.newW);
    EXPECT_EQ(io.WorkBitmap->Height, c.newH);
    EXPECT_EQ(io.Params->DpiX, c.dpi);
    EXPECT_EQ(io.Params->DpiY, c.dpi);
    EXPECT_TRUE(io.WorkBitmap->HasAlphaChannel());
    EXPECT_EQ(io.WorkBitmap->AlphaChannel->Height, c.newH);
  }
  // A ratio whose result is beyond the buffer's limit changes nothing.
  TViruzIvIO io;
  ASSERT_TRUE(io.WorkBitmap->Allocate(1000, 999, ie24RGB));
  io.Params->DpiX = 2000000000;
  io.Params->DpiY = 1;
  io.FilteredAdjustDPI = true;
  io.AdjustDPI();
  EXPECT_EQ(io.WorkBitmap->Height, 999);
  EXPECT_EQ(io.Params->DpiY, 1);

  TIOParamsVals params;
  params.DpiX = 150;
  params.DpiY = 300;
  TIEBitmap small(50, 100, ie8g);
  auto adjusted = AdjustBitmapDPI(small, params, true);
  ASSERT_TRUE(adjusted);
  EXPECT_EQ(adjusted->Width, 100);
  EXPECT_EQ(adjusted->PixelFormat, ie24RGB);
  EXPECT_EQ(params.DpiX, 300);
}

TEST_F(IOComponent, AutoAdjustAndDefaultResolution) {
  TViruzIvIO w;
  w.SetAttachedIEBitmap(picture.get());
  w.Params->SetDpiX(1);  // stored as 39 pixels per metre, read back as 1 dpi
  w.Params->SetDpiY(1);
  const fs::path p = dir / "lowdpi.bmp";
  w.SaveToFile(p.string());
  TViruzIvIO io;
  io.LoadFromFile(p.string());
  EXPECT_EQ(io.Params->DpiX, DefaultDpiX);
  EXPECT_EQ(io.Params->DpiY, DefaultDpiY);

  w.Params->SetDpiX(300);
  w.Params->SetDpiY(150);
  w.SaveToFile(p.string());
  io.AutoAdjustDPI = true;
  io.LoadFromFile(p.string());
  EXPECT_EQ(io.WorkBitmap->Width, 23);
  EXPECT_EQ(io.WorkBitmap->Height, 22);
}

// A view stand-in that records what the component asks of it.
class FakeView : public TIEIOView {
 public:
  TIEBitmap* GetIEBitmap() override { return &bitmap; }
  int32_t GetDpiX() const override { return dpiX; }
  int32_t GetDpiY() const override { return dpiY; }
  void SetDpiX(int32_t d) override { dpiX = d; }
  void SetDpiY(int32_t d) override { dpiY = d; }
  TColor GetBackground() const override { return 0x123456; }
  void Update() override { ++updates; }
  void ImageChange() override { ++changes; }
  int32_t RegisterBitmapChangeEvent(std::function<void(bool)> e) override {
    listener = std::move(e);
    return 7;
  }
  void RemoveBitmapChangeEvent(int32_t handle) override {
    if (handle == 7) listener = nullptr;
  }
  TIEBitmap bitmap;
  int32_t dpiX = 0, dpiY = 0;
  int updates = 0, changes = 0;
  std::function<void(bool)> listener;
};

TEST_F(IOComponent, AttachedView) {
  const fs::path p = Saved("v.png");
  FakeView view;
  {
    TViruzIvIO io;
    io.SetAttachedViruzIv(&view);
    EXPECT_EQ(io.WorkBitmap, &view.bitmap);
    ASSERT_TRUE(view.listener);
    io.SetBackground(0);
    EXPECT_EQ(io.GetBackground(), 0x123456);
    io.LoadFromFile(p.string());
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(view.bitmap.Width, 23);
    EXPECT_EQ(view.dpiX, io.Params->DpiX);
    EXPECT_EQ(view.updates, 1);
    EXPECT_EQ(view.changes, 1);
    // The view going away leaves the component with a bitmap of its own.
    view.listener(true);
    EXPECT_NE(io.WorkBitmap, &view.bitmap);
    EXPECT_TRUE(io.OwnsWorkBitmap());
  }
  TViruzIvIO io;
  io.SetAttachedViruzIv(&view);
  io.SetAttachedViruzIv(nullptr);
  EXPECT_FALSE(view.listener);
  EXPECT_TRUE(io.OwnsWorkBitmap());
}

// A format registered from outside, read and written through its functions.
void ReadOutside(TStream& s, TIEBitmap& b, TIOParamsVals& p, bool preview, TIOProgressRecord& progress) {
  uint8_t v = 0;
  if (s.Read(&v, 1) != 1) {
    progress.Abort();
    return;
  }
  p.Width = 2;
  p.Height = 2;
  if (!preview) {
    b.Allocate(2, 2, ie8g);
    b.Fill(v);
  }
}
void WriteOutside(TStream& s, TIEBitmap& b, TIOParamsVals&, TIOProgressRecord& progress) {
  const uint8_t v = b.GetPixelAsRGB(0, 0).r;
  WriteOrAbort(s, progress, &v, 1);
}

TEST_F(IOComponent, OutsideFormat) {
  TIEFileFormatInfo info;
  info.FileType = 1000;
  info.FullName = "Test format";
  info.Extensions = "TSTF";
  info.ReadFunction = &ReadOutside;
  info.WriteFunction = &WriteOutside;
  RegisterFileFormat(info);
  auto pic = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  pic->Fill(0x282828);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(pic.get());
  const fs::path p = dir / "x.tstf";
  io.SaveToFile(p.string());
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(iotest::ReadFileBytes(p), Bytes{0x28});
  TViruzIvIO r;
  r.LoadFromFile(p.string());
  EXPECT_FALSE(r.Aborting);
  EXPECT_EQ(r.Params->FileType, 1000);
  EXPECT_EQ(r.WorkBitmap->GetPixelAsRGB(1, 1).g, 0x28);
  iotest::WriteFileBytes(p, Bytes{});
  r.LoadFromFile(p.string());
  EXPECT_TRUE(r.Aborting);
  EXPECT_EQ(r.Params->FileType, ioUnknown);
  UnregisterFileFormat(1000);
}

TEST_F(IOComponent, PreviewsHook) {
  TViruzIvIO io;
  EXPECT_FALSE(io.DoPreviews(iepBMP));
  io.OnDoPreviews = [](TViruzIvIO*, bool& handled) { handled = true; };
  EXPECT_TRUE(io.DoPreviews(iepBMP));
  io.OnDoPreviews = nullptr;
  uint16_t shown = 0;
  PreviewsDialogHook = [&](TViruzIvIO&, uint16_t pages) {
    shown = pages;
    return true;
  };
  EXPECT_TRUE(io.DoPreviews(iepPNG));
  EXPECT_EQ(shown, iepPNG);
  PreviewsDialogHook = nullptr;
}

}  // namespace

namespace {

// The processing layer's in-memory view, attached through the link.
TEST(IOComponentView, LoadsIntoAProcessingView) {
  BuildFileFormatRegistry();
  lftest::ScratchDir dir;
  auto pic = iotest::Gradient(17, 9);
  TViruzIvIO w;
  w.SetAttachedIEBitmap(pic.get());
  w.Params->SetDpiX(200);
  w.Params->SetDpiY(200);
  w.SaveToFile((dir / "v.png").string());
  ASSERT_FALSE(w.Aborting);

  auto owned = std::make_unique<TIEMemView>();
  TIEMemView& view = *owned;
  TIEViewIOLink link(view);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&link);
  io.LoadFromFile((dir / "v.png").string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(view.GetIEBitmap()->Width, 17);
  EXPECT_EQ(link.GetDpiX(), 200);
  EXPECT_EQ(view.UpdateCount, 1);
  EXPECT_EQ(view.ImageChangeCount, 1);
  owned.reset();  // the view goes away and tells its listeners
  EXPECT_TRUE(io.OwnsWorkBitmap());
  EXPECT_EQ(io.GetAttachedViruzIv(), nullptr);
}

}  // namespace

namespace {

// The resource policy at the component: the parameters' limits hold for
// every raster a load makes, the refusal says why, and a picture within
// them loads as before.
TEST_F(IOComponent, ALoadBeyondTheParametersLimitsIsRefusedAsTooLarge) {
  const fs::path p = Saved("picture.bmp");
  struct Case {
    int64_t pixels, memory;
    const char* says;
  };
  for (const Case& c : {Case{23 * 11 - 1, 0, "megapixels"}, Case{0, 23 * 11, "MB"}}) {
    TIEBitmap target;
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&target);
    io.Params->MaxPicturePixels = c.pixels;
    io.Params->MaxLoadMemory = c.memory;
    io.LoadFromFile(p.string());
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason.Kind(), iearTooLarge);
    EXPECT_NE(io.AbortReason.Text().find(c.says), std::string::npos) << io.AbortReason.Text();
    EXPECT_NE(io.AbortReason.Text().find("[Limits]"), std::string::npos);
  }
  TIEBitmap target;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&target);
  EXPECT_EQ(io.Params->MaxPicturePixels, DefaultResourceLimits.MaxPixels);
  io.Params->MaxPicturePixels = 23 * 11;
  io.LoadFromFile(p.string());
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(target.Width, 23);
}

// A paste's reasons name the clipboard's data: no file, and nothing
// opened. Reasons without a file in them read as a load's.
TEST(PasteReasons, NameNoFile) {
  struct Case {
    TIEAbortKind kind;
    const char* text;
    bool part;
    const char* told;
  };
  const Case cases[] = {
      {iearTruncated, "", false, "the picture's data is incomplete"},
      {iearTruncated, "", true, "the picture's data is incomplete"},
      {iearFileAccess, "the clipboard handed over nothing", false,
       "the clipboard's data cannot be read (the clipboard handed over nothing)"},
      {iearTooLarge, "it is 64 x 48 pixels", false, "the picture is too large to paste (it is 64 x 48 pixels)"},
      {iearTooLarge, "had frames left out", true, "it had frames left out"},
      {iearCancelled, "", false, "pasting was cancelled"},
      {iearDamaged, "", false, "it is damaged or not in a format Lumaforge reads"},
      {iearDamaged, "bad CRC", true, "it is damaged (bad CRC)"},
  };
  for (const Case& c : cases) {
    TIEAbortReason reason;
    reason.Set(c.kind, c.text);
    EXPECT_EQ(DescribePasteReason(reason, c.part), c.told) << c.kind << " " << c.part;
  }
}

}  // namespace
