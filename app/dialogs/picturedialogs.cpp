/*
 * Builds the file choosers for opening and saving pictures on top of Qt's own file dialog. Two
 * static tables supply the filter lists, and FilterExtension reads an extension back out of a
 * finished filter string, so the text layout made by Entry and Patterns is a contract between
 * them. The constructor adds a preview column that ShowPreview refills whenever the highlighted
 * file changes. GetOpenName and GetSaveName run the dialog modally, copy the results out and only
 * then hand it over for deletion; saving may also run the format options page before the name is
 * returned.
 */
#include "app/dialogs/picturedialogs.h"

#include <filesystem>

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "qtadapters/qtimage.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"

namespace {

constexpr int kPreviewSide = 200;

struct FilterEntry {
  const char* caption;
  const char* extensions;  // ";"-separated, upper case
};

// The extensions feed two filters, the entry's own and the combined "All graphics" one, so a
// format added here shows up in both.
constexpr FilterEntry kOpenEntries[] = {
    {"TIFF Bitmap (TIF;TIFF;FAX;G3N;G3F)", "TIF;TIFF;FAX;G3N;G3F"},
    {"CompuServe Bitmap (GIF)", "GIF"},
    {"JPEG Bitmap (JPG;JPEG;JPE)", "JPG;JPEG;JPE"},
    {"PaintBrush (PCX)", "PCX"},
    {"Windows Bitmap (BMP;DIB;RLE)", "BMP;DIB;RLE"},
    {"Windows Icon (ICO)", "ICO"},
    {"Windows Cursor (CUR)", "CUR"},
    {"Portable Network Graphics (PNG)", "PNG"},
    {"Windows Metafile (WMF)", "WMF"},
    {"Enhanced Windows Metafile (EMF)", "EMF"},
    {"Targa Bitmap (TGA;TARGA;VDA;ICB;VST;PIX)", "TGA;TARGA;VDA;ICB;VST;PIX"},
    {"Portable Pixmap, GrayMap, BitMap (PXM;PPM;PGM;PBM)", "PXM;PPM;PGM;PBM"},
    {"Wireless Bitmap (WBMP)", "WBMP"},
    {"JPEG2000 (JP2)", "JP2"},
    {"JPEG2000 Code Stream (J2K;JPC;J2C)", "J2K;JPC;J2C"},
    {"Video for Windows (AVI)", "AVI"},
    // Further formats the editor reads.
    {"Photoshop (PSD)", "PSD"},
    {"DICOM (DCM;DIC;DICOM)", "DCM;DIC;DICOM"},
    {"Multi-page PaintBrush (DCX)", "DCX"},
    {"Portable AnyMap (PNM)", "PNM"},
    {"Camera RAW (CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2)",
     "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2"},
};

// Order matters here: GetSaveName takes the entry at index 2 as its TIFF fallback, so inserting a
// row above TIF would change that default. Of the two BMP rows, a lookup by extension finds the
// Windows one first.
constexpr FilterEntry kSaveEntries[] = {
    {"JPEG Bitmap (JPG)", "JPG"},
    {"CompuServe Bitmap (GIF)", "GIF"},
    {"TIFF Bitmap (TIF)", "TIF"},
    {"PaintBrush (PCX)", "PCX"},
    {"Portable Network Graphics (PNG)", "PNG"},
    {"Windows Bitmap (BMP)", "BMP"},
    {"OS/2 Bitmap (BMP)", "BMP"},
    {"Targa Bitmap (TGA)", "TGA"},
    {"Portable PixMap (PXM)", "PXM"},
    {"Portable PixMap (PPM)", "PPM"},
    {"Portable GreyMap (PGM)", "PGM"},
    {"Portable Bitmap (PBM)", "PBM"},
    {"JPEG2000 (JP2)", "JP2"},
    {"JPEG2000 Code Stream (J2K)", "J2K"},
};

// "*.jpg *.JPG ..." for ";"-separated upper-case extensions: file systems
// here tell letter cases apart, and pictures from cameras are often named
// in capitals.
QString Patterns(const QString& extensions) {
  QStringList out;
  // The lower-case pattern goes first because FilterExtension returns the first one it meets.
  // "TIF;TIFF" becomes "*.tif *.TIF *.tiff *.TIFF", which gives "tif" as the suffix.
  for (const QString& e : extensions.split(';', Qt::SkipEmptyParts)) out << "*." + e.toLower() << "*." + e;
  return out.join(' ');
}

QString Entry(const FilterEntry& e) {
  return QString::fromLatin1(e.caption) + " (" + Patterns(QString::fromLatin1(e.extensions)) + ")";
}

}  // namespace

