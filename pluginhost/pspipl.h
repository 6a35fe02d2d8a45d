#pragma once
// Plug-in discovery: finds filter plug-in modules ("8BF") in a folder tree,
// reads their PiPL descriptions (or the older PIMI/_8BFM pairs) from the
// module's resources as data, and keeps one sorted entry per plug-in.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lf {

class TPEResources;

struct TPSPluginInfo {
  uint16_t Found = 0;  // bit i: property key i of PiPLKeys was read
  std::string FileName;
  uint8_t Kind = 0;  // index into PiPLKinds
  uint32_t Version = 0;
  std::string Name;
  std::string Category;
  std::string EntryPoint;
  std::string EnableInfo;
  std::string PickerID;
  uint32_t SupportedModes = 0;
  std::array<uint8_t, 28> FilterCaseInfo{};  // seven entries of 4 bytes, entry 0 for filter case 1
};

// The property keys, in table order: the index is the bit of Found.
inline constexpr std::array<std::string_view, 10> PiPLKeys = {"kind", "name", "catg", "wx86", "fici",
                                                              "vers", "mode", "enbl", "prty", "pnme"};
inline constexpr std::array<std::string_view, 10> PiPLKeyNames = {
    "Kind",    "Name",     "Category",       "Entrypoint", "Filter Case Info", "Required Version", "Supported Modes",
    "Enabled", "Priority", "Color Picker ID"};
inline constexpr std::array<std::string_view, 6> PiPLKinds = {"8BFM", "8BSM", "8BAM", "8BEM", "8BIF", "8BCM"};
inline constexpr std::array<std::string_view, 6> PiPLKindNames = {
    "Filter Module", "Selection Module", "Import Module", "Export Module", "Format Module", "Color Picker Module"};
inline constexpr std::array<std::string_view, 10> PiPLModeNames = {
    "Bitmap", "GrayScale", "Indexed", "RGB", "CMYK", "HSL", "HSB", "MultiChannel", "DuoTone", "LAB"};

// Searches the table from its last entry to its first; -1 when absent.
int IndexOfKey(std::string_view key, std::span<const std::string_view> table);

// Decodes one PiPL resource into `info` (which the caller clears). Every
// count, length and string is checked against the resource: a damaged
// resource answers false and must add no entry.
bool ParsePiPL(std::span<const uint8_t> resource, TPSPluginInfo& info);

// Category, then Name, by byte value; shorter first on a common prefix.
int ComparePlugins(const TPSPluginInfo& a, const TPSPluginInfo& b);

class TPSPluginList {
 public:
  TPSPluginList() = default;
  TPSPluginList(const TPSPluginList&) = delete;
  TPSPluginList& operator=(const TPSPluginList&) = delete;

  // Adds the entries of every module with the extension "8BF" (any letter
  // case) in the folder, and in its sub-folders when `recurse` is set, then
  // sorts the whole list. Symbolic links to folders are not followed, so a
  // link cycle cannot loop. A module that cannot be read adds nothing and
  // the scan goes on.
  void ScanFolder(const std::string& folder, bool recurse);
  // Reads the descriptions of one module (PiPL resources, else PIMI/_8BFM
  // pairs) and adds an entry for each; answers the number added.
  int LoadModule(const std::string& path);

  // Throws std::out_of_range ("List index out of bounds (i)") for a bad index.
  TPSPluginInfo* GetItem(int index) const;
  int Count() const { return int(items_.size()); }
  // The module files LoadModule has read, and of those the modules built
  // for another machine than 32-bit x86 (64-bit ones among them), which
  // cannot run and add no entry.
  int ModulesRead() const { return modulesRead_; }
  int ModulesForOtherMachines() const { return otherMachine_; }

  std::string CurrentModule;

 private:
  bool ReadPiPLs(const TPEResources& module);
  void ReadPiMI(const TPEResources& module);
  void Sort();

  std::vector<std::unique_ptr<TPSPluginInfo>> items_;
  int modulesRead_ = 0;
  int otherMachine_ = 0;
};

}  // namespace lf
