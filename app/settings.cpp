/*
 * Moves the editor's settings between a TEditorSettings and an ini file, and picks the path of
 * that file. Read and Write take the main window's keys first, then the dialog and window sections
 * through VisitSectionsInOrder, then the toolbars and the limits, so both directions share one
 * section order. Some defaults are not fixed: the main window's size follows the work area, and
 * the background picture follows skinFound, so a caller runs ReadSkin and looks for the skin file
 * before Read.
 */
#include "app/settings.h"

#include <cmath>
#include <filesystem>

#include <unistd.h>

#include "app/inifile.h"

namespace {

// Indexed by TWindowKind, so the names stand in the order of that enum. A kind added without a
// name here would leave a null pointer.
constexpr const char* kWindowSections[wkWindowCount] = {"BrowseForm", "CopyrightForm", "FrameForm"};

void ReadDialog(const TIniFile& ini, const char* section, TDialogPos& pos) {
  pos.Top = ini.ReadInteger(section, "Top", 100);
  pos.Left = ini.ReadInteger(section, "Left", 100);
  // The file has no key for this, so a dialog is unrolled after a Read whatever pos held before.
  pos.RolledUp = false;
}

void WriteDialog(TIniFile& ini, const char* section, const TDialogPos& pos) {
  ini.WriteInteger(section, "Top", pos.Top);
  ini.WriteInteger(section, "Left", pos.Left);
}

// The defaults repeat the initial values of TWindowPos; change both together.
void ReadWindow(const TIniFile& ini, const char* section, TWindowPos& pos) {
  pos.Top = ini.ReadInteger(section, "Top", 75);
  pos.Left = ini.ReadInteger(section, "Left", 125);
  pos.Height = ini.ReadInteger(section, "Height", 600);
  pos.Width = ini.ReadInteger(section, "Width", 800);
  pos.Maximized = ini.ReadBool(section, "Maximized", false);
}

void WriteWindow(TIniFile& ini, const char* section, const TWindowPos& pos) {
  ini.WriteInteger(section, "Top", pos.Top);
  ini.WriteInteger(section, "Left", pos.Left);
  ini.WriteInteger(section, "Height", pos.Height);
  ini.WriteInteger(section, "Width", pos.Width);
  ini.WriteBool(section, "Maximized", pos.Maximized);
}

// The file order: MainForm, then the dialog and window sections sorted as
// the file lists them, then ToolbarVisible. Each visits one section.
template <typename DialogFn, typename WindowFn>
void VisitSectionsInOrder(DialogFn dialog, WindowFn window) {
  dialog(dkBlur);
  dialog(dkBrightContrast);
  window(wkBrowse);
  dialog(dkColor);
  dialog(dkColorTemp);
  window(wkCopyright);
  window(wkFrame);
  // From dkGamma on no window section falls between the dialogs, so the enum's order is enough. A
  // dialog added after dkGamma is visited by itself; one added before it needs its own line above.
  for (int d = dkGamma; d < dkDialogCount; ++d) dialog(TDialogKind(d));
}

}  // namespace

std::string TEditorSettings::ReadSkin(const TIniFile& ini) {
  return ini.ReadString("MainForm", "Skin", DefaultSkinFile);
}

void TEditorSettings::Read(const TIniFile& ini, const TWorkArea& area, bool skinFound) {
  SkinPath = ReadSkin(ini);
  Top = ini.ReadInteger("MainForm", "Top", 10);
  Left = ini.ReadInteger("MainForm", "Left", 10);
  Height = ini.ReadInteger("MainForm", "Height", area.Height - 20);
  // The division comes first and drops its remainder: a work area 1024 wide gives 204 * 4 - 10 =
  // 806.
  Width = ini.ReadInteger("MainForm", "Width", (area.Width / 5) * 4 - 10);
  InitMax = ini.ReadBool("MainForm", "InitMax", false);
  VisitSectionsInOrder([&](TDialogKind d) { ReadDialog(ini, DialogSections[d], Dialogs[d]); },
                       [&](TWindowKind w) {
                         ReadWindow(ini, kWindowSections[w], Windows[w]);
                         // The two texts share their section with the window's position, so they
                         // are read during the visit, and Write puts them out at the same point.
                         if (w == wkCopyright) {
                           CopyrightTitle = ini.ReadString("CopyrightForm", "Title", "Title");
                           CopyrightText =
                               ini.ReadString("CopyrightForm", "Copyright", "Copyright \u00A9 2009, Your name");
                         }
                       });
  SpeedToolbar = ini.ReadBool("ToolbarVisible", "SpeedToolbar", true);
  FileToolbar = ini.ReadBool("ToolbarVisible", "FileToolbar", true);
  CutPasteToolbar = ini.ReadBool("ToolbarVisible", "CutPasteToolbar", true);
  SelectToolbar = ini.ReadBool("ToolbarVisible", "SelectToolbar", true);
  BackgroundImage = ini.ReadBool("ToolbarVisible", "BackgroundImage", skinFound);
  // A limit of 0 or less in the file means the default, not no limit: a
  // slip of the keyboard must not open the door to every file.
  constexpr int64_t mega = 1000 * 1000;
  const int32_t megapixels =
      ini.ReadInteger(kLimitsSection, kMaxMegapixelsKey, int32_t(kDefaultResourceLimits.MaxPixels / mega));
  const int32_t megabytes =
      ini.ReadInteger(kLimitsSection, kMaxMemoryMBKey, int32_t(kDefaultResourceLimits.MaxMemory >> 20));
  const int32_t seconds =
      ini.ReadInteger(kLimitsSection, kMaxProcessorSecondsKey, int32_t(kDefaultResourceLimits.MaxProcessorSeconds));
  // Widened to 64 bits before the multiplication: 3000 megapixels are 3,000,000,000 pixels, more
  // than an int32_t holds.
  Limits.MaxPixels = megapixels > 0 ? int64_t(megapixels) * mega : kDefaultResourceLimits.MaxPixels;
  // A megabyte here is 2^20 bytes, unlike the decimal megapixel: 512 in the file becomes
  // 536,870,912.
  Limits.MaxMemory = megabytes > 0 ? int64_t(megabytes) << 20 : kDefaultResourceLimits.MaxMemory;
  Limits.MaxProcessorSeconds = seconds > 0 ? double(seconds) : kDefaultResourceLimits.MaxProcessorSeconds;
}

