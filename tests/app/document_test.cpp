// Opening, saving, reverting and closing documents, with the questions
// on the way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTimer>

#include "app/dialogs/picturedialogs.h"
#include "apptest.h"
#include "imageio/iotest_util.h"
#include "imageio/tiffstrip_util.h"
#include "imageio/viewlink.h"
#include "processing/iememview.h"
#include "imagemodel/iehelpers.h"

namespace {

namespace fs = std::filesystem;
using DocumentTest = apptest::EditorTest;

using apptest::FileBytes;

// An edit as every command makes it: an undo entry, the change, the mark.
void Edit(TMainForm& form) {
  TViruzIvProc& proc = form.ActiveView()->Proc();
  EXPECT_TRUE(proc.SaveUndoNamed("Negative", ieuImage));
  proc.Negative();
  proc.ClearRedoList();
  form.MarkModified();
}

TEST_F(DocumentTest, OpenKeepsTheFullPathAndShowsTheFileName) {
  apptest::WritePicture(dir / "pic.png");
  // A relative name still gives a full path.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  TChildForm* child = Open("pic.png");
  fs::current_path(old);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->FileName, (dir / "pic.png").string());
  EXPECT_EQ(child->Caption(), QStringLiteral("pic.png"));
  EXPECT_EQ(Form().StatusModified()->text(), QStringLiteral("Un-modified"));
  EXPECT_EQ(Form().StatusSize()->text(), QStringLiteral(" Width: 64  Height: 48"));
  EXPECT_EQ(child->View()->Proc().GetUndoLimit(), 3);
  EXPECT_FALSE(child->View()->AutoShrink());
}

TEST_F(DocumentTest, AFileThatCannotBeReadLeavesNoWindow) {
  std::ofstream(dir / "broken.png", std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
  EXPECT_FALSE(Form().File().OpenImageFile(QString::fromStdString((dir / "broken.png").string())));
  apptest::Settle();
  EXPECT_TRUE(Form().WorkSpace()->subWindowList().isEmpty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("could not be opened"), std::string::npos);
  // A name that does not exist: nothing happens.
  EXPECT_FALSE(Form().File().OpenImageFile(QString::fromStdString((dir / "missing.png").string())));
  EXPECT_EQ(messages.size(), 1u);
}

// Every refusal says why, in one sentence naming the file.
TEST_F(DocumentTest, AFailedOpenSaysWhy) {
  Form();
  // A TIFF page of a layout the reader does not take: 16-bit Lab.
  iotest::TiffStrip lab;
  lab.width = 4;
  lab.height = 2;
  lab.bitsPerSample = 16;
  lab.samplesPerPixel = 3;
  lab.photometric = 8;
  lab.strip.assign(4 * 2 * 6, 0x40);
  iotest::WriteFileBytes(dir / "lab.tif", iotest::MakeTiff(lab));
  // A large PSD document, under the name no format claims.
  iotest::WriteFileBytes(dir / "big.psb",
                         {'8', 'B', 'P', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 4, 0, 8, 0, 3});
  // A picture cut in its rows, and one whose file cannot be read.
  apptest::WritePicture(dir / "cut.bmp");
  fs::resize_file(dir / "cut.bmp", fs::file_size(dir / "cut.bmp") / 2);
  apptest::WritePicture(dir / "locked.png");
  fs::permissions(dir / "locked.png", fs::perms::none);
  const bool readable = bool(std::ifstream(dir / "locked.png"));  // root reads anyway
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"lab.tif", "it uses 16-bit Lab samples, which Lumaforge does not read."},
      {"big.psb", "it is a large document (PSB), which Lumaforge does not read."},
      {"cut.bmp", "the file is incomplete."},
      {"locked.png", "the file cannot be read (permission denied)."},
  };
  for (const Case& c : cases) {
    if (std::string(c.file) == "locked.png" && readable) continue;
    SCOPED_TRACE(c.file);
    messages.clear();
    EXPECT_FALSE(Form().File().OpenImageFile(QString::fromStdString((dir / c.file).string())));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "The picture " + (dir / c.file).string() + " could not be opened: " + c.reason);
  }
  fs::permissions(dir / "locked.png", fs::perms::owner_all);
  EXPECT_TRUE(Form().WorkSpace()->subWindowList().isEmpty());
}

// A JPEG cut in its image data decodes as far as it goes: the document
// opens, and the user learns it is only part of the picture.
TEST_F(DocumentTest, ACutJpegOpensWithAWarning) {
  apptest::WritePicture(dir / "whole.jpg", 256, 192);
  fs::copy_file(dir / "whole.jpg", dir / "cut.jpg");
  fs::resize_file(dir / "cut.jpg", fs::file_size(dir / "whole.jpg") * 2 / 3);
  Open(dir / "whole.jpg");
  EXPECT_TRUE(messages.empty());
  Open(dir / "cut.jpg");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "The picture " + (dir / "cut.jpg").string() +
                             " was opened only in part: the file is incomplete. Saving it over the file would lose the "
                             "rest.");
}

