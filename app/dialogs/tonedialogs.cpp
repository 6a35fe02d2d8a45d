/*
 * Builds four tone dialogs on TAdjustDialog and turns the state of their controls into calls on a
 * TViruzIvProc. ApplyOperation reads the controls at the moment it is called and works on the
 * component it is given. Three of the dialogs also hold a scaled copy of the document's picture: a
 * new setting is applied afresh to that untouched copy, so repeated changes do not add up. The
 * copy is null when ScaledCopy yields none, and the code that redraws it checks for that first.
 */
#include "app/dialogs/tonedialogs.h"

#include <cmath>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include "app/childform.h"
#include "app/dialogs/tonewidgets.h"
#include "app/imageview.h"
#include "imagemodel/iebitmap.h"
#include "processing/ieproc.h"
#include "processing/ietonecurves.h"
#include "processing/ietoneops.h"

namespace {

// A processing component of its own on a thumbnail.
struct ThumbnailProc {
  TViruzIvProc proc;
  // The bitmap is passed by address and changed in place, so it must outlive this object.
  explicit ThumbnailProc(TIEBitmap& b) {
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(&b);
  }
};

QComboBox* NewCombo(QWidget* parent, const char* name, std::initializer_list<const char*> items, int index) {
  auto* c = new QComboBox(parent);
  c->setObjectName(QString::fromLatin1(name));
  int widest = 0;
  for (const char* it : items) {
    c->addItem(QString::fromLatin1(it));
    widest = std::max(widest, c->fontMetrics().horizontalAdvance(QString::fromLatin1(it)));
  }
  c->setCurrentIndex(index);
  // Room for the longest item beside the arrow, whatever the skin pads.
  c->setMinimumWidth(widest + 40);
  return c;
}

}  // namespace

// --- Color Temperature ---

TColorTempForm::TColorTempForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkColorTemp, QStringLiteral("Color Temperature"), "Color Temperature") {
  auto* row = new QHBoxLayout;
  combo_ = NewCombo(this, "bsSkinComboBox1", {"Custom", "2500", "2800", "3200", "4200", "5500", "6800"}, 5);
  correct_ = new QRadioButton(QStringLiteral("Correct"), this);
  correct_->setObjectName(QStringLiteral("CorrectRadioBox"));
  correct_->setChecked(true);
  enhance_ = new QRadioButton(QStringLiteral("Enhance"), this);
  enhance_->setObjectName(QStringLiteral("EnhanceRadioBox"));
  auto* group = new QButtonGroup(this);
  group->addButton(correct_);
  group->addButton(enhance_);
  row->addWidget(combo_);
  row->addStretch();
  row->addWidget(correct_);
  row->addWidget(enhance_);
  TopArea()->addLayout(row);
  AddSlider("bsSkinColorTempTrackbar", QStringLiteral("Temp:"), 2500, 9500, 5500);
  ValueLabel(0)->setObjectName(QStringLiteral("bsSkinTrackValue"));
  Slider(0)->setMinimumWidth(260);
  auto* legend = new QHBoxLayout;
  for (const char* text : {"2500K Incandescent", "4200K Fluorescent", "5500K Sunlight"}) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    legend->addWidget(l);
    legend->addStretch();
  }
  // The cast is unchecked: it needs the base class to have set a QVBoxLayout, and index 2 depends
  // on what that layout already holds.
  static_cast<QVBoxLayout*>(layout())->insertLayout(2, legend);

  connect(combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Entry 0, "Custom", has no number (toInt would give 0, which the slider clamps to 2500), and
    // -1 means no entry. Choosing "3200" moves the slider to 3200.
    if (index <= 0 || !Document()) return;
    Slider(0)->setValue(combo_->itemText(index).toInt());
    if (PreviewBox()->isChecked()) Preview(true);
  });
  for (QRadioButton* b : {correct_, enhance_})
    connect(b, &QRadioButton::clicked, this, [this] {
      // clicked comes just from the button the user presses; toggled would come from both buttons
      // of the group and ask for two previews.
      if (PreviewBox()->isChecked()) Preview(true);
    });
}

