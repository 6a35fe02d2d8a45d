/*
 * Builds a PostScript Level 2 document whose pages each hold one picture scaled to the paper.
 * PostScriptBegin writes the header with a padded page count, PostScriptAddPage rewrites that
 * count and appends a page, and PostScriptEnd adds the trailer; WritePostScript runs the three for
 * a single page. The context carries the place of the count line, the end of the written text and
 * the number of pages between those calls. A page's raster is first compressed and turned into
 * ASCII85 text in memory, because its character count stands in front of it in the output.
 */
#include "imageio/codecs/ps/psfilt.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tifccitt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"

// --- support routines ---

void AppendDecimal(std::string& text, int64_t value) {
  // 24 characters hold the longest int64_t, 19 digits and a sign, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  text.append(buf, r.ptr);
}

// Three octal digits are written even for small values, so a digit that follows in the text cannot
// be taken as part of the escape. Byte 0xE9 becomes \351.
void AppendOctalEscape(std::string& text, uint8_t byte) {
  text += '\\';
  text += char('0' + (byte >> 6));
  text += char('0' + ((byte >> 3) & 7));
  text += char('0' + (byte & 7));
}

// Checked for the header and again for each page, since the caller passes params anew each time
// and the size may have changed.
bool PaperOrAbort(int32_t width, int32_t height, TIOProgressRecord& progress) {
  if (width >= 1 && height >= 1) return true;
  std::string text = "is to be placed on paper of ";
  AppendDecimal(text, width);
  text += " x ";
  AppendDecimal(text, height);
  text += " points";
  progress.Abort(iearUnsupported, text);
  return false;
}

// Returns the caller's bitmap itself when its format can be written directly, else the copy held
// by `converted`, which must outlive the returned pointer. Null means that the abort flag is set.
TIEBitmap* PagePicture(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& converted, TIOProgressRecord& progress) {
  if (bitmap.IsEmpty()) {
    progress.Abort(iearUnsupported, "has no pixels");
    return nullptr;
  }
  if (bitmap.GetPixelFormat() == ie1g || bitmap.GetPixelFormat() == ie24RGB) return &bitmap;
  converted = std::make_unique<TIEBitmap>();
  if (!converted->Assign(bitmap) || !converted->ConvertPixelFormat(ie24RGB)) {
    progress.Abort(iearTooLarge);  // no memory for the copy
    return nullptr;
  }
  return converted.get();
}

// The fax coders take set bits as black: our rows (set bits white) go in
// as they are and the decoder's BlackIs1 turns them back.
void FaxEncodePicture(TIEBitmap& bitmap, bool g4, TStream& coded, TIOProgressRecord& progress) {
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  // The reference row and the carry live outside the lambda because two-dimensional coding
  // describes a row by its differences from the row before, and coded bits continue across rows.
  std::vector<uint8_t> refRow;
  TCcittCarry carry;
  auto code = [&](const uint8_t* row) {
    if (g4)
      CcittEncodeRowG4(row, w, coded, 1, progress, refRow, carry);
    else
      CcittEncodeRowG3(row, w, coded, 1, progress, refRow, carry);
  };
  for (int32_t y = 0; y < h && !progress.IsAborting(); ++y) code(static_cast<const uint8_t*>(bitmap.GetScanline(y)));
  code(nullptr);
}

// Encodes one group of 1 to 4 bytes and advances both pointers past what was read and written. The
// bytes form a big-endian number, padded with zeros, that is written as base-85 digits starting at
// '!'. For example, 4D 61 6E 20 is 1298230816 and gives 9jqo^.
int32_t ASCII85Encode(const uint8_t*& source, int32_t count, char*& dest) {
  uint32_t tuple = 0;
  for (int32_t i = 0; i < 4; ++i) tuple = (tuple << 8) | (i < count ? source[i] : 0u);
  source += count;
  // Only a full group may shrink to 'z', which decodes to four zero bytes. A lone zero byte is
  // written as two '!' characters instead, so that its length survives.
  if (count == 4 && tuple == 0) {
    *dest++ = 'z';
    return 1;
  }
  char digits[5];
  // Remainders come out lowest digit first, so the array is filled from its end.
  for (int32_t i = 4; i >= 0; --i) {
    digits[i] = char(tuple % 85 + 33);
    tuple /= 85;
  }
  // A short group keeps one character more than it has bytes, which is how the decoder learns its
  // length: 1 byte gives 2 characters, 3 bytes give 4.
  const int32_t n = count + 1;
  std::memcpy(dest, digits, size_t(n));
  dest += n;
  return n;
}