// A file that holds more than its document (the rest of a picture read
// only in part, layers opened merged, other pages or frames): every save
// over it says what it loses, and Cancel leaves the file as it is.
class FileLossTest : public DocumentTest {
 protected:
  void ExpectSavesOverTheFileSay(const fs::path& file, const std::string& lost) {
    const std::string caption = file.filename().string();
    const std::string question = "Do you wish to overwrite the file: " + caption + "? " + lost;
    const std::string before = FileBytes(file);
    Open(file);
    EXPECT_EQ(Form().ActiveChild()->FileLoss.toStdString(), lost);
    Edit(Form());
    messages.clear();
    answers = {QMessageBox::Cancel};
    Form().File().SaveImageFile1Click();
    // Save As onto the file, and the close question's Yes, ask too.
    answers = {QMessageBox::Cancel};
    nextFileName = file.string();
    Form().File().Saveas1Click();
    answers = {QMessageBox::Yes, QMessageBox::Cancel};
    Form().File().Close1Click();
    apptest::Settle();
    EXPECT_EQ(messages, (std::vector<std::string>{question, question, "Do you wish to save the file: " + caption + "?",
                                                  question}));
    EXPECT_EQ(FileBytes(file), before);
    ASSERT_EQ(Form().WorkSpace()->subWindowList().size(), 1);
    EXPECT_TRUE(Form().ActiveChild()->Modified);
    // Yes writes: the file then holds the document, and later saves ask
    // no more.
    messages.clear();
    answers = {QMessageBox::Yes};
    Form().File().SaveImageFile1Click();
    EXPECT_EQ(messages, std::vector<std::string>{question});
    EXPECT_NE(FileBytes(file), before);
    EXPECT_FALSE(Form().ActiveChild()->Modified);
    EXPECT_TRUE(Form().ActiveChild()->FileLoss.isEmpty());
    Edit(Form());
    Form().File().SaveImageFile1Click();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_FALSE(Form().ActiveChild()->Modified);
  }
};

TEST_F(FileLossTest, SavingOverACutPictureWritesThePartOverTheWhole) {
  apptest::WritePicture(dir / "cut.jpg", 256, 192);
  fs::resize_file(dir / "cut.jpg", fs::file_size(dir / "cut.jpg") * 2 / 3);
  ExpectSavesOverTheFileSay(dir / "cut.jpg",
                            "The picture was opened only in part: the file is incomplete. Saving writes the part over "
                            "the whole.");
}

// A PSD of two layers opens merged; saving over it writes one layer.
TEST_F(FileLossTest, SavingOverALayeredPsdMergesItsLayers) {
  const fs::path file = dir / "layers.psd";
  {
    TIEMemView view(std::make_unique<TIEBitmap>(40, 30, ie24RGB));
    apptest::FillPattern(*view.GetIEBitmap());
    const int32_t top = view.LayersAdd();
    view.GetLayer(top).Bitmap->Assign(*iotest::Gradient(20, 10));
    TIEViewIOLink link(view);
    TViruzIvIO io;
    io.SetAttachedViruzIv(&link);
    io.SaveToFile(file.string());
    ASSERT_FALSE(io.Aborting);
  }
  ExpectSavesOverTheFileSay(file, "The file holds 2 layers, opened merged: saving writes them as one layer.");
  TViruzIvIO reread;
  reread.LoadFromFile(file.string());
  EXPECT_EQ(reread.Params->PSD_LayerCount, 1);
  // The file written holds what its document holds.
  EXPECT_TRUE(Open(file)->FileLoss.isEmpty());
}

using FileLossTools = FileLossTest;

// Pages of a TIFF and frames of a GIF, made by ImageMagick.
TEST_F(FileLossTools, SavingOverAFileOfSeveralPicturesWritesTheOneOpen) {
  IOTEST_REQUIRE_TOOL("convert");
  for (const char* name : {"pages.tif", "frames.gif"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    iotest::Output("convert -size 16x12 xc:red xc:green xc:blue '" + file.string() + "'");
    ASSERT_TRUE(fs::exists(file));
    ExpectSavesOverTheFileSay(file,
                              "The file holds 3 pages or frames, of which one is open: saving writes that one alone.");
    Form().ActiveChild()->Discard();
    apptest::Settle();
    messages.clear();
  }
}

TEST_F(DocumentTest, SaveWritesTheDocumentsFileNotItsCaptionInTheCurrentFolder) {
  fs::create_directories(dir / "elsewhere");
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  const std::string before = FileBytes(dir / "pic.png");
  const fs::path old = fs::current_path();
  fs::current_path(dir / "elsewhere");
  Form().File().SaveImageFile1Click();  // not modified: says so, writes nothing
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "The image pic.png has not been modified.");
  Edit(Form());
  answers = {QMessageBox::Yes};
  Form().File().SaveImageFile1Click();
  fs::current_path(old);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Do you wish to overwrite the file: pic.png?");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "pic.png"));
  EXPECT_NE(FileBytes(dir / "pic.png"), before);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_TRUE(Form().ActiveChild()->OverwriteConfirmed);
  // The written file holds the edited picture.
  TIEBitmap reread;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&reread);
  io.LoadFromFile((dir / "pic.png").string());
  EXPECT_TRUE(apptest::SamePixels(reread, Picture()));
  // A second save asks no more.
  Edit(Form());
  Form().File().SaveImageFile1Click();
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

TEST_F(DocumentTest, AFailedSaveKeepsTheOldFileAndTheModifiedMark) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  Edit(Form());
  // The file's place is taken by a folder that nothing may replace.
  fs::remove(dir / "pic.png");
  fs::create_directories(dir / "pic.png" / "old contents");
  answers = {QMessageBox::Yes};
  Form().File().SaveImageFile1Click();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[1].find("could not be saved"), std::string::npos);
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().StatusModified()->text(), QStringLiteral("Modified"));
  EXPECT_TRUE(fs::is_directory(dir / "pic.png" / "old contents"));
}

