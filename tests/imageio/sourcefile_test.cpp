// The picture as source text: the Pascal and C byte arrays hold exactly
// the bytes the format's writer gives (the C one checked by compiling it),
// the constant is named after the file's base name, base64 lines decode to
// the same bytes, and the character picture maps gray to its characters.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using iotest::Bytes;

std::string ReadText(const fs::path& p) {
  const Bytes b = iotest::ReadFileBytes(p);
  return std::string(b.begin(), b.end());
}

class SourceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildFileFormatRegistry();
    picture_ = iotest::Gradient(7, 5);
    io_.SetAttachedIEBitmap(picture_.get());
  }
  Bytes Saved(TIOFileType type) {
    TMemoryStream s;
    io_.SaveToStream(s, type);
    return s.Bytes();
  }
  std::unique_ptr<TIEBitmap> picture_;
  TViruzIvIO io_;
  lftest::ScratchDir dir_;
};

std::string Hex(uint8_t b) {
  static const char* d = "0123456789ABCDEF";
  return std::string{d[b >> 4], d[b & 15]};
}

TEST_F(SourceFile, PascalArrayNamedAfterTheBaseName) {
  const fs::path file = dir_ / "my pic-1.v2.txt";
  io_.SaveToSourceFile(file.string(), ioBMP, 0);
  const Bytes bytes = Saved(ioBMP);
  ASSERT_GT(bytes.size(), 100u);
  // The expected text, built independently of the writer's line buffer.
  std::string want = "const\n  my_pic_1_v2_txt_Size = " + std::to_string(bytes.size()) +
                     ";\n  my_pic_1_v2_txt : array [0..my_pic_1_v2_txt_Size-1] of byte = (\n";
  std::string line;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    line += "$" + Hex(bytes[i]) + ",";
    if (line.size() > 70) {
      want += "    " + line + "\n";
      line.clear();
    }
  }
  want += "    " + line + "$" + Hex(bytes.back()) + ");\n";
  EXPECT_EQ(ReadText(file), want);
  EXPECT_EQ(io_.Params->FileName, file.string());
}

TEST_F(SourceFile, IdentifiersCompileWhateverTheName) {
  struct Case {
    const char* file;
    const char* name;
  };
  for (const Case& c :
       {Case{"a.b.txt", "a_b_txt"}, Case{"9lives.inc", "_9lives_inc"}, Case{"d\xC3\xA9j\xC3\xA0.pas", "d__j___pas"}}) {
    const fs::path file = dir_ / c.file;
    io_.SaveToSourceFile(file.string(), ioBMP, 0);
    EXPECT_NE(ReadText(file).find(std::string("\n  ") + c.name + " : array"), std::string::npos) << c.file;
  }
}

// The cases that run outside tools.
using SourceFileTools = SourceFile;

// The C array included into a program that prints its bytes: it compiles
// (the size comment among it) and holds the saved picture.
TEST_F(SourceFileTools, CArrayCompilesToTheSavedBytes) {
  IOTEST_REQUIRE_TOOL("cc");
  const fs::path inc = dir_ / "picture.h";
  io_.SaveToSourceFile(inc.string(), ioPNG, 1);
  const std::string text = ReadText(inc);
  EXPECT_EQ(text.rfind("// Size=" + std::to_string(Saved(ioPNG).size()) + "\n", 0), 0u);
  const fs::path src = dir_ / "main.c", exe = dir_ / "main";
  const std::string program =
      "#include <stdio.h>\nstatic const unsigned char data[] = {\n#include \"picture.h\"\n};\n"
      "int main(void) { fwrite(data, 1, sizeof data, stdout); return 0; }\n";
  iotest::WriteFileBytes(src, Bytes(program.begin(), program.end()));
  ASSERT_TRUE(iotest::Run("cc -std=c99 -Wall -Werror -o '" + exe.string() + "' '" + src.string() + "'"))
      << iotest::Output("cc -std=c99 -Wall -Werror -o '" + exe.string() + "' '" + src.string() + "'");
  const std::string printed = iotest::Output("'" + exe.string() + "'");
  EXPECT_EQ(Bytes(printed.begin(), printed.end()), Saved(ioPNG));
}

TEST_F(SourceFileTools, Base64LinesDecodeToTheSavedBytes) {
  IOTEST_REQUIRE_TOOL("base64");
  const fs::path file = dir_ / "picture.b64";
  io_.SaveToSourceFile(file.string(), ioBMP, 2);
  std::istringstream lines(ReadText(file));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 76u);
  const std::string decoded = iotest::Output("base64 -d '" + file.string() + "'");
  EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), Saved(ioBMP));
}

TEST_F(SourceFile, CharacterPicture) {
  TIEBitmap bw(4, 2, ie24RGB);
  const TRGB colours[] = {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}, {.b = 0, .g = 0, .r = 255}};
  for (int32_t x = 0; x < 4; ++x) {
    bw.SetPixelRGB(x, 0, colours[x]);
    bw.SetPixelRGB(x, 1, colours[3 - x]);
  }
  io_.SetAttachedIEBitmap(&bw);
  const fs::path file = dir_ / "art.txt";
  io_.SaveToSourceFile(file.string(), ioBMP, 3);
  // Gray 128 is index Trunc(128 / 255 * 9) = 4, "+"; pure red is gray
  // 255 * 21 / 100 = 53, index 1, "@".
  EXPECT_EQ(ReadText(file), " W+@\n@+W \n");
  // Another pixel format draws nothing and leaves the file alone.
  TIEBitmap gray(2, 2, ie8g);
  io_.SetAttachedIEBitmap(&gray);
  io_.SaveToSourceFile(file.string(), ioBMP, 3);
  EXPECT_EQ(ReadText(file), " W+@\n@+W \n");
  EXPECT_EQ(io_.Params->FileName, file.string());
}

TEST_F(SourceFile, AFormatThatSavesNothingGivesOnlyTheSize) {
  const fs::path pas = dir_ / "none.pas", c = dir_ / "none.h";
  io_.SaveToSourceFile(pas.string(), ioWMF, 0);
  io_.SaveToSourceFile(c.string(), ioWMF, 1);
  EXPECT_EQ(ReadText(pas), "const\n  none_pas_Size = 0;\n");
  EXPECT_EQ(ReadText(c), "// Size=0\n");
}

}  // namespace
