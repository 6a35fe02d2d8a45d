#include "imageio/codecs/jpeg/jpegfilt.h"

#include <algorithm>
#include <string>
#include <functional>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/ioparams.h"
#include "imageio/metadata_xmp.h"
#include "imageio/probesource.h"
#include "imageio/formatprobes.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/iestreams.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/ierotate.h"

static_assert(JPEG_LIB_VERSION == 62, "the codec is written against the version-62 interface");
static_assert(BITS_IN_JSAMPLE == 8, "the codec exchanges 8-bit samples");

namespace {

// --- What a JPEG file may make the reader and libjpeg spend ---
// (The library's own memory is held to what the load's budget has left,
// max_memory_to_use, and its whole-image buffer charged to it. A large
// picture of one scan is made once 1/kPicturePerDeliveredPixel of its rows
// came: DeliveryJustifies, imageio/boundedreader.h.)

// Pixels one byte of coded data may stand for. Even a flat picture costs
// the coder about two bits per 8x8 block in a sequential file and one bit
// per block in each DC scan of a progressive one; the generous factor
// leaves room for those and for truncated files, which the library
// completes.
constexpr int64_t kMaxPixelsPerByte = 1024;

// Real progressive files have ten to a few dozen scans; each scan costs a
// pass over the blocks of its components, coded or not, so a file of
// thousands of empty ones only burns time. Besides their count, the blocks
// the scans pass over together are held to what a real file needs: a few
// passes over each component, and never more than a picture's worth of
// them may take a few seconds.
constexpr int kMaxJpegScans = 1000;
constexpr int64_t kJpegPassesPerBlock = 16;
constexpr int64_t kFreeScanBlocks = int64_t(64) << 20;

// A whole-image coefficient buffer up to this size is made on the header's
// word (a picture of 10 to 20 megapixels): the data of larger ones must
// pay for their blocks, their DC scans at one bit a block at least.
constexpr int64_t kFreeCoefficientBytes = int64_t(64) << 20;

// The library is fed blocks of this size; between two, while it reads
// segments without its progress monitor, the owner's stop is seen. The
// reader's own walks over the segments read ahead this much.
constexpr size_t kIoBufferSize = 65536;
constexpr int32_t kWalkBufferSize = 8192;
// Bytes the reader's own walks over the segments and scans pass between
// two looks at the owner's abort flag.
constexpr int64_t kWalkBytesPerLook = 1 << 16;

// COM and APPn segments kept for the parameters (and a later save); those
// past them are skipped, with a warning. Real files hold a few dozen (an
// ICC profile up to 255, a large XMP packet a few thousand): a million
// empty ones would cost 120 MB to keep.
constexpr int32_t kMaxKeptSegments = 1 << 16;

// --- End of the bounds ---

// Message texts by the library's message code; the version-62 codes 0..123
// of libjpeg-turbo are the codes of libjpeg 6b, so the table is indexed by
// them directly. Codes the library added later read as "Corrupted".
constexpr const char* kJpegMessageTexts[124] = {
    "Bogus message code ?",
    "Sorry, there are legal restrictions on arithmetic coding",
    "ALIGN_TYPE is wrong, please fix",
    "MAX_ALLOC_CHUNK is wrong, please fix",
    "Bogus buffer control mode",
    "Invalid component ID ? in SOS",
    "DCT coefficient out of range",
    "IDCT output block size ? not supported",
    "Bogus Huffman table definition",
    "Bogus input colorspace",
    "Bogus JPEG colorspace",
    "Bogus marker length",
    "Wrong JPEG library version: library is ?, caller expects ?",
    "Sampling factors too large for interleaved scan",
    "Invalid memory pool code ?",
    "Unsupported JPEG data precision ?",
    "Invalid progressive parameters Ss=? Se=? Ah=? Al=?",
    "Invalid progressive parameters at scan script entry ?",
    "Bogus sampling factors",
    "Invalid scan script at entry ?",
    "Improper call to JPEG library in state ?",
    "JPEG parameter struct mismatch: library thinks size is ?, caller expects ?",
    "Bogus virtual array access",
    "Buffer passed to JPEG library is too small",
    "Suspension not allowed here",
    "CCIR601 sampling not implemented yet",
    "Too many color components: ?, max ?",
    "Unsupported color conversion request",
    "Bogus DAC index ?",
    "Bogus DAC value 0x?",
    "Bogus DHT index ?",
    "Bogus DQT index ?",
    "Empty JPEG image (DNL not supported)",
    "Read from EMS failed",
    "Write to EMS failed",
    "Didn't expect more than one scan",
    "Input file read error",
    "Output file write error --- out of disk space?",
    "Fractional sampling not implemented yet",
    "Huffman code size table overflow",
    "Missing Huffman code table entry",
    "Maximum supported image dimension is ? pixels",
    "Empty input file",
    "Premature end of input file",
    "Cannot transcode due to multiple use of quantization table ?",
    "Scan script does not transmit all data",
    "Invalid color quantization mode change",
    "Not implemented yet",
    "Requested feature was omitted at compile time",
    "Backing store not supported",
    "Huffman table was not defined",
    "JPEG datastream contains no image",
    "Quantization table was not defined",
    "Not a JPEG file: starts with ?",
    "Insufficient memory (case ?)",
    "Cannot quantize more than ? color components",
    "Cannot quantize to fewer than ? colors",
    "Cannot quantize to more than ? colors",
    "Invalid JPEG file structure: two SOF markers",
    "Invalid JPEG file structure: missing SOS marker",
    "Unsupported JPEG process: SOF type ?",
    "Invalid JPEG file structure: two SOI markers",
    "Invalid JPEG file structure: SOS before SOF",
    "Failed to create temporary file ?",
    "Read failed on temporary file",
    "Seek failed on temporary file",
    "Write failed on temporary file --- out of disk space?",
    "Application transferred too few scanlines",
    "Unsupported marker type ?",
    "Virtual array controller messed up",
    "Image too wide for this implementation",
    "Read from XMS failed",
    "Write to XMS failed",
    "",
    "",
    "Caution: quantization tables are too coarse for baseline JPEG",
    "Adobe APP14 marker: version ?, flags ?, transform ?",
    "Unknown APP0 marker (not JFIF), length ?",
    "Unknown APP14 marker (not Adobe), length ?",
    "Define Arithmetic Table ?",
    "Define Huffman Table ?",
    "Define Quantization Table ?  precision ?",
    "Define Restart Interval ?",
    "Freed EMS handle ?",
    "Obtained EMS handle ?",
    "End Of Image",
    "?",
    "JFIF APP0 marker: version ?, density ?",
    "Warning: thumbnail image size does not match data length ?",
    "JFIF extension marker: type ?, length ?",
    "with ? x ? thumbnail image",
    "Miscellaneous marker ?, length ?",
    "Unexpected marker ?",
    "?",
    "Quantizing to ? = ?*?*? colors",
    "Quantizing to ? colors",
    "Selected ? colors for quantization",
    "At marker ?, recovery action ?",
    "RST?",
    "Smoothing not supported with nonstandard sampling ratios",
    "Start Of Frame ?: width=?, height=?, components=?",
    "Component ?: ?hx?v q=?",
    "Start of Image",
    "Start Of Scan: ? components",
    "Component ?: dc=? ac=?",
    "Ss=?, Se=?, Ah=?, Al=?",
    "Closed temporary file ?",
    "Opened temporary file ?",
    "JFIF extension marker: JPEG-compressed thumbnail image, length ?",
    "JFIF extension marker: palette thumbnail image, length ?",
    "JFIF extension marker: RGB thumbnail image, length ?",
    "Unrecognized component IDs ? ? ?, assuming YCbCr",
    "Freed XMS handle ?",
    "Obtained XMS handle ?",
    "Unknown Adobe color transform code ?",
    "Inconsistent progression sequence for component ? coefficient ?",
    "Corrupt JPEG data: ? extraneous bytes before marker ?",
    "Corrupt JPEG data: premature end of data segment",
    "Corrupt JPEG data: bad Huffman code",
    "Warning: unknown JFIF revision number ?",
    "Premature end of JPEG file",
    "Corrupt JPEG data: found marker ? instead of RST?",
    "Invalid SOS parameters for sequential JPEG",
    "Application transferred too many scanlines",
};
static_assert(JERR_ARITH_NOTIMPL == 1 && JERR_TOO_LITTLE_DATA == 67 && JWRN_TOO_MUCH_DATA == 123,
              "the library's message codes must be those of the version-62 interface");

constexpr uint8_t kMarkerAPP14 = 0xEE;
constexpr uint8_t kMarkerSOI = 0xD8;
constexpr uint8_t kMarkerSOS = 0xDA;
constexpr uint8_t kMarkerDQT = 0xDB;
constexpr uint8_t kMarkerDHT = 0xC4;

// ---------------------------------------------------------------------------
// Error manager: the library's record, the caller's abort flag and the jump
// buffer of the guarded call that is running.

struct TJpegErrorManager {
  jpeg_error_mgr pub;
  std::atomic<bool>* aborting;
  std::jmp_buf jump;
  // The entropy decoder ran into a marker (a real one, or the end of image
  // made up when the stream ran dry) before a scan's data was done: the
  // rest of the picture is filled in, not decoded.
  bool dataStopped;
  // Bytes of junk the library skipped from the first scan on (before a
  // marker it went looking for): junk among the scans, not data too short.
  int64_t junkBytes;
};

TJpegErrorManager* ErrorManagerOf(j_common_ptr cinfo) { return reinterpret_cast<TJpegErrorManager*>(cinfo->err); }

// Every error leaves the library through the jump buffer: the library
// does not expect error_exit to return. (A read that stops early ends with
// jpeg_abort_decompress, which raises nothing.)
void JpegErrorExit(j_common_ptr cinfo) {
  TJpegErrorManager* err = ErrorManagerOf(cinfo);
  if (err->aborting) err->aborting->store(true, std::memory_order_relaxed);
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) are counted; nothing is ever printed.
void JpegEmitMessage(j_common_ptr cinfo, int msgLevel) {
  if (msgLevel != -1) return;
  ++cinfo->err->num_warnings;
  TJpegErrorManager* err = ErrorManagerOf(cinfo);
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) err->dataStopped = true;
  // The scan counter grows at each scan header: junk before the first one
  // lies among the headers.
  if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA && cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > 0)
    err->junkBytes += std::max(cinfo->err->msg_parm.i[0], 0);
}
void JpegOutputMessage(j_common_ptr) {}
void JpegFormatMessage(j_common_ptr, char* buffer) {
  if (buffer) buffer[0] = 0;
}
void JpegResetErrorManager(j_common_ptr cinfo) {
  cinfo->err->num_warnings = 0;
  cinfo->err->msg_code = 0;
}

