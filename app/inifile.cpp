/*
 * Keeps settings as a list of sections, each with its list of key and value entries, and converts
 * that list from and to text. Load reads the whole file and hands it to SetText, which parses it
 * line by line; UpdateFile writes what Text builds. The read methods look entries up through Find
 * and the integer and Boolean ones parse the stored string on each call, while their write
 * counterparts format a string and pass it to WriteString. Changes stay in memory until UpdateFile
 * is called. Comment lines are not kept when parsing, so a file that is loaded and written back
 * loses them.
 */
#include "app/inifile.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace {

// Folds only ASCII letters, 'A' (65) becoming 'a' (97). Bytes of multi-byte UTF-8 characters must
// match exactly, so "É" and "é" are different names.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's text and owns nothing. Dropping '\r' at the end lets files
// with CRLF line ends parse like those with LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

void TIniFile::Load() {
  sections_.clear();
  std::ifstream in(fileName_, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  SetText(buffer.str());
}

void TIniFile::SetText(std::string_view text) {
  sections_.clear();
  // A UTF-8 byte-order mark written by another editor is not part of the
  // first section name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Points into sections_, which may move its elements when it grows; each header line sets it
  // anew, so it is not used after such a move.
  Section* current = nullptr;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // Without a closing bracket the rest of the line is the name. For "[View]" close is 5, so 4
      // characters are taken from index 1.
      std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      current = nullptr;
      // A section that appears twice is merged into its first occurrence.
      for (Section& s : sections_)
        if (SameName(s.name, name)) current = &s;
      if (!current) current = &sections_.emplace_back(Section{std::string(name), {}});
      continue;
    }
    size_t eq = line.find('=');
    // Entries before the first header have no section to go to and are dropped.
    if (!current || eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    // Not trimmed again: blanks right after '=' belong to the value.
    std::string_view value = line.substr(eq + 1);
    bool replaced = false;
    for (Entry& e : current->entries)
      if (SameName(e.key, key)) {
        // For a repeated key the last value wins, at the first one's position.
        e.value = std::string(value);
        replaced = true;
      }
    if (!replaced) current->entries.push_back(Entry{std::string(key), std::string(value)});
  }
}

std::string TIniFile::Text() const {
  std::string out;
  for (const Section& s : sections_) {
    if (!out.empty()) out += '\n';
    out += '[' + s.name + "]\n";
    for (const Entry& e : s.entries) out += e.key + '=' + e.value + '\n';
  }
  return out;
}

bool TIniFile::UpdateFile() const {
  // The process id keeps two running instances from writing the same temporary file. It lies
  // beside the target because rename cannot cross file systems.
  const std::string temp = fileName_ + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::string text = Text();
    out.write(text.data(), std::streamsize(text.size()));
    // Pushes buffered data out now, so that a full disk shows in the check below, before the old
    // file is replaced.
    out.flush();
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), fileName_.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// The pointer is valid only until the entries next change; callers here use it at once.
const TIniFile::Entry* TIniFile::Find(std::string_view section, std::string_view key) const {
  for (const Section& s : sections_) {
    if (!SameName(s.name, section)) continue;
    for (const Entry& e : s.entries)
      if (SameName(e.key, key)) return &e;
  }
  return nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const Entry* e = Find(section, key);
  return e ? e->value : std::string(def);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const Entry* e = Find(section, key);
  if (!e) return def;
  std::string_view v = Trim(e->value);
  // from_chars accepts a minus sign but no plus sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int32_t result = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), result);
  // The whole value must be consumed: "12px" stops at 'p' and gives def, not 12.
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return def;
  return result;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Section* target = nullptr;
  for (Section& s : sections_)
    if (SameName(s.name, section)) target = &s;
  if (!target) target = &sections_.emplace_back(Section{std::string(section), {}});
  // A line break would end the value early and turn the rest into a key.
  std::string clean(value);
  for (char& c : clean)
    if (c == '\n' || c == '\r') c = ' ';
  for (Entry& e : target->entries)
    if (SameName(e.key, key)) {
      // The entry keeps its place and the spelling its key already had.
      e.value = std::move(clean);
      return;
    }
  target->entries.push_back(Entry{std::string(key), std::move(clean)});
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  char buf[16];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating zero, so the length comes from ptr. The longest value,
  // "-2147483648", takes 11 of the 16 characters.
  WriteString(section, key, std::string_view(buf, size_t(ptr - buf)));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}
