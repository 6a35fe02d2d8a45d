/*
 * Pulls the resources out of a 32-bit i386 PE module held in memory. Parse checks the headers in
 * file order, finds the section that holds the resource directory, and has a tree reader flatten
 * its type, name and language levels into one list. Each list entry keeps only an offset and a
 * size into the file's bytes, which the result owns, so nothing is copied per resource. Load reads
 * a path and passes the bytes to Parse; Names and Find scan the finished list.
 */
#include "platform/peresources.h"

#include <algorithm>
#include <fstream>

namespace lf {

namespace {

// Little-endian reads that answer nullopt past the end of the buffer.
class ByteView {
 public:
  explicit ByteView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Subtracts rather than adding offset and count, as that sum could wrap for a huge offset and
  // pass. A count of 0 at the very end of the buffer is accepted.
  bool Has(uint64_t offset, uint64_t count) const { return offset <= bytes_.size() && count <= bytes_.size() - offset; }
  std::optional<uint16_t> U16(uint64_t offset) const {
    if (!Has(offset, 2)) return std::nullopt;
    return uint16_t(bytes_[offset] | (bytes_[offset + 1] << 8));
  }
  std::optional<uint32_t> U32(uint64_t offset) const {
    if (!Has(offset, 4)) return std::nullopt;
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return uint32_t(bytes_[offset]) | (uint32_t(bytes_[offset + 1]) << 8) | (uint32_t(bytes_[offset + 2]) << 16) |
           (uint32_t(bytes_[offset + 3]) << 24);
  }

 private:
  // Not owned: the buffer must outlive the view.
  std::span<const uint8_t> bytes_;
};

struct Section {
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t RawSize;
  uint32_t RawOffset;
};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Walks the tree whose root lies at root_ in the file. Directory, name and data entry offsets
// count from that root. The caller must have cut rootSize_ to the file's end: the reads here
// dereference their optionals after InTree alone.
class ResourceTreeReader {
 public:
  ResourceTreeReader(const ByteView& file, const std::vector<Section>& sections, uint64_t root, uint64_t rootSize)
      : file_(file), sections_(sections), root_(root), rootSize_(rootSize) {}

  // Goes down exactly three levels without recursion, so a directory that points back at itself
  // cannot loop forever. On failure `out` may already hold some entries.
  bool Read(std::vector<TPEResource>& out, std::string& reason) {
    std::vector<Entry> types;
    if (!ReadDirectory(0, types, reason)) return false;
    for (const Entry& type : types) {
      if (!type.IsDirectory) continue;  // a leaf at the type level describes nothing
      std::vector<Entry> names;
      if (!ReadDirectory(type.Offset, names, reason)) return false;
      for (const Entry& name : names) {
        if (!name.IsDirectory) continue;
        std::vector<Entry> languages;
        if (!ReadDirectory(name.Offset, languages, reason)) return false;
        for (const Entry& language : languages) {
          if (language.IsDirectory) continue;
          TPEResource resource;
          if (!ReadDataEntry(language.Offset, resource, reason)) return false;
          resource.Type = type.Id;
          resource.Name = name.Id;
          // A language given as text has no number and is recorded as 0.
          resource.Language = language.Id.IsNumber ? language.Id.Number : 0;
          out.push_back(std::move(resource));
        }
      }
    }
    return true;
  }

 private:
  struct Entry {
    TPEResourceId Id;
    bool IsDirectory = false;
    uint64_t Offset = 0;  // from the start of the resource section
  };

  bool InTree(uint64_t offset, uint64_t count) const { return offset <= rootSize_ && count <= rootSize_ - offset; }

  bool ReadDirectory(uint64_t offset, std::vector<Entry>& entries, std::string& reason) {
    if (!InTree(offset, 16)) {
      reason = "resource directory outside the resource section";
      return false;
    }
    // Entries with text names and entries with numbers are counted apart, in two 16-bit fields.
    // With 2 and 3 of them, 5 entries of 8 bytes follow the 16-byte header, 40 bytes in all. That
    // range is checked before the reserve, so a false count cannot ask for memory beyond what the
    // tree could hold.
    const uint64_t count = uint64_t(*file_.U16(root_ + offset + 12)) + *file_.U16(root_ + offset + 14);
    if (!InTree(offset + 16, count * 8)) {
      reason = "resource directory entries outside the resource section";
      return false;
    }
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = root_ + offset + 16 + i * 8;
      const uint32_t name = *file_.U32(at);
      const uint32_t target = *file_.U32(at + 4);
      Entry entry;
      // The high bit tells a text name's offset from a number.
      if (name & 0x80000000u) {
        if (!ReadName(name & 0x7FFFFFFFu, entry.Id, reason)) return false;
      } else {
        entry.Id = TPEResourceId::Of(uint16_t(name));
      }
      // The high bit marks a subdirectory and the rest is its offset: 0x80000030 is a directory at
      // 0x30, 0x30 a data entry there.
      entry.IsDirectory = (target & 0x80000000u) != 0;
      entry.Offset = target & 0x7FFFFFFFu;
      entries.push_back(std::move(entry));
    }
    return true;
  }

