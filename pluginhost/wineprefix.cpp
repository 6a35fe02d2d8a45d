#include "pluginhost/wineprefix.h"

#include <fstream>
#include <vector>

namespace lf {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> SetAsideNames(const fs::path& prefix) {
  const std::string plain = PlainPrefixPath(prefix).string();
  std::vector<fs::path> names{plain + ".broken"};
  for (int i = 2; i <= 9; ++i) names.push_back(plain + ".broken-" + std::to_string(i));
  return names;
}

bool Mark(const fs::path& folder, const char* mark) {
  std::ofstream out(folder / mark);
  out << "Made by Lumaforge for its filter plug-ins.\n";
  return bool(out);
}

bool Marked(const fs::path& folder, const char* mark) {
  std::error_code ec;
  return fs::is_regular_file(folder / mark, ec) && !fs::is_symlink(folder, ec);
}

}  // namespace

fs::path PlainPrefixPath(const fs::path& prefix) {
  fs::path plain;
  for (const fs::path& name : prefix)
    if (!name.empty() && name != ".") plain /= name;
  return plain.empty() ? prefix : plain;
}

bool PrefixIsOurs(const fs::path& prefix, const fs::path& ownPlace) {
  std::error_code ec;
  // As written, and no link followed.
  auto plain = [](const fs::path& p) {
    std::error_code ec;
    return PlainPrefixPath(fs::absolute(p, ec).lexically_normal());
  };
  const fs::path folder = plain(prefix);
  if (fs::is_symlink(folder, ec)) return false;
  if (Marked(folder, kPrefixMark)) return true;
  // Only a real folder at the very path of our data folder is one that
  // earlier versions made there without a mark.
  return !ownPlace.empty() && folder == plain(ownPlace) && fs::is_directory(folder, ec);
}

bool MakeOurPrefixFolder(const fs::path& given) {
  const fs::path prefix = PlainPrefixPath(given);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(prefix, ec))) return false;
  fs::create_directories(prefix.parent_path(), ec);
  if (!fs::create_directory(prefix, ec)) return false;
  return Mark(prefix, kPrefixMark);
}

fs::path SetPrefixAside(const fs::path& given, std::string& error) {
  const fs::path prefix = PlainPrefixPath(given);
  RemoveSetAsidePrefixes(prefix);
  std::error_code ec;
  for (const fs::path& name : SetAsideNames(prefix)) {
    if (fs::exists(fs::symlink_status(name, ec))) continue;  // not ours: it stays
    fs::rename(prefix, name, ec);
    if (ec) {
      error = "it could not be moved to " + name.string() + " (" + ec.message() + ")";
      return {};
    }
    Mark(name, kSetAsideMark);
    return name;
  }
  error = "there is no free name beside it to move it to";
  return {};
}

bool PutPrefixBack(const fs::path& copy, const fs::path& given) {
  const fs::path prefix = PlainPrefixPath(given);
  std::error_code ec;
  fs::remove_all(prefix, ec);
  fs::rename(copy, prefix, ec);
  if (ec) return false;
  fs::remove(prefix / kSetAsideMark, ec);
  return true;
}

void RemoveSetAsidePrefixes(const fs::path& prefix) {
  std::error_code ec;
  for (const fs::path& name : SetAsideNames(prefix))
    if (Marked(name, kSetAsideMark)) fs::remove_all(name, ec);
}

}  // namespace lf
