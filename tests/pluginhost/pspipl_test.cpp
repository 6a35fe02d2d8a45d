// Plug-in discovery: PiPL decoding, the older PIMI/_8BFM pairs, folder
// scanning and sorting, against descriptions and modules built as bytes.

#include "pluginhost/pspipl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/pebuilder.h"
#include "tests/pluginhost/piplbuilder.h"
#include "tests/support/testsupport.h"

namespace {

using lf::ParsePiPL;
using lf::TPSPluginInfo;
using lf::TPSPluginList;
using lftest::PEBuilder;
using lftest::PiPLBuilder;

// Exercises plug-in description parsing at two levels. The ParsePiPL tests hand built bytes
// straight to the parser and check the decoded fields or the refusal. The ScanFolderTest cases
// wrap such bytes in modules, write them to a scratch folder and scan it into a TPSPluginList, so
// they also cover file matching, resource reading, sorting and the skipping of unusable modules.
// Found is a bit mask of the properties met, and Bit builds the expected masks from key numbers.
constexpr uint16_t Bit(int key) { return uint16_t(1u << key); }

// The leading spaces in the name and entry point are stripped in the expected results. The
// zero-length and unknown properties sit between known ones, so a wrong step over either would
// spoil everything decoded after it.
TEST(ParsePiPL, ReadsEveryListedProperty) {
  std::vector<uint8_t> fici(36);
  for (size_t i = 0; i < fici.size(); ++i) fici[i] = uint8_t(i + 1);
  auto res = PiPLBuilder()
                 .Code("kind", "8BFM")
                 .Counted("name", " Blur")
                 .Counted("catg", "Blur")
                 .CString("wx86", "  PluginMain")
                 .Prop("fici", fici)             // longer than the 28 bytes kept
                 .Prop("hstm", {})               // zero length: a 16-byte step
                 .Prop("cmpt", {9, 9, 9, 9, 9})  // a key outside the table
                 .Prop("vers", {1, 2, 3, 4})
                 .Prop("mode", {0x12, 0x34, 0x56, 0x78})
                 .CString("enbl", "in (PSHOP_ImageMode, RGBMode)")
                 .Prop("prty", {0, 0, 0, 1})
                 .Counted("pnme", "Pick\0er")  // a zero ends a counted string early
                 .Build();
  TPSPluginInfo info;
  ASSERT_TRUE(ParsePiPL(res, info));
  EXPECT_EQ(info.Kind, 0);
  EXPECT_EQ(info.Name, "Blur");
  EXPECT_EQ(info.Category, "Blur");
  EXPECT_EQ(info.EntryPoint, "PluginMain");
  EXPECT_EQ(info.EnableInfo, "in (PSHOP_ImageMode, RGBMode)");
  EXPECT_EQ(info.PickerID, "Pick");
  // The two 32-bit fields use opposite byte orders: vers bytes 1, 2, 3, 4 read most significant
  // first, while mode bytes 12 34 56 78 read least significant first and give 0x78563412.
  EXPECT_EQ(info.Version, 0x01020304u);
  EXPECT_EQ(info.SupportedModes, 0x78563412u);
  for (size_t i = 0; i < 28; ++i) EXPECT_EQ(info.FilterCaseInfo[i], i + 1);
  // The whole mask is compared, 0x2FF, so an extra bit such as bit 8 fails the test as surely as a
  // missing one.
  EXPECT_EQ(info.Found, Bit(0) | Bit(1) | Bit(2) | Bit(3) | Bit(4) | Bit(5) | Bit(6) | Bit(7) | Bit(9));
}

TEST(ParsePiPL, KindCodesAndLaterPropertiesWin) {
  TPSPluginInfo info;
  ASSERT_TRUE(ParsePiPL(PiPLBuilder().Code("kind", "8BCM").Counted("name", "A").Counted("name", "B").Build(), info));
  EXPECT_EQ(info.Kind, 5);
  EXPECT_EQ(info.Name, "B");
  TPSPluginInfo unknown;
  ASSERT_TRUE(ParsePiPL(PiPLBuilder().Code("kind", "XXXX").Build(), unknown));
  // An unrecognised code gives the same Kind as 8BFM, so Kind 0 alone does not prove a filter.
  // Found still records that the property was present.
  EXPECT_EQ(unknown.Kind, 0);
  EXPECT_EQ(unknown.Found, Bit(0));
}

TEST(ParsePiPL, RefusesDamagedDescriptions) {
  const auto good = PiPLBuilder::Filter("Blur", "Soften", "Main").Build();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each entry breaks one length rule. The 20-byte cut leaves only 10 of the first property's 16
  // header bytes after the 10-byte resource header. The name claims 200 characters but holds two,
  // and the empty catg lacks even its count byte.
  std::vector<Case> cases = {
      {"shorter than the header", {1, 0, 0, 0}},
      {"count beyond the resource", PiPLBuilder::Filter("Blur", "Soften", "Main").Build(+1)},
      {"huge count", PiPLBuilder::Filter("Blur", "Soften", "Main").Build(0x7FFFFFF0)},
      {"truncated property header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"counted string longer than its property", PiPLBuilder().Prop("name", {200, 'a', 'b'}).Build()},
      {"empty counted string property", PiPLBuilder().Prop("catg", {}).Build()},
      {"mode longer than the resource",
       [] {
         auto bytes = PiPLBuilder().Prop("mode", {1, 2, 3, 4, 5, 6}).Build();
         // Six data bytes are padded to eight, so cutting four leaves a complete 32-bit value but
         // not the declared six bytes. The declared length decides, and the description is
         // refused.
         bytes.resize(bytes.size() - 4);
         return bytes;
       }()},
  };
  // A data length past the end of the resource.
  auto damaged = good;
  // The first property starts at offset 10 and its little-endian data length at 12 within it.
  // Setting the two low bytes makes the length at least 65535, far more than the resource holds.
  damaged[10 + 12] = 0xFF;
  damaged[10 + 13] = 0xFF;
  cases.push_back({"data length past the end", damaged});
  for (const Case& c : cases) {
    TPSPluginInfo info;
    EXPECT_FALSE(ParsePiPL(c.bytes, info)) << c.what;
  }
  // The last property's padding may be cut off.
  auto unpadded = PiPLBuilder().Counted("name", "ab").Build();
  // The count byte and "ab" take three bytes, so exactly one padding byte is removed and no data
  // is lost.
  unpadded.pop_back();
  TPSPluginInfo info;
  EXPECT_TRUE(ParsePiPL(unpadded, info));
  EXPECT_EQ(info.Name, "ab");
}

// Modules in use write some 32-bit properties shorter, with the rest of
// the value (or zeros) in the padding.
TEST(ParsePiPL, ShortFixedSizeProperties) {
  // The last three members are the expected results, zero where the description lacks that
  // property.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t modes, version;
    uint8_t kind;
  };
  // Takes the bytes by value, so only its own copy is shortened. The count must not exceed the
  // size, or the subtraction would wrap.
  auto cut = [](std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
  };
  // The parser reads four bytes whatever shorter length is declared, taking bytes beyond the end
  // of the resource as zero: 12 34 with nothing after it gives 0x3412. The kind code is stored
  // reversed, so M, C, B, 8 reads as 8BCM, which is Kind 5.
  const Case cases[] = {
      {"2-byte mode, padding holds the rest", PiPLBuilder().Padded("mode", {0x12, 0x34}, {0x56, 0x78}).Build(),
       0x78563412u, 0, 0},
      {"2-byte mode last, resource ends after it", cut(PiPLBuilder().Prop("mode", {0x12, 0x34}).Build(), 2), 0x3412u, 0,
       0},
      {"1-byte vers", PiPLBuilder().Padded("vers", {1}, {2, 3, 4}).Build(), 0, 0x01020304u, 0},
      {"2-byte kind, padding holds the rest", PiPLBuilder().Padded("kind", {'M', 'C'}, {'B', '8'}).Build(), 0, 0, 5},
  };
  for (const Case& c : cases) {
    TPSPluginInfo info;
    ASSERT_TRUE(ParsePiPL(c.bytes, info)) << c.what;
    EXPECT_EQ(info.SupportedModes, c.modes) << c.what;
    EXPECT_EQ(info.Version, c.version) << c.what;
    EXPECT_EQ(info.Kind, c.kind) << c.what;
  }
}

// GoogleTest constructs a new fixture object for each test, so files and links are written through
// that test's own ScratchDir member.
class ScanFolderTest : public ::testing::Test {
 protected:
  // Parent folders are created first so that names like "sub/deep.8bf" work. The temporary stream
  // closes at the end of the statement, so the contents are flushed before a scan opens the file.
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Stores each description as a separate PIPL resource, numbered from 16000 in the order given.
  static std::vector<uint8_t> Module(const std::vector<std::vector<uint8_t>>& pipls) {
    PEBuilder pe;
    uint16_t id = 16000;
    for (const auto& p : pipls) pe.Add("PIPL", id++, p);
    return pe.Build();
  }
  // Joins category and name in list order, so one comparison checks both the contents and the
  // sorting.
  std::vector<std::string> Names(const TPSPluginList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetItem(i)->Category + "/" + list.GetItem(i)->Name);
    return out;
  }
  lftest::ScratchDir dir;
};