  // A name is a 16-bit length in characters, then that many 16-bit units with no terminator. Units
  // outside ASCII become '?', so Text keeps the name's length.
  bool ReadName(uint64_t offset, TPEResourceId& id, std::string& reason) {
    if (!InTree(offset, 2)) {
      reason = "resource name outside the resource section";
      return false;
    }
    const uint16_t length = *file_.U16(root_ + offset);
    if (!InTree(offset + 2, uint64_t(length) * 2)) {
      reason = "resource name outside the resource section";
      return false;
    }
    id.IsNumber = false;
    id.Text.clear();
    for (uint16_t i = 0; i < length; ++i) {
      const uint16_t c = *file_.U16(root_ + offset + 2 + i * 2u);
      id.Text.push_back(c < 0x80 ? char(c) : '?');
    }
    return true;
  }

  bool ReadDataEntry(uint64_t offset, TPEResource& resource, std::string& reason) {
    if (!InTree(offset, 16)) {
      reason = "resource data entry outside the resource section";
      return false;
    }
    // Unlike the tree's offsets this is an address in the loaded image. With a section at address
    // 0x3000 and raw offset 0x800, 0x3010 lies 0x10 into it, at file offset 0x810.
    const uint32_t rva = *file_.U32(root_ + offset);
    const uint32_t size = *file_.U32(root_ + offset + 4);
    // The data lies anywhere in the image: find the section whose raw bytes
    // hold all of it.
    for (const Section& s : sections_) {
      if (rva < s.VirtualAddress) continue;
      const uint64_t into = uint64_t(rva) - s.VirtualAddress;
      // The first test keeps the subtraction in the second from wrapping.
      if (into > s.RawSize || size > s.RawSize - into) continue;
      const uint64_t fileOffset = uint64_t(s.RawOffset) + into;
      if (!file_.Has(fileOffset, size)) break;
      resource.Offset = size_t(fileOffset);
      resource.Size = size;
      return true;
    }
    reason = "resource data outside the file";
    return false;
  }

  const ByteView& file_;
  const std::vector<Section>& sections_;
  uint64_t root_;
  uint64_t rootSize_;
};

}  // namespace

// A number never matches a text, even one spelling the same digits; texts match without regard to
// ASCII case.
bool TPEResourceId::Matches(const TPEResourceId& other) const {
  if (IsNumber != other.IsNumber) return false;
  if (IsNumber) return Number == other.Number;
  if (Text.size() != other.Text.size()) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Upper(Text[i]) != Upper(other.Text[i])) return false;
  }
  return true;
}

