// One operation on one picture file, as a peer's command-line tool does it:
// read IN, do OP, write OUT, exit. The comparison scripts time this program
// the way they time the peers' tools (each operation less the same program
// copying the picture), so that both sides are measured alike, on the same
// files, with the same kind of output.
//
//   bench_same_work [--editor-save] [--jpeg-scale=N] [--tiff-compression=N] OP IN OUT [ARG...]
//
// IN and OUT are binary PNM (.ppm 8 or 16 bits, .pgm, .pbm out only, .pam
// CMYK in only), read and written here with one buffer each, or any other
// format through the IO component, started as the editor starts it (the
// format is the file name's extension). Saves go to the file stream directly: the
// editor's save (a temporary file, fsync, rename) is `--editor-save`, so
// that the plain save is the same work as a peer's. --jpeg-scale=N sets
// JPEG_Scale for the load (4: 1/8), --tiff-compression=N TIFF_Compression
// for a TIFF save (5: LZW, 4: G4). Saves use PNG compression level 6 and
// JPEG quality 90. Operations:
//
//   copy                              read and write only
//   red_as_gray                       the red samples as 8-bit gray, no
//                                     arithmetic: the base of operations
//                                     that write one channel
//   gray bw_threshold bw_ordered      pixel-format conversions, as the
//   palette_neuquant palette_mediancut  editor's Image > Format menu: no
//   rgb48_to_rgb24 cmyk_to_rgb24        dithering except bw_ordered
//   cielab
//   rot90 shears17.5 bicubic17.5      rotations, black background
//   icc SRC.icc DST.icc               perceptual, every row
//   blend B.ppm MODE                  B's pixels over IN's by blend MODE
//   compose B.ppm MODE                layer B at opacity 160 over layer IN
//   resize_linear W H | resize_bicubic W H   the area resampler: boxes
//                                     averaged when reducing
//   resize_filtered KERNEL W H        the filtered resampler; KERNEL:
//                                     lanczos3, mitchell, triangle
//   blur SIGMA                        gaussian blur
//   median N                          N x N median
//   brightness_contrast_saturation gamma hue negative proc_gray
//
// It prints the processor seconds of the operation alone (reading a second
// input included, reading IN and writing OUT not) as "operation_seconds S",
// for the comparison scripts' in-process column.
//
// Exit status 0 on success; 1 when a file cannot be read or written, or the
// operation fails; 2 for a wrong command line.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include "imageio/formatregistry.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieblend.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresample_area.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieresample_filtered.h"
#include "imagemodel/ierotate.h"
#include "imagemodel/iestreams.h"
#include "processing/ieblur.h"
#include "processing/iefilters.h"
#include "processing/ielayercompose.h"
#include "processing/ieproc.h"
#include "processing/ierotateinterp.h"