QStringList TPictureDialog::OpenFilters() {
  QStringList all;
  for (const FilterEntry& e : kOpenEntries) all << QString::fromLatin1(e.extensions);
  // Joining with ";" lets the combined list go through Patterns like a single entry. It stands
  // first, so it is the filter the open dialog starts with.
  QStringList out{"All graphics (" + Patterns(all.join(';')) + ")"};
  for (const FilterEntry& e : kOpenEntries) out << Entry(e);
  out << QStringLiteral("All files (*)");
  return out;
}

QStringList TPictureDialog::SaveFilters() {
  QStringList out;
  for (const FilterEntry& e : kSaveEntries) out << Entry(e);
  return out;
}

// Searches from the end for "(*." because captions hold parentheses of their own. In "JPEG Bitmap
// (JPG) (*.jpg *.JPG)" the last match is the pattern group, and the text up to the next space is
// "jpg". "All files (*)" has no dot after the star and gives an empty string.
QString TPictureDialog::FilterExtension(const QString& filter) {
  const int star = filter.lastIndexOf(QStringLiteral("(*."));
  if (star < 0) return {};
  const int end = filter.indexOf(' ', star);
  return filter.mid(star + 3, end < 0 ? -1 : end - star - 3);
}

TPictureDialog::TPictureDialog(QWidget* parent, bool save) : QFileDialog(parent) {
  // The preview column and the column widths below need the layout and child widgets of Qt's own
  // dialog; a native dialog would not show them.
  setOption(QFileDialog::DontUseNativeDialog, true);
  setOption(QFileDialog::HideNameFilterDetails, true);
  // With this flag off, name filters ignore letter case, so a mixed-case name such as Photo.Jpg is
  // listed too.
  setFilter(filter() & ~QDir::CaseSensitive);
  setWindowTitle(save ? QStringLiteral("Save Picture As") : QStringLiteral("Open Picture"));
  setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  setNameFilters(save ? SaveFilters() : OpenFilters());

  // The preview column beside the file list.
  auto* column = new QWidget(this);
  auto* box = new QVBoxLayout(column);
  box->setContentsMargins(6, 0, 0, 0);
  preview_ = new QLabel(column);
  preview_->setObjectName(QStringLiteral("PicturePreview"));
  preview_->setFixedSize(kPreviewSide, kPreviewSide);
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setFrameShape(QFrame::StyledPanel);
  box->addWidget(preview_);
  info_ = new QLabel(column);
  info_->setAlignment(Qt::AlignCenter);
  box->addWidget(info_);
  // The box exists only in a save dialog. For opening, OptionsBox() returns null.
  if (save) {
    options_ = new QCheckBox(QStringLiteral("Format options"), column);
    options_->setObjectName(QStringLiteral("AdvancedOptions"));
    options_->setChecked(true);
    box->addWidget(options_);
  }
  box->addStretch(1);
  preview_->setText(QStringLiteral("No picture chosen"));
  // Adds a new last column that spans the existing rows, leaving Qt's own cells where they are.
  if (auto* grid = qobject_cast<QGridLayout*>(layout()))
    grid->addWidget(column, 0, grid->columnCount(), grid->rowCount(), 1, Qt::AlignTop);
  // This fires as the highlight moves, before anything is accepted, so the load in ShowPreview
  // runs on the UI thread for each file passed over.
  connect(this, &QFileDialog::currentChanged, this, &TPictureDialog::ShowPreview);
  resize(1040, 560);
  // The detail list's own column widths cut sizes, types and dates short
  // ("310...KiB"); these fit their usual texts in the dialog's font.
  if (auto* tree = findChild<QTreeView*>(QStringLiteral("treeView"))) {
    const QFontMetrics fm(tree->font());
    const int pad = fm.horizontalAdvance(QStringLiteral("MM"));
    QHeaderView* header = tree->header();
    header->resizeSection(0, fm.horizontalAdvance(QStringLiteral("a_rather_long_picture_name.jpeg")) + pad);
    header->resizeSection(1, fm.horizontalAdvance(QStringLiteral("999.9 KiB")) + pad);
    header->resizeSection(2, fm.horizontalAdvance(QStringLiteral("JPEG Image File")) + pad);
    // Day, month, hour and minute have two digits each in this sample, so shorter dates in the
    // user's locale fit as well.
    header->resizeSection(3, fm.horizontalAdvance(QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59)),
                                                                     QLocale::ShortFormat)) +
                                 pad);
  }
}