void InitErrorManager(TJpegErrorManager& err, std::atomic<bool>* aborting) {
  std::memset(&err.pub, 0, sizeof(err.pub));
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegEmitMessage;
  err.pub.output_message = JpegOutputMessage;
  err.pub.format_message = JpegFormatMessage;
  err.pub.reset_error_mgr = JpegResetErrorManager;
  err.aborting = aborting;
  err.dataStopped = false;
  err.junkBytes = 0;
}

void SetAborting(std::atomic<bool>* aborting) {
  if (aborting) aborting->store(true, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Progress monitor: the library calls it for every row of coded data it
// takes in (every scan of a progressive file passes over the whole
// picture) and for every row it puts out, which makes it the place where a
// request to stop is seen inside the library's long loops.

// The blocks the scans of a picture of `blocks` blocks may pass over
// together: a few passes over each component, and never less than a
// picture's worth that takes a few seconds.
int64_t MaxScanBlocks(int64_t blocks) { return std::max(kFreeScanBlocks, blocks * kJpegPassesPerBlock); }

std::string TooManyScansText(int64_t scans, int64_t width, int64_t height) {
  if (scans > kMaxJpegScans) return "has more than " + std::to_string(kMaxJpegScans) + " scans";
  return "has " + std::to_string(scans) + " scans or more, too many for a picture of " + std::to_string(width) + " x " +
         std::to_string(height);
}
std::string TooLittleScanDataText(int64_t width, int64_t height) {
  return "its scans hold too little data for " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Why the data of a scan stopped before its last block: junk the library
// skipped among the scans (where junk cut a scan short), else scans too
// short for the picture.
std::string ScanDataStoppedText(const TJpegErrorManager& err, int64_t width, int64_t height) {
  if (err.junkBytes > 0)
    return "its scans hold " + std::to_string(err.junkBytes) + (err.junkBytes == 1 ? " byte" : " bytes") +
           " of junk, which were skipped";
  return TooLittleScanDataText(width, height);
}

// The data end with an end of image: the file is whole, and scans too
// short for the frame contradict its header instead of being cut. The
// stream is left where it was.
bool EndsWithEndOfImage(TStream& stream, int64_t start) {
  const int64_t at = stream.Position(), size = stream.Size();
  uint8_t tail[2] = {};
  const bool read = size - start >= 4 && stream.Seek(size - 2, soBeginning) == size - 2 && stream.Read(tail, 2) == 2;
  stream.SetPosition(at);
  return read && tail[0] == 0xFF && tail[1] == JPEG_EOI;
}

struct TJpegProgressMonitor {
  jpeg_progress_mgr pub;
  std::atomic<bool>* aborting;
  const std::atomic<bool>* owner;  // an owner's flag besides the record's, or null
  bool stopped;                    // the owner asked the decode to stop
  bool tooManyScans;               // the file has more scans than it may
  int lastScan;                    // the scan whose blocks were counted last
  int64_t scanBlocks;              // blocks the scans so far pass over
  int64_t maxScanBlocks;           // what they may pass over (0: no limit)
  // The load's record, told of the library's work before the first row
  // comes (a progressive picture is read whole first); its handler is
  // where a thumbnail's cancel comes in. Null: nobody is told.
  const TIOProgressRecord* record;

  bool StopRequested() const {
    return (aborting && aborting->load(std::memory_order_relaxed)) || (owner && owner->load(std::memory_order_relaxed));
  }
};

void JpegProgressMonitor(j_common_ptr cinfo) {
  auto* monitor = reinterpret_cast<TJpegProgressMonitor*>(cinfo->progress);
  // Called for each row of blocks the library reads or writes. The
  // handler's failure must not cross the library's frames: it stops the
  // decode as a Cancel would.
  if (monitor->record && monitor->record->fOnProgress && !monitor->StopRequested()) {
    try {
      monitor->record->ReportRow(monitor->record->Value);
    } catch (...) {
      monitor->record->Abort();
    }
  }
  if (monitor->StopRequested()) {
    monitor->stopped = true;
    ERREXIT(cinfo, JERR_BAD_STATE);  // leaves through the jump buffer
  }
  if (!cinfo->is_decompressor) return;
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number == monitor->lastScan || d->input_scan_number <= 0) return;
  monitor->lastScan = d->input_scan_number;
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
    if (const jpeg_component_info* comp = d->cur_comp_info[i])
      monitor->scanBlocks += int64_t(comp->width_in_blocks) * comp->height_in_blocks;
  if (d->input_scan_number > kMaxJpegScans ||
      (monitor->maxScanBlocks > 0 && monitor->scanBlocks > monitor->maxScanBlocks)) {
    monitor->tooManyScans = true;
    ERREXIT(cinfo, JERR_BAD_STATE);
  }
}

// ---------------------------------------------------------------------------
// Source manager over a TStream. The callbacks run inside the library's
// frames, so a stream exception is caught here and taken as the end of data.

struct TJpegStreamSource {
  jpeg_source_mgr pub;
  TJpegProgressMonitor* monitor;  // whose stop is seen at every block of input
  TIEBoundedReader* in;
  bool startOfFile;
  bool inImageData;  // the headers were read: a cut from here on is a warning
  bool ended;        // the data ran out (an end of image was made up)
  std::atomic<bool>* aborting;
  uint8_t* buffer;
  size_t capacity;  // at least 2: room for a made-up end of image
};

void JpegInitSource(j_decompress_ptr cinfo) { reinterpret_cast<TJpegStreamSource*>(cinfo->src)->startOfFile = true; }

boolean JpegFillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TJpegStreamSource*>(cinfo->src);
  // The library reads segments without calling the progress monitor: a
  // header of a million segments sees the owner's stop here, as the
  // monitor would see it.
  if (!src->ended && src->monitor && src->monitor->StopRequested()) {
    src->monitor->stopped = true;
    ERREXIT(cinfo, JERR_BAD_STATE);  // leaves through the jump buffer
  }
  int64_t got = src->in->ReadUpTo(src->buffer, int64_t(src->capacity));
  if (got <= 0) {
    src->ended = true;
    // No data at all is a failure; data that ends early is completed by the
    // library from an inserted end-of-image marker. A cut in the image data
    // gets the warning the library's own source manager gives, so that the
    // load leaves a trace; a cut in the headers fails the read anyway.
    if (src->startOfFile)
      SetAborting(src->aborting);
    else if (src->inImageData)
      WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = size_t(got);
  src->startOfFile = false;
  return TRUE;
}

void JpegSkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<TJpegStreamSource*>(cinfo->src);
  size_t n = size_t(count);
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    JpegFillInputBuffer(cinfo);
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

void JpegTermSource(j_decompress_ptr) {}

// ---------------------------------------------------------------------------
// Destination manager over a TStream; a short write sets the abort flag.

struct TJpegStreamDest {
  jpeg_destination_mgr pub;
  TStream* stream;
  std::atomic<bool>* aborting;
  TIEAbortReason* reason;  // may be null
  uint8_t* buffer;
};

void WriteDestBytes(TJpegStreamDest* dest, size_t count) {
  int64_t written = -1;
  try {
    written = dest->stream->Write(dest->buffer, int64_t(count));
  } catch (...) {
    written = -1;
  }
  if (written != int64_t(count)) {
    if (dest->reason) dest->reason->Set(iearFileAccess);
    SetAborting(dest->aborting);
  }
}

void JpegInitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TJpegStreamDest*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kIoBufferSize;
}

boolean JpegEmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TJpegStreamDest*>(cinfo->dest);
  WriteDestBytes(dest, kIoBufferSize);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kIoBufferSize;
  return TRUE;
}

void JpegTermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TJpegStreamDest*>(cinfo->dest);
  size_t used = kIoBufferSize - dest->pub.free_in_buffer;
  if (used > 0) WriteDestBytes(dest, used);
}

// ---------------------------------------------------------------------------
// The COM and APPn segments, kept as the library keeps them (its saved-
// marker list, in file order), but appended here at a tail this reader
// holds: the library's own keeper walks its list from the head for every
// segment, so that a file of a million empty segments (4 MB) cost it 45 s.
// The JFIF and Adobe segments are read for what the library reads in them.

struct TJpegSegmentTail {
  jpeg_saved_marker_ptr last;
  int32_t kept;
  bool dropped;  // segments past kMaxKeptSegments were skipped
};

// Bytes of the source, which never suspends (JpegFillInputBuffer).
void ReadSourceBytes(j_decompress_ptr cinfo, JOCTET* out, size_t n) {
  jpeg_source_mgr* src = cinfo->src;
  while (n > 0) {
    if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
    const size_t k = std::min(n, src->bytes_in_buffer);
    std::memcpy(out, src->next_input_byte, k);
    src->next_input_byte += k;
    src->bytes_in_buffer -= k;
    out += k;
    n -= k;
  }
}

// What the library takes from a JFIF (APP0) and an Adobe (APP14) segment.
void ExamineJfif(j_decompress_ptr cinfo, const JOCTET* d, size_t n) {
  if (n < 14 || std::memcmp(d, "JFIF", 5) != 0) return;
  cinfo->saw_JFIF_marker = TRUE;
  cinfo->JFIF_major_version = d[5];
  cinfo->JFIF_minor_version = d[6];
  cinfo->density_unit = d[7];
  cinfo->X_density = UINT16((d[8] << 8) | d[9]);
  cinfo->Y_density = UINT16((d[10] << 8) | d[11]);
  if (d[5] != 1 && d[5] != 2) WARNMS2(cinfo, JWRN_JFIF_MAJOR, d[5], d[6]);
}
void ExamineAdobe(j_decompress_ptr cinfo, const JOCTET* d, size_t n) {
  if (n < 12 || std::memcmp(d, "Adobe", 5) != 0) return;
  cinfo->saw_Adobe_marker = TRUE;
  cinfo->Adobe_transform = d[11];
}

