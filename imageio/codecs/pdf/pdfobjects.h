#pragma once
// The PDF object model: the kinds of PDF object a document is built from,
// each writing its own syntax. Containers own their items; indirect
// objects are numbered by the document that lists them (pdffilt.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imagemodel/ieprogress.h"

class TStream;

// Where the objects go: the stream, with every write checked (a short
// write sets the abort flag), and positions counted from the document's
// first byte.
class TIEPDFOutput {
 public:
  TIEPDFOutput(TStream& stream, const TIOProgressRecord& progress);
  void Put(std::string_view text);
  void Put(const uint8_t* data, int64_t count);
  int64_t Position() const { return written_; }

 private:
  TStream& stream_;
  const TIOProgressRecord& progress_;
  int64_t written_ = 0;
};

class TIEPDFObject {
 public:
  virtual ~TIEPDFObject() = default;
  // Records Position, then writes the object's syntax.
  void Write(TIEPDFOutput& out) {
    Position = out.Position();
    WriteBody(out);
  }

  int32_t ObjectNumber = 0;  // 0 until a document lists it
  int64_t Position = 0;

 protected:
  virtual void WriteBody(TIEPDFOutput& out) = 0;
};

using TIEPDFObjectPtr = std::unique_ptr<TIEPDFObject>;

class TIEPDFRefObject : public TIEPDFObject {
 public:
  TIEPDFRefObject(int32_t number, int32_t generation) : RefNumber(number), RefGeneration(generation) {}
  int32_t RefNumber, RefGeneration;

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

class TIEPDFBooleanObject : public TIEPDFObject {
 public:
  explicit TIEPDFBooleanObject(bool value) : Value(value) {}
  bool Value;

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

class TIEPDFNumericObject : public TIEPDFObject {
 public:
  explicit TIEPDFNumericObject(double value) : Value(value) {}
  double Value;

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

// A byte string, written as a literal string; bytes outside printable
// ASCII are written as octal escapes so the document stays 7-bit.
class TIEPDFStringObject : public TIEPDFObject {
 public:
  explicit TIEPDFStringObject(std::string value) : Value(std::move(value)) {}
  std::string Value;

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

// A name without its solidus; bytes outside "!".."~", "#" and the
// delimiters are written as "#" and two hexadecimal digits.
class TIEPDFNameObject : public TIEPDFObject {
 public:
  explicit TIEPDFNameObject(std::string value) : Value(std::move(value)) {}
  std::string Value;

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

class TIEPDFArrayObject : public TIEPDFObject {
 public:
  std::vector<TIEPDFObjectPtr> Items;
  void Add(TIEPDFObjectPtr item) { Items.push_back(std::move(item)); }

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

class TIEPDFDictionaryObject : public TIEPDFObject {
 public:
  std::vector<std::pair<std::string, TIEPDFObjectPtr>> Items;  // in insertion order
  void Add(std::string key, TIEPDFObjectPtr value) { Items.emplace_back(std::move(key), std::move(value)); }
  void Insert(size_t index, std::string key, TIEPDFObjectPtr value);
  // The entry's value, or null.
  TIEPDFObject* Find(std::string_view key) const;
  void Replace(std::string_view key, TIEPDFObjectPtr value);

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

// A stream: its dictionary (holding "Length", set to the data's size when
// written) and its bytes.
class TIEPDFStreamObject : public TIEPDFObject {
 public:
  TIEPDFStreamObject();
  TIEPDFStreamObject(const uint8_t* data, int64_t size);
  std::vector<uint8_t> Data;
  TIEPDFDictionaryObject Dictionary;

 protected:
  void WriteBody(TIEPDFOutput& out) override;
};

// Shorthands for building dictionaries.
inline TIEPDFObjectPtr PdfName(std::string v) { return std::make_unique<TIEPDFNameObject>(std::move(v)); }
inline TIEPDFObjectPtr PdfNumber(double v) { return std::make_unique<TIEPDFNumericObject>(v); }
inline TIEPDFObjectPtr PdfBool(bool v) { return std::make_unique<TIEPDFBooleanObject>(v); }
inline TIEPDFObjectPtr PdfRef(int32_t n) { return std::make_unique<TIEPDFRefObject>(n, 0); }
// A text string of the Info dictionary from UTF-8: plain when it is ASCII,
// else UTF-16BE after the byte-order mark FE FF (the other encoding PDF
// knows, PDFDocEncoding, is not UTF-8). Malformed UTF-8 bytes become U+FFFD.
std::unique_ptr<TIEPDFStringObject> PdfTextString(std::string_view utf8);