void TPictureDialog::ShowPreview(const QString& path) {
  preview_->clear();
  info_->clear();
  // Folders, empty paths and files that have vanished stop here, before a decoder is tried.
  if (!QFileInfo(path).isFile()) {
    preview_->setText(QStringLiteral("No picture chosen"));
    return;
  }
  // A separate component per preview keeps the load away from the document's own picture and
  // parameters.
  TViruzIvIO io;
  // A JPEG is decoded at the smallest scale that still covers the preview.
  io.Params->JPEG_Scale = 0;
  io.Params->Width = kPreviewSide;
  io.Params->Height = kPreviewSide;
  try {
    io.LoadFromFile(path.toStdString());
  } catch (const std::exception&) {
    // A load that throws is marked like an aborted one, so the single test below covers both,
    // along with an empty bitmap.
    io.Aborting = true;
  }
  TIEBitmap* b = io.GetIEBitmap();
  if (io.Aborting || !b || b->IsEmpty()) {
    info_->setText(QStringLiteral("No preview"));
    return;
  }
  const QImage img = IEBitmapToQImage(*b);
  // Small pictures are enlarged as well: a 16 x 16 icon fills 196 x 196, and a 4000 x 3000 photo
  // becomes 196 x 147. The 4 pixels leave room for the frame.
  preview_->setPixmap(QPixmap::fromImage(
      img.scaled(kPreviewSide - 4, kPreviewSide - 4, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  // The bitmap of a reduced JPEG has the wrong size for the label. A 4000 x 3000 photo decoded at
  // one eighth is 500 x 375 in memory, yet the label must read 4000 x 3000. Where no full size is
  // reported, the bitmap's own is used.
  const int w = io.Params->JPEG_FullWidth > 0 ? io.Params->JPEG_FullWidth : b->Width;
  const int h = io.Params->JPEG_FullHeight > 0 ? io.Params->JPEG_FullHeight : b->Height;
  info_->setText(QStringLiteral("%1 x %2").arg(w).arg(h));
}

namespace {

// Taking a file dialog down waits for its file list's directory reader to
// stop (60 to 130 ms on a busy machine): that happens once the event loop
// is idle again, after the chosen picture has been opened and painted, or
// saved.
void TakeDownWhenIdle(QDialog* d) { QTimer::singleShot(0, d, &QObject::deleteLater); }

}  // namespace

QString TPictureDialog::GetOpenName(QWidget* parent) {
  // Created on the heap because it outlives this function: TakeDownWhenIdle deletes it from the
  // event loop, after the file names have been copied out.
  auto* d = new TPictureDialog(parent, false);
  const bool accepted = d->exec() == QDialog::Accepted;
  const QStringList files = d->selectedFiles();
  TakeDownWhenIdle(d);
  if (!accepted || files.isEmpty()) return {};
  return files.first();
}

QString TPictureDialog::GetSaveName(QWidget* parent, TViruzIvIO& io, const QString& current) {
  auto* dialog = new TPictureDialog(parent, true);
  TPictureDialog& d = *dialog;
  const QStringList filters = SaveFilters();
  // The document's own type when it can be written, else TIFF.
  QString chosen = filters.at(2);
  const QString ext = QFileInfo(current).suffix().toUpper();
  for (const QString& f : filters)
    if (!ext.isEmpty() && FilterExtension(f).compare(ext, Qt::CaseInsensitive) == 0) {
      // A matching filter is not enough, the registry must also say the type can be written;
      // otherwise TIFF stays. The search ends at the first match either way, so a BMP picture gets
      // the Windows entry.
      const TIEFileFormatInfo* info = FindFileFormatInfoByExtension(ext.toStdString());
      if (info && info->CanWrite()) chosen = f;
      break;
    }
  d.selectNameFilter(chosen);
  // Qt appends this to a name typed without an extension. The format lookup after the dialog goes
  // by the name's suffix, so it depends on one being there.
  d.setDefaultSuffix(FilterExtension(chosen));
  connect(&d, &QFileDialog::filterSelected, &d, [&d](const QString& f) { d.setDefaultSuffix(FilterExtension(f)); });
  // The old extension is dropped, "holiday.bmp" becoming "holiday", so that the suffix of the
  // chosen type can take its place.
  if (!current.isEmpty()) d.selectFile(QFileInfo(current).completeBaseName());
  if (!current.isEmpty()) d.setDirectory(QFileInfo(current).absolutePath());
  const bool accepted = d.exec() == QDialog::Accepted;
  const QStringList files = d.selectedFiles();
  const bool withOptions = d.OptionsBox()->isChecked();
  QString name = accepted && !files.isEmpty() ? files.first() : QString();
  // The options page follows the suffix of the final name, not the selected filter: typing "x.png"
  // under the JPEG filter leads to the PNG format.
  const TIEFileFormatInfo* info =
      name.isEmpty() ? nullptr : FindSaveFormatInfoByExtension(QFileInfo(name).suffix().toUpper().toStdString());
  if (withOptions && info && info->DialogPage != 0 && PreviewsDialogHook) {
    // Cancelling the options page cancels the whole save, which the caller sees as an empty name.
    if (!io.DoPreviews(info->DialogPage)) name.clear();
  }
  // Only now: the options page runs an event loop of its own, where a
  // dialog already handed to its taking down would go while the page is up.
  TakeDownWhenIdle(dialog);
  return name;
}