namespace {

bool HasSuffix(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsPnm(const std::string& path) {
  return HasSuffix(path, ".ppm") || HasSuffix(path, ".pgm") || HasSuffix(path, ".pbm") || HasSuffix(path, ".pam");
}

std::unique_ptr<TIEBitmap> NewBitmap(int32_t w, int32_t h, TIEPixelFormat format) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  if (!b->Allocate(w, h, format)) return nullptr;
  return b;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  data.resize(size > 0 ? size_t(size) : 0);
  const bool ok = size > 0 && std::fread(data.data(), 1, data.size(), f) == data.size();
  std::fclose(f);
  return ok;
}

// The header fields of a binary PNM: P5, P6 (WIDTH HEIGHT MAXVAL) or P7
// (WIDTH, HEIGHT, DEPTH, MAXVAL lines up to ENDHDR).
struct PnmHeader {
  char kind = 0;
  int64_t width = 0, height = 0, depth = 0, maxval = 0;
  size_t pixels = 0;  // offset of the first sample
};

// `d` holds the first bytes of a file of `fileSize` bytes.
bool ParsePnmHeader(const std::vector<uint8_t>& d, int64_t fileSize, PnmHeader& h) {
  if (d.size() < 3 || d[0] != 'P') return false;
  h.kind = char(d[1]);
  size_t p = 2;
  auto skipSpace = [&] {
    while (p < d.size() && (std::isspace(d[p]) || d[p] == '#'))
      if (d[p] == '#')
        while (p < d.size() && d[p] != '\n') ++p;
      else
        ++p;
  };
  auto number = [&](int64_t& v) {
    skipSpace();
    v = 0;
    const size_t start = p;
    while (p < d.size() && std::isdigit(d[p]) && v < (int64_t(1) << 40)) v = v * 10 + (d[p++] - '0');
    return p > start;
  };
  if (h.kind == '5' || h.kind == '6') {
    if (!number(h.width) || !number(h.height) || !number(h.maxval) || p >= d.size()) return false;
    h.depth = h.kind == '6' ? 3 : 1;
    h.pixels = p + 1;
  } else if (h.kind == '7') {
    const std::string text(d.begin(), d.begin() + int64_t(std::min<size_t>(d.size(), 512)));
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return false;
    auto field = [&](const char* name) {
      const size_t at = text.find(name);
      return at < end ? std::atoll(text.c_str() + at + std::strlen(name)) : 0;
    };
    h.width = field("WIDTH ");
    h.height = field("HEIGHT ");
    h.depth = field("DEPTH ");
    h.maxval = field("MAXVAL ");
    h.pixels = end + 7;
  } else {
    return false;
  }
  if (h.width <= 0 || h.height <= 0 || h.width > kMaxImageSide || h.height > kMaxImageSide) return false;
  const int64_t sampleBytes = h.maxval > 255 ? 2 : 1;
  return (h.maxval == 255 || h.maxval == 65535) && d.size() >= h.pixels &&
         fileSize - int64_t(h.pixels) >= h.width * h.height * h.depth * sampleBytes;
}

// P6 8-bit gives ie24RGB (blue, green, red), P6 16-bit ieRGB48, P5 ie8g and
// P7 with four samples ieCMYK.
// Rows are read and written one at a time through one row buffer, as the
// peers' PNM readers and writers do.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::unique_ptr<TIEBitmap> ReadPnm(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return nullptr;
  std::fseek(f.get(), 0, SEEK_END);
  const int64_t fileSize = std::ftell(f.get());
  std::fseek(f.get(), 0, SEEK_SET);
  std::vector<uint8_t> head(512);
  head.resize(std::fread(head.data(), 1, head.size(), f.get()));
  PnmHeader h;
  if (!ParsePnmHeader(head, fileSize, h) || std::fseek(f.get(), long(h.pixels), SEEK_SET) != 0) return nullptr;
  const bool wide = h.maxval > 255;
  TIEPixelFormat format;
  if (h.depth == 3)
    format = wide ? ieRGB48 : ie24RGB;
  else if (h.depth == 1 && !wide)
    format = ie8g;
  else if (h.depth == 4 && !wide)
    format = ieCMYK;
  else
    return nullptr;
  auto b = NewBitmap(int32_t(h.width), int32_t(h.height), format);
  if (!b) return nullptr;
  const size_t rowBytes = size_t(h.width * h.depth) * (wide ? 2 : 1);
  std::vector<uint8_t> buffer(rowBytes);
  for (int32_t y = 0; y < b->Height; ++y) {
    if (std::fread(buffer.data(), 1, rowBytes, f.get()) != rowBytes) return nullptr;
    const uint8_t* s = buffer.data();
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    if (format == ie24RGB) {
      for (size_t x = 0; x < size_t(h.width); ++x, s += 3) {
        row[3 * x] = s[2];
        row[3 * x + 1] = s[1];
        row[3 * x + 2] = s[0];
      }
    } else if (format == ieRGB48) {
      auto* w = reinterpret_cast<uint16_t*>(row);
      for (size_t i = 0; i < size_t(h.width) * 3; ++i) w[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
    } else {
      std::memcpy(row, s, rowBytes);
    }
  }
  return b;
}

// ie24RGB and ieCIELab as P6 (three bytes a pixel, Lab's as they are),
// ieRGB48 as 16-bit P6, ie8g as P5, ie1g as P4, ieCMYK as P7.
bool WritePnm(TIEBitmap& b, const std::string& path) {
  const TIEPixelFormat f = b.PixelFormat;
  const char* magic;
  int64_t rowBytes;
  if (f == ie24RGB || f == ieCIELab) {
    magic = "P6";
    rowBytes = int64_t(b.Width) * 3;
  } else if (f == ieRGB48) {
    magic = "P6";
    rowBytes = int64_t(b.Width) * 6;
  } else if (f == ie8g) {
    magic = "P5";
    rowBytes = b.Width;
  } else if (f == ie1g) {
    magic = "P4";
    rowBytes = (int64_t(b.Width) + 7) / 8;
  } else if (f == ieCMYK) {
    magic = "P7";
    rowBytes = int64_t(b.Width) * 4;
  } else {
    std::fprintf(stderr, "no PNM form for this pixel format\n");
    return false;
  }
  const std::string size = std::to_string(b.Width) + " " + std::to_string(b.Height);
  const std::string header = f == ieCMYK
                                 ? "P7\nWIDTH " + std::to_string(b.Width) + "\nHEIGHT " + std::to_string(b.Height) +
                                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"
                                 : std::string(magic) + "\n" + size +
                                       (f == ie1g      ? "\n"
                                        : f == ieRGB48 ? "\n65535\n"
                                                       : "\n255\n");
  File file(std::fopen(path.c_str(), "wb"));
  if (!file || std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(rowBytes));
  uint8_t* d = buffer.data();
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* s = static_cast<const uint8_t*>(b.GetScanline(y));
    if (f == ie24RGB) {
      for (int64_t x = 0; x < b.Width; ++x) {
        d[3 * x] = s[3 * x + 2];
        d[3 * x + 1] = s[3 * x + 1];
        d[3 * x + 2] = s[3 * x];
      }
    } else if (f == ieRGB48) {
      const auto* w = reinterpret_cast<const uint16_t*>(s);
      for (int64_t i = 0; i < int64_t(b.Width) * 3; ++i) {
        d[2 * i] = uint8_t(w[i] >> 8);
        d[2 * i + 1] = uint8_t(w[i]);
      }
    } else if (f == ie1g) {
      for (int64_t i = 0; i < rowBytes; ++i) d[i] = uint8_t(~s[i]);  // PBM: 1 is black
    } else {
      std::memcpy(d, s, size_t(rowBytes));
    }
    if (std::fwrite(d, 1, size_t(rowBytes), file.get()) != size_t(rowBytes)) return false;
  }
  return std::fclose(file.release()) == 0;
}

