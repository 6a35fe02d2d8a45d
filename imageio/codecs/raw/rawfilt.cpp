#include "imageio/codecs/raw/rawfilt.h"

#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <strings.h>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/raw/rawbounds.h"
#include "imageio/codecs/raw/rawciff.h"
#include "imageio/codecs/raw/rawdatastream.h"
#include "imageio/codecs/raw/rawfuji.h"
#include "imageio/codecs/raw/rawoutput.h"
#include "imageio/codecs/tiff/exifblock.h"
#include "imageio/ioparams.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "processing/iehistogram.h"

namespace {

// The decoder with the red and blue multipliers applied on top of the
// white balance it chose (the library only offers to replace the balance).
class Decoder final : public LibRaw {
 public:
  Decoder() : LibRaw(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK) {}
  float redScale = 1, blueScale = 1;

 protected:
  void scale_colors_loop(float scale_mul[4]) override {
    scale_mul[0] *= redScale;
    scale_mul[2] *= blueScale;
    LibRaw::scale_colors_loop(scale_mul);
  }
};

// The decoder runs its loops on a team of threads (OpenMP). For a small
// picture the team costs more than the loops: every loop waits for all its
// threads to be scheduled, which on a busy machine takes longer than the
// work. Pictures below this many sensor pixels are decoded on the calling
// thread alone.
constexpr int64_t kThreadedRawPixels = 640 * 480;

// One thread for the decoder's loops started from this thread while it
// lives, when asked (the count is the calling thread's own setting).
class TSingleThreadedDecoding {
 public:
  explicit TSingleThreadedDecoding(bool single) : saved_(single ? omp_get_max_threads() : 0) {
    if (single) omp_set_num_threads(1);
  }
  ~TSingleThreadedDecoding() {
    if (saved_ > 0) omp_set_num_threads(saved_);
  }
  TSingleThreadedDecoding(const TSingleThreadedDecoding&) = delete;
  TSingleThreadedDecoding& operator=(const TSingleThreadedDecoding&) = delete;

 private:
  const int saved_;
};

// The decoder's stages as the reader's progress; an abort asked for by the
// caller cancels the decoding.
int OnDecoderProgress(void* data, enum LibRaw_progress stage, int, int) {
  TIOProgressRecord& progress = *static_cast<TIOProgressRecord*>(data);
  if (progress.fOnProgress) {
    if (stage == LIBRAW_PROGRESS_SCALE_COLORS) progress.fOnProgress(progress.Sender, 70);
    if (stage == LIBRAW_PROGRESS_CONVERT_RGB) progress.fOnProgress(progress.Sender, 85);
  }
  return progress.IsAborting() ? 1 : 0;
}

void Report(TIOProgressRecord& progress, int32_t percent) {
  if (progress.fOnProgress) progress.fOnProgress(progress.Sender, percent);
}

bool HasPicture(const TIOParamsVals& params) { return params.EXIF_Bitmap && !params.EXIF_Bitmap->IsEmpty(); }

// Step 1 of a read: the EXIF block of a TIFF-based file, else the heap of
// a CRW file.
void ReadMetadata(TStream& stream, TIOParamsVals& params) {
  TIEBufferedReadStream view(stream, 0x2000, true);
  const int64_t exif = FindRAWEXIFBlock(view);
  if (exif >= 0) {
    view.SetPosition(exif);
    // The block's resolution becomes the picture's (the IO component gives
    // the default one only to files that state none).
    LoadEXIFFromStream(view, params);
  } else {
    ReadCiffMetadata(view, params);
  }
}

// The decoder knows its cameras' files by a signature in the first bytes,
// by a few layouts recognised by a size field, or (headerless sensor
// dumps) by their exact size, the smallest of which is about 61 KB.
// Anything else is not worth building the decoder for: that costs more
// than all the other content tests together.
constexpr uint64_t kSmallestHeaderlessRaw = 60000;

// Below that size, a file that begins like a TIFF file reaches the camera
// through its directories only: the decoder reads the first one (whatever
// the magic number) and gives up on one that lies outside the file or
// claims more than 512 entries.
bool TiffChainStartsInside(const TIEProbeSource& src, bool little) {
  std::array<uint8_t, 4> field{};
  if (!src.ReadExact(4, field)) return false;
  const uint64_t offset = little ? GetLe32(field.data()) : GetBe32(field.data());
  std::array<uint8_t, 2> count{};
  if (offset == 0 || !src.ReadExact(offset, count)) return false;
  return (little ? GetLe16(count.data()) : GetBe16(count.data())) <= 512;
}

// And one that begins like a JPEG file through a segment before the scan
// whose data hold, 6 bytes in, a TIFF header ("II", "MM": an EXIF block)
// or a CRW heap ("HEAP" either way round). The walk is the decoder's: a
// marker must follow each segment at once.
bool JpegSegmentHoldsCameraData(const TIEProbeSource& src) {
  uint64_t at = 2;
  for (;;) {
    std::array<uint8_t, 4> marker{};
    if (!src.ReadExact(at, marker) || marker[0] != 0xFF || marker[1] == 0xDA) return false;
    std::array<uint8_t, 10> data{};
    const size_t got = src.ReadAt(at + 4, data);
    const std::string_view s(reinterpret_cast<const char*>(data.data()), got);
    if (got >= 8 && (s.substr(6, 2) == "II" || s.substr(6, 2) == "MM")) return true;
    if (got >= 10 && (s.substr(6, 4) == "HEAP" || s.substr(6, 4) == "PAEH")) return true;
    const uint16_t length = GetBe16(marker.data() + 2);
    if (length < 2) return false;
    at += 2 + length;
  }
}

}  // namespace

