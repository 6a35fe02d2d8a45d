#pragma once
// A bounds-checked reader of the resources of a 32-bit Windows module (PE
// file). It reads the file as data: no code of the module runs. Every offset,
// size and count is checked against the bytes at hand; a file that is not a
// PE module, is not for the i386 machine, or has a damaged resource tree is
// refused with a reason.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lf {

// A resource type or name: a number or a string (UTF-16 in the file, kept
// here as UTF-8 bytes of its characters below 0x80; others become '?').
struct TPEResourceId {
  bool IsNumber = false;
  uint16_t Number = 0;
  std::string Text;

  static TPEResourceId Of(uint16_t n) { return {true, n, {}}; }
  static TPEResourceId Of(std::string_view s) { return {false, 0, std::string(s)}; }
  // Windows compares resource names without regard to letter case.
  bool Matches(const TPEResourceId& other) const;
};

struct TPEResource {
  TPEResourceId Type;
  TPEResourceId Name;
  uint16_t Language = 0;
  size_t Offset = 0;  // of the data in the file
  size_t Size = 0;
};

class TPEResources {
 public:
  // The machine code of the modules this reader accepts (i386).
  static constexpr uint16_t kMachineI386 = 0x14C;

  // Parses a module held in memory. On failure answers nullopt and, when
  // `reason` is given, says why. `machine`, when given, gets the machine
  // code of a file with a PE header (a module for another machine, such as
  // 0x8664 for a 64-bit one, is refused), 0 for any other file.
  static std::optional<TPEResources> Parse(std::vector<uint8_t> file, std::string* reason = nullptr,
                                           uint16_t* machine = nullptr);
  // Reads a file (at most kMaxFileSize bytes) and parses it.
  static std::optional<TPEResources> Load(const std::string& path, std::string* reason = nullptr,
                                          uint16_t* machine = nullptr);
  static constexpr uint64_t kMaxFileSize = 256ull << 20;

  // The names of the resources of one type in the order the system's
  // enumeration gives them: named entries first, then numbered ones
  // ascending. One entry per name (its first language).
  std::vector<TPEResourceId> Names(const TPEResourceId& type) const;
  // The bytes of a resource (first language), or nullopt when it is absent.
  std::optional<std::span<const uint8_t>> Find(const TPEResourceId& type, const TPEResourceId& name) const;

  const std::vector<TPEResource>& Resources() const { return resources_; }

 private:
  std::vector<uint8_t> file_;
  std::vector<TPEResource> resources_;  // in tree order
};

}  // namespace lf
