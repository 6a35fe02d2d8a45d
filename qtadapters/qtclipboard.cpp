#include "qtadapters/qtclipboard.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QMimeData>
#include <QStringList>

#include "imagemodel/iedib.h"

namespace {

constexpr char kRawMime[] = "application/x-viruziv-raw-format";
constexpr char kPngMime[] = "image/png";
constexpr char kBmpMime[] = "image/bmp";
// A picture this process put on the clipboard as a QImage
// (QClipboard::setImage): already decoded, so no reader is at work on it.
// Qt lists the type for another program's offer too, whenever it holds a
// picture type Qt can read; asked for, Qt would then decode that picture
// with its own reader (see OwnData).
constexpr char kQtImageMime[] = "application/x-qt-image";
constexpr char kRawName[] = "VIRUZIV RAW FORMAT";
constexpr char kPngName[] = "PNG";
constexpr char kFileName[] = "PICTURE FILE";
// Numbers of the registered formats (the range the system gives
// registered names).
constexpr uint32_t kRawFormat = 0xC001;
constexpr uint32_t kPngFormat = 0xC002;
constexpr uint32_t kFileFormat = 0xC003;

QClipboard* Clipboard() { return QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr; }

const QMimeData* Current() {
  QClipboard* c = Clipboard();
  return c ? c->mimeData() : nullptr;
}

QByteArray ToBytes(const std::vector<uint8_t>& block) {
  return QByteArray(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
}

std::vector<uint8_t> FromBytes(const QByteArray& bytes) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()),
                              reinterpret_cast<const uint8_t*>(bytes.constData()) + bytes.size());
}

bool EqualNoCase(const std::string& a, const char* b) {
  return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Whether the clipboard holds this process's own data: a QMimeData made
// here, whose picture is the QImage placed with it. Another program's
// offer comes as Qt's subclass of it, which fetches each type from that
// program as it is asked for, and decodes a picture with Qt's reader when
// the QImage is.
bool OwnData(const QMimeData& m) { return m.metaObject() == &QMimeData::staticMetaObject; }

// The MIME type of the picture file handed out as "PICTURE FILE": PNG when
// it is offered, else BMP, else the first other picture type; empty when
// there is none. BMP's lossless pixels before other types; the reader
// then is the one the file's content shows, whatever type it is offered as.
QString PictureFileMime(const QStringList& offered) {
  for (const char* preferred : {kPngMime, kBmpMime})
    if (offered.contains(QLatin1String(preferred))) return QLatin1String(preferred);
  for (const QString& type : offered)
    if (type.startsWith(QLatin1String("image/"))) return type;
  return {};
}

std::unique_ptr<TQtClipboardAccess> installed;

}  // namespace

TQtClipboardAccess::TQtClipboardAccess() = default;
TQtClipboardAccess::~TQtClipboardAccess() = default;

const char* TQtClipboardAccess::RawMimeType() { return kRawMime; }

bool TQtClipboardAccess::TryOpen() {
  if (open_ || !Clipboard()) return false;
  open_ = true;
  return true;
}

void TQtClipboardAccess::Close() {
  if (!open_) return;
  open_ = false;
  if (pending_) {
    if (QClipboard* c = Clipboard()) c->setMimeData(pending_.release());
    pending_.reset();
  }
}

void TQtClipboardAccess::Empty() {
  if (!open_) return;
  pending_ = std::make_unique<QMimeData>();
}

uint32_t TQtClipboardAccess::RegisterFormat(const std::string& name) {
  if (EqualNoCase(name, kRawName)) return kRawFormat;
  if (EqualNoCase(name, kPngName)) return kPngFormat;
  if (EqualNoCase(name, kFileName)) return kFileFormat;
  return 0;
}

std::vector<TIEClipboardFormat> TQtClipboardAccess::Formats() {
  std::vector<TIEClipboardFormat> formats;
  const QMimeData* m = pending_ ? pending_.get() : Current();
  if (!m) return formats;
  // The list is asked for once: on X11 every question about another
  // program's clipboard goes to the server and back.
  const QStringList list = m->formats();
  if (list.contains(QLatin1String(kRawMime))) formats.push_back({kRawName, kRawFormat});
  if (list.contains(QLatin1String(kPngMime))) formats.push_back({kPngName, kPngFormat});
  // The DIB is this process's own picture only. Every picture another
  // program offers, BMP too, is handed out as the file it is, for the image
  // IO's readers: their limits, their reasons for a refusal, the variants
  // they know. Qt's readers, which would decode it for the QImage, know
  // none of the load's limits and refuse a picture past an allocation
  // limit of their own without a word.
  if (OwnData(*m) && (list.contains(QLatin1String(kBmpMime)) || list.contains(QLatin1String(kQtImageMime))))
    formats.push_back({"", CF_DIB});
  if (!PictureFileMime(list).isEmpty()) formats.push_back({kFileName, kFileFormat});
  return formats;
}

bool TQtClipboardAccess::SetData(uint32_t format, const std::vector<uint8_t>& block) {
  if (!open_ || block.empty()) return false;
  if (!pending_) pending_ = std::make_unique<QMimeData>();
  switch (format) {
    case kRawFormat:
      pending_->setData(kRawMime, ToBytes(block));
      return true;
    case kPngFormat:
      pending_->setData(kPngMime, ToBytes(block));
      return true;
    case CF_DIB: {
      const std::vector<uint8_t> file = DIBToBMPFile(block);
      if (file.empty()) return false;
      const QByteArray bytes = ToBytes(file);
      pending_->setData(kBmpMime, bytes);
      // Other programs ask for PNG, JPEG, ...: Qt converts the image.
      QImage image;
      if (image.loadFromData(bytes, "BMP")) pending_->setImageData(image);
      return true;
    }
    default:
      return false;
  }
}

bool TQtClipboardAccess::GetData(uint32_t format, std::vector<uint8_t>& block) {
  block.clear();
  const QMimeData* m = Current();
  if (!m) return false;
  switch (format) {
    case kRawFormat:
      if (!m->hasFormat(kRawMime)) return false;
      block = FromBytes(m->data(kRawMime));
      return true;
    case kPngFormat:
      if (!m->hasFormat(kPngMime)) return false;
      block = FromBytes(m->data(kPngMime));
      return true;
    case kFileFormat: {
      const QString mime = PictureFileMime(m->formats());
      if (mime.isEmpty()) return false;
      block = FromBytes(m->data(mime));
      return true;
    }
    case CF_DIB: {
      if (!OwnData(*m)) return false;
      QByteArray file;
      if (m->hasFormat(kBmpMime)) {
        file = m->data(kBmpMime);
      } else if (m->hasFormat(kQtImageMime)) {
        // Written, not read: the picture is this process's own QImage.
        QBuffer out(&file);
        out.open(QIODevice::WriteOnly);
        if (!qvariant_cast<QImage>(m->imageData()).save(&out, "BMP")) return false;
      } else {
        return false;
      }
      block = BMPFileToDIB(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.constData()), size_t(file.size())));
      return !block.empty();
    }
    default:
      return false;
  }
}

void InstallQtClipboard() {
  if (!installed) installed = std::make_unique<TQtClipboardAccess>();
  ClipboardAccess = installed.get();
}

void RemoveQtClipboard() {
  if (ClipboardAccess == installed.get()) ClipboardAccess = nullptr;
  installed.reset();
}
