// The PE resource reader against modules built byte by byte: a sound module,
// then one table of damaged and foreign files that must be refused.

#include <gtest/gtest.h>

#include <functional>

#include "platform/peresources.h"
#include "tests/platform/pebuilder.h"

namespace {

using lf::TPEResourceId;
using lf::TPEResources;
using lftest::PEBuilder;

// The resources are added out of order on purpose, so that the expected order can only come from
// the directories in the file.
TEST(PEResources, FindsNamedAndNumberedResourcesInEnumerationOrder) {
  PEBuilder pe;
  pe.Add("PIPL", 16001, {1, 2, 3});
  pe.Add("PIPL", 16000, {4, 5});
  pe.Add("PIPL", "ZETA", {6});
  pe.Add("PIMI", 1, {7, 8, 9, 10});
  std::string reason;
  auto res = TPEResources::Parse(pe.Build(), &reason);
  ASSERT_TRUE(res) << reason;
  auto names = res->Names(TPEResourceId::Of("pipl"));  // types match in any case
  // Stops the test here on a wrong count, since the lines below index up to names[2].
  ASSERT_EQ(names.size(), 3u);
  // Added third, yet listed first: names precede numbers, and 16000 precedes 16001.
  EXPECT_EQ(names[0].Text, "ZETA");
  EXPECT_EQ(names[1].Number, 16000);
  EXPECT_EQ(names[2].Number, 16001);
  auto data = res->Find(TPEResourceId::Of("PIMI"), TPEResourceId::Of(1));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::vector<uint8_t>(data->begin(), data->end()), (std::vector<uint8_t>{7, 8, 9, 10}));
  // A type that exists with a number that does not must give an empty result, not a neighbouring
  // entry.
  EXPECT_FALSE(res->Find(TPEResourceId::Of("PIMI"), TPEResourceId::Of(2)));
}

// The file still has a section header, but its size and the resource directory are zero. Parse
// must succeed with an empty list instead of refusing.
TEST(PEResources, ModuleWithoutResourcesHasNone) {
  PEBuilder pe;
  auto res = TPEResources::Parse(pe.Build());
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Resources().empty());
}

struct Damage {
  const char* what;
  // Changes the file in place. The builder supplies the offsets and must already have built that
  // file.
  std::function<void(std::vector<uint8_t>&, const PEBuilder&)> apply;
};

TEST(PEResources, RefusesDamagedAndForeignFiles) {
  // Header cases patch fields relative to the PE signature: machine at 4, section count at 6,
  // optional header magic at 24. In the resource section, 14 is the root's count of numbered
  // entries and 20 its first entry's offset, whose high bit stays set so that it still reads as a
  // subdirectory. The truncated file ends at byte 532, in the middle of that entry.
  const std::vector<Damage> cases = {
      {"empty file", [](auto& f, auto&) { f.clear(); }},
      {"text file",
       [](auto& f, auto&) {
         f.assign({'h', 'e', 'l', 'l', 'o'});
       }},
      {"no MZ", [](auto& f, auto&) { f[0] = 'X'; }},
      {"PE offset past the end", [](auto& f, auto&) { PEBuilder::Put32(f, 0x3C, 0x7FFFFFF0); }},
      {"no PE signature", [](auto& f, auto& b) { f[b.PeOffset()] = 'Q'; }},
      {"64-bit machine", [](auto& f, auto& b) { PEBuilder::Put16(f, b.PeOffset() + 4, 0x8664); }},
      {"64-bit optional header", [](auto& f, auto& b) { PEBuilder::Put16(f, b.PeOffset() + 24, 0x20B); }},
      {"section count past the end", [](auto& f, auto& b) { PEBuilder::Put16(f, b.PeOffset() + 6, 0xFFFF); }},
      {"resource entry count past the section",
       [](auto& f, auto& b) { PEBuilder::Put16(f, b.ResourceOffset() + 14, 0x7FFF); }},
      {"subdirectory offset past the section",
       [](auto& f, auto& b) { PEBuilder::Put32(f, b.ResourceOffset() + 20, 0x8FFFFFF0u); }},
      {"data size past the file", [](auto& f, auto& b) { PEBuilder::Put32(f, b.FirstDataEntry() + 4, 0xFFFFFFF0u); }},
      {"data address outside every section",
       [](auto& f, auto& b) { PEBuilder::Put32(f, b.FirstDataEntry(), 0x7FFF0000u); }},
      {"truncated in the resource section", [](auto& f, auto& b) { f.resize(b.ResourceOffset() + 20); }},
  };
  for (const Damage& d : cases) {
    // Every case starts from a fresh sound module, so a refusal comes from its own damage alone.
    PEBuilder pe;
    pe.Add("PIPL", 16000, std::vector<uint8_t>(32, 0xAB));
    // Build has to run before apply, because it sets the position that FirstDataEntry returns,
    // here 512 + 72 = 584.
    std::vector<uint8_t> file = pe.Build();
    d.apply(file, pe);
    EXPECT_FALSE(TPEResources::Parse(file)) << d.what;
  }
}

}  // namespace
