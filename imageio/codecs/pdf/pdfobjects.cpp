/*
 * Serialises PDF objects to bytes. Each WriteBody puts one kind's syntax through a shared
 * TIEPDFOutput, and arrays, dictionaries and streams recurse through Write, which notes the byte
 * offset before the body. That offset counts only what went through the same output, so one output
 * must serve the whole document for offsets to agree. Escaping happens while writing, so the
 * stored values stay raw. PdfTextString instead encodes when the object is built.
 */
#include "imageio/codecs/pdf/pdfobjects.h"

#include <algorithm>
#include <cstring>

#include "imageio/codecs/ps/psfilt.h"
#include "imagemodel/iestreams.h"
#include "imagemodel/iesystem.h"

TIEPDFOutput::TIEPDFOutput(TStream& stream, const TIOProgressRecord& progress) : stream_(stream), progress_(progress) {}

void TIEPDFOutput::Put(std::string_view text) {
  Put(reinterpret_cast<const uint8_t*>(text.data()), int64_t(text.size()));
}

void TIEPDFOutput::Put(const uint8_t* data, int64_t count) {
  // After an abort nothing more is written or counted, so Position() stops advancing. An empty run
  // returns here too, which covers a stream without data.
  if (count <= 0 || progress_.IsAborting()) return;
  WriteOrAbort(stream_, progress_, data, count);
  written_ += count;
}

void TIEPDFRefObject::WriteBody(TIEPDFOutput& out) {
  std::string s;
  AppendDecimal(s, RefNumber);
  s += ' ';
  AppendDecimal(s, RefGeneration);
  out.Put(s + " R");
}

void TIEPDFBooleanObject::WriteBody(TIEPDFOutput& out) { out.Put(Value ? "true" : "false"); }

void TIEPDFNumericObject::WriteBody(TIEPDFOutput& out) {
  std::string s;
  FloatToStrPoint(s, Value);
  out.Put(s);
}

void TIEPDFStringObject::WriteBody(TIEPDFOutput& out) {
  std::string s = "(";
  for (const char ch : Value) {
    const auto c = uint8_t(ch);
    switch (c) {
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\b':
        s += "\\b";
        break;
      case '\f':
        s += "\\f";
        break;
      case '(':
        s += "\\(";
        break;
      case ')':
        s += "\\)";
        break;
      case '\\':
        s += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          AppendOctalEscape(s, c);
        } else {
          s += char(c);
        }
    }
  }
  out.Put(s + ")");
}

namespace {

// A name's bytes: regular characters as they are, the rest as #xx (the
// number sign and the delimiters too, or they would end or bend the name).
std::string EscapedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "/";
  for (const char ch : name) {
    const auto c = uint8_t(ch);
    // Space and control bytes fall to the first test: "A B" becomes /A#20B. That test also catches
    // NUL, which strchr would otherwise match as the list's terminator.
    if (c < 0x21 || c > 0x7E || std::strchr("#()<>[]{}/%", c)) {
      s += '#';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    } else {
      s += char(c);
    }
  }
  return s;
}

}  // namespace

void TIEPDFNameObject::WriteBody(TIEPDFOutput& out) { out.Put(EscapedName(Value)); }

void TIEPDFArrayObject::WriteBody(TIEPDFOutput& out) {
  out.Put("[");
  for (const TIEPDFObjectPtr& item : Items) {
    item->Write(out);
    out.Put(" ");
  }
  out.Put("]");
}

void TIEPDFDictionaryObject::Insert(size_t index, std::string key, TIEPDFObjectPtr value) {
  // An index past the end appends. Keys are not checked for duplicates here or in Add; only
  // Replace looks for an existing entry.
  Items.emplace(Items.begin() + std::ptrdiff_t(std::min(index, Items.size())), std::move(key), std::move(value));
}

TIEPDFObject* TIEPDFDictionaryObject::Find(std::string_view key) const {
  for (const auto& [k, v] : Items)
    if (k == key) return v.get();
  return nullptr;
}

void TIEPDFDictionaryObject::Replace(std::string_view key, TIEPDFObjectPtr value) {
  for (auto& [k, v] : Items)
    if (k == key) {
      // The entry keeps its place in the order, but its old value is destroyed, so a pointer got
      // earlier from Find dangles.
      v = std::move(value);
      return;
    }
  Add(std::string(key), std::move(value));
}

void TIEPDFDictionaryObject::WriteBody(TIEPDFOutput& out) {
  if (Items.empty()) {
    out.Put("<< >>");
    return;
  }
  out.Put("<< ");
  for (const auto& [key, value] : Items) {
    out.Put(EscapedName(key) + " ");
    value->Write(out);
    out.Put("\n");
  }
  out.Put(">>");
}

TIEPDFStreamObject::TIEPDFStreamObject() { Dictionary.Add("Length", PdfNumber(0)); }

TIEPDFStreamObject::TIEPDFStreamObject(const uint8_t* data, int64_t size) : TIEPDFStreamObject() {
  Data.assign(data, data + size);
}

void TIEPDFStreamObject::WriteBody(TIEPDFOutput& out) {
  // Data is public and may change after construction, so the length is settled only now, before
  // the dictionary goes out. The newline put before "endstream" is not counted in it.
  Dictionary.Replace("Length", PdfNumber(double(Data.size())));
  Dictionary.Write(out);
  out.Put("\nstream\n");
  out.Put(Data.data(), int64_t(Data.size()));
  out.Put("\nendstream");
}

std::unique_ptr<TIEPDFStringObject> PdfTextString(std::string_view utf8) {
  bool ascii = true;
  for (const char c : utf8) ascii = ascii && uint8_t(c) < 0x80;
  if (ascii) return std::make_unique<TIEPDFStringObject>(std::string(utf8));
  std::string s = "\xFE\xFF";
  auto unit = [&s](uint32_t u) {
    s += char(u >> 8);
    s += char(u & 0xFF);
  };
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    // Unless a full sequence checks out below, one byte is consumed as U+FFFD and decoding resumes
    // at the next byte.
    uint32_t cp = 0xFFFD;
    int32_t len = 1;
    const uint8_t b = *p;
    if (b < 0x80) {
      cp = b;
    } else {
      const int32_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
      if (need && end - p >= need) {
        // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
        // E2 82 AC starts as 2, then grows to 0x82 and 0x20AC.
        uint32_t v = b & (0x7F >> need);
        bool ok = true;
        for (int32_t i = 1; i < need; ++i) {
          ok = ok && (p[i] & 0xC0) == 0x80;
          v = (v << 6) | (p[i] & 0x3F);
        }
        // The smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, so this
        // overlong form is refused, as surrogates are on the next line.
        const uint32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        if (ok && v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    p += len;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and then
      // DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return std::make_unique<TIEPDFStringObject>(std::move(s));
}