// The system's words for refusing to create a file in `folder`, in lower
// case ("" when it is created after all).
std::string CreateRefusal(const fs::path& folder) {
  const fs::path probe = folder / ".lumaforge-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
  }
  std::string text = std::strerror(errno);
  text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A failed save gives the reason the system gave, whichever step failed:
// the temporary file beside the target, or its rename over the target.
TEST_F(DocumentTest, AFailedSaveSaysWhy) {
  apptest::WritePicture(dir / "pic.png");
  apptest::WritePicture(dir / "plain.png");
  fs::create_directories(dir / "taken.png" / "old contents");
  struct Case {
    const char* name;
    fs::path target;
    std::string why;
    bool there;  // something is at the target, which the message says is unchanged
  };
  const Case cases[] = {
      {"a folder that does not exist", dir / "missing" / "pic.png", "no such file or directory", false},
      {"a folder that is a file", dir / "plain.png" / "pic.png", "not a directory", false},
      // Tests run as root, which may write any folder with write
      // permission: sysfs takes no new files from anyone.
      {"a folder no one may write", "/sys/lumaforge-test.png", CreateRefusal("/sys"), false},
      {"a file that is a folder", dir / "taken.png", "is a directory", true},
  };
  Open(dir / "pic.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.why.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << c.target.parent_path() << " can be written here\n";
      continue;
    }
    Edit(Form());
    messages.clear();
    nextFileName = c.target.string();
    Form().File().Saveas1Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "The picture could not be saved to " + c.target.string() + ": the file cannot be written (" +
                               c.why + ")." + (c.there ? " The file on disk is unchanged." : ""));
    EXPECT_TRUE(Form().ActiveChild()->Modified);
    EXPECT_EQ(Form().ActiveChild()->FileName, (dir / "pic.png").string());
  }
  // Neither the folder in the file's place nor a temporary file is left
  // behind.
  EXPECT_TRUE(fs::is_directory(dir / "taken.png" / "old contents"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// A save that could not keep to its options still writes the picture,
// and tells what it left out.
TEST_F(DocumentTest, ASaveThatDepartsFromItsOptionsSaysSo) {
  apptest::WritePicture(dir / "pic.png");
  TChildForm* child = Open(dir / "pic.png");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->View()->GetIEBitmap()->ConvertPixelFormat(ieGray16));
  child->View()->IO().Params->TIFF_Compression = 7;  // JPEG, which holds no 16-bit gray
  nextFileName = (dir / "pic.tif").string();
  Form().File().Saveas1Click();
  EXPECT_TRUE(fs::exists(dir / "pic.tif"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "The picture was saved to " + nextFileName +
                             ", not quite as asked: it would need JPEG compression of 16-bit gray samples, which "
                             "Lumaforge does not write.");
}

// A picture opened from a black-and-white fax file keeps one bit a pixel
// while it has two colours; once an edit gives it grey levels, they are
// saved, not thresholded away, and the fax compression it cannot take any
// more is dropped with a word.
TEST_F(DocumentTest, AnEditedFaxPageIsSavedAtThePicturesOwnDepth) {
  {
    TIEBitmap page(64, 48, ie24RGB);
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x)
        page.SetPixelRGB(x, y, (x / 8 + y / 8) % 2 ? TRGB{0, 0, 0} : TRGB{255, 255, 255});
    ASSERT_TRUE(page.ConvertPixelFormat(ie1g));
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&page);
    io.Params->TIFF_Compression = 4;
    for (const char* name : {"fax1.tif", "fax2.tif"}) {
      io.SaveToFile((dir / name).string());
      ASSERT_FALSE(io.Aborting);
    }
  }
  struct Case {
    const char* fax;
    const char* name;
    bool grey;
    TIEPixelFormat reread;
    bool warned;
  };
  for (const Case& c :
       {Case{"fax1.tif", "two-colours.tif", false, ie1g, false}, Case{"fax2.tif", "grey.tif", true, ie24RGB, true}}) {
    SCOPED_TRACE(c.name);
    messages.clear();
    TChildForm* child = Open(dir / c.fax);
    ASSERT_NE(child, nullptr);
    TIEBitmap& picture = *child->View()->GetIEBitmap();
    ASSERT_EQ(picture.PixelFormat, ie1g);
    ASSERT_TRUE(picture.ConvertPixelFormat(ie24RGB));
    if (c.grey) picture.SetPixelRGB(3, 2, TRGB{128, 128, 128});
    Form().MarkModified();
    nextFileName = (dir / c.name).string();
    Form().File().Saveas1Click();
    TIEBitmap reread;
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&reread);
    io.LoadFromFile(nextFileName);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(reread.PixelFormat, c.reread);
    EXPECT_TRUE(apptest::SameColours(reread, picture));
    EXPECT_EQ(io.Params->TIFF_Compression, c.warned ? 0 : 4);
    ASSERT_EQ(messages.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(messages[0].find("not quite as asked"), std::string::npos) << messages[0];
    }
  }
}

