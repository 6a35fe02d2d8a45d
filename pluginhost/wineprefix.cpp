#include "pluginhost/wineprefix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace lf {

namespace fs = std::filesystem;

namespace {

// Taken before main runs, before anything moves the current folder.
const fs::path gStartFolder = [] {
  std::error_code ec;
  return fs::current_path(ec);
}();

std::vector<fs::path> SetAsideNames(const fs::path& prefix) {
  const std::string plain = PlainPrefixPath(prefix).string();
  if (plain.empty()) return {};
  std::vector<fs::path> names{plain + ".broken"};
  for (int i = 2; i <= 9; ++i) names.push_back(plain + ".broken-" + std::to_string(i));
  return names;
}

std::string SystemText(int error) { return std::generic_category().message(error); }

bool Mark(const fs::path& folder, const char* mark) {
  std::ofstream out(folder / mark);
  out << "Made by Lumaforge for its filter plug-ins.\n";
  return bool(out);
}

// Makes `prefix` (a plain path, nothing there yet) with our mark in it:
// "" when made, else why not.
std::string MakeMarkedFolder(const fs::path& prefix) {
  std::error_code ec;
  const fs::path parent = prefix.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return "its folder " + parent.string() + " cannot be made (" + ec.message() + ")";
  if (!fs::create_directory(prefix, ec)) return ec ? ec.message() : SystemText(EEXIST);
  if (!Mark(prefix, kPrefixMark)) return "Lumaforge's mark cannot be written in it";
  return {};
}

// "alice, " for the user's name, "" where it has none.
std::string UserName(uid_t user) {
  passwd entry{}, *found = nullptr;
  std::vector<char> text(16384);
  if (getpwuid_r(user, &entry, text.data(), text.size(), &found) != 0 || !found || !found->pw_name) return {};
  return std::string(found->pw_name) + ", ";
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
  if (prefix.empty()) return {};
  // "." and "./" name the start folder itself: nothing is left of them
  // above, and they are as relative as any other name.
  if (plain.empty() || plain.is_relative()) {
    if (gStartFolder.empty()) return {};
    plain = plain.empty() ? gStartFolder : gStartFolder / plain;
  }
  // A folder not made yet has no links in it: the part of the parent that
  // is there is resolved, the rest read as text. A last name ".." is no
  // link either, and is resolved with the rest.
  std::error_code ec;
  if (plain.filename() == "..") {
    const fs::path folder = fs::weakly_canonical(plain, ec);
    if (ec) return plain;
    // "x/.." where x is not there yet comes back as the folder before it
    // with a separator at the end: that folder, named plainly.
    return folder.filename().empty() && folder.has_relative_path() ? folder.parent_path() : folder;
  }
  const fs::path parent = fs::weakly_canonical(plain.parent_path(), ec);
  return ec ? plain : parent / plain.filename();
}

bool PrefixIsOurs(const fs::path& prefix, const fs::path& ownPlace) {
  std::error_code ec;
  const fs::path folder = PlainPrefixPath(prefix);
  if (folder.empty() || fs::is_symlink(folder, ec)) return false;
  if (Marked(folder, kPrefixMark)) return true;
  // Only a real folder at the very path of our data folder is one that
  // earlier versions made there without a mark.
  return !ownPlace.empty() && folder == PlainPrefixPath(ownPlace) && fs::is_directory(folder, ec);
}

bool MakeOurPrefixFolder(const fs::path& given) {
  const fs::path prefix = PlainPrefixPath(given);
  std::error_code ec;
  if (prefix.empty() || fs::exists(fs::symlink_status(prefix, ec))) return false;
  return MakeMarkedFolder(prefix).empty();
}

std::string PrepareWinePrefixFolder(const fs::path& given) {
  const fs::path prefix = PlainPrefixPath(given);
  if (prefix.empty()) return SystemText(ENOENT);
  std::error_code ec;
  const fs::file_status folder = fs::status(prefix, ec);
  if (fs::exists(folder)) {
    if (!fs::is_directory(folder)) return SystemText(ENOTDIR);
    // Wine writes its registry and its drive C there.
    if (access(prefix.c_str(), W_OK | X_OK) != 0) return SystemText(errno);
    // Wine refuses a prefix of another user's (root's too), but says so
    // only after its start, which can take minutes.
    struct stat st {};
    if (stat(prefix.c_str(), &st) == 0 && st.st_uid != getuid())
      return "it is owned by another user (" + UserName(st.st_uid) + "user id " + std::to_string(st.st_uid) +
             "), and Wine runs only in a prefix of the user who starts it";
    return {};
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
  // A link that leads nowhere: Wine makes no folder at its end.
  const fs::path target = fs::read_symlink(prefix, ec);
  if (!ec) return SystemText(ENOENT) + " (it is a link to " + target.string() + ")";
  return MakeMarkedFolder(prefix);
}

void MarkPrefixBeingMade(const fs::path& given) {
  const fs::path prefix = PlainPrefixPath(given);
  if (!prefix.empty()) Mark(prefix, kBeingMadeMark);
}

void MarkPrefixMade(const fs::path& given) {
  const fs::path prefix = PlainPrefixPath(given);
  std::error_code ec;
  if (!prefix.empty()) fs::remove(prefix / kBeingMadeMark, ec);
}

bool PrefixBeingMade(const fs::path& prefix, const fs::path& ownPlace) {
  return PrefixIsOurs(prefix, ownPlace) && Marked(PlainPrefixPath(prefix), kBeingMadeMark);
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
  if (prefix.empty()) return false;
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