// With the preview on, a slider moved by hand puts the combo back to entry 0, with its signals
// held back so that its handler does not run.
void TColorTempForm::SliderReleased(int) {
  if (Document() && PreviewBox()->isChecked()) {
    const QSignalBlocker quiet(combo_);  // "Custom" names no temperature
    combo_->setCurrentIndex(0);
  }
}

void TColorTempForm::ApplyOperation(TViruzIvProc& proc) {
  // The levels are centred on 128, while IntensityRGBall is given offsets: 128 becomes 0, 150
  // becomes 22 and 100 becomes -28.
  const TColorTempLevels l = ColorTemperatureLevels(SliderValue(0), correct_->isChecked());
  proc.IntensityRGBall(l.R - 128, l.G - 128, l.B - 128);
}

// --- Histogram ---

QSize THistogramForm::ThumbnailSize(int width, int height) { return FittedSize(width, height, 145, 137) * 3; }

THistogramForm::THistogramForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkHistogram, QStringLiteral("Histogram"), "Histogram") {
  // No close box on the title bar: Escape and Cancel close it.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* caption = new QLabel(QStringLiteral("Adjust Histogram"), this);
  TopArea()->addWidget(caption);
  histogram_ = new THistogramBox(this);
  histogram_->setObjectName(QStringLiteral("HistogramBox1"));
  histogram_->setFixedSize(345, 150);
  TopArea()->addWidget(histogram_, 0, Qt::AlignHCenter);
  ruler_ = new TRulerBox(this);
  ruler_->setObjectName(QStringLiteral("RulerBox"));
  TopArea()->addWidget(ruler_, 0, Qt::AlignHCenter);
  auto* combos = new QHBoxLayout;
  channel_ = NewCombo(this, "bsSkinComboBox1", {"All", "Red", "Green", "Blue", "Luminance"}, 0);
  display_ = NewCombo(this, "bsSkinComboBox2", {"Filled", "Lines"}, 0);
  combos->addWidget(channel_);
  combos->addWidget(display_);
  combos->addStretch();
  TopArea()->addLayout(combos);
  auto* views = new QHBoxLayout;
  afterBox_ = new TPictureBox(145, 137, this);
  afterBox_->setObjectName(QStringLiteral("ViruzIvView1"));
  beforeBox_ = new TPictureBox(145, 137, this);
  beforeBox_->setObjectName(QStringLiteral("ViruzIvView2"));
  views->addWidget(afterBox_);
  views->addWidget(beforeBox_);
  TopArea()->addLayout(views);

  // after_ exists exactly when before_ does, so a check of before_ covers both.
  before_ = ScaledCopy(Document(), &THistogramForm::ThumbnailSize);
  if (before_) {
    after_ = std::make_unique<TIEBitmap>();
    after_->Assign(*before_);
    beforeBox_->SetPicture(*before_);
  }
  connect(ruler_, &TRulerBox::PositionChange, this, &THistogramForm::RulerPositionChange);
  connect(ruler_, &TRulerBox::MouseRelease, this, [this] {
    if (PreviewBox()->isChecked()) Preview(true);
  });
  // Shared by both combos, so a new channel or drawing style puts the grips back to 0 and 255. It
  // captures this alone and is copied into the handlers.
  auto restart = [this] {
    ResetRulerGrips();
    if (PreviewBox()->isChecked()) Preview(false);
  };
  connect(channel_, &QComboBox::currentIndexChanged, this, [this, restart](int index) {
    static constexpr THistogramKinds kinds[] = {hkRed | hkGreen | hkBlue | hkGray, hkRed, hkGreen, hkBlue, hkGray};
    if (index >= 0 && index < 5) histogram_->SetKinds(kinds[index]);
    restart();
  });
  connect(display_, &QComboBox::currentIndexChanged, this, [this, restart](int index) {
    histogram_->SetStyle(index == 1 ? hsLines : hsBars);
    restart();
  });
  // Must come after the connect calls and after before_ is made: the PositionChange signals it
  // sets off compute the first after picture and histogram.
  ResetRulerGrips();
}