// Appends to `dest` and adds to `total`, so both can collect many buffers. Line breaks and the
// terminator are not counted in `total`. Empty input still writes the terminator.
void ASCII85WriteBuffer(const uint8_t* source, int64_t length, std::string& dest, int64_t& total) {
  // Five characters a tuple, at most one line break per 15 tuples, the
  // terminator.
  const int64_t tuples = (length + 3) / 4;
  // The string is grown to the worst case before `out` is taken, as a later reallocation would
  // leave that pointer dangling. The last resize trims it to what was written.
  const size_t start = dest.size();
  dest.resize(start + size_t(tuples * 5 + (tuples / 15 + 2) * 2 + 4));
  char* out = dest.data() + start;
  int32_t line = 0;
  const uint8_t* end = source + length;
  while (source < end) {
    const int32_t n = ASCII85Encode(source, int32_t(end - source < 4 ? end - source : 4), out);
    total += n;
    line += n;
    // Tested after whole groups, so a line ends with 75 to 79 characters and no group is split.
    if (line >= 75) {
      *out++ = '\r';
      *out++ = '\n';
      line = 0;
    }
  }
  std::memcpy(out, "~>\r\n", 4);
  out += 4;
  dest.resize(size_t(out - dest.data()));
}

// A literal ends at the first of two equal neighbours, so pairs (A B B C C
// D D ...) make literals of two bytes: three bytes out for two in.
int64_t PackBitsBound(int64_t length) { return length + length / 2 + 2; }

// `dest` must have room for PackBitsBound(length) bytes. A run of n bytes is written as 257 - n
// and the byte, a literal of n as n - 1 and the bytes. With n at most 128, neither form yields
// 128, which is left free as the end mark. A A A B C becomes 254 A, 1 B C, 128.
int64_t PackBitsEncode(const uint8_t* source, int64_t length, uint8_t* dest) {
  uint8_t* out = dest;
  int64_t i = 0;
  while (i < length) {
    int64_t j = i + 1;
    while (j < length && j - i < 128 && source[j] == source[i]) ++j;
    if (j - i >= 2) {
      *out++ = uint8_t(257 - (j - i));
      *out++ = source[i];
      i = j;
      continue;
    }
    // A literal ends at the first of two equal neighbours; the second
    // starts the next run.
    j = i + 1;
    while (j < length && j - i < 128 && source[j] != source[j - 1]) ++j;
    *out++ = uint8_t(j - i - 1);
    std::memcpy(out, source + i, size_t(j - i));
    out += j - i;
    i = j;
  }
  *out++ = 128;
  return out - dest;
}

// Local time with two-digit fields, for example "Thu Jan 01 00:00:00 1970".
std::string PostScriptDate(int64_t unixTime) {
  // The comment is read by programs, not only people: the names are the C
  // locale's English ones whatever the user's language.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time_t(unixTime);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto two = [](std::string& s, int v) {
    s += char('0' + v / 10 % 10);
    s += char('0' + v % 10);
  };
  std::string s = kDays[tm.tm_wday % 7];
  s += ' ';
  s += kMonths[tm.tm_mon % 12];
  s += ' ';
  two(s, tm.tm_mday);
  s += ' ';
  two(s, tm.tm_hour);
  s += ':';
  two(s, tm.tm_min);
  s += ':';
  two(s, tm.tm_sec);
  s += ' ';
  AppendDecimal(s, int64_t(tm.tm_year) + 1900);
  return s;
}

