/*
 * Holds the fixed table of skins, maps a stored skin path to the menu item to tick, and applies a
 * skin's style sheet to a window. Stored paths use backslashes, so LoadSkinFile goes through
 * SkinFileName to get a path that can be opened.
 */
#include "app/skins.h"

#include <array>

#include <QFile>
#include <QWidget>

namespace {

constexpr std::array<TSkinItem, 10> kSkins = {{
    {"Silver1", "Default", "\\Skins\\MacReMix.skn", false},
    {"Coolblue1", "Cool blue", "\\Skins\\BlueMorph.skn", false},
    {"Tek1", "Tek Edges", "\\Skins\\Metal.skn", true},
    {"Neon1", "Neon Strips", "\\Skins\\Sport.skn", false},
    {"MacOS1", "Mac OS", "\\Skins\\MacX.skn", false},
    {"Aqua1", "Aqua Macintosh", "\\Skins\\WinAqua.skn", false},
    {"Grey1", "Grey world", "\\Skins\\GrayZone.skn", true},
    {"Metal1", "Metal curves", "\\Skins\\XFactor.skn", false},
    {"WindowsXP1", "Windows XP", "\\Skins\\WinXPBlue.skn", false},
    {"Longhorn1", "Longhorn", "\\Skins\\Longhorn.skn", true},
}};

}  // namespace

std::span<const TSkinItem> SkinTable() { return kSkins; }

const char* SkinMenuItemFor(const std::string& skinPath) {
  // The file name is what follows the last separator of either kind.
  const size_t slash = skinPath.find_last_of("\\/");
  std::string name = slash == std::string::npos ? skinPath : skinPath.substr(slash + 1);
  // "\Skins\GrayZone.skn" is cut to "GrayZone", which ticks "Grey1". A name under four characters
  // becomes empty and matches no entry.
  name = name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string();
  // Entry 0 is skipped because it is the fallback below.
  for (size_t i = 1; i < kSkins.size(); ++i) {
    std::string file = kSkins[i].Path;
    file = file.substr(file.find_last_of('\\') + 1);
    if (file.substr(0, file.size() - 4) == name) return kSkins[i].Name;
  }
  return kSkins[0].Name;
}

std::string SkinFileName(const std::string& programFolder, const std::string& skinPath) {
  // The folder (without trailing separator) is joined to the path directly;
  // the path's backslashes are this system's separators.
  std::string path = programFolder + skinPath;
  // Starts behind the program's folder, so a backslash that belongs to a folder name stays.
  for (size_t i = programFolder.size(); i < path.size(); ++i)
    if (path[i] == '\\') path[i] = '/';
  return path;
}

bool LoadSkinFile(QWidget& window, const std::string& programFolder, const std::string& skinPath) {
  QFile file(QString::fromStdString(SkinFileName(programFolder, skinPath)));
  if (!file.open(QIODevice::ReadOnly)) return false;
  // The new sheet replaces the window's former one.
  window.setStyleSheet(QString::fromUtf8(file.readAll()));
  return true;
}