THistogramForm::~THistogramForm() = default;

// The range goes in before the position, because SetGripPosition clamps to it. Each of the two
// position calls emits PositionChange and so recomputes the thumbnail.
void THistogramForm::ResetRulerGrips() {
  ruler_->SetGripRange(0, 0, 255);
  ruler_->SetGripColor(0, Qt::black);
  ruler_->SetGripPosition(0, 0);
  ruler_->SetGripRange(1, 0, 255);
  ruler_->SetGripColor(1, Qt::white);
  ruler_->SetGripPosition(1, 255);
}

// The combo's index goes straight to LoHiThreshold, so the entries must keep the order that
// function works with.
void THistogramForm::LoHi(TRGB& lo, TRGB& hi) const {
  LoHiThreshold(channel_->currentIndex(), ruler_->GripPosition(0), ruler_->GripPosition(1), lo, hi);
}

void THistogramForm::RulerPositionChange(int grip) {
  // A grip dragged past the other pushes it along.
  if (ruler_->GripPosition(1) < ruler_->GripPosition(0)) {
    // 1 - grip is the other grip. With grips at 100 and 150, dragging grip 0 to 180 sets grip 1 to
    // 180 and enters this method again; the positions are then equal and the strict comparison
    // ends the recursion. This relies on both grips having the same range.
    ruler_->SetGripPosition(1 - grip, ruler_->GripPosition(grip));
    return;  // that move recomputes the thumbnail
  }
  if (!before_) return;
  // Equalizing starts from the untouched copy; on the previous result the effect would build up
  // with each mouse move.
  after_->Assign(*before_);
  TRGB lo, hi;
  LoHi(lo, hi);
  ThumbnailProc(*after_).proc.HistEqualize(lo, hi);
  ShowAfter();
}

// Counts the levels of the adjusted thumbnail, so the histogram shows the result and not the
// source. after_ must not be null.
void THistogramForm::ShowAfter() {
  afterBox_->SetPicture(*after_);
  TIEHistogram h{};
  ThumbnailProc(*after_).proc.ComputeHistogram(h);
  histogram_->SetHistogram(h);
}

void THistogramForm::ApplyOperation(TViruzIvProc& proc) {
  TRGB lo, hi;
  LoHi(lo, hi);
  proc.HistEqualize(lo, hi);
}

// --- Shadows && Highlights ---

namespace {

QSize PreviewSize(int width, int height) { return FittedSize(width, height, 401, 401); }

}  // namespace

