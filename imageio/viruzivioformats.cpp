/*
 * Gives the image component one load or save call per format, each bound to a fixed file type.
 * Most calls go straight to the component's file or stream wrapper. The TIFF, GIF, camera RAW and
 * raw pixel loads first offer themselves to the component's hand-off, and go on here only when it
 * declines. No state is kept in this class: the calls work on the component reached through Io(),
 * with its Params, Aborting and useHeader_. The InternalLoad calls skip the hand-off and run on
 * the calling thread.
 */
#include "imageio/viruzivioformats.h"

#include <memory>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"

// Only TViruzIvIO derives from this class (its constructor is private to
// it), so every instance is the base of a component.
TViruzIvIO& TViruzIvIOFormats::Io() { return static_cast<TViruzIvIO&>(*this); }

// --- entries that are the wrapper alone ---

void TViruzIvIOFormats::SaveToFileTIFF(const std::string& fileName) { Io().SaveFileOfType(fileName, ioTIFF); }
void TViruzIvIOFormats::SaveToStreamTIFF(TStream& stream) { Io().SaveStreamOfType(stream, ioTIFF); }
// The entry alone picks the type; the name's extension is not looked at here.
// LoadFromFileBMP("scan.png") still asks for ioBMP.
void TViruzIvIOFormats::LoadFromFileBMP(const std::string& fileName) { Io().LoadFileOfType(fileName, ioBMP); }
void TViruzIvIOFormats::LoadFromStreamBMP(TStream& stream) { Io().LoadStreamOfType(stream, ioBMP); }
void TViruzIvIOFormats::SaveToFileBMP(const std::string& fileName) { Io().SaveFileOfType(fileName, ioBMP); }
void TViruzIvIOFormats::SaveToStreamBMP(TStream& stream) { Io().SaveStreamOfType(stream, ioBMP); }
void TViruzIvIOFormats::LoadFromFileDICOM(const std::string& fileName) { Io().LoadFileOfType(fileName, ioDICOM); }
void TViruzIvIOFormats::LoadFromStreamDICOM(TStream& stream) { Io().LoadStreamOfType(stream, ioDICOM); }
void TViruzIvIOFormats::LoadFromFilePNG(const std::string& fileName) { Io().LoadFileOfType(fileName, ioPNG); }
void TViruzIvIOFormats::LoadFromStreamPNG(TStream& stream) { Io().LoadStreamOfType(stream, ioPNG); }
void TViruzIvIOFormats::SaveToFilePNG(const std::string& fileName) { Io().SaveFileOfType(fileName, ioPNG); }
void TViruzIvIOFormats::SaveToStreamPNG(TStream& stream) { Io().SaveStreamOfType(stream, ioPNG); }
// Only the GIF saves stand here. The loads return a frame count and so need the longer form
// further down, as the TIFF loads do.
void TViruzIvIOFormats::SaveToFileGIF(const std::string& fileName) { Io().SaveFileOfType(fileName, ioGIF); }
void TViruzIvIOFormats::SaveToStreamGIF(TStream& stream) { Io().SaveStreamOfType(stream, ioGIF); }
void TViruzIvIOFormats::LoadFromFileJPEG(const std::string& fileName) { Io().LoadFileOfType(fileName, ioJPEG); }
void TViruzIvIOFormats::LoadFromStreamJPEG(TStream& stream) { Io().LoadStreamOfType(stream, ioJPEG); }
void TViruzIvIOFormats::SaveToFileJPEG(const std::string& fileName) { Io().SaveFileOfType(fileName, ioJPEG); }
void TViruzIvIOFormats::SaveToStreamJPEG(TStream& stream) { Io().SaveStreamOfType(stream, ioJPEG); }
void TViruzIvIOFormats::LoadFromFilePCX(const std::string& fileName) { Io().LoadFileOfType(fileName, ioPCX); }
void TViruzIvIOFormats::LoadFromStreamPCX(TStream& stream) { Io().LoadStreamOfType(stream, ioPCX); }
void TViruzIvIOFormats::SaveToFilePCX(const std::string& fileName) { Io().SaveFileOfType(fileName, ioPCX); }
void TViruzIvIOFormats::SaveToStreamPCX(TStream& stream) { Io().SaveStreamOfType(stream, ioPCX); }
void TViruzIvIOFormats::LoadFromFileDCX(const std::string& fileName) { Io().LoadFileOfType(fileName, ioDCX); }
void TViruzIvIOFormats::LoadFromStreamDCX(TStream& stream) { Io().LoadStreamOfType(stream, ioDCX); }
void TViruzIvIOFormats::SaveToFileDCX(const std::string& fileName) { Io().SaveFileOfType(fileName, ioDCX); }
void TViruzIvIOFormats::SaveToStreamDCX(TStream& stream) { Io().SaveStreamOfType(stream, ioDCX); }
void TViruzIvIOFormats::LoadFromFileICO(const std::string& fileName) { Io().LoadFileOfType(fileName, ioICO); }
void TViruzIvIOFormats::LoadFromStreamICO(TStream& stream) { Io().LoadStreamOfType(stream, ioICO); }
void TViruzIvIOFormats::SaveToFileICO(const std::string& fileName) { Io().SaveFileOfType(fileName, ioICO); }
void TViruzIvIOFormats::SaveToStreamICO(TStream& stream) { Io().SaveStreamOfType(stream, ioICO); }
void TViruzIvIOFormats::LoadFromFileCUR(const std::string& fileName) { Io().LoadFileOfType(fileName, ioCUR); }
void TViruzIvIOFormats::LoadFromStreamCUR(TStream& stream) { Io().LoadStreamOfType(stream, ioCUR); }
void TViruzIvIOFormats::LoadFromFilePXM(const std::string& fileName) { Io().LoadFileOfType(fileName, ioPXM); }
void TViruzIvIOFormats::LoadFromStreamPXM(TStream& stream) { Io().LoadStreamOfType(stream, ioPXM); }
void TViruzIvIOFormats::SaveToFilePXM(const std::string& fileName) { Io().SaveFileOfType(fileName, ioPXM); }
void TViruzIvIOFormats::SaveToStreamPXM(TStream& stream) { Io().SaveStreamOfType(stream, ioPXM); }
void TViruzIvIOFormats::LoadFromFileWBMP(const std::string& fileName) { Io().LoadFileOfType(fileName, ioWBMP); }
void TViruzIvIOFormats::LoadFromStreamWBMP(TStream& stream) { Io().LoadStreamOfType(stream, ioWBMP); }
void TViruzIvIOFormats::SaveToFileWBMP(const std::string& fileName) { Io().SaveFileOfType(fileName, ioWBMP); }
void TViruzIvIOFormats::SaveToStreamWBMP(TStream& stream) { Io().SaveStreamOfType(stream, ioWBMP); }
void TViruzIvIOFormats::LoadFromFileTGA(const std::string& fileName) { Io().LoadFileOfType(fileName, ioTGA); }
void TViruzIvIOFormats::LoadFromStreamTGA(TStream& stream) { Io().LoadStreamOfType(stream, ioTGA); }
void TViruzIvIOFormats::SaveToFileTGA(const std::string& fileName) { Io().SaveFileOfType(fileName, ioTGA); }
void TViruzIvIOFormats::SaveToStreamTGA(TStream& stream) { Io().SaveStreamOfType(stream, ioTGA); }
void TViruzIvIOFormats::LoadFromFileJP2(const std::string& fileName) { Io().LoadFileOfType(fileName, ioJP2); }
void TViruzIvIOFormats::LoadFromStreamJP2(TStream& stream) { Io().LoadStreamOfType(stream, ioJP2); }
void TViruzIvIOFormats::SaveToFileJP2(const std::string& fileName) { Io().SaveFileOfType(fileName, ioJP2); }
void TViruzIvIOFormats::SaveToStreamJP2(TStream& stream) { Io().SaveStreamOfType(stream, ioJP2); }
void TViruzIvIOFormats::LoadFromFileJ2K(const std::string& fileName) { Io().LoadFileOfType(fileName, ioJ2K); }
void TViruzIvIOFormats::LoadFromStreamJ2K(TStream& stream) { Io().LoadStreamOfType(stream, ioJ2K); }
void TViruzIvIOFormats::SaveToFileJ2K(const std::string& fileName) { Io().SaveFileOfType(fileName, ioJ2K); }
void TViruzIvIOFormats::SaveToStreamJ2K(TStream& stream) { Io().SaveStreamOfType(stream, ioJ2K); }
void TViruzIvIOFormats::LoadFromFilePSD(const std::string& fileName) { Io().LoadFileOfType(fileName, ioPSD); }
void TViruzIvIOFormats::LoadFromStreamPSD(TStream& stream) { Io().LoadStreamOfType(stream, ioPSD); }
void TViruzIvIOFormats::SaveToFilePSD(const std::string& fileName) { Io().SaveFileOfType(fileName, ioPSD); }
void TViruzIvIOFormats::SaveToStreamPSD(TStream& stream) { Io().SaveStreamOfType(stream, ioPSD); }
void TViruzIvIOFormats::SaveToFilePS(const std::string& fileName) { Io().SaveFileOfType(fileName, ioPS); }
void TViruzIvIOFormats::SaveToStreamPS(TStream& stream) { Io().SaveStreamOfType(stream, ioPS); }
void TViruzIvIOFormats::SaveToFilePDF(const std::string& fileName) { Io().SaveFileOfType(fileName, ioPDF); }
void TViruzIvIOFormats::SaveToStreamPDF(TStream& stream) { Io().SaveStreamOfType(stream, ioPDF); }

