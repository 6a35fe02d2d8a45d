#pragma once
// Skins: each skin file in the folder "Skins" beside the program is a Qt
// style sheet. The settings name a skin by its path relative to the
// program's folder, written with backslashes ("\Skins\GrayZone.skn").

#include <span>
#include <string>

class QWidget;

struct TSkinItem {
  const char* Name;      // the menu item's object name
  const char* Caption;   // the menu text
  const char* Path;      // relative to the program's folder
  bool ShowsBackground;  // the power bar's background picture
};

// The View > Skins items in menu order; the first is the default item.
std::span<const TSkinItem> SkinTable();
// The menu item that a skin path ticks: its file name without the last
// four characters compared case-sensitively; no match ticks "Default".
const char* SkinMenuItemFor(const std::string& skinPath);
// The file of a skin path under the program's folder.
std::string SkinFileName(const std::string& programFolder, const std::string& skinPath);
// Applies the skin file to the window (and every window it owns); false
// when the file is missing or unreadable, and then the look stays.
bool LoadSkinFile(QWidget& window, const std::string& programFolder, const std::string& skinPath);