TShadowHighlightForm::TShadowHighlightForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkShadowHighlight, QStringLiteral("Shadows and Highlights"),
                    "Shadows && Highlights") {
  previewBox_ = new TPictureBox(401, 401, this);
  previewBox_->setObjectName(QStringLiteral("ViruzIvView1"));
  TopArea()->addWidget(previewBox_, 0, Qt::AlignHCenter);
  // The amount taken off the highlights: none at the left end, 50 at the
  // right, shown as the positive amount it is (the value itself runs from
  // 0 down to -50).
  QSlider* reduce = AddSlider("HighlightTrackBar", QStringLiteral("Reduce Highlights"), -50, 0, 0,
                              [](int v) { return QString::number(-v); });
  // Puts the maximum, 0, at the left; without it the untouched slider would stand at the right
  // end.
  reduce->setInvertedAppearance(true);
  ValueLabel(0)->setObjectName(QStringLiteral("HighlightValueLabel"));
  // Holds a gamma times 100: 100 to 300 stands for 1.0 to 3.0, and the label shows the distance
  // from 100. A value of 150 reads 50 and gives gamma 1.5.
  AddSlider("ShadowTrackBar", QStringLiteral("Increase Shadows"), 100, 300, 100,
            [](int v) { return QString::number(v - 100); });
  ValueLabel(1)->setObjectName(QStringLiteral("ShadowValueLabel"));
  auto* boxes = new QHBoxLayout;
  highlights_ = new QCheckBox(QStringLiteral("Show Highlights"), this);
  highlights_->setObjectName(QStringLiteral("HighlightsCheckBox"));
  shadows_ = new QCheckBox(QStringLiteral("Show Shadows"), this);
  shadows_->setObjectName(QStringLiteral("ShadowsCheckBox"));
  boxes->addWidget(highlights_);
  boxes->addWidget(shadows_);
  boxes->addStretch();
  static_cast<QVBoxLayout*>(layout())->insertLayout(2, boxes);

  // Made once the sliders and check boxes exist: Recompute reads them, and returns at once while
  // before_ is null.
  before_ = ScaledCopy(Document(), &PreviewSize);
  if (before_) {
    after_ = std::make_unique<TIEBitmap>();
    after_->Assign(*before_);
    previewBox_->SetPicture(*after_);
  }
  // On ticking, the marker runs as the last listed step; on unticking, the two tone steps rebuild
  // the picture without it. Recompute adds the other marker if that is ticked.
  connect(highlights_, &QCheckBox::clicked, this, [this](bool on) {
    if (on)
      Recompute({stIncrease, stReduce, stShowHighlights});
    else
      Recompute({stReduce, stIncrease});
  });
  connect(shadows_, &QCheckBox::clicked, this, [this](bool on) {
    if (on)
      Recompute({stIncrease, stReduce, stShowShadows});
    else
      Recompute({stReduce, stIncrease});
  });
}

TShadowHighlightForm::~TShadowHighlightForm() = default;

// The step of the slider that moved runs first, the other acts on its result. Index 0 is the
// highlight slider, added first in the constructor.
void TShadowHighlightForm::SliderChanged(int index) {
  if (index == 0)
    Recompute({stReduce, stIncrease});
  else
    Recompute({stIncrease, stReduce});
}

void TShadowHighlightForm::Recompute(std::initializer_list<Step> steps) {
  if (!before_) return;
  after_->Assign(*before_);
  ThumbnailProc thumb(*after_);
  TViruzIvProc& p = thumb.proc;
  // These flags keep a marker from running twice. With both boxes ticked, a step list ending in
  // stShowHighlights leaves just ShowShadows for the end.
  bool shadowsShown = false, highlightsShown = false;
  for (Step s : steps) {
    switch (s) {
      case stReduce:
        ReduceHighlights(p, SliderValue(0));
        break;
      case stIncrease:
        p.GammaCorrect(SliderValue(1) / 100.0, iecAll);
        break;
      case stShowShadows:
        ShowShadows(p);
        shadowsShown = true;
        break;
      case stShowHighlights:
        ShowHighlights(p);
        highlightsShown = true;
        break;
    }
  }
  // The markers that are ticked follow, shadows first.
  if (!shadowsShown && shadows_->isChecked()) ShowShadows(p);
  if (!highlightsShown && highlights_->isChecked()) ShowHighlights(p);
  previewBox_->SetPicture(*after_);
}

// Gamma runs first here, whichever slider moved last. The markers belong to the preview and must
// not reach the result.
void TShadowHighlightForm::ApplyOperation(TViruzIvProc& proc) {
  proc.GammaCorrect(SliderValue(1) / 100.0, iecAll);
  ReduceHighlights(proc, SliderValue(0));
}

// --- Curves ---

QSize TCurvesForm::ThumbnailSize(int width, int height) { return FittedSize(width, height, 305, 305); }

