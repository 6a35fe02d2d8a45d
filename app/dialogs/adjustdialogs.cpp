/*
 * Turns slider positions into one call on the image processor for each of four dialogs. Each
 * constructor adds its sliders in a fixed order, and ApplyOperation reads them back by that index,
 * so the two must be changed together. Restoring the picture before an operation and keeping the
 * undo entry are left to the base class. The hue dialog also runs its operation on a small copy of
 * the picture, so a drag shows its effect without touching the document.
 */
#include "app/dialogs/adjustdialogs.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "qtadapters/qtimage.h"
#include "app/childform.h"
#include "app/imageview.h"
#include "imagemodel/iebitmap.h"
#include "processing/ieproc.h"

// --- Brightness && Contrast ---

TBrightContrastForm::TBrightContrastForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkBrightContrast, QStringLiteral("Brightness & Contrast"),
                    "Brightness && Contrast") {
  AddSlider("bsSkinBrightnessTrackBar", QStringLiteral("Brightness"), -100, 100, 0);
  AddSlider("bsSkinContrastTrackBar", QStringLiteral("Contrast"), -100, 100, 0);
  setWindowOpacity(200 / 255.0);
}

void TBrightContrastForm::ApplyOperation(TViruzIvProc& proc) {
  // The third value, saturation, has no slider in this dialog and stays at 0.
  proc.AdjustBrightnessContrastSaturation(SliderValue(0), SliderValue(1), 0);
}

// --- Gamma ---

QString TGammaForm::GammaText(int value) { return QString::number(value / 100.0, 'g', 15); }

TGammaForm::TGammaForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkGamma, QStringLiteral("GammaForm"), "Gamma") {
  // The slider counts hundredths because it holds whole numbers: 20 to 300 stand for gamma 0.2 to
  // 3, and the start of 100 is 1. At 125 the label reads "1.25" and GammaCorrect gets 1.25.
  AddSlider("bsSkinGammaTrackBarChange", QStringLiteral("Gamma"), 20, 300, 100, &TGammaForm::GammaText);
  setWindowOpacity(234 / 255.0);
}

void TGammaForm::ApplyOperation(TViruzIvProc& proc) { proc.GammaCorrect(SliderValue(0) / 100.0, iecAll); }

// --- Color Balance ---

TColorForm::TColorForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkColor, QStringLiteral("Colors"), "Color Adjust") {
  AddSlider("bsSkinRedTrackBar", QStringLiteral("Red"), -255, 255, 0);
  AddSlider("bsSkinGreenTrackBar", QStringLiteral("Green"), -255, 255, 0);
  AddSlider("bsSkinBlueTrackBar", QStringLiteral("Blue"), -255, 255, 0);
  setWindowOpacity(234 / 255.0);
}

void TColorForm::ApplyOperation(TViruzIvProc& proc) {
  proc.IntensityRGBall(SliderValue(0), SliderValue(1), SliderValue(2));
}

// --- Hue && Saturation ---

namespace {

constexpr int kThumbSide = 153;

QPixmap ThumbnailPixmap(TIEBitmap& b) { return QPixmap::fromImage(IEBitmapToQImage(b)); }

}  // namespace

// A 600 x 400 picture gives 153 x 102: it is wider than tall, so the width takes the box and the
// height is 400 * 153 / 600.
QSize THueSatForm::ThumbnailSize(int width, int height) { return FittedSize(width, height, kThumbSide, kThumbSide); }

THueSatForm::THueSatForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkHueSat, QStringLiteral("Hue Saturation Brightness"), "Hue && Saturation") {
  auto* row = new QHBoxLayout;
  auto frame = [this](const char* name, const QString& title) {
    auto* box = new QVBoxLayout;
    auto* view = new QLabel(this);
    view->setObjectName(QString::fromLatin1(name));
    view->setFixedSize(kThumbSide, kThumbSide);
    view->setAlignment(Qt::AlignCenter);
    view->setFrameShape(QFrame::StyledPanel);
    box->addWidget(view);
    auto* caption = new QLabel(title, this);
    caption->setAlignment(Qt::AlignCenter);
    box->addWidget(caption);
    return std::pair{view, box};
  };
  auto [after, afterBox] = frame("ViruzIvView1", QStringLiteral("After"));
  auto [before, beforeBox] = frame("ViruzIvView2", QStringLiteral("Before"));
  after_ = after;
  before_ = before;
  row->addLayout(afterBox);
  row->addLayout(beforeBox);
  TopArea()->addLayout(row);
  AddSlider("bsSkinHueTrackBar", QStringLiteral("Hue"), -180, 180, 0);
  AddSlider("bsSkinSatTrackBar", QStringLiteral("Saturation"), -100, 100, 0);
  AddSlider("bsSkinBrightTrackBar", QStringLiteral("Brightness"), -100, 100, 0);

  // The before thumbnail: the picture scaled to fit 153 x 153 by taking
  // the nearest pixel.
  if (Document()) {
    TIEBitmap* source = Document()->View()->GetIEBitmap();
    if (source && !source->IsEmpty()) {
      const QSize size = ThumbnailSize(source->Width, source->Height);
      // Without a document or with an empty picture thumbnail_ stays null, and SliderChanged
      // relies on that to do nothing.
      thumbnail_ = std::make_unique<TIEBitmap>(size.width(), size.height(), ie24RGB);
      for (int y = 0; y < size.height(); ++y) {
        // The product is taken in 64 bits so that a large picture can't overflow it. Rounding down
        // keeps the row inside the source: with 1000 rows shrunk to 153, the last one, 152, reads
        // row 993.
        const int sy = int(int64_t(y) * source->Height / size.height());
        for (int x = 0; x < size.width(); ++x)
          thumbnail_->SetPixelRGB(x, y, source->GetPixelAsRGB(int(int64_t(x) * source->Width / size.width()), sy));
      }
      before_->setPixmap(ThumbnailPixmap(*thumbnail_));
      after_->setPixmap(before_->pixmap());
    }
  }
}

// Defined here because the header only declares TIEBitmap, and the unique_ptr needs the full type
// to delete it.
THueSatForm::~THueSatForm() = default;

void THueSatForm::SliderChanged(int) {
  if (!thumbnail_) return;
  // The after thumbnail follows every move, the document only releases.
  TIEBitmap copy;
  // Each move starts again from the unchanged thumbnail; working on the last result would add one
  // adjustment to the next.
  copy.Assign(*thumbnail_);
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(&copy);
  proc.HSLvar(SliderValue(0), SliderValue(1), SliderValue(2));
  after_->setPixmap(ThumbnailPixmap(copy));
}

void THueSatForm::ApplyOperation(TViruzIvProc& proc) { proc.HSLvar(SliderValue(0), SliderValue(1), SliderValue(2)); }