// The library's marker processor for COM and APPn: the whole segment into
// its list, up to kMaxKeptSegments. A length below 2 keeps and skips
// nothing, as the library does.
boolean KeepSegment(j_decompress_ptr cinfo) {
  auto* tail = static_cast<TJpegSegmentTail*>(cinfo->client_data);
  JOCTET len[2];
  ReadSourceBytes(cinfo, len, 2);
  const int length = ((len[0] << 8) | len[1]) - 2;
  if (length < 0) return TRUE;
  // A list the library emptied (a new image) starts again.
  if (!cinfo->marker_list) {
    tail->last = nullptr;
    tail->kept = 0;
  }
  if (tail->kept >= kMaxKeptSegments) {
    tail->dropped = true;
    (*cinfo->src->skip_input_data)(cinfo, length);
    return TRUE;
  }
  auto* m = static_cast<jpeg_saved_marker_ptr>(
      (*cinfo->mem->alloc_large)(j_common_ptr(cinfo), JPOOL_IMAGE, sizeof(jpeg_marker_struct) + size_t(length)));
  m->next = nullptr;
  m->marker = UINT8(cinfo->unread_marker);
  m->original_length = unsigned(length);
  m->data_length = unsigned(length);
  m->data = reinterpret_cast<JOCTET*>(m + 1);
  ReadSourceBytes(cinfo, m->data, size_t(length));
  if (tail->last)
    tail->last->next = m;
  else
    cinfo->marker_list = m;
  tail->last = m;
  ++tail->kept;
  if (m->marker == JPEG_APP0) ExamineJfif(cinfo, m->data, size_t(length));
  if (m->marker == JPEG_APP0 + 14) ExamineAdobe(cinfo, m->data, size_t(length));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Guarded library calls. Each sets the jump buffer and makes one call; the
// frames hold no C++ objects, so a jump out of the library unwinds nothing.
// False when the library failed.

bool GuardedCreateDecompress(j_decompress_ptr cinfo) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
  return true;
}

bool GuardedReadHeader(j_decompress_ptr cinfo, bool requireImage) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  for (int m = 0; m < 16; ++m) jpeg_set_marker_processor(cinfo, JPEG_APP0 + m, KeepSegment);
  jpeg_set_marker_processor(cinfo, JPEG_COM, KeepSegment);
  jpeg_read_header(cinfo, requireImage ? TRUE : FALSE);
  // Arithmetic-coded files are refused as the version-62 library does.
  if (requireImage && cinfo->arith_code) ERREXIT(cinfo, JERR_ARITH_NOTIMPL);
  return true;
}

bool GuardedReadTables(j_decompress_ptr cinfo, int* result = nullptr) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  const int r = jpeg_read_header(cinfo, FALSE);
  if (result) *result = r;
  return true;
}

bool GuardedStartDecompress(j_decompress_ptr cinfo) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  jpeg_start_decompress(cinfo);
  return true;
}

bool GuardedReadScanline(j_decompress_ptr cinfo, JSAMPROW row, JDIMENSION* got) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  *got = jpeg_read_scanlines(cinfo, &row, 1);
  return true;
}

bool GuardedFinishDecompress(j_decompress_ptr cinfo) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

// What the writer asks of the library before it starts.
struct TJpegWriteSettings {
  J_COLOR_SPACE inColorSpace;
  int inComponents;
  J_COLOR_SPACE jpegColorSpace;
  UINT16 densityX;
  UINT16 densityY;
  int dctMethod;  // -1: the library's default
  bool optimize;
  int smoothing;
  int quality;
  bool adobeMarker;
  bool progressive;
};

bool GuardedCreateCompress(j_compress_ptr cinfo) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
  return true;
}

bool GuardedStartCompress(j_compress_ptr cinfo, const TJpegWriteSettings* s) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  cinfo->in_color_space = s->inColorSpace;
  cinfo->input_components = s->inComponents;
  jpeg_set_defaults(cinfo);
  jpeg_set_colorspace(cinfo, s->jpegColorSpace);
  cinfo->density_unit = 1;
  cinfo->X_density = s->densityX;
  cinfo->Y_density = s->densityY;
  if (s->dctMethod >= 0) cinfo->dct_method = J_DCT_METHOD(s->dctMethod);
  cinfo->optimize_coding = s->optimize ? TRUE : FALSE;
  cinfo->smoothing_factor = s->smoothing;
  jpeg_set_quality(cinfo, s->quality, TRUE);
  if (s->adobeMarker) cinfo->write_Adobe_marker = TRUE;
  if (s->progressive) jpeg_simple_progression(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  return true;
}

bool GuardedWriteMarker(j_compress_ptr cinfo, int code, const JOCTET* data, unsigned length) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  jpeg_write_marker(cinfo, code, data, length);
  return true;
}

bool GuardedWriteScanline(j_compress_ptr cinfo, JSAMPROW row, JDIMENSION* written) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  *written = jpeg_write_scanlines(cinfo, &row, 1);
  return true;
}

bool GuardedFinishCompress(j_compress_ptr cinfo) {
  if (setjmp(ErrorManagerOf(j_common_ptr(cinfo))->jump)) return false;
  jpeg_finish_compress(cinfo);
  return true;
}

// ---------------------------------------------------------------------------
// One decompressor with its managers; destroyed on every path.

struct TJpegDecoder {
  jpeg_decompress_struct cinfo{};
  TJpegErrorManager err{};
  TJpegProgressMonitor monitor{};
  TJpegStreamSource src{};
  TJpegSegmentTail segments{};
  std::unique_ptr<uint8_t[]> srcBuffer;
  size_t srcCapacity = 0;
  std::unique_ptr<TIEBoundedReader> srcReader;
  bool created = false;

  explicit TJpegDecoder(std::atomic<bool>* aborting) {
    InitErrorManager(err, aborting);
    cinfo.err = &err.pub;
    cinfo.client_data = &segments;  // kept by the library's create
    monitor.pub.progress_monitor = JpegProgressMonitor;
    monitor.aborting = aborting;
  }
  ~TJpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  TJpegDecoder(const TJpegDecoder&) = delete;
  TJpegDecoder& operator=(const TJpegDecoder&) = delete;

  // Installs (or re-aims) the stream source. Its buffer holds a block of
  // kIoBufferSize bytes, or the whole data when that is smaller (a small
  // file or an embedded picture needs no more); it is kept while large
  // enough.
  void SetStreamSource(TStream& stream) {
    srcReader = std::make_unique<TIEBoundedReader>(stream);
    const size_t wanted = size_t(std::clamp<int64_t>(srcReader->Size(), 2, int64_t(kIoBufferSize)));
    if (srcCapacity < wanted) {
      srcBuffer = std::make_unique_for_overwrite<uint8_t[]>(wanted);
      srcCapacity = wanted;
    }
    src.pub.init_source = JpegInitSource;
    src.pub.fill_input_buffer = JpegFillInputBuffer;
    src.pub.skip_input_data = JpegSkipInputData;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = JpegTermSource;
    src.monitor = &monitor;
    src.pub.next_input_byte = nullptr;
    src.pub.bytes_in_buffer = 0;
    src.in = srcReader.get();
    src.startOfFile = true;
    src.inImageData = false;
    src.ended = false;
    src.aborting = err.aborting;
    src.buffer = srcBuffer.get();
    src.capacity = srcCapacity;
    cinfo.src = &src.pub;
  }
};

struct TJpegEncoder {
  jpeg_compress_struct cinfo{};
  TJpegErrorManager err{};
  TJpegStreamDest dest{};
  std::unique_ptr<uint8_t[]> destBuffer;
  bool created = false;

  explicit TJpegEncoder(std::atomic<bool>* aborting) {
    InitErrorManager(err, aborting);
    cinfo.err = &err.pub;
  }
  ~TJpegEncoder() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
  TJpegEncoder(const TJpegEncoder&) = delete;
  TJpegEncoder& operator=(const TJpegEncoder&) = delete;

  void SetStreamDest(TStream& stream, TIEAbortReason* reason) {
    destBuffer = std::make_unique<uint8_t[]>(kIoBufferSize);
    dest.pub.init_destination = JpegInitDestination;
    dest.pub.empty_output_buffer = JpegEmptyOutputBuffer;
    dest.pub.term_destination = JpegTermDestination;
    dest.stream = &stream;
    dest.aborting = err.aborting;
    dest.reason = reason;
    dest.buffer = destBuffer.get();
    cinfo.dest = &dest.pub;
  }
};

// ---------------------------------------------------------------------------
// The marker walks read through the bounded reader with a read-ahead block.

bool NextByte(TIEBoundedReader& in, uint8_t& b) {
  b = in.U8();
  return in.Ok();
}

// Skips a segment after its marker. A length below 2 (damaged) skips
// nothing; false when the segment runs past the data.
bool SkipJpegSegment(TIEBoundedReader& in) {
  const int64_t n = int64_t(in.Be16()) - 2;
  return in.Ok() && (n <= 0 || in.Skip(n));
}

// ---------------------------------------------------------------------------
// Reading helpers.

// Copies the saved markers into the list in file order, without the first
// APP0 (the JFIF header, which the library writes anew on saving).
void CollectMarkers(const jpeg_decompress_struct& cinfo, TIEMarkerList& list) {
  list.Clear();
  bool firstApp0 = true;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    size_t length = std::min<size_t>(m->data_length, 0xFFFF);
    list.AddMarker(uint8_t(m->marker), m->data, uint16_t(length));
  }
}

// The scale denominator: JPEG_Scale 1..4 give 1, 2, 4, 8; 0 picks the
// smallest of them that still covers the size the caller asked for.
int32_t ChooseScaleDenominator(const TIOParamsVals& params, JDIMENSION width, JDIMENSION height) {
  switch (params.JPEG_Scale) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    case 0:
      if (params.Width > 0 && params.Height > 0) {
        for (int s = 3; s > 0; --s)
          if (int64_t(width >> s) >= params.Width && int64_t(height >> s) >= params.Height) return 1 << s;
      }
      return 1;
    default:
      return 1;
  }
}

void ApplyJfifDensity(const jpeg_decompress_struct& cinfo, TIOParamsVals& params) {
  switch (cinfo.density_unit) {
    case 0:
    case 1:
      params.SetDpiX(cinfo.X_density);
      params.SetDpiY(cinfo.Y_density);
      break;
    case 2:
      params.SetDpiX(int32_t(std::trunc(cinfo.X_density * 2.54)));
      params.SetDpiY(int32_t(std::trunc(cinfo.Y_density * 2.54)));
      break;
    default:
      break;
  }
}