void TEditorSettings::Write(TIniFile& ini) const {
  ini.WriteString("MainForm", "Skin", SkinPath);
  ini.WriteInteger("MainForm", "Top", Top);
  ini.WriteInteger("MainForm", "Left", Left);
  ini.WriteInteger("MainForm", "Height", Height);
  ini.WriteInteger("MainForm", "Width", Width);
  ini.WriteBool("MainForm", "InitMax", InitMax);
  VisitSectionsInOrder([&](TDialogKind d) { WriteDialog(ini, DialogSections[d], Dialogs[d]); },
                       [&](TWindowKind w) {
                         WriteWindow(ini, kWindowSections[w], Windows[w]);
                         if (w == wkCopyright) {
                           ini.WriteString("CopyrightForm", "Title", CopyrightTitle);
                           ini.WriteString("CopyrightForm", "Copyright", CopyrightText);
                         }
                       });
  ini.WriteBool("ToolbarVisible", "SpeedToolbar", SpeedToolbar);
  ini.WriteBool("ToolbarVisible", "FileToolbar", FileToolbar);
  ini.WriteBool("ToolbarVisible", "CutPasteToolbar", CutPasteToolbar);
  ini.WriteBool("ToolbarVisible", "SelectToolbar", SelectToolbar);
  ini.WriteBool("ToolbarVisible", "BackgroundImage", BackgroundImage);
  // The file keeps whole units. Pixels and memory drop the remainder, so 2,500,000 pixels are
  // written as 2, while the seconds below are rounded to the nearest.
  ini.WriteInteger(kLimitsSection, kMaxMegapixelsKey, int32_t(Limits.MaxPixels / (1000 * 1000)));
  ini.WriteInteger(kLimitsSection, kMaxMemoryMBKey, int32_t(Limits.MaxMemory >> 20));
  ini.WriteInteger(kLimitsSection, kMaxProcessorSecondsKey, int32_t(std::lround(Limits.MaxProcessorSeconds)));
}

std::string SettingsFilePath(const std::string& programPath, const std::string& configFolder) {
  namespace fs = std::filesystem;
  fs::path program(programPath);
  fs::path name = program.filename();
  // Only the last extension is replaced, and a name without one gains it: "editor" becomes
  // "editor.INI".
  name.replace_extension(".INI");
  fs::path besideProgram = program.parent_path() / name;
  // The program's folder is the file's home; an installed program usually
  // cannot write there, and then the user's configuration folder holds it.
  const fs::path folder = program.parent_path();
  const bool folderWritable = access(folder.c_str(), W_OK) == 0;
  // A file that does not exist yet passes, since the folder decides whether it can be made. An
  // existing file that is write-protected fails even in a writable folder.
  const bool fileWritable = !fs::exists(besideProgram) || access(besideProgram.c_str(), W_OK) == 0;
  // Without a configuration folder there is no second choice, so the path beside the program is
  // returned even when it cannot be written.
  if ((folderWritable && fileWritable) || configFolder.empty()) return besideProgram.string();
  std::error_code ec;
  // With ec a failure throws nothing, and the path is returned either way; the caller learns of it
  // only on using the file.
  fs::create_directories(configFolder, ec);
  return (fs::path(configFolder) / name).string();
}
