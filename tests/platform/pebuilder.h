/*
 * Add collects resources in sorted maps, and Build turns them into one file image. BuildResources
 * lays out the resource tree before any header is written, since the headers need its size. The
 * headers fill a fixed 0x200 bytes and the section follows. Tests patch the finished bytes through
 * the offset getters and Put16 or Put32; FirstDataEntry relies on a value that Build leaves
 * behind, so call it after Build.
 */
#pragma once
// Builds small 32-bit PE modules byte by byte for the tests: one resource
// section holding the resources added, nothing else. The result is not
// meant to be loaded by a system loader; it is what a resource reader sees.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lftest {

class PEBuilder {
 public:
  // A resource type or name: a string or a number.
  struct Id {
    // Lets a literal become an Id implicitly: going through std::string would take two
    // user-defined conversions, which C++ does not chain.
    Id(const char* s) : text(s) {}
    Id(std::string s) : text(std::move(s)) {}
    Id(int n) : number(uint16_t(n)), isNumber(true) {}
    std::string text;
    uint16_t number = 0;
    bool isNumber = false;
  };

  // Adding the same type and name again replaces the earlier data. The order of calls does not
  // matter, as the maps sort.
  void Add(Id type, Id name, std::vector<uint8_t> data) { resources_[type][name] = std::move(data); }
  void SetMachine(uint16_t machine) { machine_ = machine; }