std::unique_ptr<TIEBitmap> Read(const std::string& path, int jpegScale) {
  if (IsPnm(path)) return ReadPnm(path);
  auto b = NewBitmap(1, 1, ie24RGB);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(b.get());
  io.Params->JPEG_Scale = uint8_t(jpegScale);
  io.LoadFromFile(path);
  if (io.Aborting) return nullptr;
  return b;
}

bool Write(TIEBitmap& b, const std::string& path, bool editorSave, int tiffCompression) {
  if (IsPnm(path)) return WritePnm(b, path);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&b);
  if (tiffCompression >= 0) io.Params->TIFF_Compression = uint8_t(tiffCompression);
  io.Params->PNG_Compression = 6;
  io.Params->JPEG_Quality = 90;
  if (editorSave) {
    io.SaveToFile(path);
  } else {
    const TIOFileType type = FileTypeOfExtension(ExtractFileExt(path));
    if (type == ioUnknown) return false;
    TIEWideFileStream out(path, fmCreate);
    io.SaveToStream(out, type);
  }
  return !io.Aborting;
}

bool Convert(TIEBitmap& b, TIEPixelFormat to, int bw, int method) {
  b.BWConversion = uint8_t(bw);
  QuantizerMethod = method;
  return b.SetPixelFormat(to);
}

