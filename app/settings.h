#pragma once
// The editor's settings: what the settings file holds, in the order it is
// read and written, and where the file lives.

#include <array>
#include <cstdint>
#include <string>

#include "imagemodel/ieresources.h"

class TIniFile;

// Where a small dialog stands; RolledUp lives in memory only.
struct TDialogPos {
  int32_t Top = 100;
  int32_t Left = 100;
  bool RolledUp = false;
};

// Where a large window stands.
struct TWindowPos {
  int32_t Top = 75;
  int32_t Left = 125;
  int32_t Height = 600;
  int32_t Width = 800;
  bool Maximized = false;
};

inline constexpr const char* DefaultSkinFile = "\\Skins\\GrayZone.skn";
inline constexpr const char* VersionText = "Version 1.0.38";

// The dialog sections with a TDialogPos, in file order among the others.
enum TDialogKind : uint8_t {
  dkBlur,
  dkBrightContrast,
  dkColor,
  dkColorTemp,
  dkGamma,
  dkCurves,
  dkHistogram,
  dkHueSat,
  dkNoise,
  dkResize,
  dkInfo,
  dkRotate,
  dkShadow,
  dkShadowHighlight,
  dkSharp,
  dkDialogCount
};
inline constexpr std::array<const char*, dkDialogCount> DialogSections = {
    "BlurForm",   "BrightContrastForm", "ColorForm",  "ColorTempForm",       "GammaForm",
    "CurvesForm", "HistogramForm",      "HueSatForm", "NoiseForm",           "ResizeForm",
    "InfoForm",   "RotateForm",         "ShadowForm", "ShadowHighlightForm", "SharpForm"};

enum TWindowKind : uint8_t { wkBrowse, wkCopyright, wkFrame, wkWindowCount };

// The work area of the desktop the defaults of the main window follow.
struct TWorkArea {
  int32_t Width = 1024;
  int32_t Height = 768;
};

struct TEditorSettings {
  std::string SkinPath = DefaultSkinFile;
  int32_t Top = 10;
  int32_t Left = 10;
  int32_t Height = 0;
  int32_t Width = 0;
  bool InitMax = false;
  std::array<TDialogPos, dkDialogCount> Dialogs{};
  std::array<TWindowPos, wkWindowCount> Windows{};
  std::string CopyrightTitle = "Title";
  std::string CopyrightText = "Copyright \u00A9 2009, Your name";
  bool SpeedToolbar = true;
  bool FileToolbar = true;
  bool CutPasteToolbar = true;
  bool SelectToolbar = true;
  bool BackgroundImage = true;
  // The resource policy of every load ([Limits], in megapixels and
  // megabytes in the file); the editor makes it the process's default.
  TIEResourceLimits Limits = kDefaultResourceLimits;

  // Reads every key (missing keys give the defaults; the background
  // image's default is whether the skin file was found, which the caller
  // passes as skinFound after reading SkinPath with ReadSkin).
  void Read(const TIniFile& ini, const TWorkArea& area, bool skinFound);
  static std::string ReadSkin(const TIniFile& ini);
  // Writes every key in the file's order.
  void Write(TIniFile& ini) const;
};

// The settings file: the program's path with its extension replaced by
// ".INI" when the program's folder can be written, else the same name in
// the user's configuration folder (configFolder).
std::string SettingsFilePath(const std::string& programPath, const std::string& configFolder);
