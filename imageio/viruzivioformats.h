#pragma once
// TViruzIvIOFormats: the IO component's published per-format interface,
// LoadFromFileTIFF, SaveToStreamPNG and the rest. TViruzIvIO derives from
// it and is the only class that can: the entries are the component's own
// members for its callers (io.LoadFromFileTIFF(...)), kept here so that
// viruzivio.h shows the component itself. They are implemented in
// viruzivioformats.cpp over the component's load and save wrappers.

#include <cstdint>
#include <string>

class TStream;
class TViruzIvIO;

class TViruzIvIOFormats {
 public:
  // One entry per format and direction, named as callers know them. Each
  // is a thin entry over the codec table: it runs the load or save
  // wrapper (LoadFileOfType ... SaveStreamOfType) for its file type, with
  // the hand-off, the outcome in Aborting and the finish event of every
  // load and save. The dispatchers (LoadFromFile, SaveToFile, ...) reach
  // the same wrappers through the registry and do not call these.
  //
  // TIFF: the page Params.TIFF_ImageIndex; the loaders return the number
  // of pages of the file (0 when it is not a TIFF; -1 when the call was
  // handed to the worker). A stream with StreamHeaders carries the 12-byte
  // "TIFF" header, and the TIFF's offsets then count from the stream's
  // start.
  int32_t LoadFromFileTIFF(const std::string& fileName);
  int32_t LoadFromStreamTIFF(TStream& stream);
  void SaveToFileTIFF(const std::string& fileName);
  void SaveToStreamTIFF(TStream& stream);
  // The TIFF stream load with the header choice given (not taken from
  // StreamHeaders), on the calling thread; the number of pages.
  int32_t InternalLoadTIFF(TStream& stream, bool useHeader);
  void LoadFromFileBMP(const std::string& fileName);
  void LoadFromStreamBMP(TStream& stream);
  void SaveToFileBMP(const std::string& fileName);
  void SaveToStreamBMP(TStream& stream);
  void LoadFromFileDICOM(const std::string& fileName);
  void LoadFromStreamDICOM(TStream& stream);
  void LoadFromFilePNG(const std::string& fileName);
  void LoadFromStreamPNG(TStream& stream);
  void SaveToFilePNG(const std::string& fileName);
  void SaveToStreamPNG(TStream& stream);
  // GIF loads compose the frames up to Params.GIF_ImageIndex on the
  // logical screen and return the file's frame count.
  int32_t LoadFromFileGIF(const std::string& fileName);
  int32_t LoadFromStreamGIF(TStream& stream);
  void SaveToFileGIF(const std::string& fileName);
  void SaveToStreamGIF(TStream& stream);
  void LoadFromFileJPEG(const std::string& fileName);
  // Skips a "JFIF" stream header when the stream has one, whatever
  // StreamHeaders says, and ends just after the image.
  void LoadFromStreamJPEG(TStream& stream);
  void SaveToFileJPEG(const std::string& fileName);
  // With StreamHeaders the 12-byte "JFIF" header goes in front.
  void SaveToStreamJPEG(TStream& stream);
  // PCX: a stream with StreamHeaders carries a "PCX2" header (or the
  // older 4-byte "PCX" one); a stream save writes the "PCX2" header.
  void LoadFromFilePCX(const std::string& fileName);
  void LoadFromStreamPCX(TStream& stream);
  void SaveToFilePCX(const std::string& fileName);
  void SaveToStreamPCX(TStream& stream);
  // The PCX stream load with the header choice given, on the calling
  // thread.
  void InternalLoadPCX(TStream& stream, bool useHeader);
  // DCX: the page Params.DCX_ImageIndex; a save writes a file of one page
  // (a stream's old content is replaced).
  void LoadFromFileDCX(const std::string& fileName);
  void LoadFromStreamDCX(TStream& stream);
  void SaveToFileDCX(const std::string& fileName);
  void SaveToStreamDCX(TStream& stream);
  // ICO and CUR: the image Params.ICO_ImageIndex (CUR_ImageIndex);
  // cursors are not written.
  void LoadFromFileICO(const std::string& fileName);
  void LoadFromStreamICO(TStream& stream);
  void SaveToFileICO(const std::string& fileName);
  void SaveToStreamICO(TStream& stream);
  void LoadFromFileCUR(const std::string& fileName);
  void LoadFromStreamCUR(TStream& stream);
  // Portable bitmap, gray map and pixmap.
  void LoadFromFilePXM(const std::string& fileName);
  void LoadFromStreamPXM(TStream& stream);
  void SaveToFilePXM(const std::string& fileName);
  void SaveToStreamPXM(TStream& stream);
  // WBMP has no signature: content recognition does not find it, so a
  // stream is loaded as WBMP only when asked for by name or file type.
  void LoadFromFileWBMP(const std::string& fileName);
  void LoadFromStreamWBMP(TStream& stream);
  void SaveToFileWBMP(const std::string& fileName);
  void SaveToStreamWBMP(TStream& stream);
  void LoadFromFileTGA(const std::string& fileName);
  void LoadFromStreamTGA(TStream& stream);
  void SaveToFileTGA(const std::string& fileName);
  void SaveToStreamTGA(TStream& stream);
  // JPEG 2000: JP2 files and bare code streams (J2K).
  void LoadFromFileJP2(const std::string& fileName);
  void LoadFromStreamJP2(TStream& stream);
  void SaveToFileJP2(const std::string& fileName);
  void SaveToStreamJP2(TStream& stream);
  void LoadFromFileJ2K(const std::string& fileName);
  void LoadFromStreamJ2K(TStream& stream);
  void SaveToFileJ2K(const std::string& fileName);
  void SaveToStreamJ2K(TStream& stream);
  // Camera RAW (read only). When the extension RAW has been registered to
  // an outside format, these load that format instead.
  void LoadFromFileRAW(const std::string& fileName);
  void LoadFromStreamRAW(TStream& stream);
  // The camera RAW stream load on the calling thread, with the rule above.
  void InternalLoadRAW(TStream& stream);
  // With PSD_LoadLayers and a view with layers, the file's layers replace
  // the view's (or follow them without PSD_ReplaceLayers); saving from such
  // a view writes its layers and their composition.
  void LoadFromFilePSD(const std::string& fileName);
  void LoadFromStreamPSD(TStream& stream);
  void SaveToFilePSD(const std::string& fileName);
  void SaveToStreamPSD(TStream& stream);
  // Raw pixel data (Params.BMPRAW_*) into the working bitmap as it is
  // shaped: the caller sets its size and pixel format first. An empty file
  // name does nothing.
  void LoadFromFileBMPRAW(const std::string& fileName);
  void LoadFromStreamBMPRAW(TStream& stream);
  // One page each; the multi-page documents are built through psfilt.h
  // and pdffilt.h.
  void SaveToFilePS(const std::string& fileName);
  void SaveToStreamPS(TStream& stream);
  void SaveToFilePDF(const std::string& fileName);
  void SaveToStreamPDF(TStream& stream);

 private:
  friend class TViruzIvIO;
  TViruzIvIOFormats() = default;
  ~TViruzIvIOFormats() = default;
  TViruzIvIOFormats(const TViruzIvIOFormats&) = delete;
  TViruzIvIOFormats& operator=(const TViruzIvIOFormats&) = delete;
  // The component these entries belong to.
  TViruzIvIO& Io();
};
