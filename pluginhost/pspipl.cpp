#include "pluginhost/pspipl.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/peresources.h"

namespace lf {

namespace {

uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

uint32_t ByteSwap(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// A four-character code stored as a little-endian value whose most
// significant byte is the first character.
std::string FourCC(uint32_t stored) {
  const uint32_t v = ByteSwap(stored);
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string DropLeadingBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(s.substr(first));
}

// Characters up to the first zero byte (or the end of the bytes given).
std::string_view UpToZero(std::span<const uint8_t> bytes) {
  const auto* chars = reinterpret_cast<const char*>(bytes.data());
  const auto zero = std::find(bytes.begin(), bytes.end(), uint8_t(0));
  return std::string_view(chars, size_t(zero - bytes.begin()));
}

constexpr size_t kPiPLHeader = 2 + 4 + 4;  // resource version, list version, count
constexpr size_t kPropertyHeader = 16;     // vendor, key, identifier, length

}  // namespace

int IndexOfKey(std::string_view key, std::span<const std::string_view> table) {
  for (int i = int(table.size()) - 1; i >= 0; --i)
    if (table[size_t(i)] == key) return i;
  return -1;
}

bool ParsePiPL(std::span<const uint8_t> res, TPSPluginInfo& info) {
  if (res.size() < kPiPLHeader) return false;
  const uint64_t count = Read32(res, 6);
  // Each property takes at least its header: a larger count cannot be true.
  if (count > (res.size() - kPiPLHeader) / kPropertyHeader) return false;
  uint64_t at = kPiPLHeader;
  for (uint64_t i = 0; i < count; ++i) {
    if (at > res.size() || res.size() - at < kPropertyHeader) return false;
    const uint32_t key = Read32(res, size_t(at) + 4);
    const uint64_t length = Read32(res, size_t(at) + 12);
    const uint64_t dataAt = at + kPropertyHeader;
    if (length > res.size() - dataAt) return false;
    const std::span<const uint8_t> data = res.subspan(size_t(dataAt), size_t(length));
    const uint64_t padded = (length + 3) & ~uint64_t(3);
    // The padding of the last property may be cut off; any other property
    // must lie wholly inside the resource.
    if (i + 1 < count && padded > res.size() - dataAt) return false;

    const int index = IndexOfKey(FourCC(key), PiPLKeys);
    // kind, vers and mode are 32-bit values, but modules in use write some
    // of them shorter (a 2-byte "mode") with the padding after them: the
    // value is the first four bytes of the padded property, zeros where
    // the resource ends before them.
    auto first32 = [&] {
      const size_t room = size_t(std::min<uint64_t>(padded, res.size() - dataAt));
      uint8_t bytes[4] = {0, 0, 0, 0};
      std::copy_n(res.begin() + ptrdiff_t(dataAt), std::min<size_t>(room, 4), bytes);
      return Read32(bytes, 0);
    };
    switch (index) {
      case 0: {  // kind
        const int kind = IndexOfKey(FourCC(first32()), PiPLKinds);
        if (kind >= 0) info.Kind = uint8_t(kind);
        break;
      }
      case 1:
      case 2:
      case 9: {  // counted strings
        if (data.empty() || size_t(data[0]) > data.size() - 1) return false;
        const std::string text = DropLeadingBlanks(UpToZero(data.subspan(1, data[0])));
        (index == 1 ? info.Name : index == 2 ? info.Category : info.PickerID) = text;
        break;
      }
      case 3:
      case 7:  // zero-terminated strings, bounded by the property's data
        (index == 3 ? info.EntryPoint : info.EnableInfo) = DropLeadingBlanks(UpToZero(data));
        break;
      case 4: {  // fici
        info.FilterCaseInfo.fill(0);
        const size_t n = std::min(data.size(), info.FilterCaseInfo.size());
        std::copy_n(data.begin(), n, info.FilterCaseInfo.begin());
        break;
      }
      case 5:
        info.Version = ByteSwap(first32());
        break;
      case 6:
        info.SupportedModes = first32();
        break;
      default:  // prty, or a key outside the table
        break;
    }
    if (index >= 0 && index != 8) info.Found |= uint16_t(1u << index);
    at = dataAt + padded;
  }
  return true;
}

int ComparePlugins(const TPSPluginInfo& a, const TPSPluginInfo& b) {
  if (int c = a.Category.compare(b.Category)) return c;
  return a.Name.compare(b.Name);
}

TPSPluginInfo* TPSPluginList::GetItem(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return items_[size_t(index)].get();
}

bool TPSPluginList::ReadPiPLs(const TPEResources& module) {
  const TPEResourceId type = TPEResourceId::Of("PIPL");
  const std::vector<TPEResourceId> names = module.Names(type);
  if (names.empty()) return false;
  // A damaged description makes the whole module suspect: it adds no entry.
  std::vector<std::unique_ptr<TPSPluginInfo>> found;
  for (const TPEResourceId& name : names) {
    const auto bytes = module.Find(type, name);
    auto info = std::make_unique<TPSPluginInfo>();
    if (!bytes || !ParsePiPL(*bytes, *info)) return true;
    info->FileName = CurrentModule;
    found.push_back(std::move(info));
  }
  for (auto& info : found) items_.push_back(std::move(info));
  return true;
}

void TPSPluginList::ReadPiMI(const TPEResources& module) {
  for (uint32_t i = 1; i <= 0xFFFF; ++i) {
    const auto pimi = module.Find(TPEResourceId::Of("PIMI"), TPEResourceId::Of(uint16_t(i)));
    const auto name = module.Find(TPEResourceId::Of("_8BFM"), TPEResourceId::Of(uint16_t(i)));
    if (!pimi || !name) return;
    auto info = std::make_unique<TPSPluginInfo>();
    // The strings start at byte 2; a resource too short to hold one gives "".
    if (name->size() > 2) info->Name = std::string(UpToZero(name->subspan(2)));
    if (pimi->size() > 2) info->Category = std::string(UpToZero(pimi->subspan(2)));
    info->EntryPoint = "ENTRYPOINT" + std::to_string(i);
    info->FileName = CurrentModule;
    items_.push_back(std::move(info));
  }
}

int TPSPluginList::LoadModule(const std::string& path) {
  CurrentModule = path;
  const int before = Count();
  // Opened as data: no code of the module runs. A file that is not a
  // 32-bit module could not be loaded either, and adds nothing; a module
  // for another machine is counted, so that the editor can say why none
  // of them shows.
  ++modulesRead_;
  uint16_t machine = 0;
  const auto module = TPEResources::Load(path, nullptr, &machine);
  if (!module) {
    if (machine != 0 && machine != TPEResources::kMachineI386) ++otherMachine_;
    return 0;
  }
  if (!ReadPiPLs(*module)) ReadPiMI(*module);
  return Count() - before;
}

void TPSPluginList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const auto& a, const auto& b) { return ComparePlugins(*a, *b) < 0; });
}

void TPSPluginList::ScanFolder(const std::string& folder, bool recurse) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> modules, folders;
  for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code kindError;
    if (entry.is_symlink(kindError) && entry.is_directory(kindError)) continue;  // no link cycles
    if (entry.is_directory(kindError)) {
      if (recurse && !name.starts_with(".")) folders.push_back(entry.path());
      continue;
    }
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (ext == ".8BF") modules.push_back(entry.path());
  }
  // Directory order differs between file systems; take names in byte order.
  std::sort(modules.begin(), modules.end());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& module : modules) {
    try {
      LoadModule(module.string());
    } catch (const std::exception&) {
      // One unreadable module (out of memory on a huge file, an I/O error)
      // must not cost the list the modules already found.
    }
  }
  for (const fs::path& sub : folders) ScanFolder(sub.string(), true);
  Sort();
}

}  // namespace lf
