/*
 * Wraps the file system, clipboard, printer and colour table services the image code needs, and
 * turns numbers and streams into text. Most failures come back as plain values such as false, 0 or
 * -1 instead of exceptions. The clipboard and printer are reached through two global hooks that
 * are tested before use, so the code also runs where the app has set neither. Clipboard work is
 * bracketed: OpenClipboardRetry must succeed before the format lookups, and CloseClipboard follows
 * them. Base64 text is built by a loop that buffers the stream and hands groups of up to three
 * bytes to the block encoder.
 */
#include "imagemodel/iesystem.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "imagemodel/iebitmap.h"
#include "platform/stream.h"

namespace fs = std::filesystem;

// --- files and folders ---

bool IEDirectoryExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as no folder instead of
  // throwing.
  return !path.empty() && fs::is_directory(fs::path(path), ec);
}

void IEForceDirectories(const std::string& dir) {
  if (dir.empty()) throw std::runtime_error("Cannot Create Directory");
  // Trailing slashes are dropped, so "a/b//" becomes "a/b"; the size test keeps the root "/" from
  // becoming empty.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::error_code ec;
  fs::create_directories(fs::path(d), ec);  // failures show in the caller's later file creation
}

int64_t IEGetFileSize(const std::string& fileName) {
  std::error_code ec;
  const fs::path p(fileName);
  // Folders, devices and missing names all end here with -1.
  if (!fs::is_regular_file(p, ec)) return -1;
  const uintmax_t size = fs::file_size(p, ec);
  return ec ? -1 : int64_t(size);
}

// --- clipboard ---

std::vector<TIEClipboardFormat> ClipboardFormatList() {
  return ClipboardAccess ? ClipboardAccess->Formats() : std::vector<TIEClipboardFormat>{};
}

uint32_t FindClipboardFormat(const std::string& name) {
  // Folds only A to Z, independent of the locale; bytes of non-ASCII characters must match
  // exactly.
  const auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); };
  for (const TIEClipboardFormat& f : ClipboardFormatList()) {
    // The sizes are compared first because this form of std::equal has no end for the second range
    // and would read past a shorter name.
    if (f.Name.size() == name.size() && std::equal(f.Name.begin(), f.Name.end(), name.begin(), [&](char a, char b) {
          return lower(uint8_t(a)) == lower(uint8_t(b));
        }))
      return f.Format;
  }
  return 0;
}

bool OpenClipboardRetry() {
  if (!ClipboardAccess) return false;
  // Blocks the calling thread while it waits; with the pause after the last attempt too, a failure
  // takes at least 200 ms.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (ClipboardAccess->TryOpen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void CloseClipboard() {
  if (ClipboardAccess) ClipboardAccess->Close();
}

bool IsClipboardFormatAvailable(uint32_t format) {
  for (const TIEClipboardFormat& f : ClipboardFormatList())
    if (f.Format == format) return true;
  return false;
}

// --- printer ---

void ResetPrinter() {
  // Calling an empty std::function would throw std::bad_function_call, hence the test.
  if (ResetPrinterHook) ResetPrinterHook();
}

// --- fonts ---

TFontStyles LogFontToFontStyles(const TLogFont* logFont) {
  if (!logFont) return 0;
  TFontStyles s = 0;
  if (logFont->lfWeight >= 700) s |= fsBold;
  if (logFont->lfItalic) s |= fsItalic;
  if (logFont->lfUnderline) s |= fsUnderline;
  if (logFont->lfStrikeOut) s |= fsStrikeOut;
  return s;
}

// --- colour tables ---

namespace {
// Entries in the colour table of a bitmap of this many bits per pixel.
int32_t ColorTableLength(const TBitmap& bitmap) {
  const int32_t bits = bitmap.BitCount();
  // 4 bits give 16 entries. Deeper bitmaps give 0, so the loop in IsGrayColorTable does not run
  // and the answer is true.
  return bits >= 1 && bits <= 8 ? 1 << bits : 0;
}
}  // namespace