// `machine` is filled before the i386 check, so a caller refused for the wrong machine can still
// tell which it was; it stays 0 when the headers before it fail.
std::optional<TPEResources> TPEResources::Parse(std::vector<uint8_t> file, std::string* reason, uint16_t* machine) {
  std::string why;
  if (machine) *machine = 0;
  auto fail = [&](const char* text) -> std::optional<TPEResources> {
    if (reason) *reason = text;
    return std::nullopt;
  };
  const ByteView view(file);
  if (!view.Has(0, 64) || file[0] != 'M' || file[1] != 'Z') return fail("not a PE module (no MZ header)");
  const uint32_t pe = *view.U32(0x3C);
  // 24 bytes cover the 4-byte signature and the 20-byte COFF header, which makes the fixed reads
  // below valid.
  if (!view.Has(pe, 24) || file[pe] != 'P' || file[pe + 1] != 'E' || file[pe + 2] != 0 || file[pe + 3] != 0)
    return fail("not a PE module (no PE header)");
  const uint64_t coff = uint64_t(pe) + 4;
  if (machine) *machine = *view.U16(coff);
  if (*view.U16(coff) != kMachineI386) return fail("not a module for the i386 machine");
  const uint16_t sectionCount = *view.U16(coff + 2);
  const uint16_t optionalSize = *view.U16(coff + 16);
  const uint64_t optional = coff + 20;
  if (!view.Has(optional, optionalSize)) return fail("optional header outside the file");
  // Can be empty, as the stated optional header may be shorter than two bytes at the file's end.
  const auto magic = view.U16(optional);
  if (!magic || *magic != 0x10B || optionalSize < 96) return fail("not a 32-bit PE module");
  const uint32_t directoryCount = *view.U32(optional + 92);
  uint32_t resourceRva = 0, resourceSize = 0;
  // The resource table is data directory 2, eight bytes each from offset 96.
  if (directoryCount > 2 && optionalSize >= 96 + 3 * 8) {
    resourceRva = *view.U32(optional + 96 + 16);
    resourceSize = *view.U32(optional + 96 + 20);
  }

  const uint64_t sectionTable = optional + optionalSize;
  if (!view.Has(sectionTable, uint64_t(sectionCount) * 40)) return fail("section table outside the file");
  std::vector<Section> sections;
  sections.reserve(sectionCount);
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = sectionTable + uint64_t(i) * 40;
    sections.push_back({*view.U32(at + 12), *view.U32(at + 8), *view.U32(at + 16), *view.U32(at + 20)});
  }

  // A module without a resource directory is a success with an empty list.
  TPEResources result;
  if (resourceRva != 0 && resourceSize != 0) {
    // The tree's offsets count from the start of the resource directory.
    const Section* home = nullptr;
    for (const Section& s : sections) {
      if (resourceRva >= s.VirtualAddress && uint64_t(resourceRva) - s.VirtualAddress < s.RawSize) {
        home = &s;
        break;
      }
    }
    if (!home) return fail("resource directory outside every section");
    const uint64_t into = uint64_t(resourceRva) - home->VirtualAddress;
    const uint64_t root = uint64_t(home->RawOffset) + into;
    // Cut to the section's raw bytes, then to the file: a stated 0x5000 starting 0x200 into a
    // section of 0x4000 becomes 0x3E00.
    uint64_t rootSize = std::min<uint64_t>(resourceSize, uint64_t(home->RawSize) - into);
    // A count of 0 asks only that root is not past the end, so the subtraction below cannot wrap.
    if (!view.Has(root, 0)) return fail("resource directory outside the file");
    rootSize = std::min<uint64_t>(rootSize, file.size() - root);
    ResourceTreeReader reader(view, sections, root, rootSize);
    if (!reader.Read(result.resources_, why)) {
      if (reason) *reason = why;
      return std::nullopt;
    }
  }
  // Moved only once all reading through `view` is done.
  result.file_ = std::move(file);
  return result;
}

std::optional<TPEResources> TPEResources::Load(const std::string& path, std::string* reason, uint16_t* machine) {
  if (machine) *machine = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (reason) *reason = "cannot open the file";
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1 and is refused here too, before anything is allocated.
  if (size < 0 || uint64_t(size) > kMaxFileSize) {
    if (reason) *reason = "file too large for a plug-in module";
    return std::nullopt;
  }
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    if (reason) *reason = "cannot read the file";
    return std::nullopt;
  }
  return Parse(std::move(bytes), reason, machine);
}

// Text names come first in tree order, then numbers ascending. A resource in several languages has
// several entries, so repeats are dropped: 7, "B", 3, 7, "A" gives "B", "A", 3, 7.
std::vector<TPEResourceId> TPEResources::Names(const TPEResourceId& type) const {
  std::vector<TPEResourceId> named, numbered;
  auto seen = [](const std::vector<TPEResourceId>& list, const TPEResourceId& id) {
    for (const auto& x : list)
      if (x.Matches(id)) return true;
    return false;
  };
  for (const TPEResource& r : resources_) {
    if (!r.Type.Matches(type)) continue;
    auto& list = r.Name.IsNumber ? numbered : named;
    if (!seen(list, r.Name)) list.push_back(r.Name);
  }
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const TPEResourceId& a, const TPEResourceId& b) { return a.Number < b.Number; });
  named.insert(named.end(), numbered.begin(), numbered.end());
  return named;
}

// With several languages the first in tree order wins. The span points into this object's bytes
// and is valid only while they are; an empty resource gives an empty span, not nullopt.
std::optional<std::span<const uint8_t>> TPEResources::Find(const TPEResourceId& type, const TPEResourceId& name) const {
  for (const TPEResource& r : resources_) {
    if (r.Type.Matches(type) && r.Name.Matches(name)) return std::span<const uint8_t>(file_.data() + r.Offset, r.Size);
  }
  return std::nullopt;
}

}  // namespace lf