// --- entries with more than the wrapper ---

int32_t TViruzIvIOFormats::LoadFromFileTIFF(const std::string& fileName) {
  TViruzIvIO& io = Io();
  // The hand-off comes before the wrapper because the count below is valid only once the load has
  // run. When the call is taken over, the caller gets -1 at once, and the value returned inside
  // the lambda is dropped; the count must then be read from Params after the load. The name is
  // captured by value, so the caller's string may go away meanwhile.
  if (io.HandOff([this, fileName] { LoadFromFileTIFF(fileName); })) return -1;
  io.LoadFileOfType(fileName, ioTIFF);
  return io.Params->TIFF_ImageCount;
}

int32_t TViruzIvIOFormats::LoadFromStreamTIFF(TStream& stream) {
  TViruzIvIO& io = Io();
  // The stream is captured by address, not copied: after a return of -1 the caller must keep it
  // alive, and leave it alone, until the load has finished.
  if (io.HandOff([this, s = &stream] { LoadFromStreamTIFF(*s); })) return -1;
  io.LoadStreamOfType(stream, ioTIFF);
  return io.Params->TIFF_ImageCount;
}

int32_t TViruzIvIOFormats::LoadFromFileGIF(const std::string& fileName) {
  TViruzIvIO& io = Io();
  // The lambda calls this same method again, so the second pass must find HandOff returning false
  // for the load to happen. A file of 12 frames then gives 12 there, while the first caller has
  // already received -1.
  if (io.HandOff([this, fileName] { LoadFromFileGIF(fileName); })) return -1;
  io.LoadFileOfType(fileName, ioGIF);
  return io.Params->GIF_ImageCount;
}