// The red samples of an ie24RGB picture as ie8g.
bool RedAsGray(std::unique_ptr<TIEBitmap>& b) {
  if (b->PixelFormat != ie24RGB) return false;
  auto out = NewBitmap(b->Width, b->Height, ie8g);
  if (!out) return false;
  for (int32_t y = 0; y < b->Height; ++y) {
    const auto* s = static_cast<const uint8_t*>(b->GetScanline(y));
    auto* d = static_cast<uint8_t*>(out->GetScanline(y));
    for (int32_t x = 0; x < b->Width; ++x) d[x] = s[3 * x + 2];
  }
  b = std::move(out);
  return true;
}

bool Transform(TIEBitmap& b, const std::string& from, const std::string& to) {
  std::vector<uint8_t> a, c;
  TIEICC src, dst;
  if (!ReadFile(from, a) || !ReadFile(to, c) || !src.LoadFromBuffer(a.data(), int64_t(a.size())) ||
      !dst.LoadFromBuffer(c.data(), int64_t(c.size())))
    return false;
  auto out = NewBitmap(b.Width, b.Height, ie24RGB);
  if (!out) return false;
  for (int32_t y = 0; y < b.Height; ++y)
    if (!src.TransformRow(dst, iccBGR8, iccBGR8, 0, 0, b.GetScanline(y), out->GetScanline(y), b.Width)) return false;
  b.Assign(*out);
  return true;
}

bool Blend(TIEBitmap& b, const std::string& topPath, int mode) {
  auto top = ReadPnm(topPath);
  if (!top || top->Width != b.Width || top->Height != b.Height || mode < 0 || mode >= kBlendOperationCount)
    return false;
  for (int32_t y = 0; y < b.Height; ++y)
    BlendRow(static_cast<const TRGB*>(top->GetScanline(y)), static_cast<TRGB*>(b.GetScanline(y)), b.Width,
             TIEBlendOperation(mode));
  return true;
}

bool Compose(std::unique_ptr<TIEBitmap>& b, const std::string& topPath, int mode) {
  auto top = ReadPnm(topPath);
  if (!top || mode < 0 || mode >= kBlendOperationCount) return false;
  TIELayer lower(nullptr, b.release(), true);
  TIELayer upper(nullptr, top.release(), true);
  upper.BlendOperation = TIEBlendOperation(mode);
  upper.Opacity = 160;
  b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  return ComposeLayerPair(lower, upper, nullptr, *b, rfNone, 0, false);
}

bool Resize(std::unique_ptr<TIEBitmap>& b, int32_t w, int32_t h, bool bicubic) {
  auto out = NewBitmap(w, h, ie24RGB);
  if (!out) return false;
  const bool ok =
      bicubic ? AreaResample8(*b, *out, true, nullptr, nullptr) : FastLinearResample(*b, *out, nullptr, nullptr);
  b = std::move(out);
  return ok;
}

bool ResizeFiltered(std::unique_ptr<TIEBitmap>& b, const std::string& kernel, int32_t w, int32_t h) {
  const TResampleFilter f = kernel == "lanczos3"   ? rfLanczos3
                            : kernel == "mitchell" ? rfMitchell
                            : kernel == "triangle" ? rfTriangle
                                                   : rfNone;
  auto out = NewBitmap(w, h, ie24RGB);
  if (f == rfNone || !out || !FilteredResample(*b, *out, f, nullptr, nullptr)) return false;
  b = std::move(out);
  return true;
}

bool Process(TIEBitmap& b, const std::function<void(TViruzIvProc&)>& op) {
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(&b);
  proc.AutoUndo = false;
  op(proc);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_same_work [--editor-save] [--jpeg-scale=N] [--tiff-compression=N] OP IN OUT [ARG...] (see "
               "the source's head)\n");
  return 2;
}