TEST_F(ScanFolderTest, FindsModulesAndSortsByCategoryThenName) {
  Write("two.8BF",
        Module({PiPLBuilder::Filter("blur", "Zoom", "A").Build(), PiPLBuilder::Filter("Blur", "Radial", "B").Build()}));
  Write("lower.8bf", Module({PiPLBuilder::Filter("Artistic", "Paint", "C").Build()}));
  Write("mixed.8Bf", Module({PiPLBuilder::Filter("Blur", "Motion", "D").Build()}));
  Write("other.dll", Module({PiPLBuilder::Filter("Ignored", "Ignored", "E").Build()}));
  Write("sub/deep.8bf", Module({PiPLBuilder::Filter("Sub", "Deep", "F").Build()}));

  TPSPluginList flat;
  flat.ScanFolder(dir.path().string(), false);
  // The extension matches in any letter case, and neither the .dll nor the subfolder contributes.
  // Sorting is case-sensitive, which puts "blur" after "Blur" although its description comes first
  // in its module.
  EXPECT_EQ(Names(flat), (std::vector<std::string>{"Artistic/Paint", "Blur/Motion", "Blur/Radial", "blur/Zoom"}));
  // Both entries come from one module but were swapped by the sort, so these checks show that file
  // name and entry point move with their entry.
  EXPECT_EQ(flat.GetItem(2)->FileName, (dir / "two.8BF").string());
  EXPECT_EQ(flat.GetItem(3)->FileName, (dir / "two.8BF").string());
  EXPECT_EQ(flat.GetItem(2)->EntryPoint, "B");

  TPSPluginList deep;
  // A trailing slash on the folder is accepted. The subfolder's entry lands at index 3 because
  // "Sub" sorts before lowercase "blur".
  deep.ScanFolder(dir.path().string() + "/", true);
  EXPECT_EQ(deep.Count(), 5);
  EXPECT_EQ(deep.GetItem(3)->Name, "Deep");  // capitals sort first
  // Entries already in the list stay.
  deep.ScanFolder((dir / "sub").string(), false);
  // The same deep.8bf is listed a second time: a repeated scan appends and does not merge
  // duplicates.
  EXPECT_EQ(deep.Count(), 6);
  EXPECT_THROW(deep.GetItem(6), std::out_of_range);
  EXPECT_THROW(deep.GetItem(-1), std::out_of_range);
}