void ReadMetadataFromMarkers(TIEBitmap& bitmap, TIOParamsVals& params, bool turnPixels) {
  TIEMarkerList& markers = params.JPEG_MarkerList;
  int32_t iptc = markers.IndexOf(kMarkerAPP13);
  if (iptc >= 0) params.IPTC_Info.LoadFromBuffer(markers.GetMarkerData(iptc), markers.GetMarkerLength(iptc));

  int32_t exif = markers.IndexOf(kMarkerAPP1);
  if (exif >= 0 && JpegExifLoader) {
    const int32_t savedX = params.DpiX, savedY = params.DpiY;
    if (JpegExifLoader(markers.GetMarkerData(exif), markers.GetMarkerLength(exif), params)) {
      if (savedX == 1 && savedY == 1) {
        const double f = params.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
        params.SetDpiX(TruncToInt32(params.EXIF_XResolution * f));
        params.SetDpiY(TruncToInt32(params.EXIF_YResolution * f));
      } else {
        params.SetDpiX(savedX);
        params.SetDpiY(savedY);
      }
      const int32_t orientation = params.EXIF_Orientation;
      if (turnPixels && params.JPEG_EnableAdjustOrientation && orientation >= 2 && orientation <= 8 &&
          !bitmap.IsEmpty()) {
        ApplyExifOrientation(bitmap, orientation);
        // The pixels are upright now: say so in the fields and in the EXIF
        // block a later save writes back, or viewers would turn them again.
        params.SetEXIF_Orientation(1);
        std::vector<uint8_t> block(markers.GetMarkerData(exif),
                                   markers.GetMarkerData(exif) + markers.GetMarkerLength(exif));
        if (SetExifOrientationTag(block.data(), block.size(), 1))
          markers.SetMarker(exif, kMarkerAPP1, block.data(), uint16_t(block.size()));
      }
    }
  }

  for (int32_t i = 0; i < markers.GetCount(); ++i) {
    if (markers.GetMarkerType(i) != kMarkerAPP1) continue;
    if (XMPPacketStart(markers.GetMarkerData(i), markers.GetMarkerLength(i))) {
      LoadXMPFromMarker(markers.GetMarkerData(i), markers.GetMarkerLength(i), params);
      break;
    }
  }
}

// Returns true when the EXIF thumbnail was loaded in place of the image.
bool ReadExifThumbnail(TStream& stream, TStream* tablesStream, TIEBitmap& bitmap, TIOParamsVals& params,
                       TIOProgressRecord& progress, bool keepYCbCr, bool invertCMYK, bool dropAppliedProfile) {
  params.EXIF_Bitmap.reset();
  params.SetLoadEXIFThumbnail(false);
  const int32_t savedWidth = params.Width, savedHeight = params.Height;
  const int64_t start = stream.Position();
  ReadJpegStream(stream, bitmap, params, progress,
                 {.tablesStream = tablesStream,
                  .preview = true,
                  .keepYCbCr = keepYCbCr,
                  .invertCMYK = invertCMYK,
                  .dropAppliedProfile = dropAppliedProfile,
                  .readIccProfile = false,
                  .keepNativeFormat = params.IsNativePixelFormat});
  stream.SetPosition(start);
  params.SetLoadEXIFThumbnail(true);
  if (params.EXIF_Bitmap && !params.EXIF_Bitmap->IsEmpty()) {
    bitmap.Assign(*params.EXIF_Bitmap);
    return true;
  }
  params.Width = savedWidth;
  params.Height = savedHeight;
  return false;
}

// The format the bitmap gets and the colour space the library delivers.
struct TOutputPlan {
  J_COLOR_SPACE libraryOut = JCS_UNKNOWN;
  TIEPixelFormat pixelFormat = ie24RGB;
};

// For a file of a known colour space (the reader refuses the others).
TOutputPlan PlanOutput(J_COLOR_SPACE fileSpace, bool keepYCbCr, bool keepNativeFormat) {
  TOutputPlan plan;
  if (keepYCbCr) {
    plan.libraryOut = JCS_YCbCr;
    return plan;
  }
  switch (fileSpace) {
    case JCS_GRAYSCALE:
      // Gray goes straight into the row either way: the library widens it
      // to blue, green, red itself.
      plan.pixelFormat = keepNativeFormat ? ie8g : ie24RGB;
      plan.libraryOut = keepNativeFormat ? JCS_GRAYSCALE : JCS_EXT_BGR;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      plan.libraryOut = JCS_CMYK;
      plan.pixelFormat = keepNativeFormat ? ieCMYK : ie24RGB;
      break;
    default:
      // The library's extended colour spaces deliver blue, green, red, the
      // ie24RGB layout, from RGB and YCbCr files alike.
      plan.libraryOut = JCS_EXT_BGR;
      break;
  }
  return plan;
}

// Where decoded row r goes: a row of the bitmap, or of the rows held back
// before it is made.
using TRowTarget = std::function<uint8_t*(int32_t r)>;

// Decodes rows from `rows` on until `end` (or until the data stopped, with
// stopAtDataEnd); returns the row after the last one decoded.
int32_t DecodeRows(TJpegDecoder& dec, TIOParamsVals& params, TIOProgressRecord& progress, const TOutputPlan& plan,
                   bool colorManaged, bool invertCMYK, int32_t rows, int32_t end, const TRowTarget& target,
                   bool stopAtDataEnd) {
  jpeg_decompress_struct& cinfo = dec.cinfo;
  const int32_t width = int32_t(cinfo.output_width);
  std::vector<uint8_t> buffer;
  const bool cmykToBgr = plan.libraryOut == JCS_CMYK && plan.pixelFormat == ie24RGB;
  if (cmykToBgr) buffer.resize(size_t(width) * 4);
  while (cinfo.output_scanline < cinfo.output_height && rows < end && !(stopAtDataEnd && dec.err.dataStopped)) {
    if (dec.monitor.StopRequested()) {
      dec.monitor.stopped = true;  // between rows, and the library found no fault
      break;
    }
    uint8_t* row = target(rows);
    JDIMENSION got = 0;
    if (cmykToBgr) {
      if (!GuardedReadScanline(&cinfo, buffer.data(), &got)) break;
      if (dec.monitor.StopRequested()) {
        dec.monitor.stopped = true;
        break;
      }
      if (invertCMYK)
        for (uint8_t& v : buffer) v = uint8_t(255 - v);
      ConvertRowColors(buffer.data(), ierfCMYK, row, ierfBGR, width, &params);
    } else {
      if (!GuardedReadScanline(&cinfo, row, &got)) break;
      if (colorManaged && plan.libraryOut == JCS_EXT_BGR && cinfo.jpeg_color_space != JCS_GRAYSCALE)
        ConvertRowColors(row, ierfBGR, row, ierfBGR, width, &params);
    }
    rows += int32_t(got);
    progress.Value += int32_t(got);
    progress.ReportRow(progress.Value);
  }
  return rows;
}

// The reason of a file of `count` colour components that none of the
// colour spaces read names.
std::string ComponentCountText(int count) { return "is a JPEG of " + std::to_string(count) + " colour components"; }

// The library's failures for sizes beyond it or beyond memory (without a
// backing store, a whole-image buffer beyond its memory limit fails as
// one it cannot keep on disk).
bool IsLibrarySizeError(int code) {
  return code == JERR_OUT_OF_MEMORY || code == JERR_IMAGE_TOO_BIG || code == JERR_WIDTH_OVERFLOW ||
         code == JERR_NO_BACKING_STORE;
}

// What the library found wrong, by its message code, in this reader's
// words. Codes no rule knows are told as damage, with the library's
// message in brackets after it where it has no fields to fill.
std::string JpegDamageText(int code) {
  switch (code) {
    case JERR_BAD_COMPONENT_ID:
      return "has a scan of a component its frame does not have";
    case JERR_BAD_DCT_COEF:
      return "has a coefficient out of range";
    case JERR_BAD_HUFF_TABLE:
    case JERR_HUFF_CLEN_OVERFLOW:
    case JERR_HUFF_MISSING_CODE:
      return "has a bad Huffman table";
    case JERR_BAD_LENGTH:
      return "has a marker segment of a wrong length";
    case JERR_BAD_PROGRESSION:
      return "has a scan of invalid progressive parameters";
    case JERR_BAD_SAMPLING:
    case JERR_BAD_MCU_SIZE:
      return "has invalid sampling factors";
    case JERR_DAC_INDEX:
    case JERR_DAC_VALUE:
      return "has a bad arithmetic-coding table";
    case JERR_DHT_INDEX:
      return "has a Huffman table of an invalid number";
    case JERR_DQT_INDEX:
      return "has a quantization table of an invalid number";
    case JERR_EMPTY_IMAGE:
      return "has a height of 0";
    case JERR_EOI_EXPECTED:
      return "has more scans than its frame allows";
    case JERR_NO_HUFF_TABLE:
      return "uses a Huffman table it does not define";
    case JERR_NO_QUANT_TABLE:
      return "uses a quantization table it does not define";
    case JERR_NO_IMAGE:
      return "holds no picture";
    case JERR_NO_SOI:
      return "does not begin with a start-of-image marker";
    case JERR_SOF_DUPLICATE:
      return "has two frame headers";
    case JERR_SOF_NO_SOS:
      return "has no scan";
    case JERR_SOI_DUPLICATE:
      return "has two start-of-image markers";
    case JERR_SOS_NO_SOF:
      return "has a scan before its frame header";
    case JERR_UNKNOWN_MARKER:
      return "has a marker of an unknown type";
    case JERR_INPUT_EMPTY:
    case JERR_INPUT_EOF:
      return "ends inside its picture";
    case JERR_BAD_J_COLORSPACE:
    case JERR_CONVERSION_NOTIMPL:
      return "has a colour space its components do not fit";
    default:
      break;
  }
  const std::string message = code >= 0 && code < JMSG_COPYRIGHT ? JpegMessageText(code) : "";
  if (message.empty() || message.find('?') != std::string::npos) return "has damaged data";
  return "has damaged data [libjpeg: " + message + "]";
}

// The reason of a read the library gave up on, from the message
// code it left: variants the library does not decode, sizes beyond it, a
// cut file, else damage (named by the library's message where it reads
// as one).
void AbortForLibraryError(const jpeg_error_mgr& err, bool dataEnded, const TIOProgressRecord& progress,
                          int64_t libraryBytes) {
  switch (err.msg_code) {
    case JERR_ARITH_NOTIMPL:
      progress.Abort(iearUnsupported, "uses arithmetic coding");
      return;
    case JERR_BAD_PRECISION:
      progress.Abort(iearUnsupported, "has " + std::to_string(err.msg_parm.i[0]) + "-bit samples");
      return;
    case JERR_SOF_UNSUPPORTED:
      progress.Abort(iearUnsupported, "is a lossless or hierarchical JPEG");
      return;
    case JERR_COMPONENT_COUNT:
      progress.Abort(iearUnsupported, ComponentCountText(err.msg_parm.i[0]));
      return;
    default:
      break;
  }
  if (IsLibrarySizeError(err.msg_code)) {
    // The library ran into the memory limit of the load: what it needed
    // (at least its whole-image buffer) did not fit what the load had left.
    const TIEResourceBudget* budget = CurrentResourceBudget();
    if (budget && budget->Limits().MaxMemory > 0 && err.msg_code != JERR_IMAGE_TOO_BIG &&
        err.msg_code != JERR_WIDTH_OVERFLOW) {
      const int64_t limit = budget->Limits().MaxMemory;
      progress.Abort(iearTooLarge, TIEResourceBudget::MemoryText(std::max(libraryBytes, limit + 1), limit));
    } else {
      progress.Abort(iearTooLarge);
    }
    return;
  }
  if (dataEnded) {
    progress.Abort(iearTruncated);
    return;
  }
  progress.Abort(iearDamaged, JpegDamageText(err.msg_code));
}