bool MayBeRawSource(const TIEProbeSource& src) {
  const uint64_t size = src.Size();
  if (size >= kSmallestHeaderlessRaw) return true;
  std::array<uint8_t, 64> head{};
  const size_t got = src.ReadAt(0, head);
  if (got < 32) return false;
  const auto at = [&](size_t offset, std::string_view sig) {
    return offset + sig.size() <= got && std::memcmp(head.data() + offset, sig.data(), sig.size()) == 0;
  };
  const std::string_view first(reinterpret_cast<const char*>(head.data()), 32);
  // Phase One ("IIII" / "MMMM" within the first 32 bytes), TIFF-based
  // files and CRW heaps ("II" / "MM"), JPEG-framed files (those two as
  // above: what fails there may still be one of the files below).
  if (first.find("IIII") != first.npos || first.find("MMMM") != first.npos) return true;
  if ((at(0, "II") || at(0, "MM")) && (at(6, "HEAPCCDR") || TiffChainStartsInside(src, head[0] == 'I'))) return true;
  if (at(0, "\xFF\xD8") && JpegSegmentHoldsCameraData(src)) return true;
  // The rest of the signatures: Contax (reversed maker name), Logitech,
  // Apple QuickTake, Fujifilm, RIFF, Canon CR3, Sinar, Nokia, ARRI, Red,
  // Rollei, Sinar IA, Minolta, Sigma, Phantom, Broadcom.
  static constexpr std::string_view kAt0[] = {std::string_view("PXN\0", 4),
                                              std::string_view("qktk\0", 5),
                                              std::string_view("qktn\0", 5),
                                              "FUJIFILM",
                                              "RIFF",
                                              std::string_view("\0\x01\0\x01\0@", 6),
                                              "NOKIARAW",
                                              "ARRI",
                                              "XPDS",
                                              "DSC-Image",
                                              "PWAD",
                                              std::string_view("\0MRM", 4),
                                              "FOVb",
                                              "CI",
                                              "BRCM"};
  for (const std::string_view sig : kAt0)
    if (at(0, sig)) return true;
  if (at(25, "ARECOYK") || at(4, "ftypcrx ") || at(4, "RED1")) return true;
  // SMaL: its size, little-endian, after a version byte at 2 (and 5 more
  // bytes when the version is 6).
  const auto le32 = [&](size_t offset) { return offset + 4 <= got ? uint64_t(GetLe32(head.data() + offset)) : ~0ull; };
  if (le32(3) == size || (head[2] == 6 && le32(8) == size)) return true;
  return false;
}