  // Little-endian. Writing past the end grows the vector with zeros, which BuildResources uses to
  // append strings.
  static void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    if (f.size() < at + 2) f.resize(at + 2);
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
  }
  static void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    Put16(f, at, uint16_t(v));
    Put16(f, at + 2, uint16_t(v >> 16));
  }

  size_t PeOffset() const { return 0x40; }
  size_t ResourceOffset() const { return kRawOffset; }
  size_t FirstDataEntry() const { return kRawOffset + firstDataEntry_; }

  std::vector<uint8_t> Build() {
    std::vector<uint8_t> rsrc = BuildResources();
    std::vector<uint8_t> f(kRawOffset, 0);
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, 0x40);
    f[0x40] = 'P';
    f[0x41] = 'E';
    const size_t coff = 0x44;
    Put16(f, coff, machine_);
    Put16(f, coff + 2, 1);        // one section
    Put16(f, coff + 16, 0xE0);    // optional header size
    Put16(f, coff + 18, 0x2102);  // executable, 32-bit, DLL
    const size_t opt = coff + 20;
    Put16(f, opt, 0x10B);
    // Sixteen directories of 8 bytes after the first 96 bytes give 96 + 128 = 0xE0, the optional
    // header size written above.
    Put32(f, opt + 92, 16);
    if (!rsrc.empty()) {
      // The resource table is directory 2, hence 2 * 8 = 16 bytes in. Without resources it stays
      // zero.
      Put32(f, opt + 96 + 16, kRva);
      Put32(f, opt + 96 + 20, uint32_t(rsrc.size()));
    }
    const size_t sec = opt + 0xE0;
    const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    std::copy(name, name + 8, f.begin() + sec);
    // The raw size is rounded up to 0x200, while the virtual size keeps the true length: 132 bytes
    // of resources take 512 in the file.
    const uint32_t raw = uint32_t((rsrc.size() + 0x1FF) & ~size_t(0x1FF));
    Put32(f, sec + 8, uint32_t(rsrc.size()));
    Put32(f, sec + 12, kRva);
    Put32(f, sec + 16, raw);
    Put32(f, sec + 20, kRawOffset);
    rsrc.resize(raw, 0);
    // The section lands at kRawOffset only because the headers end at 0x160, so no Put call has
    // grown f.
    f.insert(f.end(), rsrc.begin(), rsrc.end());
    return f;
  }

 private:
  static constexpr uint32_t kRva = 0x1000;
  static constexpr uint32_t kRawOffset = 0x200;

  // Windows orders each directory: named entries by name, then numbers.
  struct IdLess {
    bool operator()(const Id& a, const Id& b) const {
      // Named entries must come first because a directory stores just two counts, named and
      // numbered, and not which entry is which.
      if (a.isNumber != b.isNumber) return !a.isNumber;
      return a.isNumber ? a.number < b.number : a.text < b.text;
    }
  };
  using Names = std::map<Id, std::vector<uint8_t>, IdLess>;

  std::vector<uint8_t> BuildResources() {
    if (resources_.empty()) return {};
    // Sizes first: directories, then data entries, then strings, then data.
    size_t dirBytes = 16 + 8 * resources_.size();
    size_t leaves = 0;
    for (auto& [type, names] : resources_) {
      dirBytes += 16 + 8 * names.size();
      // Each name gets a language directory of its own with a single entry.
      dirBytes += (16 + 8) * names.size();
      leaves += names.size();
    }
    const size_t entryBase = dirBytes;
    size_t strBase = entryBase + 16 * leaves;
    std::vector<uint8_t> out(strBase, 0);
    auto putName = [&](size_t entryAt, const Id& id) {
      if (id.isNumber) {
        Put32(out, entryAt, id.number);
        return;
      }
      const std::string& s = id.text;
      const size_t at = out.size();
      // A string is its length in characters, then 16-bit units without a terminator. Each byte is
      // widened alone, so names should be ASCII.
      Put16(out, at, uint16_t(s.size()));
      for (size_t i = 0; i < s.size(); ++i) Put16(out, at + 2 + 2 * i, uint8_t(s[i]));
      // The high bit marks an offset from the section start instead of a number: a string at 88 is
      // stored as 0x80000058.
      Put32(out, entryAt, 0x80000000u | uint32_t(at));
    };
    auto putDir = [&](size_t at, size_t count, bool numbered, size_t named) {
      Put16(out, at + 12, uint16_t(named));
      Put16(out, at + 14, uint16_t(count - named));
    };
    auto namedCount = [](const auto& keys) {
      size_t n = 0;
      for (auto& k : keys)
        if (!k.first.isNumber) ++n;
      return n;
    };
    // The next free directory offset. Each type directory is followed by the language directories
    // of its names, adding up to dirBytes.
    size_t next = 16 + 8 * resources_.size();
    putDir(0, resources_.size(), false, namedCount(resources_));
    size_t typeIndex = 0, leaf = 0;
    std::vector<std::pair<size_t, const std::vector<uint8_t>*>> dataEntries;
    for (auto& [type, names] : resources_) {
      const size_t typeEntry = 16 + 8 * typeIndex++;
      putName(typeEntry, type);
      const size_t typeDir = next;
      Put32(out, typeEntry + 4, 0x80000000u | uint32_t(typeDir));
      putDir(typeDir, names.size(), false, namedCount(names));
      next += 16 + 8 * names.size();
      size_t nameIndex = 0;
      for (auto& [name, data] : names) {
        const size_t nameEntry = typeDir + 16 + 8 * nameIndex++;
        putName(nameEntry, name);
        const size_t langDir = next;
        Put32(out, nameEntry + 4, 0x80000000u | uint32_t(langDir));
        putDir(langDir, 1, true, 0);
        next += 16 + 8;
        Put32(out, langDir + 16, 0x409);
        const size_t dataEntry = entryBase + 16 * leaf++;
        // With the high bit clear, the offset leads to a data entry, not a subdirectory.
        Put32(out, langDir + 20, uint32_t(dataEntry));
        dataEntries.push_back({dataEntry, &data});
      }
    }
    firstDataEntry_ = entryBase;
    // Data waits until every string is appended, as strings grow the same buffer. The pointers
    // stay valid because the maps are not changed meanwhile.
    for (auto& [entry, data] : dataEntries) {
      out.resize((out.size() + 3) & ~size_t(3), 0);
      const size_t at = out.size();
      out.insert(out.end(), data->begin(), data->end());
      // Unlike the directory offsets, this is an address in the loaded image: data at offset 100
      // is stored as 0x1064.
      Put32(out, entry, uint32_t(kRva + at));
      Put32(out, entry + 4, uint32_t(data->size()));
    }
    return out;
  }

  uint16_t machine_ = 0x14C;
  std::map<Id, Names, IdLess> resources_;
  size_t firstDataEntry_ = 0;
};

}  // namespace lftest
