#include "app/dialogs/formatoptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/dialogs/dialogowner.h"
#include "imageio/codecs/tiff/tiffcompression.h"
#include "imageio/formatregistry.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"

namespace {

// TIFF's compressions as the parameters number them (10, Deflate under
// its other tag, is written as 9).
struct TiffCompressionItem {
  uint8_t value;
  const char* name;
};
constexpr TiffCompressionItem kTiffCompressions[] = {
    {0, "None"},
    {5, "LZW"},
    {8, "PackBits"},
    {9, "Deflate"},
    {7, "JPEG"},
    {6, "Old-style JPEG"},
    {1, "Fax (CCITT modified Huffman)"},
    {2, "Fax (Group 3, 1D)"},
    {3, "Fax (Group 3, 2D)"},
    {4, "Fax (Group 4)"},
};

// The compressions the writer cannot code the picture with stay in the
// list, disabled, with the reason as their tooltip. The current one is
// preselected when the picture can take it, else the first that it can
// (None): a disabled choice is never the one OK keeps.
QComboBox* TiffCompressionBox(QWidget* page, uint8_t current, TIEPixelFormat picture) {
  auto* box = new QComboBox(page);
  auto* model = qobject_cast<QStandardItemModel*>(box->model());
  for (const TiffCompressionItem& c : kTiffCompressions) {
    box->addItem(QString::fromUtf8(c.name), int(c.value));
    const std::string refusal = TiffCompressionRefusal(c.value, picture);
    if (refusal.empty()) continue;
    QStandardItem* item = model->item(box->count() - 1);
    item->setEnabled(false);
    item->setToolTip(QStringLiteral("Not for this picture: it would need %1, which Lumaforge does not write.")
                         .arg(QString::fromStdString(refusal)));
  }
  const int at = box->findData(int(current == 10 ? 9 : current));
  box->setCurrentIndex(at >= 0 && model->item(at)->isEnabled() ? at : 0);
  return box;
}

bool CurrentEnabled(const QComboBox& box) {
  const auto* model = qobject_cast<const QStandardItemModel*>(box.model());
  return box.currentIndex() >= 0 && model && model->item(box.currentIndex())->isEnabled();
}

}  // namespace