// Reads a saved file with our reader into `picture`, through the IO
// component returned (its parameters tell the depth read).
std::unique_ptr<TViruzIvIO> ReadBack(const std::string& file, TIEBitmap& picture) {
  auto io = std::make_unique<TViruzIvIO>();
  io->SetAttachedIEBitmap(&picture);
  io->LoadFromFile(file);
  EXPECT_FALSE(io->Aborting) << file;
  return io;
}

// A file a case saved, and the picture it must hold.
struct SavedPicture {
  std::string name;
  fs::path file;
  std::unique_ptr<TIEBitmap> picture;
};

// ImageMagick reads every file as the picture it must hold.
void ExpectImageMagickSees(const std::vector<SavedPicture>& saved, const fs::path& scratch) {
  for (const SavedPicture& s : saved) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(iotest::CountDifferent(iotest::DecodeWithImageMagick(s.file, scratch), iotest::FromBitmap(*s.picture), 0,
                                     false),
              0);
  }
}

// A black-and-white page whose tones an edit changed (made lighter, given
// a tint) still has two colours. Saved again, it keeps them: at one bit
// with a two-entry colour map where the format has one (TIFF, PNG, GIF,
// BMP), at the picture's own depth where it stores one bit as black and
// white only (PCX). A fax compression cannot code the colour map and is
// dropped with a word. Each case gives the file saved and the picture.
class EditedPageTones : public DocumentTest {
 protected:
  std::vector<SavedPicture> SaveEditedPages() {
    struct Format {
      const char* ext;
      uint8_t tiffCompression;
      int32_t bitsKept;  // the depth the file is read back with
    };
    struct Tones {
      const char* name;
      TRGB dark, light;
    };
    const Format formats[] = {{"tif", 4, 1}, {"png", 0, 1}, {"gif", 0, 1}, {"bmp", 0, 1}, {"pcx", 0, 8}};
    const Tones tones[] = {{"lighter", TRGB{90, 90, 90}, TRGB{255, 255, 255}},
                           {"less contrast", TRGB{60, 60, 60}, TRGB{200, 200, 200}},
                           {"tinted", TRGB{10, 40, 70}, TRGB{160, 230, 250}}};
    TIEBitmap page(40, 24, ie24RGB);
    for (int32_t y = 0; y < page.Height; ++y)
      for (int32_t x = 0; x < page.Width; ++x)
        page.SetPixelRGB(x, y, (x / 4 + y / 3) % 2 ? TRGB{0, 0, 0} : TRGB{255, 255, 255});
    EXPECT_TRUE(page.ConvertPixelFormat(ie1g));
    std::vector<SavedPicture> saved;
    for (const Format& f : formats) {
      const fs::path original = dir / (std::string("page.") + f.ext);
      {
        TViruzIvIO io;
        io.SetAttachedIEBitmap(&page);
        io.Params->BitsPerSample = 1;
        io.Params->SamplesPerPixel = 1;
        io.Params->TIFF_Compression = f.tiffCompression;
        io.SaveToFile(original.string());
        EXPECT_FALSE(io.Aborting) << original;
      }
      for (const Tones& t : tones) {
        const std::string name = std::string(f.ext) + ", " + t.name;
        SCOPED_TRACE(name);
        messages.clear();
        if (!Open(original)) {
          ADD_FAILURE();
          continue;
        }
        TIEBitmap& picture = Picture();
        EXPECT_EQ(picture.PixelFormat, ie1g);
        EXPECT_TRUE(picture.ConvertPixelFormat(ie24RGB));
        for (int32_t y = 0; y < picture.Height; ++y)
          for (int32_t x = 0; x < picture.Width; ++x)
            picture.SetPixelRGB(x, y, picture.GetPixelAsRGB(x, y).r ? t.light : t.dark);
        Form().MarkModified();
        nextFileName = (dir / (std::string(t.name) + "." + f.ext)).string();
        Form().File().Saveas1Click();
        EXPECT_EQ(messages.size(), f.tiffCompression ? 1u : 0u);
        if (f.tiffCompression && !messages.empty()) {
          EXPECT_NE(messages[0].find("not quite as asked"), std::string::npos) << messages[0];
        }
        TIEBitmap reread;
        EXPECT_EQ(ReadBack(nextFileName, reread)->Params->BitsPerSample, f.bitsKept);
        EXPECT_TRUE(apptest::SameColours(reread, picture));
        auto copy = std::make_unique<TIEBitmap>();
        copy->Assign(picture);
        saved.push_back({name, nextFileName, std::move(copy)});
        Form().File().Close1Click();
      }
    }
    return saved;
  }
};

TEST_F(EditedPageTones, KeepTheirTwoColoursThroughOurReader) { EXPECT_EQ(SaveEditedPages().size(), 15u); }

using EditedPageTonesTools = EditedPageTones;

TEST_F(EditedPageTonesTools, ImageMagickSeesTheTwoColours) {
  IOTEST_REQUIRE_TOOL("convert");
  ExpectImageMagickSees(SaveEditedPages(), dir.path());
}