// The reason of a decode that failed or was stopped inside the library.
// libraryBytes: what the load needs with the library's whole-image buffer.
void AbortForDecoderFailure(const TJpegDecoder& dec, const TIOProgressRecord& progress, int64_t libraryBytes) {
  if (dec.monitor.stopped) return;  // the owner asked for it and gives its own reason
  if (dec.monitor.tooManyScans) {
    const jpeg_decompress_struct& cinfo = dec.cinfo;
    progress.Abort(iearUnsupported, TooManyScansText(cinfo.input_scan_number, cinfo.image_width, cinfo.image_height));
    return;
  }
  AbortForLibraryError(dec.err.pub, dec.src.ended, progress, libraryBytes);
}

// The bytes of a coefficient block in the library's whole-image buffer.
constexpr int64_t kCoefficientBlockBytes = int64_t(DCTSIZE2) * int64_t(sizeof(JCOEF));

// A component of a frame header, with the blocks the library makes for it.
struct TJpegComponent {
  int id = 0;
  int hSamp = 1, vSamp = 1;
  int64_t widthInBlocks = 0, heightInBlocks = 0;
};

std::vector<TJpegComponent> ComponentsOf(const jpeg_decompress_struct& cinfo) {
  std::vector<TJpegComponent> comps;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    comps.push_back(
        {comp.component_id, comp.h_samp_factor, comp.v_samp_factor, comp.width_in_blocks, comp.height_in_blocks});
  }
  return comps;
}

int64_t TotalBlocks(const std::vector<TJpegComponent>& comps) {
  int64_t total = 0;
  for (const TJpegComponent& c : comps) total += c.widthInBlocks * c.heightInBlocks;
  return total;
}

// The whole-image buffer the library makes for a file of several scans:
// every component's blocks, its rows and columns rounded up to its
// sampling factors as the library does.
int64_t CoefficientBufferBytes(const std::vector<TJpegComponent>& comps) {
  int64_t blocks = 0;
  for (const TJpegComponent& comp : comps) {
    const int64_t h = std::max(comp.hSamp, 1), v = std::max(comp.vSamp, 1);
    blocks += (comp.widthInBlocks + h - 1) / h * h * ((comp.heightInBlocks + v - 1) / v * v);
  }
  return blocks * kCoefficientBlockBytes;
}

// One scan as the walk finds it: the blocks of its components, its
// spectral start and successive-approximation high bit, and its coded
// bytes up to the next marker that is not a restart (a stuffed 0xFF 0x00
// is one coded byte).
struct TJpegScan {
  int64_t blocks = 0;
  int32_t ss = 0, ah = 0;
  int64_t coded = 0;
};

// Walks the scans of the JPEG at the reader's position (markers skipped
// by their lengths) and hands each to `onScan` until it returns false, the
// end of image, a scan header that does not parse, or a raised abort flag
// of `progress` (when given).
template <typename OnScan>
void WalkJpegScans(TIEBoundedReader& in, const std::vector<TJpegComponent>& comps, OnScan onScan,
                   const TIOProgressRecord* progress = nullptr) {
  int32_t pending = -1;  // a marker's code the coded bytes ended at
  int64_t nextLook = kWalkBytesPerLook;
  auto stopped = [&] {
    if (!progress || in.Offset() < nextLook) return false;
    nextLook = in.Offset() + kWalkBytesPerLook;
    return progress->IsAborting();
  };
  for (;;) {
    if (stopped()) return;
    uint8_t m = 0;
    if (pending >= 0) {
      m = uint8_t(pending);
      pending = -1;
    } else {
      uint8_t b = 0;
      if (!NextByte(in, b)) return;
      if (b != 0xFF) continue;
      do {
        if (!NextByte(in, m)) m = JPEG_EOI;
      } while (m == 0xFF);  // fill bytes before a marker
    }
    if (m == JPEG_EOI) return;
    if (m == 0 || m == kMarkerSOI || m == 0x01 || (m >= JPEG_RST0 && m <= JPEG_RST0 + 7)) continue;
    if (m != kMarkerSOS) {
      if (!SkipJpegSegment(in)) return;
      continue;
    }
    const int64_t length = in.Be16();
    const int32_t count = in.U8();
    TJpegScan scan;
    for (int32_t i = 0; i < count && in.Ok(); ++i) {
      const int id = in.U8();
      in.U8();
      for (const TJpegComponent& c : comps)
        if (c.id == id) scan.blocks += c.widthInBlocks * c.heightInBlocks;
    }
    scan.ss = in.U8();
    in.U8();
    scan.ah = in.U8() >> 4;
    if (!in.Ok() || length != 6 + 2 * int64_t(count)) return;
    uint8_t b = 0;
    while (NextByte(in, b)) {
      if (b != 0xFF) {
        if (++scan.coded % kWalkBytesPerLook == 0 && stopped()) return;
        continue;
      }
      uint8_t next = 0;
      do {
        if (!NextByte(in, next)) next = JPEG_EOI;
      } while (next == 0xFF);
      if (next == 0) {
        ++scan.coded;
      } else if (next < JPEG_RST0 || next > JPEG_RST0 + 7) {
        pending = next;
        break;
      }
    }
    if (!onScan(scan)) return;
  }
}

// The blocks a scan's coded bytes can give a first value (its DC
// coefficient) at one bit a block at the very least; 0 for a scan that
// refines or codes AC bands only.
int64_t DcBlocksCovered(const TJpegScan& scan) {
  return scan.ss == 0 && scan.ah == 0 ? std::min(scan.blocks, scan.coded * 8) : 0;
}

// Whether the coded data can fill the blocks of a file of several scans.
// Every block's DC coefficient is coded first, by a sequential scan or a
// progressive DC scan, at one bit a block at the very least; a file whose
// such scans hold fewer bytes than an eighth of the blocks they cover cannot
// be whole, and what they do not cover would be a blank picture paid for
// with a buffer of 128 bytes a block. The scans are walked from the start
// of image at `start` until they cover all blocks but the free allowance.
// The stream's position is left unchanged.
bool ScansCoverTheBlocks(TStream& stream, int64_t start, const std::vector<TJpegComponent>& comps,
                         const TIOProgressRecord& progress) {
  const int64_t needed = TotalBlocks(comps) - kFreeCoefficientBytes / kCoefficientBlockBytes;
  if (needed <= 0) return true;
  const int64_t position = stream.Position();
  stream.SetPosition(start);
  int64_t covered = 0;
  {
    TIEBoundedReader in(stream, -1, kWalkBufferSize);
    WalkJpegScans(
        in, comps,
        [&](const TJpegScan& scan) {
          covered += DcBlocksCovered(scan);
          return covered < needed;
        },
        &progress);
  }
  stream.SetPosition(position);
  return covered >= needed;
}

// Whether `m` starts a frame header (any coding process; JPEG-LS included).
bool IsFrameMarker(uint8_t m) { return (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xF7; }

// The fields of a frame header held in memory from its length on
// (`available` bytes of it there): size, precision and components, with
// the blocks of each component as the library counts them. False when it
// does not parse.
bool ParseJpegFrameHeader(const uint8_t* p, int64_t available, int32_t& precision, int32_t& width, int32_t& height,
                          std::vector<TJpegComponent>& comps) {
  if (available < 8) return false;
  const int64_t length = GetBe16(p);
  const int32_t count = p[7];
  if (count < 1 || length != 8 + 3 * int64_t(count) || length > available) return false;
  precision = p[2];
  height = GetBe16(p + 3);
  width = GetBe16(p + 5);
  int hMax = 1, vMax = 1;
  comps.clear();
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* c = p + 8 + 3 * i;
    TJpegComponent comp;
    comp.id = c[0];
    comp.hSamp = std::clamp(c[1] >> 4, 1, 4);
    comp.vSamp = std::clamp(c[1] & 15, 1, 4);
    hMax = std::max(hMax, comp.hSamp);
    vMax = std::max(vMax, comp.vSamp);
    comps.push_back(comp);
  }
  for (TJpegComponent& c : comps) {
    c.widthInBlocks = (int64_t(width) * c.hSamp + 8 * hMax - 1) / (8 * hMax);
    c.heightInBlocks = (int64_t(height) * c.vSamp + 8 * vMax - 1) / (8 * vMax);
  }
  return true;
}

}  // namespace

const char* JpegMessageText(int32_t code) {
  if (code < 0 || code >= int32_t(std::size(kJpegMessageTexts))) return "Corrupted";
  return kJpegMessageTexts[code];
}

int64_t FindJpegStart(TStream& stream) {
  const int64_t start = stream.Position();
  TIEStreamProbeSource source(stream);
  const int64_t offset = FindJpegStart(static_cast<const TIEProbeSource&>(source));
  stream.SetPosition(start);
  return offset < 0 ? -1 : start + offset;
}

uint32_t JpegStreamLength(TStream& stream) {
  const int64_t start = stream.Position();
  int64_t length = 0;
  {
    TIEBoundedReader in(stream, -1, kWalkBufferSize);
    uint8_t b;
    while (NextByte(in, b)) {
      if (b != 0xFF) continue;
      uint8_t m;
      if (!NextByte(in, m)) break;
      if (m == JPEG_EOI) break;
      if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
        if (!SkipJpegSegment(in)) break;
      }
    }
    // A segment that runs past the data takes the rest of it.
    length = in.Ok() ? in.Offset() : in.Size();
  }
  stream.SetPosition(start);
  return uint32_t(std::min<int64_t>(length, UINT32_MAX));
}