TFormatOptionsDialog::TFormatOptionsDialog(QWidget* parent, TIOParamsVals& params, uint16_t pages,
                                           TIEPixelFormat picture)
    : QDialog(parent), params_(params) {
  setWindowTitle(QStringLiteral("Format Options"));
  // A single small page (PNG's) would leave the window manager too little
  // title bar for the title beside its buttons.
  setMinimumWidth(320);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  if (pages & iepJPEG) {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    jpegQuality_ = new QSpinBox(page);
    jpegQuality_->setRange(1, 100);
    jpegQuality_->setValue(params.JPEG_Quality);
    form->addRow(QStringLiteral("Quality:"), jpegQuality_);
    jpegSmooth_ = new QSpinBox(page);
    jpegSmooth_->setRange(0, 100);
    jpegSmooth_->setValue(params.JPEG_Smooth);
    form->addRow(QStringLiteral("Smoothing:"), jpegSmooth_);
    jpegDct_ = new QComboBox(page);
    jpegDct_->addItems(
        {QStringLiteral("Accurate integer"), QStringLiteral("Fast integer"), QStringLiteral("Floating point")});
    jpegDct_->setCurrentIndex(std::min<int>(params.JPEG_DCTMethod, 2));
    form->addRow(QStringLiteral("DCT method:"), jpegDct_);
    jpegProgressive_ = new QCheckBox(QStringLiteral("Progressive"), page);
    jpegProgressive_->setChecked(params.JPEG_Progressive);
    form->addRow(jpegProgressive_);
    jpegOptimal_ = new QCheckBox(QStringLiteral("Optimal Huffman tables"), page);
    jpegOptimal_->setChecked(params.JPEG_OptimalHuffman);
    form->addRow(jpegOptimal_);
    tabs_->addTab(page, QStringLiteral("JPEG"));
  }
  if (pages & iepPNG) {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    pngCompression_ = new QSpinBox(page);
    pngCompression_->setRange(0, 9);
    pngCompression_->setValue(std::clamp(params.PNG_Compression, 0, 9));
    form->addRow(QStringLiteral("Compression:"), pngCompression_);
    pngFilter_ = new QComboBox(page);
    pngFilter_->addItems(
        {QStringLiteral("None"), QStringLiteral("Sub"), QStringLiteral("Paeth"), QStringLiteral("All")});
    pngFilter_->setCurrentIndex(std::min<int>(params.PNG_Filter, 3));
    form->addRow(QStringLiteral("Filter:"), pngFilter_);
    pngInterlaced_ = new QCheckBox(QStringLiteral("Interlaced"), page);
    pngInterlaced_->setChecked(params.PNG_Interlaced);
    form->addRow(pngInterlaced_);
    tabs_->addTab(page, QStringLiteral("PNG"));
  }
  if (pages & iepBMP) {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    bmpVersion_ = new QComboBox(page);
    bmpVersion_->addItems({QStringLiteral("Windows 3"), QStringLiteral("OS/2"), QStringLiteral("Windows with masks")});
    bmpVersion_->setCurrentIndex(params.BMP_Version == 2 ? 1 : params.BMP_Version == 3 ? 2 : 0);
    form->addRow(QStringLiteral("Version:"), bmpVersion_);
    bmpCompression_ = new QComboBox(page);
    bmpCompression_->addItems({QStringLiteral("None"), QStringLiteral("RLE (16 and 256 colours)")});
    bmpCompression_->setCurrentIndex(params.BMP_Compression == 1 ? 1 : 0);
    form->addRow(QStringLiteral("Compression:"), bmpCompression_);
    bmpAlpha_ = new QCheckBox(QStringLiteral("Keep transparency"), page);
    bmpAlpha_->setChecked(params.BMP_UseAlpha);
    form->addRow(bmpAlpha_);
    tabs_->addTab(page, QStringLiteral("BMP"));
  }
  if (pages & iepTIFF) {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    tiffCompression_ = TiffCompressionBox(page, params.TIFF_Compression, picture);
    form->addRow(QStringLiteral("Compression:"), tiffCompression_);
    tabs_->addTab(page, QStringLiteral("TIFF"));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    Store();
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TFormatOptionsDialog::Store() {
  if (jpegQuality_) {
    params_.JPEG_Quality = jpegQuality_->value();
    params_.JPEG_Smooth = jpegSmooth_->value();
    params_.JPEG_DCTMethod = uint8_t(jpegDct_->currentIndex());
    params_.JPEG_Progressive = jpegProgressive_->isChecked();
    params_.JPEG_OptimalHuffman = jpegOptimal_->isChecked();
  }
  if (pngCompression_) {
    params_.PNG_Compression = pngCompression_->value();
    params_.PNG_Filter = uint8_t(pngFilter_->currentIndex());
    params_.PNG_Interlaced = pngInterlaced_->isChecked();
  }
  if (bmpCompression_) {
    const int v = bmpVersion_->currentIndex();
    params_.BMP_Version = uint8_t(v == 1 ? 2 : v == 2 ? 3 : 1);
    params_.BMP_Compression = uint8_t(bmpCompression_->currentIndex());
    params_.BMP_UseAlpha = bmpAlpha_->isChecked();
  }
  // Deflate under its other tag stays as it was when left alone; a choice
  // the page disabled is never kept (no compression instead).
  if (tiffCompression_) {
    const int chosen = CurrentEnabled(*tiffCompression_) ? tiffCompression_->currentData().toInt() : 0;
    if (!(params_.TIFF_Compression == 10 && chosen == 9)) params_.TIFF_Compression = uint8_t(chosen);
  }
}

bool TFormatOptionsDialog::Show(TViruzIvIO& io, uint16_t pages) {
  if (!io.Params) return false;
  // Pages of formats without options here: nothing to ask.
  if (!(pages & (iepJPEG | iepPNG | iepBMP | iepTIFF))) return true;
  // A 1-bit depth still in the parameters is what the writers store, and
  // the choices are judged on that.
  const TIOParamsVals& p = *io.Params;
  const TIEPixelFormat stored = p.BitsPerSample == 1 && p.SamplesPerPixel == 1 ? ie1g
                                : io.WorkBitmap                                ? io.WorkBitmap->PixelFormat
                                                                               : ie24RGB;
  // Asked right after the save dialog has closed, when often no window is
  // active yet, or that dialog still is: the page belongs to the editor's
  // frame (its look, its place), never to the dialog on its way out.
  TFormatOptionsDialog d(DialogOwner(), *io.Params, pages, stored);
  return d.exec() == QDialog::Accepted;
}