// Makes a title fit one header comment in 7-bit characters, as the header's Clean7Bit line
// promises. Control characters are dropped, a backslash is doubled so that it cannot be mistaken
// for an escape, and bytes above 0x7E become octal escapes.
std::string PostScriptCommentText(std::string_view text) {
  std::string s;
  for (const char ch : text) {
    const auto c = uint8_t(ch);
    if (c < 0x20 || c == 0x7F) continue;  // a line break would end the comment and start code
    if (c == '\\') {
      s += "\\\\";
    } else if (c > 0x7E) {
      AppendOctalEscape(s, c);
    } else {
      s += char(c);
    }
  }
  return s;
}

// Returns the number of components, which the page must pass to colorimage. The colour space in
// `params` is changed just for the call and then put back, so the caller's setting is kept.
int32_t WritePageJpeg(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  // A CMYK JPEG would need a CMYK colour space and an inverted decode on
  // the page; the picture is RGB, so such a setting is written YCbCr.
  const uint8_t asked = params.JPEG_ColorSpace;
  if (asked == 3 || asked == 4) params.JPEG_ColorSpace = 2;
  WriteJpegStream(stream, bitmap, params, progress);
  params.JPEG_ColorSpace = asked;
  return asked == 1 ? 1 : 3;
}

namespace {

// Lines end in CR LF, and both bytes count in the size from which PostScriptBegin computes the
// position of the page count.
void Line(std::string& out, std::string_view text) {
  out += text;
  out += "\r\n";
}

// IntToStrPadRight: the digits of value, then blanks up to width.
std::string PadRight(int64_t value, size_t width) {
  std::string s;
  AppendDecimal(s, value);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// --- the page's image data, as ASCII85 text; `total` counts its tuple characters ---

void BilevelRunLength(TIEBitmap& bitmap, std::string& data, int64_t& total, TIOProgressRecord& progress) {
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  // Widened before the addition so that neither it nor the product with the height overflows 32
  // bits. A width of 10 takes 2 bytes.
  const int64_t rowBytes = (int64_t(w) + 7) / 8;
  // Rows are gathered without gaps and packed as one sequence, since the page opens a single
  // RunLengthDecode filter for the whole picture. Runs may therefore cross row ends.
  std::vector<uint8_t> rows(static_cast<size_t>(rowBytes * h));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(rows.data() + rowBytes * y, bitmap.GetScanline(y), size_t(rowBytes));
    progress.ReportRow(y);
  }
  std::vector<uint8_t> packed(size_t(PackBitsBound(int64_t(rows.size()))));
  const int64_t n = PackBitsEncode(rows.data(), int64_t(rows.size()), packed.data());
  ASCII85WriteBuffer(packed.data(), n, data, total);
}

void BilevelFax(TIEBitmap& bitmap, bool g4, std::string& data, int64_t& total, TIOProgressRecord& progress) {
  TMemoryStream coded;
  FaxEncodePicture(bitmap, g4, coded, progress);
  ASCII85WriteBuffer(coded.Memory(), coded.GetSize(), data, total);
}

// Each channel of a row is packed and terminated on its own, because the page's read procedures
// open new filters at every call. The order of the pieces must match the order in which colorimage
// calls them: red, green, blue, row by row.
void ColorRunLength(TIEBitmap& bitmap, std::string& data, int64_t& total, TIOProgressRecord& progress) {
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  std::vector<uint8_t> channel(static_cast<size_t>(w));
  std::vector<uint8_t> packed(size_t(PackBitsBound(w)));
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    // Red, green, blue: bytes 2, 1, 0 of each stored pixel.
    for (int32_t c = 2; c >= 0; --c) {
      for (int32_t x = 0; x < w; ++x) channel[size_t(x)] = row[3 * size_t(x) + size_t(c)];
      const int64_t n = PackBitsEncode(channel.data(), w, packed.data());
      ASCII85WriteBuffer(packed.data(), n, data, total);
    }
    progress.ReportRow(y);
  }
}

int32_t ColorDct(TIEBitmap& bitmap, TIOParamsVals& params, std::string& data, int64_t& total,
                 TIOProgressRecord& progress) {
  TMemoryStream jpeg;
  const int32_t components = WritePageJpeg(jpeg, bitmap, params, progress);
  ASCII85WriteBuffer(jpeg.Memory(), jpeg.GetSize(), data, total);
  return components;
}

void Write(TStream& stream, std::string_view text, TIOProgressRecord& progress) {
  WriteOrAbort(stream, progress, text.data(), int64_t(text.size()));
}

}  // namespace

