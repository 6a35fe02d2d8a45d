/*
 * Builds a PDF document in memory as a list of numbered objects and writes it to the stream in one
 * pass at the end. PdfBegin makes the context with its catalog and shared resources, PdfAddImage
 * then adds an image, a content stream and a page for each picture, and PdfEnd adds the page tree
 * and the document information before writing. The context carries the state between these calls;
 * the stream is first touched in PdfEnd. Objects refer to each other by number, and the file
 * offsets noted while writing become the cross-reference table. WritePdf runs the three steps for
 * a single page.
 */
#include "imageio/codecs/pdf/pdffilt.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "imageio/codecs/ps/psfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"

namespace {

// The number is the object's one-based place in Objects, and PdfEnd writes the cross-reference
// entries in that same order. Objects holds bare pointers, so an owner elsewhere must keep each
// object alive until PdfEnd has written it.
void AddObject(TIEPDFContext& c, TIEPDFObject* object) {
  c.Objects.push_back(object);
  object->ObjectNumber = int32_t(c.Objects.size());
}

std::unique_ptr<TIEPDFDictionaryObject> Dict() { return std::make_unique<TIEPDFDictionaryObject>(); }

void FaxImage(TIEBitmap& bitmap, bool g4, TIEPDFStreamObject& image, TIOProgressRecord& progress) {
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  TMemoryStream coded;
  FaxEncodePicture(bitmap, g4, coded, progress);
  image.Data = std::move(coded.Bytes());
  image.Dictionary.Add("Filter", PdfName("CCITTFaxDecode"));
  auto parms = Dict();
  parms->Add("K", PdfNumber(g4 ? -1 : 1));
  parms->Add("BlackIs1", PdfBool(true));
  parms->Add("Columns", PdfNumber(w));
  parms->Add("Rows", PdfNumber(h));
  parms->Add("EndOfLine", PdfBool(false));
  parms->Add("Uncompressed", PdfBool(true));
  parms->Add("EncodedByteAlign", PdfBool(false));
  // With no end-of-block code expected, a decoder stops by the Rows entry, so Rows must match the
  // coded height.
  parms->Add("EndOfBlock", PdfBool(false));
  image.Dictionary.Add("DecodeParms", std::move(parms));
}

// Each row (rowBytes, red-green-blue for colour) through `rowOf`, then
// into the image's data plain or through the LZW encoder.
template <typename RowOf>
void RowsImage(int32_t h, int64_t rowBytes, TTiffLzwEncoder lzw, TIEPDFStreamObject& image, RowOf rowOf) {
  // The encoder's state passes from row to row through ctx, and the call without a row ends the
  // data, so it must come before the bytes are taken. Both branches finish with one row before
  // asking for the next, which lets rowOf reuse a single buffer.
  if (lzw) {
    TMemoryStream coded;
    void* ctx = nullptr;
    for (int32_t y = 0; y < h; ++y) lzw(rowOf(y), int32_t(rowBytes), &coded, &ctx);
    lzw(nullptr, 0, &coded, &ctx);
    image.Data = std::move(coded.Bytes());
    image.Dictionary.Add("Filter", PdfName("LZWDecode"));
    return;
  }
  image.Data.resize(size_t(rowBytes * h));
  for (int32_t y = 0; y < h; ++y) std::memcpy(image.Data.data() + rowBytes * y, rowOf(y), size_t(rowBytes));
}

// Local time as fourteen digits, year first. tm_mon counts from 0 and tm_year from 1900, hence the
// additions; a month value of 2 comes out as "03".
std::string DateTimeDigits() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  const int v[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  std::string s;
  AppendDecimal(s, int64_t(tm.tm_year) + 1900);
  for (const int x : v) {
    buf[0] = char('0' + x / 10 % 10);
    buf[1] = char('0' + x % 10);
    s.append(buf, 2);
  }
  return s;
}

void Line(TIEPDFOutput& out, std::string text) {
  text += '\n';
  out.Put(text);
}

}  // namespace

std::unique_ptr<TIEPDFContext> PdfBegin() {
  auto c = std::make_unique<TIEPDFContext>();
  c->Catalog = Dict();
  c->Catalog->Add("Type", PdfName("Catalog"));
  // The catalog has to be the first object added: the trailer in PdfEnd names object 1 as the
  // root.
  AddObject(*c, c->Catalog.get());
  c->Resources = Dict();
  auto procSet = std::make_unique<TIEPDFArrayObject>();
  procSet->Add(PdfName("PDF"));
  procSet->Add(PdfName("ImageB"));
  c->Resources->Add("ProcSet", std::move(procSet));
  // Starts empty; PdfAddImage finds it by this name and enters each image there.
  c->Resources->Add("XObject", Dict());
  AddObject(*c, c->Resources.get());
  return c;
}