void ReadJpegIccProfile(TStream& stream, TIOParamsVals& params, const TIOProgressRecord* progress) {
  const int64_t start = stream.Position();
  std::vector<std::vector<uint8_t>> chunks;  // payloads by sequence number - 1
  std::vector<bool> seen;
  int32_t count = 0, collected = 0;
  bool damaged = false;
  TIEBoundedReader reader(stream, -1, kWalkBufferSize);
  uint8_t b;
  int64_t nextLook = kWalkBytesPerLook;
  while (!damaged && NextByte(reader, b)) {
    if (progress && reader.Offset() >= nextLook) {
      nextLook = reader.Offset() + kWalkBytesPerLook;
      if (progress->IsAborting()) break;
    }
    if (b != 0xFF) continue;
    uint8_t m;
    do {
      if (!NextByte(reader, m)) m = JPEG_EOI;
    } while (m == 0xFF);  // fill bytes before a marker
    const bool startOfFrame = (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC);
    if (startOfFrame || m == JPEG_EOI) break;
    if (m == JPEG_APP0 + 2) {
      const uint16_t length = reader.Be16();
      if (!reader.Ok() || length < 2) break;
      std::vector<uint8_t> block = reader.ReadBytes(length - 2);
      if (!reader.Ok()) break;
      static constexpr char kTag[] = "ICC_PROFILE";  // with its NUL: 12 bytes
      if (block.size() < 14 || std::memcmp(block.data(), kTag, sizeof(kTag)) != 0) continue;
      const int32_t sequence = block[12], total = block[13];
      // A chunk numbered 0 or beyond its count, a count that changes, or a
      // number seen twice: the chunks cannot be put together reliably.
      if (total == 0 || sequence == 0 || sequence > total || (count != 0 && total != count) ||
          (count != 0 && seen[size_t(sequence - 1)])) {
        damaged = true;
        break;
      }
      if (count == 0) {
        count = total;
        chunks.resize(size_t(count));
        seen.assign(size_t(count), false);
      }
      seen[size_t(sequence - 1)] = true;
      chunks[size_t(sequence - 1)].assign(block.begin() + 14, block.end());
      if (++collected == count) break;
    } else if (m == 0xC4 || m == 0xC8 || m == 0xCC || (m >= 0xDA && m <= 0xFE)) {
      if (!SkipJpegSegment(reader)) break;
    }
  }
  reader.Release();
  stream.SetPosition(start);
  if (damaged || count == 0 || collected != count) return;
  std::vector<uint8_t> profile;
  for (const auto& chunk : chunks) profile.insert(profile.end(), chunk.begin(), chunk.end());
  if (!profile.empty()) params.GetInputICCProfile()->LoadFromBuffer(profile.data(), int64_t(profile.size()));
}

namespace {

// Why a stream of three bytes or more holds no JPEG start (FF D8 FF): a
// start of image whose next byte begins no marker is told apart from
// data that do not begin as a JPEG at all. The position is left
// unchanged.
std::string NoStartOfImageText(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t head[3] = {};
  const bool read = stream.Read(head, 3) == 3;
  stream.SetPosition(start);
  if (!read || head[0] != 0xFF || head[1] != 0xD8) return "has no start of image";
  char next[8];
  std::snprintf(next, sizeof next, "%02X", head[2]);
  return std::string("has a start of image that no marker follows (FF D8 is followed by ") + next + ", not by FF)";
}

}  // namespace

int32_t ReadJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                       const TJpegReadOptions& options) {
  TStream* const tablesStream = options.tablesStream;
  const bool preview = options.preview, keepYCbCr = options.keepYCbCr, invertCMYK = options.invertCMYK;
  const bool dropAppliedProfile = options.dropAppliedProfile;
  int32_t linesToRead = options.linesToRead;
  if (params.JPEG_LoadEXIFThumbnail &&
      ReadExifThumbnail(stream, tablesStream, bitmap, params, progress, keepYCbCr, invertCMYK, dropAppliedProfile))
    return 0;

  params.JPEG_WarningTot = 0;
  params.JPEG_WarningCode = 0;
  const int64_t start = FindJpegStart(stream);
  if (start < 0) {
    if (stream.Size() - stream.Position() < 3)
      progress.Abort(iearTruncated);
    else
      progress.Abort(iearDamaged, NoStartOfImageText(stream));
    return 0;
  }
  const bool whole = EndsWithEndOfImage(stream, start);
  stream.SetPosition(start);
  if (options.readIccProfile) ReadJpegIccProfile(stream, params, &progress);
  const bool colorManaged = params.InputICCProfile && ColorManagementEnabled;

  int32_t rows = 0;
  {
    // The library's whole-image buffer of a file of several scans, charged
    // to the load for as long as the decoder lives.
    TIEResourceCharge coefficients;
    int64_t coefficientBytes = 0;
    const auto libraryNeeds = [&] {
      const TIEResourceBudget* budget = CurrentResourceBudget();
      return (budget ? budget->Committed() - coefficients.Bytes() : 0) + coefficientBytes;
    };
    TJpegDecoder dec(progress.Aborting);
    jpeg_decompress_struct& cinfo = dec.cinfo;
    bool ok = dec.created = GuardedCreateDecompress(&cinfo);
    if (ok) cinfo.progress = &dec.monitor.pub;  // the library cleared it
    dec.monitor.owner = options.ownerAborting;
    dec.monitor.record = &progress;
    if (ok && tablesStream && tablesStream != &stream) {
      dec.SetStreamSource(*tablesStream);
      ok = GuardedReadTables(&cinfo);
    }
    if (ok) {
      dec.SetStreamSource(stream);
      // Stopped by the owner before the library began: its reason stands.
      dec.monitor.stopped = progress.IsAborting();
      ok = !dec.monitor.stopped && GuardedReadHeader(&cinfo, true);
      dec.src.inImageData = ok;
    }

    TOutputPlan plan;
    if (ok && cinfo.num_components == 3 && !cinfo.saw_JFIF_marker && !cinfo.saw_Adobe_marker) {
      if (options.untaggedColour == TJpegUntaggedColour::Rgb) cinfo.jpeg_color_space = JCS_RGB;
      if (options.untaggedColour == TJpegUntaggedColour::YCbCr) cinfo.jpeg_color_space = JCS_YCbCr;
    }
    if (ok) {
      params.BitsPerSample = 8;
      switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
          params.JPEG_ColorSpace = 1;
          params.SamplesPerPixel = 1;
          break;
        case JCS_RGB:
          params.JPEG_ColorSpace = 0;
          params.SamplesPerPixel = 3;
          break;
        case JCS_YCbCr:
          params.JPEG_ColorSpace = 2;
          params.SamplesPerPixel = 3;
          break;
        case JCS_CMYK:
          params.JPEG_ColorSpace = 3;
          params.SamplesPerPixel = 4;
          break;
        case JCS_YCCK:
          params.JPEG_ColorSpace = 4;
          params.SamplesPerPixel = 4;
          break;
        default:
          break;
      }
      plan = PlanOutput(cinfo.jpeg_color_space, keepYCbCr, options.keepNativeFormat);
      cinfo.out_color_space = plan.libraryOut;
      switch (params.JPEG_DCTMethod) {
        case 0:
          cinfo.dct_method = JDCT_ISLOW;
          break;
        case 1:
          cinfo.dct_method = JDCT_IFAST;
          break;
        case 2:
          cinfo.dct_method = JDCT_FLOAT;
          break;
        default:
          break;
      }
      ApplyJfifDensity(cinfo, params);
      params.ColorMap.clear();
      params.ColorMapCount = 0;
      params.JPEG_Progressive = jpeg_has_multiple_scans(&cinfo) != 0;
      params.JPEG_FullWidth = int32_t(cinfo.image_width);
      params.JPEG_FullHeight = int32_t(cinfo.image_height);
      const int32_t denominator = ChooseScaleDenominator(params, cinfo.image_width, cinfo.image_height);
      cinfo.scale_num = 1;
      cinfo.scale_denom = unsigned(denominator);
      params.JPEG_ScaleUsed = denominator;

      if (preview) {
        params.Width = int32_t(cinfo.image_width);
        params.Height = int32_t(cinfo.image_height);
        ok = false;
      } else if (cinfo.jpeg_color_space == JCS_UNKNOWN) {
        // Two components, or five and more: no colour space says what they
        // hold, and a picture of none of them would be a blank success.
        progress.Abort(iearUnsupported, ComponentCountText(cinfo.num_components));
        ok = false;
      } else if ((options.maxWidth > 0 && int64_t(cinfo.image_width) > options.maxWidth) ||
                 (options.maxHeight > 0 && int64_t(cinfo.image_height) > options.maxHeight)) {
        progress.Abort(iearDamaged, "holds a JPEG of " + std::to_string(cinfo.image_width) + " x " +
                                        std::to_string(cinfo.image_height) + " pixels in a part of " +
                                        std::to_string(options.maxWidth) + " x " + std::to_string(options.maxHeight));
        ok = false;
      } else if (!ClaimJustified(int64_t(cinfo.image_width) * cinfo.image_height, stream.Size() - start,
                                 kMaxPixelsPerByte)) {
        // A header claiming far more pixels than the data can hold.
        AbortShortData(progress, whole, TooLittleScanDataText(cinfo.image_width, cinfo.image_height));
        ok = false;
      } else if (jpeg_has_multiple_scans(&cinfo) &&
                 !ScansCoverTheBlocks(stream, start, ComponentsOf(cinfo), progress)) {
        // Reduced decodes make the same whole-size buffer. (A walk the
        // owner stopped has the owner's reason.)
        if (!progress.IsAborting())
          progress.Abort(whole ? iearDamaged : iearTruncated,
                         TooLittleScanDataText(cinfo.image_width, cinfo.image_height));
        ok = false;
      } else {
        if (jpeg_has_multiple_scans(&cinfo)) {
          const std::vector<TJpegComponent> comps = ComponentsOf(cinfo);
          dec.monitor.maxScanBlocks = MaxScanBlocks(TotalBlocks(comps));
          coefficientBytes = CoefficientBufferBytes(comps);
          if (!coefficients.Charge(coefficientBytes)) {
            if (!progress.IsAborting()) progress.Abort(iearTooLarge);
            ok = false;
          }
        }
        // The library's own allocations obey what is left of the load's
        // memory (the buffer just charged is its own).
        if (const TIEResourceBudget* budget = CurrentResourceBudget(); budget && budget->Limits().MaxMemory > 0)
          cinfo.mem->max_memory_to_use =
              long(std::clamp<int64_t>(budget->Available() + coefficients.Bytes(), 1, INT64_MAX));
        if (ok) {
          ok = GuardedStartDecompress(&cinfo);
          if (!ok) AbortForDecoderFailure(dec, progress, libraryNeeds());
        }
      }
    } else {
      AbortForDecoderFailure(dec, progress, libraryNeeds());
    }

    if (ok) {
      const int32_t width = int32_t(cinfo.output_width), height = int32_t(cinfo.output_height);
      params.Width = width;
      params.Height = height;
      if (linesToRead < 0) linesToRead = height;
      linesToRead = std::min(linesToRead, height);
      progress.PerUnit = height ? 100.0 / double(height) : 0;
      progress.Value = 0;
      const int64_t rowBytes = CalcRowLen64(width, PixelFormatBits(plan.pixelFormat), 8);
      // A large picture of one scan is made only once its data has
      // delivered a fair part of it: until then its rows are held aside.
      // (A file of several scans is read whole by the library before the
      // first row comes.)
      // The held rows are written by the decoder before they are read: no
      // clearing first.
      std::unique_ptr<uint8_t[]> held;
      if (!DeliveryJustifies(int64_t(width) * height, 0) && !jpeg_has_multiple_scans(&cinfo)) {
        const int32_t proofRows = std::min<int32_t>(
            linesToRead, int32_t((int64_t(height) + kPicturePerDeliveredPixel - 1) / kPicturePerDeliveredPixel));
        try {
          held = std::make_unique_for_overwrite<uint8_t[]>(size_t(rowBytes) * size_t(proofRows));
        } catch (const std::bad_alloc&) {
          progress.Abort(iearTooLarge);
        }
        if (!progress.IsAborting()) {
          rows = DecodeRows(
              dec, params, progress, plan, colorManaged, invertCMYK, 0, proofRows,
              [&](int32_t r) { return held.get() + int64_t(r) * rowBytes; }, true);
          // Its data stopped in the first rows: at the end of the data, or
          // at a marker of a whole file.
          if (dec.err.dataStopped)
            AbortShortData(progress, !dec.src.ended,
                           ScanDataStoppedText(dec.err, cinfo.image_width, cinfo.image_height));
        }
      }
      if (!progress.IsAborting() && !bitmap.Allocate(width, height, plan.pixelFormat)) progress.Abort(iearTooLarge);
      if (!progress.IsAborting()) {
        for (int32_t r = 0; r < rows; ++r)
          std::memcpy(bitmap.GetScanline(r), held.get() + int64_t(r) * rowBytes, size_t(rowBytes));
        held.reset();
        rows = DecodeRows(
            dec, params, progress, plan, colorManaged, invertCMYK, rows, linesToRead,
            [&](int32_t r) { return static_cast<uint8_t*>(bitmap.GetScanline(r)); }, false);
      }
      // Rows short of the count: the library gave up (a reason given above
      // stands, as the first one always does).
      if (rows < linesToRead) AbortForDecoderFailure(dec, progress, libraryNeeds());
      ok = !progress.IsAborting();
    }

    if (dec.created) {
      CollectMarkers(cinfo, params.JPEG_MarkerList);
      if (dropAppliedProfile && colorManaged && params.InputICCProfile->HasTransform()) {
        params.InputICCProfile->FreeTransform();
        for (int32_t i = params.JPEG_MarkerList.GetCount() - 1; i >= 0; --i)
          if (params.JPEG_MarkerList.GetMarkerType(i) == kMarkerAPP2) params.JPEG_MarkerList.DeleteMarker(i);
      }
      if (ok && !progress.IsAborting()) {
        // Errors while finishing are not the caller's concern: the abort
        // flag is out of reach for them.
        dec.err.aborting = nullptr;
        dec.src.aborting = nullptr;
        // A read that stopped early (linesToRead) is abandoned: finishing
        // would be an error for the rows not read.
        if (cinfo.output_scanline < cinfo.output_height)
          jpeg_abort_decompress(&cinfo);
        else
          GuardedFinishDecompress(&cinfo);
      }
      if (dec.err.pub.num_warnings != 0) {
        params.JPEG_WarningTot = int32_t(dec.err.pub.num_warnings);
        params.JPEG_WarningCode = dec.err.pub.msg_code;
      }
      // The library completed a cut file: the picture loaded only in part.
      // In a whole file a scan whose data stopped at a marker before the
      // last rows left them grey: the file is damaged, as the peers say.
      if (dec.src.ended && dec.src.inImageData)
        progress.Warn(iearTruncated);
      else if (dec.err.dataStopped)
        progress.Warn(iearDamaged, ScanDataStoppedText(dec.err, cinfo.image_width, cinfo.image_height));
      if (dec.segments.dropped && !progress.IsAborting())
        progress.Warn(iearUnsupported, "holds more than " + std::to_string(kMaxKeptSegments) + " segments");
    }
  }

  if (options.readMetadata) ReadMetadataFromMarkers(bitmap, params, !preview);
  return rows;
}

void WriteJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  const uint8_t colorSpace = params.JPEG_ColorSpace;
  const bool cmykOut = colorSpace == 3 || colorSpace == 4;

  // The rows go to the library as they stand for ie24RGB, for ie8g written
  // gray and for ieCMYK written CMYK; any other picture goes through an
  // ie24RGB copy.
  TIEBitmap* source = &bitmap;
  std::unique_ptr<TIEBitmap> converted;
  const TIEPixelFormat format = bitmap.GetPixelFormat();
  const bool direct = format == ie24RGB || (format == ie8g && colorSpace == 1) || (format == ieCMYK && cmykOut);
  if (!direct) {
    converted = std::make_unique<TIEBitmap>();
    if (!converted->Assign(bitmap) || !converted->ConvertPixelFormat(ie24RGB)) {
      progress.Abort(iearTooLarge);
      return;
    }
    source = converted.get();
  }
  const int32_t width = source->GetWidth(), height = source->GetHeight();
  if (source->IsEmpty() || width <= 0 || height <= 0) {
    progress.Abort(iearDamaged);
    return;
  }

  // A segment's 16-bit length counts itself: a longer payload cannot be
  // written without breaking the file, so the save is refused before any
  // byte is written.
  TIEMarkerList& markers = params.JPEG_MarkerList;
  markers.ArrangeMarkers();
  for (int32_t i = 0; i < markers.GetCount(); ++i) {
    if (markers.GetMarkerType(i) != kMarkerAPP14 && markers.GetMarkerLength(i) > kMaxJpegSegmentPayload) {
      progress.Abort(iearTooLarge, kJpegMarkerTooLongText);
      return;
    }
  }

  TJpegWriteSettings settings{};
  const TIEPixelFormat sourceFormat = source->GetPixelFormat();
  settings.inColorSpace = sourceFormat == ie8g ? JCS_GRAYSCALE : sourceFormat == ieCMYK ? JCS_CMYK : JCS_EXT_BGR;
  settings.inComponents = sourceFormat == ie8g ? 1 : sourceFormat == ieCMYK ? 4 : 3;
  switch (colorSpace) {
    case 1:
      settings.jpegColorSpace = JCS_GRAYSCALE;
      break;
    case 2:
      settings.jpegColorSpace = JCS_YCbCr;
      break;
    case 3:
      settings.jpegColorSpace = JCS_CMYK;
      break;
    case 4:
      settings.jpegColorSpace = JCS_YCCK;
      break;
    default:
      settings.jpegColorSpace = JCS_RGB;
      break;
  }
  if (cmykOut) {
    settings.inColorSpace = JCS_CMYK;
    settings.inComponents = 4;
  }
  // JFIF densities are 16-bit: larger values are clamped, not wrapped.
  auto density = [](int32_t dpi, int32_t fallback) {
    const int32_t v = dpi == 0 ? fallback : dpi;
    return UINT16(std::clamp(v, 0, 65535));
  };
  settings.densityX = density(params.DpiX, DefaultDpiX);
  settings.densityY = density(params.DpiY, DefaultDpiY);
  switch (params.JPEG_DCTMethod) {
    case 0:
      settings.dctMethod = JDCT_ISLOW;
      break;
    case 1:
      settings.dctMethod = JDCT_IFAST;
      break;
    case 2:
      settings.dctMethod = JDCT_FLOAT;
      break;
    default:
      settings.dctMethod = -1;
      break;
  }
  settings.optimize = params.JPEG_OptimalHuffman;
  settings.smoothing = std::clamp(params.JPEG_Smooth, 0, 100);
  settings.quality = params.JPEG_Quality;
  settings.adobeMarker = colorSpace == 3;
  settings.progressive = params.JPEG_Progressive;

  int failedCode = -1;
  {
    TJpegEncoder enc(progress.Aborting);
    jpeg_compress_struct& cinfo = enc.cinfo;
    auto fail = [&] { failedCode = enc.err.pub.msg_code; };
    enc.created = GuardedCreateCompress(&cinfo);
    if (!enc.created) fail();
    if (enc.created) {
      enc.SetStreamDest(stream, progress.Reason);
      cinfo.image_width = JDIMENSION(width);
      cinfo.image_height = JDIMENSION(height);
    }
    bool ok = enc.created && !progress.IsAborting();
    if (ok && !(ok = GuardedStartCompress(&cinfo, &settings))) fail();
    for (int32_t i = 0; ok && i < markers.GetCount(); ++i) {
      if (markers.GetMarkerType(i) == kMarkerAPP14) continue;
      if (!(ok = GuardedWriteMarker(&cinfo, markers.GetMarkerType(i), markers.GetMarkerData(i),
                                    markers.GetMarkerLength(i))))
        fail();
    }

    std::vector<uint8_t> buffer;
    const bool bgrToCmyk = cmykOut && sourceFormat != ieCMYK;
    if (bgrToCmyk) buffer.resize(size_t(width) * 4);
    progress.PerUnit = 100.0 / double(height);
    progress.Value = 0;
    while (ok && cinfo.next_scanline < cinfo.image_height && !progress.IsAborting()) {
      auto* row = static_cast<uint8_t*>(source->GetScanline(int32_t(cinfo.next_scanline)));
      if (bgrToCmyk) {
        ConvertRowColors(row, ierfBGR, buffer.data(), ierfCMYK, width, nullptr);
        row = buffer.data();
      }
      JDIMENSION written = 0;
      if (!(ok = GuardedWriteScanline(&cinfo, row, &written))) {
        fail();
        break;
      }
      progress.Value += int32_t(written);
      progress.ReportRow(progress.Value);
    }
    if (ok && !progress.IsAborting() && !GuardedFinishCompress(&cinfo)) fail();
  }
  if (failedCode >= 0) progress.Abort(IsLibrarySizeError(failedCode) ? iearTooLarge : iearDamaged);
}

