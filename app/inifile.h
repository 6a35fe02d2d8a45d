#pragma once
// TIniFile: the settings file as the program writes it. Sections and keys
// keep the order in which they were first read or written, values are
// stored exactly as given (backslashes, commas and non-ASCII text such as
// "©" pass through untouched, the file is UTF-8), and Booleans are "1" and
// "0". Section and key names compare without regard to letter case, as in
// the INI files of the platform the format comes from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return fileName_; }
  // Reads the file (a missing or unreadable file gives an empty list).
  void Load();
  // Writes the whole file through a temporary file renamed into place;
  // false when it cannot be written (the old file then stays).
  bool UpdateFile() const;

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // A value that is not a whole decimal number (or does not fit) gives def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // "0" is false, any other number true; a value that is no number gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The file's text as UpdateFile writes it.
  std::string Text() const;
  // Replaces the contents by the parsed text.
  void SetText(std::string_view text);

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Entry* Find(std::string_view section, std::string_view key) const;

  std::string fileName_;
  std::vector<Section> sections_;
};
