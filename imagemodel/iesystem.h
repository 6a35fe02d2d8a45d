#pragma once
// Routines of the image code that touch the operating system rather than
// pixels: folder and file-size queries, the clipboard-format lookup (the
// clipboard itself is reached through a hook the app sets), the font style
// of a logical font, colour tables of system bitmaps, locale-independent
// number text and base64 text.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sysbitmap.h"

class TIEBitmap;
class TStream;

// --- files and folders ---

// True when `path` names an existing folder.
bool IEDirectoryExists(const std::string& path);
// Creates `dir` and its missing parents. An empty name throws
// std::runtime_error "Cannot Create Directory"; a failed creation is not
// reported (the caller's later file creation fails instead).
void IEForceDirectories(const std::string& dir);
// The size of a regular file in bytes; -1 when it cannot be had.
int64_t IEGetFileSize(const std::string& fileName);

// --- clipboard ---

// One format on the clipboard: its registered name (empty for a
// predefined format) and its number.
struct TIEClipboardFormat {
  std::string Name;
  uint32_t Format = 0;
};

// What the image code needs of the system clipboard. The app implements
// it over its toolkit's clipboard and sets ClipboardAccess at start-up;
// without it the clipboard looks empty and cannot be opened.
class IEClipboardAccess {
 public:
  virtual ~IEClipboardAccess() = default;
  // One attempt to take the clipboard; true when it is now open.
  virtual bool TryOpen() = 0;
  // The formats on the clipboard in its enumeration order (it is open).
  virtual std::vector<TIEClipboardFormat> Formats() = 0;
  // Gives the clipboard back after a TryOpen that answered true; blocks
  // placed since it was opened become visible to other programs now.
  virtual void Close() {}
  // Removes every format (the clipboard is open).
  virtual void Empty() {}
  // The number of a named format, the same for every call with one name;
  // 0 when the clipboard cannot carry it.
  virtual uint32_t RegisterFormat(const std::string& name) { return 0; }
  // Places a copy of `block` in that format (the clipboard is open); false
  // when the clipboard refuses it.
  virtual bool SetData(uint32_t format, const std::vector<uint8_t>& block) { return false; }
  // The block of that format; false when there is none. Its content comes
  // from another program and is checked by the caller.
  virtual bool GetData(uint32_t format, std::vector<uint8_t>& block) { return false; }
};
inline IEClipboardAccess* ClipboardAccess = nullptr;

// The formats on the (open) clipboard in enumeration order.
std::vector<TIEClipboardFormat> ClipboardFormatList();
// The number of the first format whose name equals `name` regardless of
// ASCII case; 0 when none.
uint32_t FindClipboardFormat(const std::string& name);
// Up to 10 attempts to open the clipboard, 20 ms apart; true when open.
bool OpenClipboardRetry();
// Closes a clipboard opened by OpenClipboardRetry.
void CloseClipboard();
// True when a format of that number is on the clipboard.
bool IsClipboardFormatAvailable(uint32_t format);

// --- printer ---

// Rebuilds the current printer's settings from the printer driver,
// keeping the number of copies, the orientation and the job title. The
// printer belongs to the app, which sets the hook at start-up; without it
// ResetPrinter does nothing.
inline std::function<void()> ResetPrinterHook;
void ResetPrinter();

// --- fonts ---

// The fields of a logical font that decide its style.
struct TLogFont {
  int32_t lfWeight = 0;
  uint8_t lfItalic = 0;
  uint8_t lfUnderline = 0;
  uint8_t lfStrikeOut = 0;
};
using TFontStyles = uint8_t;
constexpr TFontStyles fsBold = 1;
constexpr TFontStyles fsItalic = 2;
constexpr TFontStyles fsUnderline = 4;
constexpr TFontStyles fsStrikeOut = 8;
// Bold for a weight of 700 or more, italic, underline and strike-out from
// their flags; the empty set for nullptr.
TFontStyles LogFontToFontStyles(const TLogFont* logFont);

// --- colour tables of system bitmaps ---

// Writes the 256-level gray ramp (entry i = i, i, i) into the colour table.
void SetGrayColorTable(TBitmap& bitmap);
// True when the bitmap has no colour table (more than 8 bits per pixel) or
// every entry of its table (2, 16 or 256 entries) is i, i, i.
bool IsGrayColorTable(const TBitmap& bitmap);
// Copies the colour table into the palette when the bitmap has 8 bits per
// pixel and the buffer is ie8p; otherwise nothing.
void CopyColorTableToPalette(const TBitmap& bitmap, TIEBitmap& ieBitmap);

// --- text ---

// The value as text with "." as the decimal separator whatever the locale
// (up to 15 significant digits, as the writers that use it expect).
void FloatToStrPoint(std::string& s, double value);
// The base64 encoding (RFC 4648 alphabet) of the first `count` (1..3) of
// three bytes; "=" fills the third character when count < 2 and the fourth
// when count < 3.
void Base64EncodeBlock(const uint8_t in[3], char out[4], int32_t count);
// Appends the base64 text of the stream from its position to its end to
// `text`, in lines of LineLength / 4 four-character blocks, each line ended
// by "\n" (the last one too; no empty line). A line length below 4 puts
// one block on each line.
void StreamToBase64Text(TStream& stream, std::string& text, int32_t lineLength);
