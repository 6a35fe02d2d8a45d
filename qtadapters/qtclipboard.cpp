#include "qtadapters/qtclipboard.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QStringList>

#include "imagemodel/iedib.h"

namespace {

constexpr char kRawMime[] = "application/x-viruziv-raw-format";
constexpr char kPngMime[] = "image/png";
constexpr char kBmpMime[] = "image/bmp";
constexpr char kRawName[] = "VIRUZIV RAW FORMAT";
constexpr char kPngName[] = "PNG";
// Numbers of the registered formats (the range the system gives
// registered names).
constexpr uint32_t kRawFormat = 0xC001;
constexpr uint32_t kPngFormat = 0xC002;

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
  return 0;
}

std::vector<TIEClipboardFormat> TQtClipboardAccess::Formats() {
  std::vector<TIEClipboardFormat> formats;
  const QMimeData* m = pending_ ? pending_.get() : Current();
  if (!m) return formats;
  // The list is asked for once: on X11 every question about another
  // program's clipboard goes to the server and back, and hasImage asks once
  // for each picture type Qt reads. The list names "application/x-qt-image"
  // whenever hasImage would answer true.
  const QStringList list = m->formats();
  if (list.contains(QLatin1String(kRawMime))) formats.push_back({kRawName, kRawFormat});
  if (list.contains(QLatin1String(kPngMime))) formats.push_back({kPngName, kPngFormat});
  if (list.contains(QLatin1String(kBmpMime)) || list.contains(QLatin1String("application/x-qt-image")))
    formats.push_back({"", CF_DIB});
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
    case CF_DIB: {
      if (m->hasFormat(kBmpMime)) {
        const QByteArray file = m->data(kBmpMime);
        block = BMPFileToDIB(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.constData()), size_t(file.size())));
        return !block.empty();
      }
      if (!m->hasImage()) return false;
      // A picture in another format: written as a BMP file by Qt, then
      // taken apart like any other.
      const QImage image = qvariant_cast<QImage>(m->imageData());
      if (image.isNull()) return false;
      QByteArray file;
      QBuffer buffer(&file);
      buffer.open(QIODevice::WriteOnly);
      if (!image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGB32 : image.format()).save(&buffer, "BMP"))
        return false;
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