namespace {

std::string Text(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// The library we link (LibRaw 0.20) lengthens a Hasselblad's model name in
// its own 64-byte fields without a room check: the sensor's name (up to 7
// characters) goes onto the model, the file kind ("-3FR", "-FFF") onto a
// copy of it. The model text is the file's (up to 63 characters), so a long
// one in a file that names Hasselblad overruns the field, and the library,
// built fortified, ends the process. The format sets no such limit; files
// that name Hasselblad in their maker or model text and whose model text is
// longer than the library has room for are refused here, as soon as the
// decoder has read the text. The cameras' own model names are far shorter.
constexpr size_t kLongestHasselbladModel = sizeof(libraw_iparams_t::model) - 1 - 7 - 4;

bool ModelOverrunsDecoder(const libraw_iparams_t& id) {
  if (strnlen(id.model, sizeof id.model) <= kLongestHasselbladModel) return false;
  const auto names = [](const char* s, size_t n) {
    std::string text = Text(s, n);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find("hasselblad") != std::string::npos;
  };
  return names(id.make, sizeof id.make) || names(id.model, sizeof id.model);
}

// The library we link (LibRaw 0.20, as Debian builds it) reads the 36
// colours of a 6 x 6 colour filter pattern (an X-Trans sensor's, in a
// CFAPattern entry or Kodak's tag 64777 with a count of 36) through a loop
// its compiler left without an end: it writes the rest of the file, and
// then an endless run of the end-of-data value, over the decoder's own
// fields, until the input fails and the decoder frees what was written
// there as pointers. A 1.4 KB file ends the process that way. Only when a
// 6 x 6 pattern is already known does the library take another, bounded
// loop. So the entry is refused the moment its count has been read: the
// decoder reads a directory entry's tag, type and count as a 2-, a 2- and
// a 4-byte read, and the count read is the one that ends at the loop.
bool SixBySixPatternAhead(const TRawDataStream& data, int64_t at, uint64_t bytes, const libraw_iparams_t& id) {
  if (bytes != 4 || at < 4 || id.filters == 9) return false;
  // The count first: 36 in either byte order.
  std::array<uint8_t, 4> count{};
  if (data.PeekAt(at, count) != count.size() || (GetLe32(count.data()) != 36 && GetBe32(count.data()) != 36))
    return false;
  std::array<uint8_t, 8> entry{};
  if (data.PeekAt(at - 4, entry) != entry.size()) return false;
  const uint16_t tagLe = uint16_t(entry[0] | entry[1] << 8), tagBe = uint16_t(entry[0] << 8 | entry[1]);
  const uint32_t countLe = GetLe32(&entry[4]);
  const uint32_t countBe = GetBe32(&entry[4]);
  const auto pattern = [](uint16_t tag) { return tag == 33422 || tag == 64777; };
  return (pattern(tagLe) && countLe == 36) || (pattern(tagBe) && countBe == 36);
}

// The refusals' texts, as "it ..., which Lumaforge does not read" says them.
constexpr const char* kLongHasselbladModelText =
    "is a Hasselblad file whose model name is longer than the camera-RAW decoder holds";
constexpr const char* kSixBySixPatternText = "is a camera file with a 6 x 6 (X-Trans) colour filter pattern";

// The decoder's identification of the file `data` holds: false for a file
// it does not know or could not read, or one refused above (the stream's
// Refusal() then says why).
bool Identify(Decoder& decoder, TRawDataStream& data) {
  data.SetReadCheck([&decoder, &data](int64_t at, uint64_t bytes) -> std::string {
    const libraw_iparams_t& id = decoder.imgdata.idata;
    if (ModelOverrunsDecoder(id)) return kLongHasselbladModelText;
    if (SixBySixPatternAhead(data, at, bytes, id)) return kSixBySixPatternText;
    return {};
  });
  const bool known = decoder.open_datastream(&data) == LIBRAW_SUCCESS && !data.Exhausted();
  data.SetReadCheck({});
  return known;
}

void Decode(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TIOProgressRecord& progress);

// The decoder's memory as the load's budget has it: the sensor data (two
// bytes a sample, four samples a pixel for pictures that are not a
// mosaic) and the picture it makes of them (four 16-bit samples a pixel).
int64_t DecoderBytes(const libraw_image_sizes_t& sizes, bool mosaic, bool halfSize) {
  const int64_t raw = int64_t(sizes.raw_width) * sizes.raw_height * 2 * (mosaic ? 1 : 4);
  const int64_t shrink = halfSize && mosaic ? 4 : 1;
  return raw + int64_t(sizes.width) * sizes.height * 8 / shrink;
}

// The decoder refused an allocation of its own: "too large", in the
// budget's words where there is one.
void AbortTooLarge(TIOProgressRecord& progress, int64_t bytes) {
  if (TIEResourceBudget* budget = CurrentResourceBudget())
    progress.Abort(iearTooLarge,
                   TIEResourceBudget::MemoryText(budget->Committed() + bytes, budget->Limits().MaxMemory));
  else
    progress.Abort(iearTooLarge);
}

// Why the decoder stopped, from its result code; `exhausted`: the input
// failed first (see TRawDataStream); `cut`: a read found the end of the
// data, which makes an input fault the file's being incomplete.
void AbortForDecoder(TIOProgressRecord& progress, int result, bool exhausted, bool cut, const libraw_iparams_t& id,
                     int64_t bytes) {
  if (exhausted) {
    progress.Abort(iearTruncated);
    return;
  }
  switch (result) {
    case LIBRAW_FILE_UNSUPPORTED:
    case LIBRAW_NOT_IMPLEMENTED: {
      std::string camera = Text(id.make, sizeof id.make) + " " + Text(id.model, sizeof id.model);
      if (camera == " ")
        camera = "its camera";
      else
        camera = "the " + camera;
      progress.Abort(iearUnsupported, "uses the sensor data format of " + camera);
      return;
    }
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_TOO_BIG:
    case LIBRAW_MEMPOOL_OVERFLOW:
      AbortTooLarge(progress, bytes);
      return;
    case LIBRAW_CANCELLED_BY_CALLBACK:
      progress.Abort(iearCancelled);
      return;
    case LIBRAW_IO_ERROR:
      progress.Abort(iearTruncated);
      return;
    default:
      if (cut)
        progress.Abort(iearTruncated);
      else
        progress.Abort(iearDamaged, "has sensor data the raw decoder cannot decode");
      return;
  }
}

void ReadRaw(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TIOProgressRecord& progress) {
  const int64_t start = stream.Position();
  // A parameters-only read never touches the bitmap, with or without the
  // thumbnail option.
  if (params.RAW_LoadEXIFThumbnail && !paramsOnly) {
    if (params.EXIF_Bitmap) params.EXIF_Bitmap->FreeImage(true);
    params.SetRAWLoadEXIFThumbnail(false);
    ReadRaw(stream, bitmap, params, true, progress);
    params.SetRAWLoadEXIFThumbnail(true);
    if (progress.IsAborting()) return;
    if (HasPicture(params)) {
      if (!bitmap.Assign(*params.EXIF_Bitmap)) progress.Abort(iearTooLarge);
      return;
    }
    stream.SetPosition(start);
  }
  ReadMetadata(stream, params);
  stream.SetPosition(start);
  Decode(stream, bitmap, params, paramsOnly, progress);
}

void Decode(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TIOProgressRecord& progress) {
  const bool autoAdjust = params.RAW_AutoAdjustColors && HasPicture(params);
  const float gamma = float(params.RAW_Gamma);
  const float bright = autoAdjust ? 0.5f : float(params.RAW_Bright);

  // Data the decoder cannot know is refused before it is built.
  TIEStreamProbeSource source(stream);
  if (source.Size() == 0) {
    progress.Abort(iearTruncated);  // nothing of the file came
    return;
  }
  if (!MayBeRawSource(source)) {
    // No camera's file, or not a picture at all.
    progress.Abort(iearDamaged, "has no camera raw file's signature");
    return;
  }
  auto decoder = std::make_unique<Decoder>();
  libraw_output_params_t& o = decoder->imgdata.params;
  o.half_size = params.RAW_HalfSize;
  o.four_color_rgb = params.RAW_FourColorRGB;
  o.use_auto_wb = params.RAW_UseAutoWB;
  o.use_camera_wb = params.RAW_UseCameraWB;
  o.user_qual = 0;  // bilinear demosaicing, always
  o.bright = bright;
  // The output stage below straightens Fuji pictures and repeats rows of
  // cameras with non-square pixels itself.
  o.use_fuji_rotate = 0;
  decoder->redScale = std::isfinite(params.RAW_RedScale) ? float(params.RAW_RedScale) : 1.0f;
  decoder->blueScale = std::isfinite(params.RAW_BlueScale) ? float(params.RAW_BlueScale) : 1.0f;
  decoder->set_progress_handler(&OnDecoderProgress, &progress);
  // The decoder's own allocation limit follows the load's budget (never
  // above the library's default).
  if (const TIEResourceBudget* budget = CurrentResourceBudget())
    o.max_raw_memory_mb =
        unsigned(std::clamp<int64_t>(budget->Available() >> 20, 1, int64_t(LIBRAW_MAX_ALLOC_MB_DEFAULT)));

  TRawDataStream data(source, 1 << 16, progress.Aborting);
  if (!Identify(*decoder, data)) {
    // A file the decoder does not know is told apart from a cut one only
    // by where its reads ended.
    if (!data.Refusal().empty())
      progress.Abort(iearUnsupported, data.Refusal());
    else if (data.Exhausted() || data.ReachedEnd())
      progress.Abort(iearTruncated);
    else
      progress.Abort(iearDamaged, "holds no camera data the raw decoder recognises");
    return;
  }
  const libraw_iparams_t& id = decoder->imgdata.idata;
  const libraw_image_sizes_t& sizes = decoder->imgdata.sizes;
  params.RAW_Camera = Text(id.make, sizeof id.make) + " " + Text(id.model, sizeof id.model) + " " +
                      Text(decoder->imgdata.color.model2, sizeof decoder->imgdata.color.model2);
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  params.Width = int32_t(sizes.width) - 2;
  params.Height = int32_t(sizes.height) - 2;
  if (paramsOnly) return;

  const int64_t rawBytes = int64_t(sizes.raw_width) * sizes.raw_height * 2;
  if (!ClaimJustified(rawBytes, data.size(), kRawMaxBytesPerFileByte)) {
    progress.Abort(iearTruncated);
    return;
  }
  const bool mosaic = id.filters != 0;
  const bool shrink = params.RAW_HalfSize && mosaic;
  // The sensor's pixels and the decoder's memory are held to the load's
  // limits before it unpacks anything.
  const int64_t decoderBytes = DecoderBytes(sizes, mosaic, params.RAW_HalfSize);
  TIEResourceCharge decoderCharge;
  if (TIEResourceBudget* budget = CurrentResourceBudget();
      budget && (!budget->AllowPixels(sizes.raw_width, sizes.raw_height) || !decoderCharge.Charge(decoderBytes)))
    return;  // the budget reported the refusal
  const bool fuji = strcasecmp(Text(id.make, sizeof id.make).c_str(), "FUJIFILM") == 0;
  const TSingleThreadedDecoding threads(int64_t(sizes.raw_width) * sizes.raw_height < kThreadedRawPixels);
  int result = decoder->unpack();
  if (result == LIBRAW_SUCCESS && !data.Exhausted()) result = decoder->dcraw_process();
  if (result != LIBRAW_SUCCESS || data.Exhausted() || !decoder->imgdata.image) {
    AbortForDecoder(progress, result, data.Exhausted(), data.ReachedEnd(), id, decoderBytes);
    return;
  }
  const bool turned = decoder->imgdata.rawdata.ioparams.fuji_width != 0;
  const bool damaged = decoder->error_count() > 0;
  const bool cut = data.ReachedEnd();

  const TRawPicture picture{decoder->imgdata.image, sizes.iwidth, sizes.iheight};
  const int64_t pixels = int64_t(picture.width) * picture.height;
  TRawHistogram histogram;
  RawBrightness(picture, histogram);
  const double white = RawWhitePoint(histogram, pixels, fuji ? 0.005 : 0.01);
  const bool native = params.IsNativePixelFormat;
  const std::vector<double> table = RawGammaTable(gamma, bright, white, native, &histogram);

  // Non-square pixels: the short side's pixels are repeated (1 or 2 times).
  TRawOutputShape shape;
  shape.trim = mosaic && !shrink ? 1 : 0;
  const double aspect = sizes.pixel_aspect;
  if (aspect > 0 && aspect < 1) shape.ymag = std::clamp(int32_t(std::lround(1 / aspect)), 1, 2);
  if (aspect > 1) shape.xmag = std::clamp(int32_t(std::lround(aspect)), 1, 2);
  params.BitsPerSample = native ? 16 : 8;
  params.SamplesPerPixel = 3;
  // The shapes the decoder delivers always leave a picture: what fails
  // here is the memory.
  if (!RawWriteRows(picture, table, shape, native ? ieRGB48 : ie24RGB, bitmap, progress)) {
    progress.Abort(iearTooLarge);
    return;
  }
  decoder->recycle();
  decoderCharge.Reset();
  Report(progress, 90);
  if (turned && !UnrotateFujiBitmap(bitmap) && bitmap.IsEmpty()) {
    progress.Abort(iearTooLarge);
    return;
  }
  if (autoAdjust) MatchHistogram(*params.EXIF_Bitmap, bitmap);
  // The decoder went on past faults in the sensor data; what it made of
  // them stays. Faults where the data ran out are the file's end.
  if (damaged && cut)
    progress.Abort(iearTruncated);
  else if (damaged)
    progress.Abort(iearDamaged, "has faults in its sensor data");
  Report(progress, 100);
}

// The maker-note block of a CRW file's records: a count, 12-byte entries
// of 16-bit values, then their data.
void BuildMakerNote(TStream& stream, const std::vector<TCiffMakerRecord>& records, TIETagsHandler& note) {
  std::vector<const TCiffMakerRecord*> kept;
  int64_t total = 0;
  for (const TCiffMakerRecord& r : records) {
    if (kept.size() == 0xFFFF || total + 12 + r.Data.Size > kRawMaxMakerNoteBytes) break;
    kept.push_back(&r);
    total += 12 + r.Data.Size;
  }
  std::vector<uint8_t> block(2 + 12 * kept.size());
  PutLe16(block.data(), uint16_t(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) {
    const TCiffMakerRecord& r = *kept[i];
    uint8_t* e = block.data() + 2 + 12 * i;
    PutLe16(e, r.Tag);
    PutLe16(e + 2, 3);
    PutLe32(e + 4, uint32_t(r.Data.Size / 2));
    PutLe32(e + 8, uint32_t(block.size()));
    const size_t at = block.size();
    block.resize(at + size_t(r.Data.Size));
    stream.SetPosition(r.Data.Offset);
    stream.Read(block.data() + at, r.Data.Size);  // what is missing stays 0
  }
  note.Data = std::move(block);
  note.ReadTags();
}

// The size of the JPEG at `offset`, or false.
bool JpegSize(TStream& stream, int64_t offset, int32_t& width, int32_t& height) {
  TIOParamsVals p;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  TIEBitmap none;
  stream.SetPosition(offset);
  ReadJpegStream(stream, none, p, progress, {.preview = true, .readMetadata = false, .readIccProfile = false});
  width = p.Width;
  height = p.Height;
  return !aborting && width > 0 && height > 0;
}

}  // namespace

void ReadRawStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   TIOProgressRecord& progress) {
  try {
    ReadRaw(stream, bitmap, params, paramsOnly, progress);
  } catch (const std::bad_alloc&) {
    progress.Abort(iearTooLarge);
  } catch (...) {
    // The decoder reports by its return codes; anything thrown on the way
    // (a stream) is the same failure.
    progress.Abort(iearDamaged, "has sensor data the raw decoder cannot decode");
  }
}

bool IsRawSource(const TIEProbeSource& src) {
  try {
    if (!MayBeRawSource(src)) return false;
    auto decoder = std::make_unique<Decoder>();
    TRawDataStream data(src, 1 << 13);
    return Identify(*decoder, data);
  } catch (...) {
    return false;
  }
}

bool IsRawStream(TStream& stream) {
  try {
    TIEStreamProbeSource src(stream);
    return IsRawSource(src);
  } catch (...) {
    return false;
  }
}

void ReadCiffMetadata(TStream& stream, TIOParamsVals& params) {
  const int64_t start = stream.Position();
  TCiffContents c;
  if (!WalkCiffHeap(stream, c)) return;
  if (!c.Description.empty()) params.EXIF_ImageDescription = c.Description;
  if (!c.Make.empty()) params.EXIF_Make = c.Make;
  if (!c.Model.empty()) params.EXIF_Model = c.Model;
  if (!c.Software.empty()) params.EXIF_Software = c.Software;
  if (c.HasImageSize) {
    params.EXIF_ExifImageWidth = c.ImageWidth;
    params.EXIF_ExifImageHeight = c.ImageHeight;
  }
  TIEBufferedReadStream view(stream, 0x2000, true);
  // The smallest embedded JPEG becomes the thumbnail.
  const TCiffPiece* best = nullptr;
  int32_t bestW = INT32_MAX - 1, bestH = INT32_MAX - 1;
  for (const TCiffPiece& j : c.Jpegs) {
    int32_t w = 0, h = 0;
    if (JpegSize(view, j.Offset, w, h) && w < bestW && h < bestH) best = &j, bestW = w, bestH = h;
  }
  if (!params.EXIF_Bitmap) params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  params.EXIF_Bitmap->FreeImage(true);
  if (best) {
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    view.SetPosition(best->Offset);
    ReadJpegStream(view, *params.EXIF_Bitmap, p, progress, {.readMetadata = false});
    if (aborting) params.EXIF_Bitmap->FreeImage(true);
  }
  if (!c.MakerRecords.empty()) BuildMakerNote(view, c.MakerRecords, params.EXIF_MakerNote);
  stream.SetPosition(start);
}