// Returns null, with the abort flag set, for unusable paper or a failed write. Otherwise the
// caller owns the context and passes it to the page and end calls.
std::unique_ptr<TIEPSContext> PostScriptBegin(TStream& stream, TIOParamsVals& params, TIOProgressRecord& progress) {
  if (!PaperOrAbort(params.PS_PaperWidth, params.PS_PaperHeight, progress)) return nullptr;
  auto context = std::make_unique<TIEPSContext>();
  std::string head;
  Line(head, "%!PS-Adobe-3.0");
  Line(head, "%%Creator: ViruzIv by VaRedoduveda");
  Line(head, "%%Title: " + PostScriptCommentText(params.PS_Title));
  Line(head, "%%CreationDate: " + PostScriptDate(int64_t(std::time(nullptr))));
  Line(head, "%%DocumentData: Clean7Bit");
  Line(head, "%%LanguageLevel: 2");
  // Taken before the count line is appended, so it points at that line's first byte. The stream's
  // own position is added because the document need not start at 0.
  context->PagesLinePos = stream.Position() + int64_t(head.size());
  Line(head, "%%Pages: " + PadRight(0, 6));
  std::string box = "%%BoundingBox: 0 0 ";
  // The upper corner is one less than the paper size: 595 x 842 gives "0 0 594 841".
  AppendDecimal(box, int64_t(params.PS_PaperWidth) - 1);
  box += ' ';
  AppendDecimal(box, int64_t(params.PS_PaperHeight) - 1);
  Line(head, box);
  Line(head, "%%EndComments");
  Line(head, "%%BeginProlog");
  // Opens the dictionary that receives the row strings defined by colour pages. The "end" in the
  // trailer closes it.
  Line(head, "10 dict begin");
  Line(head, "%%EndProlog");
  Write(stream, head, progress);
  context->EndPos = stream.Position();
  if (progress.IsAborting()) return nullptr;
  return context;
}