// Save As PGM, PBM or PPM writes the kind of file the name chooses, from
// a colour, a gray or a black-and-white picture: netpbm's tools read it as
// that kind, and our reader reads the picture back at that depth.
class NetpbmSaveAs : public DocumentTest {
 protected:
  struct Saved {
    std::string name;
    fs::path file;
    const char* magic;
    const char* pnmfile;  // what netpbm's pnmfile calls the file
  };
  std::vector<Saved> SaveAll() {
    struct Source {
      const char* name;
      int32_t bits, samples;  // the depth the picture was loaded with
    };
    struct Target {
      const char* ext;
      const char* magic;
      const char* pnmfile;
    };
    const Source sources[] = {{"colour.png", 8, 3}, {"gray.png", 8, 1}, {"bits.png", 1, 1}};
    const Target targets[] = {{"pgm", "P5", "PGM raw"}, {"pbm", "P4", "PBM raw"}, {"ppm", "P6", "PPM raw"}};
    std::vector<Saved> saved;
    for (const Source& src : sources) {
      TIEBitmap b(24, 16, ie24RGB);
      for (int32_t y = 0; y < b.Height; ++y)
        for (int32_t x = 0; x < b.Width; ++x)
          b.SetPixelRGB(x, y,
                        src.bits == 1 ? ((x + y) % 3 ? TRGB{255, 255, 255} : TRGB{0, 0, 0})
                                      : TRGB{uint8_t(x * 10), uint8_t(y * 15), uint8_t(200 - x * 5)});
      if (src.bits == 1) {
        EXPECT_TRUE(b.ConvertPixelFormat(ie1g));
      }
      TViruzIvIO io;
      io.SetAttachedIEBitmap(&b);
      io.Params->BitsPerSample = src.bits;
      io.Params->SamplesPerPixel = src.samples;
      io.SaveToFile((dir / src.name).string());
      EXPECT_FALSE(io.Aborting);
      for (const Target& t : targets) {
        const std::string name = std::string(src.name) + " as " + t.ext;
        SCOPED_TRACE(name);
        messages.clear();
        if (!Open(dir / src.name)) {
          ADD_FAILURE();
          continue;
        }
        nextFileName = (dir / (fs::path(src.name).stem().string() + "." + t.ext)).string();
        Form().File().Saveas1Click();
        const std::string bytes = FileBytes(nextFileName);
        // A black-and-white picture is written as a bitmap, with a word,
        // when colour was asked for.
        const bool bitmapAnyway = src.bits == 1 && std::string(t.ext) == "ppm";
        EXPECT_EQ(bytes.substr(0, 2), bitmapAnyway ? "P4" : t.magic);
        EXPECT_EQ(messages.size(), bitmapAnyway ? 1u : 0u);
        TIEBitmap reread;
        const auto back = ReadBack(nextFileName, reread);
        const bool gray = std::string(t.ext) == "pgm";
        const bool bits = std::string(t.ext) == "pbm" || bitmapAnyway;
        EXPECT_EQ(back->Params->BitsPerSample, bits ? 1 : 8);
        EXPECT_EQ(back->Params->SamplesPerPixel, bits || gray ? 1 : 3);
        // What the picture keeps: every colour in PPM, the gray levels in PGM.
        if (!bits) {
          int64_t off = 0;
          for (int32_t y = 0; y < reread.Height; ++y)
            for (int32_t x = 0; x < reread.Width; ++x) {
              const TRGB want = Picture().GetPixelAsRGB(x, y), got = reread.GetPixelAsRGB(x, y);
              const int level = GrayLevel(want);
              if (gray ? std::abs(got.r - level) > 1 || got.r != got.g || got.g != got.b : !(got == want)) ++off;
            }
          EXPECT_EQ(off, 0);
        }
        if (!bitmapAnyway) saved.push_back({name, nextFileName, t.magic, t.pnmfile});
        Form().File().Close1Click();
      }
    }
    return saved;
  }
};

TEST_F(NetpbmSaveAs, WritesTheKindTheNameChooses) { EXPECT_EQ(SaveAll().size(), 8u); }

using NetpbmSaveAsTools = NetpbmSaveAs;

TEST_F(NetpbmSaveAsTools, NetpbmReadsTheKindTheNameChooses) {
  IOTEST_REQUIRE_TOOL("pnmfile");
  for (const auto& s : SaveAll()) {
    SCOPED_TRACE(s.name);
    const std::string out = iotest::Output("pnmfile '" + s.file.string() + "'");
    EXPECT_NE(out.find(s.pnmfile), std::string::npos) << out;
    EXPECT_TRUE(iotest::Run("pnmtopnm '" + s.file.string() + "' > /dev/null")) << s.file;
  }
}

// A grey or black-and-white copy (Save As PGM, PBM) is that file's
// depth only: the colour document's next save, as another type or over
// its own file after an edit, writes the document's own pixels. Each case
// gives the later file and the picture it must hold.
class NetpbmCopyThenSave : public DocumentTest {
 protected:
  std::vector<SavedPicture> SaveAll() {
    struct Later {
      const char* name;
      const char* ext;  // Save As this type; nullptr: Save over the document's own file after an edit
    };
    const Later laters[] = {{"png", "png"}, {"tiff", "tif"}, {"bmp", "bmp"}, {"Save after an edit", nullptr}};
    std::vector<SavedPicture> saved;
    for (const char* copy : {"pgm", "pbm"})
      for (const Later& later : laters) {
        const std::string name = std::string(copy) + " copy, then " + later.name;
        SCOPED_TRACE(name);
        // Every pixel its own colour: a palette of 256 cannot hold them.
        const fs::path original = dir / (std::string(copy) + " then " + later.name + ".png");
        apptest::WritePicture(original, 40, 30);
        messages.clear();
        if (!Open(original)) {
          ADD_FAILURE();
          continue;
        }
        nextFileName = (dir / (std::string("copy.") + copy)).string();
        Form().File().Saveas1Click();
        if (later.ext) {
          nextFileName = (dir / (std::string(copy) + " then." + later.ext)).string();
          Form().File().Saveas1Click();
        } else {
          Edit(Form());
          answers = {QMessageBox::Yes};
          Form().File().SaveImageFile1Click();
          nextFileName = original.string();
        }
        EXPECT_FALSE(Form().ActiveChild()->Modified);
        TIEBitmap reread;
        ReadBack(nextFileName, reread);
        EXPECT_TRUE(apptest::SameColours(reread, Picture()));
        auto picture = std::make_unique<TIEBitmap>();
        picture->Assign(Picture());
        saved.push_back({name, nextFileName, std::move(picture)});
        Form().File().Close1Click();
      }
    return saved;
  }
};