void SetGrayColorTable(TBitmap& bitmap) { bitmap.SetGrayColorTable(); }

bool IsGrayColorTable(const TBitmap& bitmap) {
  const int32_t n = ColorTableLength(bitmap);
  const auto& table = bitmap.Palette();
  for (int32_t i = 0; i < n; ++i) {
    const TPaletteEntry& e = table[size_t(i)];
    if (e.Red != i || e.Green != i || e.Blue != i) return false;
  }
  return true;
}

void CopyColorTableToPalette(const TBitmap& bitmap, TIEBitmap& ieBitmap) {
  if (bitmap.PixelFormat() != pf8bit || ieBitmap.GetPixelFormat() != ie8p) return;
  const auto& table = bitmap.Palette();
  for (int32_t i = 0; i < 256; ++i) {
    const TPaletteEntry& e = table[size_t(i)];
    ieBitmap.SetPaletteEntry(i, TRGB{e.Blue, e.Green, e.Red});
  }
}

// --- text ---

void FloatToStrPoint(std::string& s, double value) {
  char buf[64];
  // Fifteen digits with sign, point and exponent fit easily in the 64 bytes, so the error code is
  // not tested. The output has no terminating zero; its end is r.ptr. Very large values use an
  // exponent: 1e20 becomes "1e+20".
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  s.assign(buf, r.ptr);
}

// Splits 24 bits into four 6-bit indexes: the bytes of "Man" (77, 97, 110) give 19, 22, 5 and 46,
// which is "TWFu". Bytes beyond count must be zero, since in[1] and in[2] still feed the character
// before the padding.
void Base64EncodeBlock(const uint8_t in[3], char out[4], int32_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out[0] = kAlphabet[in[0] >> 2];
  out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
  out[2] = count < 2 ? '=' : kAlphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
  out[3] = count < 3 ? '=' : kAlphabet[in[2] & 63];
}

void StreamToBase64Text(TStream& stream, std::string& text, int32_t lineLength) {
  // Blocks per line: LineLength / 4 as a real number, so a block count
  // reaching it ends the line.
  const double perLine = double(lineLength) / 4.0;
  // A multiple of three, so a full chunk splits into whole groups with no tail to carry over.
  constexpr int64_t kChunk = 3 * 16384;
  std::vector<uint8_t> chunk(static_cast<size_t>(kChunk));
  int64_t blocks = 0;
  int64_t have = 0;  // bytes of the chunk not yet encoded
  int64_t used = 0;
  bool exhausted = false;
  for (;;) {
    if (have - used < 3 && !exhausted) {
      // Keep the unencoded tail and refill behind it.
      std::copy(chunk.begin() + used, chunk.begin() + have, chunk.begin());
      have -= used;
      used = 0;
      const int64_t got = std::max<int64_t>(stream.Read(chunk.data() + have, kChunk - have), 0);
      // A negative result was raised to 0 above, so a read error ends the text just as the end of
      // the data does.
      if (got == 0) exhausted = true;
      have += got;
    }
    const int64_t n = std::min<int64_t>(have - used, 3);
    // Also the way out for an empty stream, which adds nothing to the text.
    if (n == 0) break;
    uint8_t in[3] = {0, 0, 0};
    std::copy(chunk.begin() + used, chunk.begin() + used + n, in);
    used += n;
    char out[4];
    Base64EncodeBlock(in, out, int32_t(n));
    text.append(out, 4);
    ++blocks;
    const bool last = exhausted && used == have;
    // A length of 76 gives 19 blocks per line. One that is not a multiple of 4 rounds up: 10 gives
    // 2.5, so the line ends after the third block, at 12 characters.
    if (double(blocks) >= perLine || last) {
      text += '\n';
      blocks = 0;
    }
  }
  // A data length that is an exact multiple of the read step ends with a
  // block that was not yet known to be the last one.
  if (blocks > 0) text += '\n';
}