int32_t TViruzIvIOFormats::LoadFromStreamGIF(TStream& stream) {
  TViruzIvIO& io = Io();
  // As with TIFF streams, the caller's stream must outlive a load that was handed over.
  if (io.HandOff([this, s = &stream] { LoadFromStreamGIF(*s); })) return -1;
  io.LoadStreamOfType(stream, ioGIF);
  return io.Params->GIF_ImageCount;
}

namespace {

// Holds a stream-header choice for one call.
struct THeaderChoice {
  // Refers to the component's own field, so the component must outlive this object.
  int8_t& flag;
  // Three values are in use: 1 for a header, 0 for no header, and -1 for no choice given. A false
  // choice is therefore not the same as leaving the flag alone.
  THeaderChoice(int8_t& f, bool useHeader) : flag(f) { flag = useHeader ? 1 : 0; }
  // Runs on an exception too, so a failed load cannot leave its choice behind for the next one. It
  // writes -1 and not the earlier value, so choices do not nest: an inner one would end the outer
  // one's as well.
  ~THeaderChoice() { flag = -1; }
  // A copy would reset the flag when it died, while the first holder still needed it.
  THeaderChoice(const THeaderChoice&) = delete;
  THeaderChoice& operator=(const THeaderChoice&) = delete;
};

}  // namespace

int32_t TViruzIvIOFormats::InternalLoadTIFF(TStream& stream, bool useHeader) {
  TViruzIvIO& io = Io();
  {
    // The choice must be in place before the load starts. The block ends it again before the count
    // is read.
    THeaderChoice choice(io.useHeader_, useHeader);
    io.RunStreamLoad(stream, ioTIFF);
  }
  return io.Params->TIFF_ImageCount;
}