// Adds one page and leaves the context ready for the next. `source` stays unchanged, while
// `params` receives the bit depth and sample count of what is written.
void PostScriptAddPage(TIEPSContext& context, TStream& stream, TIEBitmap& source, TIOParamsVals& params,
                       TIOProgressRecord& progress) {
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* bitmap = PagePicture(source, converted, progress);
  if (!bitmap || !PaperOrAbort(params.PS_PaperWidth, params.PS_PaperHeight, progress)) return;
  // The counter is kept here rather than read back from the file, so a
  // stream that cannot be read still numbers its pages.
  const int32_t page = ++context.PageCount;
  // Overwrites the count line in place. The padding to six places keeps its length constant up to
  // 999999, so the header after it stays intact.
  stream.SetPosition(context.PagesLinePos);
  std::string pages;
  Line(pages, "%%Pages: " + PadRight(page, 6));
  Write(stream, pages, progress);

  const int32_t w = bitmap->GetWidth(), h = bitmap->GetHeight();
  const int32_t pw = params.PS_PaperWidth, ph = params.PS_PaperHeight;
  const bool bilevel = bitmap->GetPixelFormat() == ie1g;
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = bilevel ? 1 : 3;
  int32_t ow = 0, oh = 0;
  FitSize(w, h, pw, ph, ow, oh);

  std::string text, t;
  t = "%%Page: ";
  AppendDecimal(t, page);
  t += ' ';
  AppendDecimal(t, page);
  Line(text, t);
  // Moves the origin to the paper's top left corner; the negative vertical scale then makes the
  // picture grow downwards, so the first row lands on top. On paper 400 high with a fitted size of
  // 400 x 200, the picture spans heights 400 down to 200.
  t = "0 ";
  AppendDecimal(t, ph);
  Line(text, t + " translate");
  t.clear();
  AppendDecimal(t, ow);
  t += " -";
  AppendDecimal(t, oh);
  Line(text, t + " scale");
  t.clear();
  AppendDecimal(t, w);
  t += ' ';
  AppendDecimal(t, h);
  t += bilevel ? " 1" : " 8";
  Line(text, t);
  // Maps the unit square, just scaled to the fitted size, onto w x h samples.
  t = "[ ";
  AppendDecimal(t, w);
  t += " 0 0 ";
  AppendDecimal(t, h);
  Line(text, t + " 0 0 ]");

  progress.PerUnit = 100.0 / h;
  std::string data;
  // Only a first guess to save reallocations, capped at 8 MB; the string grows beyond it if
  // needed. A 1000 x 1000 picture reserves 250000 bytes if bilevel and 1000000 in colour.
  data.reserve(size_t(std::min<int64_t>(int64_t(w) * h * (bilevel ? 1 : 4) / 4, 8 << 20)));
  int64_t total = 0;
  const uint8_t compression = params.PS_Compression;
  if (bilevel && compression == 0) {
    Line(text, "currentfile /ASCII85Decode filter /RunLengthDecode filter");
    BilevelRunLength(*bitmap, data, total, progress);
  } else if (bilevel) {
    // 2 is G3 two-dimensional; so is 3 (DCT has no bilevel form), as in
    // the PDF writer; 1 and anything else G4.
    const bool g4 = compression != 2 && compression != 3;
    t = g4 ? "currentfile /ASCII85Decode filter << /K -1 /BlackIs1 true /Columns "
           : "currentfile /ASCII85Decode filter << /K 1 /BlackIs1 true /Columns ";
    AppendDecimal(t, w);
    // With EndOfBlock false the decoder stops by row count, so the height has to be given along
    // with the width.
    t += " /Rows ";
    AppendDecimal(t, h);
    t += " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> /CCITTFaxDecode filter";
    Line(text, t);
    BilevelFax(*bitmap, g4, data, total, progress);
  } else if (compression == 3) {
    Line(text, "currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    const int32_t components = ColorDct(*bitmap, params, data, total, progress);
    // "false" announces one data source with interleaved components, and the number must agree
    // with the JPEG just written.
    Line(text, components == 1 ? "false 1" : "false 3");
  } else {
    // One string of w bytes per channel: each readstring below fills its string with exactly one
    // row.
    for (const char* c : {"/rstr ", "/gstr ", "/bstr "}) {
      t = c;
      AppendDecimal(t, w);
      Line(text, t + " string def");
    }
    Line(text, "{currentfile /ASCII85Decode filter /RunLengthDecode filter rstr readstring pop}");
    Line(text, "{currentfile /ASCII85Decode filter /RunLengthDecode filter gstr readstring pop}");
    Line(text, "{currentfile /ASCII85Decode filter /RunLengthDecode filter bstr readstring pop}");
    // "true" announces a separate source for each of the three components, which are the
    // procedures above.
    Line(text, "true 3");
    ColorRunLength(*bitmap, data, total, progress);
  }
  // Nothing of the page itself has been written yet, so an abort during coding leaves no half page
  // behind.
  if (progress.IsAborting()) return;
  t = "%%BeginData:      ";
  AppendDecimal(t, total);
  Line(text, t + " ASCII Bytes");
  // The operator has to be the last line before the data, because currentfile starts reading right
  // after it.
  Line(text, bilevel ? "image" : "colorimage");

  // Rewriting the page count moved the stream back into the header, so the end must be sought
  // again.
  stream.SetPosition(context.EndPos);
  Write(stream, text, progress);
  Write(stream, data, progress);
  Write(stream, "%%EndData\r\nshowpage\r\n", progress);
  context.EndPos = stream.Position();
}

// Accepts a null context and releases the one it finishes, so a second call does nothing.
void PostScriptEnd(std::unique_ptr<TIEPSContext>& context, TStream& stream, TIOProgressRecord& progress) {
  if (!context) return;
  stream.SetPosition(context->EndPos);
  Write(stream, "%%Trailer\r\nend\r\n%%EOF\r\n", progress);
  context.reset();
}

void WritePostScript(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  std::unique_ptr<TIEPSContext> context = PostScriptBegin(stream, params, progress);
  if (!context) return;
  PostScriptAddPage(*context, stream, bitmap, params, progress);
  // After an abort the trailer is left out; the context is freed on return.
  if (progress.IsAborting()) return;
  PostScriptEnd(context, stream, progress);
}