int Run(std::vector<std::string> args) {
  bool editorSave = false;
  int jpegScale = 1, tiffCompression = -1;
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--editor-save")
      editorSave = true;
    else if (args[0].rfind("--jpeg-scale=", 0) == 0)
      jpegScale = std::atoi(args[0].c_str() + 13);
    else if (args[0].rfind("--tiff-compression=", 0) == 0)
      tiffCompression = std::atoi(args[0].c_str() + 19);
    else
      return Usage();
    args.erase(args.begin());
  }
  if (args.size() < 3) return Usage();
  const std::string op = args[0], in = args[1], out = args[2];
  auto arg = [&](size_t i) { return i + 3 < args.size() ? args[i + 3] : std::string(); };
  auto num = [&](size_t i) { return std::atoi(arg(i).c_str()); };
  BuildFileFormatRegistry();

  auto b = Read(in, jpegScale);
  if (!b) {
    std::fprintf(stderr, "cannot read %s\n", in.c_str());
    return 1;
  }
  timespec start{}, end{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  bool ok = true;
  if (op == "copy") {
  } else if (op == "red_as_gray") {
    ok = RedAsGray(b);
  } else if (op == "gray") {
    ok = Convert(*b, ie8g, 1, -1);
  } else if (op == "bw_threshold") {
    ok = Convert(*b, ie1g, 1, -1);
  } else if (op == "bw_ordered") {
    ok = Convert(*b, ie1g, 0, -1);
  } else if (op == "palette_neuquant") {
    ok = Convert(*b, ie8p, 1, 0);
  } else if (op == "palette_mediancut") {
    ok = Convert(*b, ie8p, 1, 1);
  } else if (op == "rgb48_to_rgb24" || op == "cmyk_to_rgb24") {
    ok = Convert(*b, ie24RGB, 1, -1);
  } else if (op == "cielab") {
    ok = Convert(*b, ieCIELab, 1, -1);
  } else if (op == "rot90") {
    RotateBitmap(*b, true, nullptr, nullptr, TRGB{}, 90);
  } else if (op == "shears17.5") {
    RotateBitmap(*b, true, nullptr, nullptr, TRGB{}, 17.5);
  } else if (op == "bicubic17.5") {
    RotateInterpolated24(*b, 0, 2, nullptr, nullptr, 17.5);
  } else if (op == "icc") {
    ok = Transform(*b, arg(0), arg(1));
  } else if (op == "blend") {
    ok = Blend(*b, arg(0), num(1));
  } else if (op == "compose") {
    ok = Compose(b, arg(0), num(1));
  } else if (op == "resize_linear" || op == "resize_bicubic") {
    ok = num(0) > 0 && num(1) > 0 && Resize(b, num(0), num(1), op == "resize_bicubic");
  } else if (op == "resize_filtered") {
    ok = num(1) > 0 && num(2) > 0 && ResizeFiltered(b, arg(0), num(1), num(2));
  } else if (op == "blur") {
    ok = num(0) > 0 && GaussianBlur(*b, num(0), nullptr, nullptr);
  } else if (op == "median") {
    ok = num(0) > 0 && MedianFilterCore(*b, num(0), num(0), 50, 50, 1, 50, 0, nullptr, nullptr);
  } else if (op == "brightness_contrast_saturation") {
    ok = Process(*b, [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(10, 20, 30); });
  } else if (op == "gamma") {
    ok = Process(*b, [](TViruzIvProc& p) { p.GammaCorrect(1.8); });
  } else if (op == "hue") {
    ok = Process(*b, [](TViruzIvProc& p) { p.HSLvar(30, 0, 0); });
  } else if (op == "negative") {
    ok = Process(*b, [](TViruzIvProc& p) { p.Negative(); });
  } else if (op == "proc_gray") {
    ok = Process(*b, [](TViruzIvProc& p) { p.ConvertToGray(); });
  } else {
    return Usage();
  }
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", op.c_str());
    return 1;
  }
  if (op != "copy")
    std::printf("operation_seconds %.6f\n",
                double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9);
  if (!Write(*b, out, editorSave, tiffCompression)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ViruzIvIOInitialization();
    const int result = Run(std::vector<std::string>(argv + 1, argv + argc));
    ViruzIvIOFinalization();
    return result;
  } catch (const std::exception& e) {  // a file that cannot be opened
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