// Does the same as the TIFF version for PCX, but has no count to return, so the choice simply
// lasts until the method ends.
void TViruzIvIOFormats::InternalLoadPCX(TStream& stream, bool useHeader) {
  TViruzIvIO& io = Io();
  THeaderChoice choice(io.useHeader_, useHeader);
  io.RunStreamLoad(stream, ioPCX);
}

void TViruzIvIOFormats::LoadFromFileRAW(const std::string& fileName) {
  TViruzIvIO& io = Io();
  if (io.HandOff([this, fileName] { LoadFromFileRAW(fileName); })) return;
  // The plain wrapper fits only while the extension still means camera RAW. With RAW registered to
  // another format, passing ioRAW here would ignore that registration, so the file is opened below
  // and loaded as a stream.
  if (FileTypeOfExtension("RAW") == ioRAW) {
    io.LoadFileOfType(fileName, ioRAW);
    return;
  }
  // Declared outside the try block so that the file stays open for the load after it.
  std::unique_ptr<TIEWideFileStream> file;
  try {
    file = std::make_unique<TIEWideFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  } catch (const EFOpenError&) {
    // The open happens outside the load wrappers, so its failure has to be recorded and finished
    // here before the exception goes on to the caller. Only EFOpenError gets this treatment; other
    // exceptions pass straight through.
    io.ForgetFile();
    io.FailAndFinish();
    throw;
  }
  InternalLoadRAW(*file);
  // The stream load is not given a file name, so it is recorded here, and only when the load did
  // not end in Aborting.
  if (!io.Aborting) io.Params->FileName = fileName;
}

void TViruzIvIOFormats::LoadFromStreamRAW(TStream& stream) {
  // The hand-off has to come first, since InternalLoadRAW does not offer one. The stream is again
  // held by address and must outlive the load.
  if (Io().HandOff([this, s = &stream] { LoadFromStreamRAW(*s); })) return;
  InternalLoadRAW(stream);
}

void TViruzIvIOFormats::InternalLoadRAW(TStream& stream) {
  TViruzIvIO& io = Io();
  // The extension RAW registered to another format loads that format.
  const TIOFileType t = FileTypeOfExtension("RAW");
  // The registration is looked up afresh here, so stream callers follow the same rule as
  // LoadFromFileRAW. Any answer but ioRAW goes to the loader for that type.
  if (t != ioRAW)
    io.LoadFromStreamFormat(stream, t);
  else
    io.RunStreamLoad(stream, ioRAW);
}

// Raw pixel data has no codec record: the caller shapes the bitmap first,
// and the load leaves out what the load wrapper does after a reader (the
// default resolution, squaring the pixels, passing the resolution to the
// view). A record would also make ioBMPRAW a registry row, loadable by
// type and readable for its parameters, which it is not.
void TViruzIvIOFormats::LoadFromFileBMPRAW(const std::string& fileName) {
  // Tested before the hand-off and the job, so an empty name leaves Aborting and Params as they
  // were.
  if (fileName.empty()) return;
  TViruzIvIO& io = Io();
  if (io.HandOff([this, fileName] { LoadFromFileBMPRAW(fileName); })) return;
  // The job captures by reference, fileName included, so it relies on RunJob running it before
  // returning.
  io.RunJob(true, [&] {
    // Failure is assumed first: an early return or a file that cannot be opened then leaves
    // Aborting set, with no extra code on those paths.
    io.Aborting = true;
    // The bitmap is checked before the file is opened, so an unusable one costs no file access.
    if (!io.PrepareWorkBitmap(0)) return;
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    io.LoadRawPixels(file);
    // Aborting was set to true above, so the name is stored only if it has been cleared since,
    // which marks the pixels as loaded.
    if (!io.Aborting) io.Params->FileName = fileName;
  });
}

void TViruzIvIOFormats::LoadFromStreamBMPRAW(TStream& stream) {
  TViruzIvIO& io = Io();
  if (io.HandOff([this, s = &stream] { LoadFromStreamBMPRAW(*s); })) return;
  io.RunJob(true, [&] {
    // Same assumption of failure as in the file version: if the bitmap cannot be prepared, the
    // stream is not read and Aborting stays true.
    io.Aborting = true;
    if (io.PrepareWorkBitmap(0)) io.LoadRawPixels(stream);
  });
}