// Encodes the picture first and touches the context only once that has succeeded, so a failed page
// leaves no objects behind. It also updates params to the depth and, for bilevel pictures, the
// compression really used.
void PdfAddImage(TIEPDFContext& c, TIEBitmap& source, TIOParamsVals& params, TIOProgressRecord& progress) {
  const int32_t pw = params.PDF_PaperWidth, ph = params.PDF_PaperHeight;
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* bitmap = PagePicture(source, converted, progress);
  if (!bitmap || !PaperOrAbort(pw, ph, progress)) return;
  const int32_t w = bitmap->GetWidth(), h = bitmap->GetHeight();
  const bool bilevel = bitmap->GetPixelFormat() == ie1g;
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = bilevel ? 1 : 3;
  auto image = std::make_unique<TIEPDFStreamObject>();
  // Without an LZW coder (a parameters object without the hook) LZW
  // images are stored plain.
  const TTiffLzwEncoder lzw = params.TIFF_LZWCompress;

  if (bilevel) {
    const int64_t rowBytes = (int64_t(w) + 7) / 8;
    auto rowOf = [&](int32_t y) { return static_cast<const uint8_t*>(bitmap->GetScanline(y)); };
    // DCT has no bilevel form: G3 two-dimensional, as the setting then says.
    if (params.PDF_Compression == 4) params.PDF_Compression = 3;
    switch (params.PDF_Compression) {
      case 0:
        RowsImage(h, rowBytes, nullptr, *image, rowOf);
        break;
      case 1: {
        std::vector<uint8_t> rows;
        // The plain rows are collected in the image's data and swapped out as the encoder's input.
        // The data are then sized for the worst case and cut to the length the encoder returns.
        RowsImage(h, rowBytes, nullptr, *image, rowOf);
        rows.swap(image->Data);
        image->Data.resize(size_t(PackBitsBound(int64_t(rows.size()))));
        image->Data.resize(size_t(PackBitsEncode(rows.data(), int64_t(rows.size()), image->Data.data())));
        auto filters = std::make_unique<TIEPDFArrayObject>();
        filters->Add(PdfName("RunLengthDecode"));
        image->Dictionary.Add("Filter", std::move(filters));
        break;
      }
      case 3:
        FaxImage(*bitmap, false, *image, progress);
        break;
      case 5:
        RowsImage(h, rowBytes, lzw, *image, rowOf);
        break;
      default:
        FaxImage(*bitmap, true, *image, progress);
        break;  // 2 and unknown values: G4
    }
    image->Dictionary.Add("ColorSpace", PdfName("DeviceGray"));
    image->Dictionary.Add("BitsPerComponent", PdfNumber(1));
  } else {
    const char* space = "DeviceRGB";
    if (params.PDF_Compression == 4) {
      TMemoryStream jpeg;
      // The colour space must agree with the number of components in the JPEG data, so a result of
      // 1 switches to gray.
      if (WritePageJpeg(jpeg, *bitmap, params, progress) == 1) space = "DeviceGray";
      image->Data = std::move(jpeg.Bytes());
      image->Dictionary.Add("Filter", PdfName("DCTDecode"));
    } else {
      const int64_t rowBytes = int64_t(w) * 3;
      std::vector<uint8_t> rgb(static_cast<size_t>(rowBytes));
      auto rowOf = [&](int32_t y) {
        CopySwapRBRow(rgb.data(), static_cast<const uint8_t*>(bitmap->GetScanline(y)), w);
        return rgb.data();
      };
      RowsImage(h, rowBytes, params.PDF_Compression == 5 ? lzw : nullptr, *image, rowOf);
    }
    image->Dictionary.Add("ColorSpace", PdfName(space));
    image->Dictionary.Add("BitsPerComponent", PdfNumber(8));
  }
  if (progress.IsAborting()) return;
  // Inserted at the front because the filter and colour entries are already in the dictionary.
  image->Dictionary.Insert(0, "Type", PdfName("XObject"));
  image->Dictionary.Insert(1, "Subtype", PdfName("Image"));
  image->Dictionary.Add("Width", PdfNumber(w));
  image->Dictionary.Add("Height", PdfNumber(h));
  AddObject(c, image.get());
  // Kept now because image is null after the move below. The pointer in Objects stays valid, since
  // only the ownership moves.
  const int32_t imageNumber = image->ObjectNumber;
  c.Images.push_back(std::move(image));
  const int64_t n = int64_t(c.Images.size());

  int32_t ow = 0, oh = 0;
  FitSize(w, h, pw, ph, ow, oh);
  // The matrix scales the unit square of an image to ow by oh. PDF measures from the bottom of the
  // page, so the offset ph - oh puts the picture at the top left: on paper 800 high, a picture
  // fitted to 300 starts at 500.
  std::string text = "q\n";
  AppendDecimal(text, ow);
  text += " 0 0 ";
  AppendDecimal(text, oh);
  text += " 0 ";
  AppendDecimal(text, int64_t(ph) - oh);
  text += " cm\n/lm";
  AppendDecimal(text, n);
  text += " Do\nQ";
  auto content =
      std::make_unique<TIEPDFStreamObject>(reinterpret_cast<const uint8_t*>(text.data()), int64_t(text.size()));
  AddObject(c, content.get());
  const int32_t contentNumber = content->ObjectNumber;
  c.Contents.push_back(std::move(content));

  // Must match the name drawn in the content stream above. All pages share one resource
  // dictionary, so the running image count keeps the names apart.
  std::string key = "lm";
  AppendDecimal(key, n);
  static_cast<TIEPDFDictionaryObject*>(c.Resources->Find("XObject"))->Add(key, PdfRef(imageNumber));

  auto page = Dict();
  page->Add("Type", PdfName("Page"));
  page->Add("Resources", PdfRef(c.Resources->ObjectNumber));
  auto box = std::make_unique<TIEPDFArrayObject>();
  for (const int32_t v : {0, 0, pw, ph}) box->Add(PdfNumber(v));
  page->Add("MediaBox", std::move(box));
  page->Add("Contents", PdfRef(contentNumber));
  AddObject(c, page.get());
  c.Pages.push_back(std::move(page));
}

