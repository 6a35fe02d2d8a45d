#pragma once
// The system clipboard for the image code, over QClipboard and QMimeData.
// The formats the image code names become MIME types: the private raw
// record travels as "application/x-viruziv-raw-format", PNG as image/png
// and the packed DIB as a BMP file under image/bmp. A DIB placed here is
// also handed to Qt as an image, so that other programs can take it in
// whatever image format they ask for. A picture another program placed
// (image/jpeg, image/bmp, image/gif, ...) is handed out as the file it is
// under "PICTURE FILE", for the image IO's readers; the DIB comes only from
// this process's own data. Nothing another program placed is decoded by
// Qt's image readers, not even the picture Qt's X11 clipboard offers
// decoded beside such a file (application/x-qt-image).
//
// Use: InstallQtClipboard() once after the QApplication exists (it sets
// the image code's ClipboardAccess); RemoveQtClipboard() before it goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iesystem.h"

class QMimeData;

class TQtClipboardAccess : public IEClipboardAccess {
 public:
  TQtClipboardAccess();
  ~TQtClipboardAccess() override;

  bool TryOpen() override;
  std::vector<TIEClipboardFormat> Formats() override;
  void Close() override;
  void Empty() override;
  uint32_t RegisterFormat(const std::string& name) override;
  bool SetData(uint32_t format, const std::vector<uint8_t>& block) override;
  bool GetData(uint32_t format, std::vector<uint8_t>& block) override;

  // MIME type of the private raw format.
  static const char* RawMimeType();

 private:
  // Blocks placed since the clipboard was emptied; published on Close.
  std::unique_ptr<QMimeData> pending_;
  bool open_ = false;
};

// Sets ClipboardAccess to a process-wide TQtClipboardAccess.
void InstallQtClipboard();
void RemoveQtClipboard();