TEST_F(NetpbmCopyThenSave, TheLaterFileHoldsTheDocumentsPixels) { EXPECT_EQ(SaveAll().size(), 8u); }

using NetpbmCopyThenSaveTools = NetpbmCopyThenSave;

TEST_F(NetpbmCopyThenSaveTools, ImageMagickSeesTheDocumentsPixels) {
  IOTEST_REQUIRE_TOOL("convert");
  ExpectImageMagickSees(SaveAll(), dir.path());
}

// Save As takes every name the save itself takes: WIN, which no format
// claims, writes Targa, and the editor opens the file again.
TEST_F(DocumentTest, SaveAsWinWritesTarga) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  nextFileName = (dir / "pic.win").string();
  Form().File().Saveas1Click();
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(fs::exists(dir / "pic.win"));
  TIEBitmap reread;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&reread);
  io.LoadFromFileFormat((dir / "pic.win").string(), ioTGA);
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(apptest::SamePixels(reread, Picture()));
  ASSERT_NE(Open(dir / "pic.win"), nullptr);
  EXPECT_TRUE(messages.empty());
}

// An icon holds the picture at the sizes the icon parameters name (64 x 64
// at 8 bits unless set): a larger picture is scaled down, and the save says
// so, naming what the file holds.
TEST_F(DocumentTest, SaveAsIconOfALargerPictureSaysWhatWasWritten) {
  apptest::WritePicture(dir / "pic.png", 280, 184);
  Open(dir / "pic.png");
  nextFileName = (dir / "pic.ico").string();
  Form().File().Saveas1Click();
  EXPECT_EQ(messages, std::vector<std::string>{"The picture was saved to " + nextFileName +
                                               ", not quite as asked: the picture is too large for the format "
                                               "(written as an icon of 64 x 64 pixels at 8 bits a pixel)."});
  TIEBitmap reread;
  ReadBack(nextFileName, reread);
  EXPECT_EQ(reread.Width, 64);
  EXPECT_EQ(reread.Height, 64);
}

using DocumentTools = DocumentTest;

TEST_F(DocumentTools, SaveAsWinWritesATargaFileImageMagickReads) {
  IOTEST_REQUIRE_TOOL("convert");
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  nextFileName = (dir / "pic.win").string();
  Form().File().Saveas1Click();
  const fs::path pam = dir / "pic.pam";
  ASSERT_TRUE(iotest::Run("convert 'TGA:" + nextFileName + "' -auto-orient -depth 8 PAM:'" + pam.string() + "'"));
  EXPECT_EQ(iotest::CountDifferent(iotest::ReadPam(pam), iotest::FromBitmap(Picture()), 0, false), 0);
}

TEST_F(DocumentTest, SaveWithoutAFileNameAsksForOne) {
  Form().File().New1Click();
  Edit(Form());
  nextFileName = (dir / "new.bmp").string();
  Form().File().SaveImageFile1Click();
  ASSERT_EQ(fileDialogs, std::vector<bool>{true});
  EXPECT_TRUE(fs::exists(dir / "new.bmp"));
  // Save As leaves the document's name and state alone.
  EXPECT_TRUE(Form().ActiveChild()->FileName.empty());
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

// Save As of a new document (a scan, a pasted picture) offers the name
// and type its caption shows: "Untitled1" as JPEG.
TEST_F(DocumentTest, SaveAsOfANewDocumentOffersItsCaption) {
  Form().File().New1Click();
  Form().FileNameHook = nullptr;  // the real dialog
  QString filter, name;
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<TPictureDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    filter = d->selectedNameFilter();
    if (auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name = edit->text();
    d->reject();
  });
  Form().File().Saveas1Click();
  EXPECT_TRUE(filter.startsWith(QStringLiteral("JPEG Bitmap"))) << filter.toStdString();
  EXPECT_EQ(name, QStringLiteral("Untitled1"));
  EXPECT_TRUE(Form().ActiveChild()->FileName.empty());
}

