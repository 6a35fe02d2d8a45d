// The picture as source text: a byte-array constant (Pascal or C), base64
// lines, or the picture drawn with characters.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "imageio/iosafefile.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"
#include "imagemodel/iesystem.h"

namespace {

// The constant's name: the file's base name with every character that may
// not stand in an identifier made "_" (a leading digit gets one in front),
// so that the text compiles whatever the file is called.
std::string IdentifierOf(const std::string& fileName) {
  const size_t slash = fileName.find_last_of("/\\");
  std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) c = '_';
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name.insert(name.begin(), '_');
  return name;
}

void Hex(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

// The byte list of both array kinds: each byte but the last as prefix + hh
// + ",", a line written whenever it grew past 70 characters, the last byte
// closing the text with `close`.
void ByteLines(std::string& text, const std::vector<uint8_t>& bytes, const char* indent, const char* prefix,
               const char* close) {
  std::string line;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    line += prefix;
    Hex(line, bytes[i]);
    line += ',';
    if (line.size() > 70) {
      text += indent + line + "\n";
      line.clear();
    }
  }
  line += prefix;
  Hex(line, bytes.back());
  text += indent + line + close + "\n";
}

std::vector<uint8_t> EncodeImage(TViruzIvIO& io, TIOFileType fileType) {
  TMemoryStream stream;
  io.SaveToStream(stream, fileType);
  return std::move(stream.Bytes());
}

// One text line a row from the top, one character a pixel by its gray.
void CharacterPicture(TIEBitmap& bitmap, std::string& text) {
  static constexpr char kShades[] = "W@#*+:., ";
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    const auto* px = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    std::string line(size_t(bitmap.Width), ' ');
    for (int32_t x = 0; x < bitmap.Width; ++x, px += 3) {
      const int32_t gray = (px[2] * GrayWeightRed + px[1] * GrayWeightGreen + px[0] * GrayWeightBlue) / 100;
      const int32_t index = std::min(8, int32_t(std::trunc(gray / 255.0 * 9.0)));
      line[size_t(x)] = kShades[index];
    }
    text += line + "\n";
  }
}

}  // namespace

void TViruzIvIO::SaveToSourceFile(const std::string& fileName, TIOFileType fileType, int32_t kind) {
  std::string text;
  if (kind >= 0 && kind <= 2) {
    const std::vector<uint8_t> bytes = EncodeImage(*this, fileType);
    const std::string name = IdentifierOf(fileName), sizeName = name + "_Size", size = std::to_string(bytes.size());
    if (kind == 0) {
      text = "const\n  " + sizeName + " = " + size + ";\n";
      // An array of no bytes cannot be declared: only the size is written.
      if (!bytes.empty()) {
        text += "  " + name + " : array [0.." + sizeName + "-1] of byte = (\n";
        ByteLines(text, bytes, "    ", "$", ");");
      }
    } else if (kind == 1) {
      // A comment line both C and C++ take: the text goes inside an array
      // initialiser.
      text = "// Size=" + size + "\n";
      if (!bytes.empty()) ByteLines(text, bytes, "", "0x", "");
    } else {
      TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
      StreamToBase64Text(stream, text, 76);
    }
  } else if (kind == 3) {
    // Only a 24-bit picture can be drawn; anything else leaves the file as
    // it was rather than replacing it with an empty one.
    if (!PrepareWorkBitmap(1u << ie24RGB)) return;
    CharacterPicture(*WorkBitmap, text);
  }
  TIESafeFileStream file(fileName);
  file.WriteBuffer(text.data(), int64_t(text.size()));
  if (!file.Commit()) throw EFCreateError("Cannot create file \"" + fileName + "\". " + file.CommitError());
  Params->FileName = fileName;
}