TEST_F(ScanFolderTest, ReadsNumberedPairsUpToTheFirstGap) {
  // Builds two leading zero bytes, the text and a closing zero, the layout used here for both
  // halves of a pair.
  auto pair = [](const std::string& s) {
    std::vector<uint8_t> d{0, 0};
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
    return d;
  };
  PEBuilder pe;
  pe.Add("PIMI", 1, pair("Old"));
  pe.Add("_8BFM", 1, pair("First"));
  pe.Add("PIMI", 2, pair("Old"));
  pe.Add("_8BFM", 2, pair("Second"));
  pe.Add("PIMI", 3, pair("Old"));  // no _8BFM 3: the reading stops
  pe.Add("PIMI", 4, pair("Old"));
  // Pair 4 is complete, yet it must not appear, because the gap at 3 has already ended the
  // reading.
  pe.Add("_8BFM", 4, pair("Fourth"));
  Write("old.8bf", pe.Build());
  TPSPluginList list;
  list.ScanFolder(dir.path().string(), false);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(0)->Name, "First");
  // These pairs carry no entry point, so the expected one is ENTRYPOINT followed by the pair's
  // number. The category comes from PIMI and the name from _8BFM.
  EXPECT_EQ(list.GetItem(0)->EntryPoint, "ENTRYPOINT1");
  EXPECT_EQ(list.GetItem(1)->EntryPoint, "ENTRYPOINT2");
  EXPECT_EQ(list.GetItem(1)->Category, "Old");
  // Found stays zero for entries read from pairs, as no PiPL property was decoded.
  EXPECT_EQ(list.GetItem(1)->Found, 0);
}

TEST_F(ScanFolderTest, SkipsForeignAndDamagedModulesAndKeepsTheRest) {
  Write("a_text.8bf", {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'u', 'l', 'e'});
  PEBuilder wide;
  // 0x8664 is the PE machine type for x64. The description itself is valid, so the module is
  // skipped for its machine type alone.
  wide.SetMachine(0x8664);
  wide.Add("PIPL", 16000, PiPLBuilder::Filter("Wide", "Wide", "W").Build());
  Write("b_64bit.8bf", wide.Build());
  // One good and one damaged description: the module adds nothing.
  Write("c_damaged.8bf", Module({PiPLBuilder::Filter("Bad", "Good half", "G").Build(),
                                 PiPLBuilder::Filter("Bad", "Bad half", "H").Build(+3)}));
  Write("d_empty.8bf", PEBuilder().Build());
  Write("e_good.8bf", Module({PiPLBuilder::Filter("Fine", "Fine", "F").Build()}));
  // A folder whose name matches the extension must not be taken for a module, even in a recursive
  // scan.
  std::filesystem::create_directory(dir / "f_folder.8bf");
  TPSPluginList list;
  list.ScanFolder(dir.path().string(), true);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Fine/Fine"}));
  // Scanning a folder that does not exist neither throws nor clears the list.
  list.ScanFolder((dir / "missing").string(), true);
  EXPECT_EQ(list.Count(), 1);
}

// One link points back to the root, forming a cycle, and the other gives a second route to "sub".
// Following either would list the single plug-in more than once, so a count of 1 covers both.
TEST_F(ScanFolderTest, DoesNotFollowFolderLinks) {
  Write("sub/one.8bf", Module({PiPLBuilder::Filter("Loop", "One", "A").Build()}));
  std::filesystem::create_directory_symlink(dir.path(), dir / "sub" / "back");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "again");
  TPSPluginList list;
  list.ScanFolder(dir.path().string(), true);
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