TEST_F(DocumentTest, SavingToATypeWithoutAWriterSaysSoAndOffersAnother) {
  Form().File().New1Click();
  Edit(Form());
  nextFileName = (dir / "picture.wmf").string();
  answers = {QMessageBox::Yes, QMessageBox::No};
  Form().File().Saveas1Click();
  // The question, then the offered Save As was answered with the same name.
  ASSERT_EQ(fileDialogs.size(), 2u);
  ASSERT_GE(messages.size(), 1u);
  EXPECT_NE(messages[0].find("cannot write"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "picture.wmf"));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

TEST_F(DocumentTest, RevertWithTheFileGoneKeepsThePicture) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  Edit(Form());
  const auto edited = Snapshot();
  fs::remove(dir / "pic.png");
  answers = {QMessageBox::Yes};
  Form().File().RevertImageMenuClick();
  EXPECT_TRUE(apptest::SamePixels(*edited, Picture()));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 1);
  EXPECT_NE(messages.back().find("could not be read again"), std::string::npos);
}

TEST_F(DocumentTest, RevertReadsTheFileAgain) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  const auto original = Snapshot();
  Form().File().RevertImageMenuClick();
  EXPECT_EQ(messages.back(), "The image pic.png has not been modified.");
  Edit(Form());
  Form().ActiveView()->SelectBox(1, 1, 5, 5);
  answers = {QMessageBox::Yes};
  Form().File().RevertImageMenuClick();
  EXPECT_EQ(messages.back(), "Are you sure you want to Revert to the original image pic.png?");
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_FALSE(Form().ActiveView()->Selected());
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
}

// Revert takes what a save over the file would lose as the file reads
// now: a file cut since it was opened reverts to its part, said as an open
// says it, and a save over it asks; a file whole again loses nothing.
TEST_F(DocumentTest, RevertTellsAPartReadAndWhatASaveWouldLose) {
  apptest::WritePicture(dir / "whole.jpg", 256, 192);
  const fs::path file = dir / "photo.jpg";
  fs::copy_file(dir / "whole.jpg", file);
  Open(file);
  ASSERT_TRUE(Form().ActiveChild()->FileLoss.isEmpty());
  fs::resize_file(file, fs::file_size(dir / "whole.jpg") * 2 / 3);
  Edit(Form());
  messages.clear();
  answers = {QMessageBox::Yes};
  Form().File().RevertImageMenuClick();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "The picture " + file.string() +
                             " was read again only in part: the file is incomplete. Saving it over the file would "
                             "lose the rest.");
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().ActiveChild()->FileLoss.toStdString(),
            "The picture was opened only in part: the file is incomplete. Saving writes the part over the whole.");

  fs::remove(file);
  fs::copy_file(dir / "whole.jpg", file);
  Edit(Form());
  messages.clear();
  answers = {QMessageBox::Yes};
  Form().File().RevertImageMenuClick();
  EXPECT_EQ(messages.size(), 1u);  // the question only
  EXPECT_TRUE(Form().ActiveChild()->FileLoss.isEmpty());
  EXPECT_EQ(Picture().Height, 192);
}

TEST_F(DocumentTest, TheSaveQuestionOnClosing) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  const std::string before = FileBytes(dir / "pic.png");
  Edit(Form());
  // Cancel: the window stays, modified.
  answers = {QMessageBox::Cancel};
  Form().File().Close1Click();
  apptest::Settle();
  ASSERT_EQ(Form().WorkSpace()->subWindowList().size(), 1);
  EXPECT_EQ(messages.back(), "Do you wish to save the file: pic.png?");
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().StatusModified()->text(), QStringLiteral("Modified"));
  // Cancel on any document stops Exit.
  answers = {QMessageBox::Cancel};
  Form().File().Exit1Click();
  apptest::Settle();
  EXPECT_TRUE(Form().isVisible());
  EXPECT_EQ(Form().WorkSpace()->subWindowList().size(), 1);
  // No: closes without writing.
  answers = {QMessageBox::No};
  Form().File().Close1Click();
  apptest::Settle();
  EXPECT_TRUE(Form().WorkSpace()->subWindowList().isEmpty());
  EXPECT_EQ(FileBytes(dir / "pic.png"), before);
  EXPECT_TRUE(Form().StatusModified()->text().isEmpty());
  // Yes: writes the file and closes; the close box asks the same.
  Open(dir / "pic.png");
  Edit(Form());
  answers = {QMessageBox::Yes};
  Form().ActiveChild()->SubWindow()->close();
  apptest::Settle();
  EXPECT_TRUE(Form().WorkSpace()->subWindowList().isEmpty());
  EXPECT_NE(FileBytes(dir / "pic.png"), before);
}