TCurvesForm::TCurvesForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkCurves, QStringLiteral("Curves"), "Curves") {
  setWindowModality(Qt::ApplicationModal);
  // No close box on the title bar: OK and Cancel close it.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  PreviewBox()->setChecked(false);
  auto* row = new QHBoxLayout;
  curves_ = new TRGBCurves(this);
  curves_->setObjectName(QStringLiteral("RGBCurves1"));
  row->addWidget(curves_);
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("ImageBackground"));
  panel->setFixedSize(321, 321);
  image_ = new TPictureBox(305, 305, panel);
  image_->setObjectName(QStringLiteral("Image1"));
  image_->move(8, 8);
  row->addWidget(panel);
  TopArea()->addLayout(row);
  auto* controls = new QHBoxLayout;
  channel_ = NewCombo(this, "ChannelComboBox", {"All", "Red", "Green", "Blue"}, 0);
  display_ = NewCombo(this, "DisplayComboBox", {"Transparent", "Filled", "Lines"}, 0);
  reset_ = new QPushButton(QStringLiteral("Reset"), this);
  reset_->setObjectName(QStringLiteral("bsSkinSpeedButton1"));
  controls->addWidget(channel_);
  controls->addWidget(display_);
  controls->addStretch();
  controls->addWidget(reset_);
  TopArea()->addLayout(controls);

  // Twice the shown size: a picture fitted to 305 x 200 is held at 610 x 400, and TPictureBox
  // scales it down again when it shows it.
  thumbnail_ = ScaledCopy(Document(), [](int w, int h) { return ThumbnailSize(w, h) * 2; });
  if (thumbnail_) {
    curves_->ComputeHistogram(*thumbnail_);
    ShowThumbnail();
  }
  curves_->SetHistogramDisplay(HDmTransparent, HmAll);
  // While a point is dragged just the thumbnail follows; ChangeCurve, sent when an edit is
  // complete, also renews the preview.
  connect(curves_, &TRGBCurves::CurveDragging, this, &TCurvesForm::ShowThumbnail);
  connect(curves_, &TRGBCurves::ChangeCurve, this, [this] {
    ShowThumbnail();
    if (PreviewBox()->isChecked()) Preview(true);
  });
  connect(channel_, &QComboBox::currentIndexChanged, this, [this](int index) {
    static constexpr THistogramRGBMode modes[] = {HmAll, HmRed, HmGreen, HmBlue};
    if (index < 0 || index > 3) return;
    curves_->SetChannel(index);
    curves_->SetHistogramDisplay(curves_->HistogramDisplayMode, modes[index]);
  });
  connect(display_, &QComboBox::currentIndexChanged, this, [this](int index) {
    static constexpr THistogramDisplayMode modes[] = {HDmTransparent, HDmFilled, HDmLines};
    if (index < 0 || index > 2) return;
    curves_->SetHistogramDisplay(modes[index], curves_->HistogramRGBMode);
  });
  // ResetCurves resets the curves of all channels and emits ChangeCurve, so the handler above
  // redraws the thumbnail.
  connect(reset_, &QPushButton::clicked, curves_, &TRGBCurves::ResetCurves);
}

TCurvesForm::~TCurvesForm() = default;

void TCurvesForm::ShowThumbnail() {
  if (!thumbnail_) return;
  // The curves go onto a local copy. Applied to thumbnail_ itself, they would add up with each
  // CurveDragging signal.
  TIEBitmap shown;
  shown.SetLocation(ieInMemory);
  shown.Assign(*thumbnail_);
  ApplyCurvesToIEBitmap(TToneTables::FromCurves(curves_->Curves()), shown);
  image_->SetPicture(shown);
}

void TCurvesForm::ApplyOperation(TViruzIvProc& proc) {
  // Builds the tables from the same curves as ShowThumbnail, those of the other channels included,
  // not just the one being edited.
  ApplyCurvesToView(TToneTables::FromCurves(curves_->Curves()), proc);
}