bool SetExifOrientationTag(uint8_t* data, size_t length, uint16_t value) {
  constexpr int64_t kTiff = 6;  // "Exif", two zero bytes
  if (!data || length < size_t(kTiff) + 8 || length > size_t(INT64_MAX) || std::memcmp(data, "Exif\0", 5) != 0)
    return false;
  TIEMemStream stream(data, int64_t(length));
  TIEBoundedReader in(stream);
  in.SeekTo(kTiff);
  const uint8_t order[2] = {in.U8(), in.U8()};
  bool little;
  if (order[0] == 'I' && order[1] == 'I')
    little = true;
  else if (order[0] == 'M' && order[1] == 'M')
    little = false;
  else
    return false;
  auto u16 = [&] { return little ? in.Le16() : in.Be16(); };
  auto u32 = [&] { return little ? in.Le32() : in.Be32(); };
  in.Skip(2);
  if (!in.SeekTo(kTiff + int64_t(u32()))) return false;
  const uint16_t entries = u16();
  for (uint32_t i = 0; i < entries && in.Ok(); ++i) {
    const uint16_t tag = u16(), type = u16();
    const uint32_t count = u32();
    const int64_t valueAt = in.Offset();
    if (!in.Skip(4)) return false;
    if (tag != 274) continue;
    if (type != 3 || count != 1) return false;
    if (little)
      PutLe16(data + valueAt, value);
    else
      PutBe16(data + valueAt, value);
    return true;
  }
  return false;
}

namespace {

// Bytes of a packet walked between two looks at the owner's request to
// stop: well under a millisecond of the walk.
constexpr int64_t kPacketWalkPollBytes = int64_t(64) << 10;

// A frame header met in a packet, and what the scans after it (up to the
// next frame header) ask of the decoder.
struct TPacketFrame {
  TJpegFrameClaim claim;
  std::vector<TJpegComponent> comps;
  int64_t blocks = 0;
  int64_t scans = 0, passed = 0, covered = 0;
  bool ended = false;  // its end of image came: later scans fill none of its blocks
};

// The claim of the frame header whose fields (from its length on) are at
// `p`, the JPEG it belongs to starting `bytes` before the packet's end; the
// refusal set when the bytes cannot justify its pixels. False when the
// bytes there do not parse as a frame header.
bool OpenPacketFrame(uint8_t marker, const uint8_t* p, int64_t available, int64_t bytes, TPacketFrame& frame) {
  frame = {};
  TJpegFrameClaim& claim = frame.claim;
  int32_t precision = 8;
  if (!ParseJpegFrameHeader(p, available, precision, claim.width, claim.height, frame.comps) || claim.width <= 0 ||
      claim.height <= 0)
    return false;
  claim.components = int32_t(frame.comps.size());
  const int64_t sampleBytes = precision > 8 ? 2 : 1;
  int hMax = 1, vMax = 1;
  for (const TJpegComponent& c : frame.comps) hMax = std::max(hMax, c.hSamp), vMax = std::max(vMax, c.vSamp);
  for (const TJpegComponent& c : frame.comps)
    claim.frameBytes += (int64_t(claim.width) * c.hSamp + hMax - 1) / hMax *
                        ((int64_t(claim.height) * c.vSamp + vMax - 1) / vMax) * sampleBytes;
  claim.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
  if (claim.progressive) claim.coefficientBytes = CoefficientBufferBytes(frame.comps);
  frame.blocks = TotalBlocks(frame.comps);
  // JPEG-LS codes runs of equal samples in a few bits: its size has no
  // rule against its data.
  if (marker != 0xF7 && !ClaimJustified(int64_t(claim.width) * claim.height, bytes, kMaxPixelsPerByte))
    claim.refusal = iearTruncated;
  return true;
}

// A scan of `frame` ends: counted against the passes a picture of its size
// may make, and, before the frame's end of image, as data for its blocks.
void AddPacketScan(TPacketFrame& frame, const TJpegScan& scan) {
  ++frame.scans;
  frame.passed += scan.blocks;
  if (!frame.ended) frame.covered += DcBlocksCovered(scan);
  if (frame.scans > kMaxJpegScans || frame.passed > MaxScanBlocks(frame.blocks)) {
    frame.claim.refusal = iearUnsupported;
    frame.claim.text = TooManyScansText(frame.scans, frame.claim.width, frame.claim.height);
  }
}

// A frame whose scans are all known: a file of several scans must cover its
// blocks.
void ClosePacketFrame(TPacketFrame& frame) {
  const int64_t needed = frame.blocks - kFreeCoefficientBytes / kCoefficientBlockBytes;
  if (frame.claim.refusal == iearNone && frame.claim.progressive && needed > 0 && frame.covered < needed) {
    frame.claim.refusal = iearTruncated;
    frame.claim.text = TooLittleScanDataText(frame.claim.width, frame.claim.height);
  }
}

}  // namespace

TJpegFrameClaim CheckJpegPacket(const uint8_t* data, int64_t size, const std::function<bool()>& stopped) {
  TJpegFrameClaim largest;
  largest.refusal = iearDamaged;  // until a frame header is found
  bool found = false;
  TPacketFrame frame;
  TJpegScan scan;
  bool inScan = false;
  int64_t jpegStart = 0;  // the last start of image met
  const auto closeFrame = [&] {
    if (!found) return true;
    ClosePacketFrame(frame);
    if (frame.claim.refusal != iearNone) return false;
    if (largest.refusal != iearNone ||
        frame.claim.frameBytes + frame.claim.coefficientBytes > largest.frameBytes + largest.coefficientBytes)
      largest = frame.claim;
    return true;
  };
  const auto endScan = [&] {
    if (inScan && found) AddPacketScan(frame, scan);
    inScan = false;
    return frame.claim.refusal == iearNone;
  };
  // One pass over the bytes, every marker looked at where it stands (the
  // decoder finds markers by their bytes, inside segments it does not read
  // too): every frame header is a frame the decoder may set up, and the
  // scans after it, up to the next one, are its data.
  for (int64_t i = 0, nextPoll = kPacketWalkPollBytes; i < size;) {
    if (i >= nextPoll) {
      nextPoll = i + kPacketWalkPollBytes;
      if (stopped && stopped()) {
        TJpegFrameClaim cancelled;
        cancelled.refusal = iearCancelled;
        return cancelled;
      }
    }
    if (data[i++] != 0xFF) {
      if (inScan) ++scan.coded;
      continue;
    }
    const int64_t at = i - 1;
    while (i < size && data[i] == 0xFF) ++i;  // fill bytes before a marker
    if (i >= size) break;
    const uint8_t m = data[i++];
    if (m == 0) {  // a stuffed 0xFF: one coded byte
      if (inScan) ++scan.coded;
      continue;
    }
    if (m == 0x01 || (m >= JPEG_RST0 && m <= JPEG_RST0 + 7)) continue;
    if (!endScan()) return frame.claim;
    if (m == kMarkerSOI) {
      jpegStart = at;
    } else if (m == JPEG_EOI) {
      frame.ended = true;
    } else if (IsFrameMarker(m)) {
      TPacketFrame next;
      if (!OpenPacketFrame(m, data + i, size - i, size - jpegStart, next)) continue;  // bytes of something else
      if (!closeFrame()) return frame.claim;
      frame = std::move(next);
      found = true;
      if (frame.claim.refusal != iearNone) return frame.claim;
    } else if (m == kMarkerSOS && found && size - i >= 3) {
      // A scan header whose length fits its components: the coded bytes
      // follow it up to the next marker that is not a restart.
      const int64_t length = GetBe16(data + i);
      const int32_t count = data[i + 2];
      if (length != 6 + 2 * int64_t(count) || length > size - i) continue;
      scan = {};
      for (int32_t k = 0; k < count; ++k)
        for (const TJpegComponent& c : frame.comps)
          if (c.id == data[i + 3 + 2 * k]) scan.blocks += c.widthInBlocks * c.heightInBlocks;
      scan.ss = data[i + 3 + 2 * count];
      scan.ah = data[i + 5 + 2 * count] >> 4;
      i += length;
      inScan = true;
    }
  }
  if (!endScan() || !closeFrame()) return frame.claim;
  return largest;
}

std::vector<uint8_t> CompactJpegTables(const uint8_t* data, int64_t size) {
  // (A stream cut short is left as it is: the library would complete it
  // from made-up bytes.)
  std::vector<uint8_t> out;
  std::atomic<bool> failed{false};
  TIEMemStream stream(data, size);
  TJpegDecoder dec(&failed);
  jpeg_decompress_struct& cinfo = dec.cinfo;
  dec.created = GuardedCreateDecompress(&cinfo);
  if (!dec.created) return out;
  dec.SetStreamSource(stream);
  int result = 0;
  if (!GuardedReadTables(&cinfo, &result) || failed || dec.src.ended || result != JPEG_HEADER_TABLES_ONLY) return out;
  // The position of each coefficient in the order the segments list them
  // (the zigzag walk over the diagonals of the 8 x 8 block): the library
  // holds the tables in the block's own order.
  int zigzag[DCTSIZE2];
  for (int i = 0, d = 0; d < 2 * DCTSIZE - 1; ++d)
    for (int k = 0; k <= d; ++k) {
      const int row = d % 2 ? k : d - k, col = d - row;
      if (row < DCTSIZE && col < DCTSIZE) zigzag[i++] = row * DCTSIZE + col;
    }
  auto u16 = [&](unsigned v) { out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v)); };
  out = {0xFF, kMarkerSOI};
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    const JQUANT_TBL* q = cinfo.quant_tbl_ptrs[t];
    if (!q) continue;
    const bool wide = std::any_of(std::begin(q->quantval), std::end(q->quantval), [](UINT16 v) { return v > 255; });
    out.insert(out.end(), {0xFF, kMarkerDQT});
    u16(2 + 1 + DCTSIZE2 * (wide ? 2 : 1));
    out.push_back(uint8_t((wide ? 0x10 : 0) | t));
    for (int i = 0; i < DCTSIZE2; ++i) {
      if (wide) out.push_back(uint8_t(q->quantval[zigzag[i]] >> 8));
      out.push_back(uint8_t(q->quantval[zigzag[i]]));
    }
  }
  for (int ac = 0; ac < 2; ++ac)
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
      const JHUFF_TBL* h = ac ? cinfo.ac_huff_tbl_ptrs[t] : cinfo.dc_huff_tbl_ptrs[t];
      if (!h) continue;
      int count = 0;
      for (int l = 1; l <= 16; ++l) count += h->bits[l];
      count = std::min(count, 256);
      out.insert(out.end(), {0xFF, kMarkerDHT});
      u16(2 + 1 + 16 + unsigned(count));
      out.push_back(uint8_t(ac << 4 | t));
      out.insert(out.end(), h->bits + 1, h->bits + 17);
      out.insert(out.end(), h->huffval, h->huffval + count);
    }
  out.insert(out.end(), {0xFF, uint8_t(JPEG_EOI)});
  return out;
}