TEST_F(DocumentTest, YesToTheCloseQuestionOfAnUntitledDocumentGoesThroughSaveAs) {
  fs::create_directories(dir / "elsewhere");
  const fs::path old = fs::current_path();
  fs::current_path(dir / "elsewhere");
  Form().File().New1Click();
  Edit(Form());
  // Cancel in Save As: nothing is written and the window stays.
  answers = {QMessageBox::Yes};
  nextFileName.clear();
  Form().File().Close1Click();
  apptest::Settle();
  EXPECT_EQ(fileDialogs, std::vector<bool>{true});
  ASSERT_EQ(Form().WorkSpace()->subWindowList().size(), 1);
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  // A name given: the picture goes there, and the window closes.
  answers = {QMessageBox::Yes};
  nextFileName = (dir / "kept.bmp").string();
  Form().File().Close1Click();
  apptest::Settle();
  fs::current_path(old);
  EXPECT_EQ(fileDialogs, (std::vector<bool>{true, true}));
  EXPECT_TRUE(Form().WorkSpace()->subWindowList().isEmpty());
  EXPECT_TRUE(fs::exists(dir / "kept.bmp"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(DocumentTest, UndoAndRedoCarryTheirCaptions) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  const auto original = Snapshot();
  Edit(Form());
  const auto edited = Snapshot();
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo Negative"));
  EXPECT_TRUE(Form().Action("Undo1")->isEnabled());
  EXPECT_TRUE(Form().Action("RevertImageMenu")->isEnabled());
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(Form().Action("Redo1")->text(), QStringLiteral("&Redo Negative"));
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo "));
  EXPECT_FALSE(Form().Action("Undo1")->isEnabled());
  Form().Edit().Redo1Click();
  EXPECT_TRUE(apptest::SamePixels(*edited, Picture()));
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo Negative"));
  EXPECT_TRUE(Form().ActiveChild()->Modified);  // neither touches the mark
}

// Pictures one pixel high or wide get undo and redo entries like any
// other: an edit of a row can be taken back and brought back.
TEST_F(DocumentTest, EditsOfAPictureOnePixelHighOrWideCanBeUndone) {
  for (const auto& [w, h] : {std::pair{64, 1}, std::pair{1, 30}, std::pair{1, 1}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const fs::path file = dir / ("line" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    apptest::WritePicture(file, w, h);
    Open(file);
    const auto original = Snapshot();
    Edit(Form());
    const auto edited = Snapshot();
    ASSERT_FALSE(apptest::SamePixels(*original, *edited));
    EXPECT_EQ(UndoCaptions(), std::vector<std::string>{"Negative"});
    Form().Edit().Undo1Click();
    EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
    EXPECT_EQ(Form().Action("Redo1")->text(), QStringLiteral("&Redo Negative"));
    Form().Edit().Redo1Click();
    EXPECT_TRUE(apptest::SamePixels(*edited, Picture()));
    EXPECT_EQ(UndoCaptions(), std::vector<std::string>{"Negative"});
    Form().ActiveChild()->Discard();
    apptest::Settle();
  }
}

// A filter result whose merge cannot be built stays a layer of its own:
// Apply says why and keeps both layers and the panel; edits that would go
// under it are refused; Cancel in the panel still removes it.
TEST_F(DocumentTest, AFilterResultThatCannotBeMergedStaysAndSaysWhy) {
  apptest::WritePicture(dir / "pic.png");
  TChildForm* child = Open(dir / "pic.png");
  TIEQtView* v = child->View();
  const auto original = Snapshot();
  TIELayer& result = v->GetLayer(v->LayersAdd());
  result.Bitmap->Fill(0x00ff00);
  result.PosX = kMaxImageSide;  // the two side by side: wider than a picture may be
  v->SetLayersCurrent(0);
  child->EnableBlendControls();
  const std::string why = "The layers could not be merged: together they are wider or higher than a picture may be.";

  child->ApplyButtonClick();
  ASSERT_EQ(messages, (std::vector<std::string>{why}));
  EXPECT_EQ(v->GetLayersCount(), 2);
  EXPECT_TRUE(child->BlendPanelVisible());
  EXPECT_TRUE(apptest::SamePixels(*original, *v->GetLayer(0).Bitmap));

  Form().Action("Negative1")->trigger();
  Form().Action("BrightContrast1")->trigger();
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(child->PreviewDialog(), nullptr);
  EXPECT_EQ(v->Proc().UndoCount(), 0);
  EXPECT_TRUE(apptest::SamePixels(*original, *v->GetLayer(0).Bitmap));

  child->CancelBlendClick();
  EXPECT_EQ(v->GetLayersCount(), 1);
  EXPECT_FALSE(child->BlendPanelVisible());
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

// A filter result that cannot be merged must never be saved as done:
// Save, Save As and the save of a closing window say why, write nothing
// and leave the document modified, open and with its result.
TEST_F(DocumentTest, AFilterResultThatCannotBeMergedIsNeitherSavedNorLost) {
  apptest::WritePicture(dir / "pic.bmp");
  const std::string onDisk = apptest::FileBytes(dir / "pic.bmp");
  TChildForm* child = Open(dir / "pic.bmp");
  TIEQtView* v = child->View();
  TIELayer& result = v->GetLayer(v->LayersAdd());
  result.Bitmap->Fill(0x00ff00);
  result.PosX = kMaxImageSide;  // the two side by side: wider than a picture may be
  v->SetLayersCurrent(0);
  child->EnableBlendControls();
  Form().MarkModified(child);
  const std::string why = "The layers could not be merged: together they are wider or higher than a picture may be.";

  child->OverwriteConfirmed = true;
  Form().File().SaveImageFile1Click();
  nextFileName = (dir / "copy.bmp").string();
  Form().File().Saveas1Click();
  answers = {QMessageBox::Yes};
  Form().File().Close1Click();
  apptest::Settle();
  EXPECT_EQ(messages, (std::vector<std::string>{why, why, "Do you wish to save the file: pic.bmp?", why}));
  EXPECT_TRUE(fileDialogs.empty());
  EXPECT_EQ(apptest::FileBytes(dir / "pic.bmp"), onDisk);
  EXPECT_FALSE(fs::exists(dir / "copy.bmp"));
  ASSERT_EQ(Form().ActiveChild(), child);
  EXPECT_TRUE(child->Modified);
  EXPECT_EQ(v->GetLayersCount(), 2);
  EXPECT_TRUE(child->BlendPanelVisible());
}

}  // namespace