// Completes and writes the document, then frees the context and leaves the caller's pointer null;
// a further call with it does nothing.
void PdfEnd(std::unique_ptr<TIEPDFContext>& context, TStream& stream, TIOParamsVals& params,
            TIOProgressRecord& progress) {
  if (!context) return;
  TIEPDFContext& c = *context;
  auto tree = Dict();
  AddObject(c, tree.get());
  tree->Add("Type", PdfName("Pages"));
  auto kids = std::make_unique<TIEPDFArrayObject>();
  for (const auto& page : c.Pages) {
    kids->Add(PdfRef(page->ObjectNumber));
    // The page tree gets its number only here, so the pages receive their Parent links now, before
    // anything is written.
    page->Add("Parent", PdfRef(tree->ObjectNumber));
  }
  tree->Add("Kids", std::move(kids));
  tree->Add("Count", PdfNumber(double(c.Pages.size())));
  c.Catalog->Add("Pages", PdfRef(tree->ObjectNumber));

  auto info = Dict();
  const std::pair<const char*, const std::string*> fields[] = {
      {"Title", &params.PDF_Title},       {"Author", &params.PDF_Author},   {"Subject", &params.PDF_Subject},
      {"Keywords", &params.PDF_Keywords}, {"Creator", &params.PDF_Creator}, {"Producer", &params.PDF_Producer}};
  for (const auto& [key, value] : fields)
    if (!value->empty()) info->Add(key, PdfTextString(*value));
  info->Add("CreationDate", std::make_unique<TIEPDFStringObject>("D:" + DateTimeDigits()));
  AddObject(c, info.get());

  // Offsets count from the "%PDF" line, wherever in the stream it stands.
  TIEPDFOutput out(stream, progress);
  Line(out, "%PDF-1.4");
  Line(out, "%\xC8\xD2\xF0\xFE");  // a comment of bytes above 127: the file is binary
  for (TIEPDFObject* object : c.Objects) {
    // Taken before the "obj" line, because a cross-reference entry must point at the object's
    // number.
    const int64_t start = out.Position();
    std::string head;
    AppendDecimal(head, object->ObjectNumber);
    Line(out, head + " 0 obj");
    object->Write(out);
    out.Put("\n");
    Line(out, "endobj");
    object->Position = start;
  }
  const int64_t xref = out.Position();
  // A cross-reference entry has ten digits for its offset.
  if (xref > 9'999'999'999) progress.Abort(iearTooLarge, "would pass the 10 GB a PDF file can index");
  const size_t count = c.Objects.size();
  std::string table = "xref\n0 ";
  // One more than the objects, for the free entry 0 that heads the table: three objects give "0
  // 4".
  AppendDecimal(table, int64_t(count) + 1);
  table += "\n0000000000 65535 f \n";
  for (const TIEPDFObject* object : c.Objects) {
    std::string digits;
    AppendDecimal(digits, object->Position);
    // Pads to ten digits, so 1234 becomes 0000001234. The min keeps the subtraction from wrapping
    // when an offset is longer. Every entry must be 20 bytes, which is why a space stands before
    // the newline.
    table.append(10 - std::min<size_t>(10, digits.size()), '0');
    table += digits + " 00000 n \n";
  }
  table += "trailer\n<< /Size ";
  AppendDecimal(table, int64_t(count) + 1);
  table += "\n/Root 1 0 R\n/Info ";
  AppendDecimal(table, info->ObjectNumber);
  table += " 0 R\n>>\nstartxref\n";
  AppendDecimal(table, xref);
  table += "\n%%EOF\n";
  out.Put(table);
  context.reset();
}

void WritePdf(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  std::unique_ptr<TIEPDFContext> context = PdfBegin();
  PdfAddImage(*context, bitmap, params, progress);
  // On a failed page the context is dropped here with nothing written to the stream.
  if (progress.IsAborting()) return;
  PdfEnd(context, stream, params, progress);
}
