/*
 * Puts a shadow, a frame or text on a document's picture through three dialogs. The shadow dialog
 * follows the adjustment protocol and reads its boxes when the operation runs. The frame and text
 * dialogs work on a surface of their own, a second image view or a graphics scene, and write to
 * the document only in Commit, through one Edit call. The frame view holds the picture in layer 0
 * and at most one frame in layer 1, with frameWidth_ and frameHeight_ following the size of layer
 * 0. The text scene uses picture pixels as its units, so Commit can paint the objects at their
 * scene positions.
 */
#include "app/dialogs/decorationdialogs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <QApplication>
#include <QColorDialog>
#include <QFontDialog>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/childform.h"
#include "app/documenthost.h"
#include "app/imageview.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iebitmap.h"
#include "qtadapters/qtimage.h"
#include "processing/ielayer.h"
#include "imagemodel/iehelpers.h"
#include "processing/ieproc.h"

namespace {

// TRGB is filled blue first, so pure red goes in as {0, 0, 255}. The alpha of the QColor is
// dropped.
TColor ToTColor(const QColor& c) { return TRGB2TColor(TRGB{uint8_t(c.blue()), uint8_t(c.green()), uint8_t(c.red())}); }

// The read-only list of steps at the side of a dialog, on the dialog's own
// background so the skin's text colour stays readable.
QPlainTextEdit* NewMemo(QWidget* parent, const QString& text) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setReadOnly(true);
  memo->setFocusPolicy(Qt::NoFocus);
  memo->setFrameShape(QFrame::NoFrame);
  memo->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  memo->setPlainText(text);
  return memo;
}

void PaintSquare(QToolButton* square, const QColor& color) {
  square->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid gray; }").arg(color.name()));
}

}  // namespace

TShadowForm::TShadowForm(TDocumentHost* host, TChildForm* document)
    : TAdjustDialog(host, document, dkShadow, QStringLiteral("Picture Shadow"), "Picture Shadow") {
  auto* form = new QFormLayout;
  TopArea()->addLayout(form);
  width_ = NewSpinBox(this, "WidthEdit", 0, 20, 4);
  horz_ = NewSpinBox(this, "HorzEdit", -10, 10, 4);
  vert_ = NewSpinBox(this, "VertEdit", -10, 10, 4);
  form->addRow(QStringLiteral("Shadow width:"), width_);
  form->addRow(QStringLiteral("Horizontal offset:"), horz_);
  form->addRow(QStringLiteral("Vertical offset:"), vert_);
  picker_ = new QToolButton(this);
  picker_->setObjectName(QStringLiteral("ColorPicker"));
  picker_->setFixedSize(17, 17);
  picker_->setAutoRaise(false);
  form->addRow(QStringLiteral("Color:"), picker_);
  // Comes after picker_ is created, since setting the colour also paints that button.
  SetShadowColor(Qt::black);
  connect(picker_, &QToolButton::clicked, this, &TShadowForm::ColorPickerClick);
  // This dialog adds no sliders, so no slider release could bring a preview; the Apply button is
  // what runs the operation.
  UseApplyButton();
  // The picture stays on this document until OK or Cancel.
  setModal(true);
}

void TShadowForm::SetShadowColor(const QColor& color) {
  color_ = color;
  PaintSquare(picker_, color);
}

void TShadowForm::ColorPickerClick() {
  const QColor chosen = QColorDialog::getColor(color_, this, QStringLiteral("Set color"));
  // A cancelled colour dialog returns an invalid colour, and the old one then stays.
  if (chosen.isValid()) SetShadowColor(chosen);
}

void TShadowForm::ApplyOperation(TViruzIvProc& proc) {
  // The boxes are read at the moment of the call, so a value changed after the last Apply isn't in
  // the picture until Apply is pressed again.
  proc.AddSoftShadow(width_->value(), horz_->value(), vert_->value(), true, ToTColor(color_), 100);
}

// --- TFrameForm ---

TFrameForm::TFrameForm(TDocumentHost* host, TChildForm* document) : TDocumentDialog(host, document, wkFrame) {
  setWindowTitle(QStringLiteral("Adding Frames"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  layout->addLayout(top, 1);
  view_ = new TIEQtView(this);
  view_->setObjectName(QStringLiteral("ViruzIvView1"));
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->SetAutoShrink(true);
  top->addWidget(view_, 1);
  strip_ = new QListWidget(this);
  strip_->setObjectName(QStringLiteral("ViruzIvMView1"));
  strip_->setFixedWidth(153);
  strip_->setViewMode(QListView::IconMode);
  strip_->setFlow(QListView::TopToBottom);
  strip_->setIconSize(QSize(120, 120));
  strip_->setSpacing(4);
  strip_->setStyleSheet(QStringLiteral("QListWidget::item:selected { border: 3px solid red; }"));
  top->addWidget(strip_);

  auto* panel = new QGroupBox(QStringLiteral("Set Matte Color"), this);
  auto* row = new QHBoxLayout(panel);
  row->addWidget(new QLabel(QStringLiteral("Matte Color:"), panel));
  picker_ = new QToolButton(panel);
  picker_->setObjectName(QStringLiteral("ColorPicker"));
  picker_->setFixedSize(17, 17);
  row->addWidget(picker_);
  auto* ok = new QPushButton(QStringLiteral("OK"), panel);
  auto* applyMatte = new QPushButton(QStringLiteral("Apply Matte"), panel);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), panel);
  auto* restore = new QPushButton(QStringLiteral("Restore Original"), panel);
  for (QPushButton* b : {ok, applyMatte, cancel, restore}) row->addWidget(b);
  memo_ = NewMemo(panel, QStringLiteral("1.  Select a Matte Color\n2.  Apply the Matte\n3.  Select a Frame"));
  memo_->setFixedHeight(memo_->fontMetrics().lineSpacing() * 3 + 14);
  row->addWidget(memo_, 1);
  layout->addWidget(panel);
  // Needs both picker_ and view_, as it paints the one and sets the background of the other.
  SetMatteColor(Qt::white);

  connect(ok, &QPushButton::clicked, this, &TFrameForm::Commit);
  connect(cancel, &QPushButton::clicked, this, &TFrameForm::Cancel);
  connect(applyMatte, &QPushButton::clicked, this, &TFrameForm::ApplyMatte);
  connect(restore, &QPushButton::clicked, this, &TFrameForm::RestoreOriginal);
  connect(picker_, &QToolButton::clicked, this, [this] {
    const QColor chosen = QColorDialog::getColor(matte_, this, QStringLiteral("Set color"));
    if (chosen.isValid()) SetMatteColor(chosen);
  });
  // The row of an item serves as the index into frames_, which holds as long as FillStrip adds to
  // both lists together and nothing reorders the strip.
  connect(strip_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { ChooseFrame(strip_->row(item)); });

  if (document_) {
    CopyDocumentPicture(Qt::white);
    frameWidth_ = view_->GetIEBitmap()->Width;
    frameHeight_ = view_->GetIEBitmap()->Height;
  }
  FillStrip((std::filesystem::path(host_->ProgramFolder()) / "Frames").string());
  if (frames_.empty())
    memo_->setPlainText(
        QStringLiteral("1.  Select a Matte Color\n2.  Apply the Matte\n3.  No frames: the Frames folder is empty"));
  resize(900, 650);
}

TFrameForm::~TFrameForm() = default;

// Choosing a colour doesn't rebuild a matte that was already added. ApplyMatte does that, from a
// fresh copy of the document's picture.
void TFrameForm::SetMatteColor(const QColor& color) {
  matte_ = color;
  PaintSquare(picker_, color);
  view_->Background = ToTColor(color);
  view_->Update();
}

void TFrameForm::FillStrip(const std::string& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With the error code passed in, a missing folder gives an empty range instead of an exception.
  // The strip then stays empty and the constructor changes the memo to say so.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  // A directory is listed in no particular order, so sorting keeps the strip the same each time.
  // The order goes by characters, not numbers: "10.png" comes before "2.png".
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    auto picture = std::make_unique<TIEBitmap>();
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    try {
      io.LoadFromFile(path.string());
    } catch (const std::exception&) {
      // A load that throws is marked like one that stopped by itself, so the single test below
      // covers both.
      io.Aborting = true;
    }
    // Files that are no readable picture stay out of the strip.
    if (io.Aborting || picture->IsEmpty()) continue;
    auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(IEBitmapToQImage(*picture))), QString());
    item->setToolTip(QString::fromStdString(path.filename().string()));
    strip_->addItem(item);
    // The item and its picture are added in the same pass, and a skipped file adds neither, so row
    // n of the strip is frames_[n].
    frames_.push_back(std::move(picture));
  }
}

void TFrameForm::CopyDocumentPicture(const QColor& background) {
  // Makes layer 0 current as well as dropping the frame. GetIEBitmap follows the current layer, so
  // the Assign below would otherwise risk writing into the frame.
  RemoveFrameLayer();
  if (!document_) return;
  TIEBitmap* source = document_->View()->GetIEBitmap();
  view_->GetIEBitmap()->Assign(*source);
  view_->Background = ToTColor(background);
  view_->LayersSync = false;
  view_->ImageChange();
  view_->Update();
}

void TFrameForm::RemoveFrameLayer() {
  // Removing layer 1 is enough because ChooseFrame calls this before it adds a layer, so there is
  // never a second frame above the first.
  if (view_->GetLayersCount() > 1) view_->LayersRemove(1);
  view_->SetLayersCurrent(0);
}

void TFrameForm::ChooseFrame(int index) {
  if (index < 0 || index >= int(frames_.size()) || view_->GetIEBitmap()->IsEmpty()) return;
  if (frameWidth_ <= 0 || frameHeight_ <= 0) return;
  // The frame is stretched over the whole picture, matte included.
  TIEBitmap stretched;
  TViruzIvProc stretch;
  stretch.AutoUndo = false;
  // The source is the picture stored for the strip, not the frame now in the view, so choosing
  // again after a change of size doesn't stretch an already stretched frame.
  stretch.SetAttachedIEBitmap(frames_[size_t(index)].get());
  // The new frame is made before the old one is removed, so when the resampling fails the view
  // keeps the frame it had.
  if (!stretch.ResampleToBitmap(stretched, frameWidth_, frameHeight_, rfNone)) return;
  RemoveFrameLayer();
  // The added layer becomes the current one, so GetIEBitmap on the next line gives the bitmap of
  // the frame and no longer the picture.
  const int32_t layer = view_->LayersAdd();
  view_->GetIEBitmap()->Assign(stretched);
  TIELayer& l = view_->GetLayer(layer);
  l.PosX = 0;
  l.PosY = 0;
  l.Width = frameWidth_;
  l.Height = frameHeight_;
  // The view fits the picture, not the frame, to its window.
  view_->SetLayersCurrent(0);
  view_->Update();
}

// Starts over from the document's picture, so pressing the button twice doesn't add a second matte
// around the first. This also drops a chosen frame, whose size would no longer fit, and so the
// memo puts the matte before the frame.
void TFrameForm::ApplyMatte() {
  if (!document_) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  CopyDocumentPicture(matte_);
  TIEBitmap* b = view_->GetIEBitmap();
  const int w = b->Width, h = b->Height;
  marginH_ = marginV_ = h / 2;
  // Both sides grow by half the picture's height, whatever its width: 800 x 600 becomes 1100 x
  // 900. The next chosen frame is stretched to this larger size and so covers the matte too.
  frameWidth_ = w + h / 2;
  frameHeight_ = h + h / 2;
  view_->Proc().ImageResize(frameWidth_, frameHeight_, 1, 1);
  matteApplied_ = true;
  view_->ImageChange();
  view_->Update();
  QApplication::restoreOverrideCursor();
}

void TFrameForm::RestoreOriginal() {
  if (!document_) return;
  marginH_ = marginV_ = 0;
  matteApplied_ = false;
  // The frame and the matte both go, and the view's background turns white. The chosen matte
  // colour is kept in matte_ and on the button for the next Apply Matte.
  CopyDocumentPicture(Qt::white);
  // Without the bare picture's size here, the next frame would still be stretched to the size with
  // the matte.
  frameWidth_ = view_->GetIEBitmap()->Width;
  frameHeight_ = view_->GetIEBitmap()->Height;
}

// Merges the frame into the picture and then hands the document the single bitmap that results. A
// failed merge returns before Edit and before close; without a document the dialog just closes.
void TFrameForm::Commit() {
  if (document_) {
    if (view_->GetLayersCount() > 1) {
      const TIEComposeResult merged = view_->MergeTwoLayers(0, 1, true);
      if (merged != iecrDone) {
        // The document is left as it was and the dialog stays open.
        host_->Message(mkError, MergeFailureText(merged), QMessageBox::Ok);
        return;
      }
    }
    // Makes sure that the bitmap taken next is the picture in layer 0, whether or not there was a
    // frame to merge.
    view_->SetLayersCurrent(0);
    TIEBitmap& result = *view_->GetIEBitmap();
    TIEQtView* target = document_->View();
    Edit("Picture Frame", [&](TViruzIvProc&) {
      target->GetIEBitmap()->Assign(result);
      target->ImageChange();
    });
  }
  close();
}

// The document needs no restoring, since the dialog has worked on a copy in its own view.
void TFrameForm::Cancel() {
  RemoveFrameLayer();
  close();
}

// --- TTextObject ---

TTextObject::TTextObject(const QString& text, const QFont& font, qreal handleSize)
    : QGraphicsTextItem(text), handleSize_(handleSize) {
  setFont(font);
  setFlags(QGraphicsItem::ItemIsMovable | QGraphicsItem::ItemIsSelectable | QGraphicsItem::ItemIsFocusable);
  setTextWidth(-1);  // the width follows the text
}

// Corners run clockwise from the top left: 0 top left, 1 top right, 2 bottom right, 3 bottom left.
// The opposite of a corner is thus always two steps on, which ScaleFrom uses. The mask keeps the
// index within the array.
QPointF TTextObject::Corner(int corner) const {
  const QRectF box = TextBox();
  const QPointF points[4] = {box.topLeft(), box.topRight(), box.bottomRight(), box.bottomLeft()};
  return mapToScene(points[corner & 3]);
}

// The square is centred on the corner, in item coordinates, so half of it lies outside the text.
// boundingRect is widened by half a handle to make room for that.
QRectF TTextObject::HandleRect(int corner) const {
  const QPointF c = mapFromScene(Corner(corner));
  return QRectF(c.x() - handleSize_ / 2, c.y() - handleSize_ / 2, handleSize_, handleSize_);
}

int TTextObject::HandleAt(QPointF itemPoint) const {
  // Handles count only while they are drawn, so a press on an unselected text goes to the base
  // class, which selects or moves it. Where the handles of a small text overlap, the lowest corner
  // number wins.
  if (!isSelected()) return -1;
  for (int corner = 0; corner < 4; ++corner)
    if (HandleRect(corner).contains(itemPoint)) return corner;
  return -1;
}

// Scales in one step from the present size. A mouse drag calls ScaleFrom with the size from its
// start instead.
void TTextObject::DragCorner(int corner, QPointF scenePoint) {
  ScaleFrom(corner, scenePoint, TextBox().size(), font().pixelSize());
}

void TTextObject::ScaleFrom(int corner, QPointF scenePoint, QSizeF box, int fontSize) {
  // An empty box would mean dividing by zero below.
  if (box.width() <= 0 || box.height() <= 0) return;
  const int opposite = (corner + 2) & 3;
  // Read in scene coordinates before the font changes, since the same corner lies elsewhere once
  // the text has its new size.
  const QPointF anchor = Corner(opposite);
  // The larger of the two ratios wins, so the text grows as soon as either direction asks for it.
  // With a box of 200 x 50, a font of 40 and the pointer 300 across and 60 down from the anchor,
  // the ratios are 1.5 and 1.2, and the font becomes 60. Distances are absolute, so dragging past
  // the anchor enlarges the text again and doesn't mirror it.
  const qreal scale = std::max(std::abs(scenePoint.x() - anchor.x()) / box.width(),
                               std::abs(scenePoint.y() - anchor.y()) / box.height());
  QFont f = font();
  const int size = std::clamp(int(std::lround(fontSize * scale)), 4, 4000);
  if (size == f.pixelSize()) return;
  // The scene has to hear of the change while the old bounds still hold, or it may leave traces of
  // the old outline.
  prepareGeometryChange();
  f.setPixelSize(size);
  setFont(f);
  // The opposite corner back where it was.
  setPos(pos() + anchor - Corner(opposite));
}

QRectF TTextObject::boundingRect() const {
  const qreal m = handleSize_ / 2;
  return TextBox().adjusted(-m, -m, m, m);
}

// The scene tests clicks against this shape. It includes the margin of boundingRect so that the
// outer half of a handle can be grabbed too.
QPainterPath TTextObject::shape() const {
  QPainterPath path;
  path.addRect(boundingRect());
  return path;
}

void TTextObject::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
  QGraphicsTextItem::paint(painter, option, widget);
  if (!isSelected()) return;
  painter->save();
  // A pen of width 0 is cosmetic: the outline stays one pixel wide on screen however far the view
  // is zoomed.
  painter->setPen(QPen(Qt::black, 0));
  painter->setBrush(Qt::white);
  for (int corner = 0; corner < 4; ++corner) painter->drawRect(HandleRect(corner));
  painter->restore();
}

void TTextObject::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  // Only the left button can take a handle. A press on one is not passed to the base class, which
  // would otherwise start moving the text while it is being scaled.
  dragged_ = event->button() == Qt::LeftButton ? HandleAt(event->pos()) : -1;
  if (dragged_ >= 0) {
    // The whole drag scales from the size the text had when it began.
    dragBox_ = TextBox().size();
    dragFontSize_ = font().pixelSize();
    event->accept();
    return;
  }
  QGraphicsTextItem::mousePressEvent(event);
}

void TTextObject::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
  if (dragged_ >= 0) {
    // Scene coordinates are needed here, because ScaleFrom shifts the item during the drag and its
    // own coordinates move with it.
    ScaleFrom(dragged_, event->scenePos(), dragBox_, dragFontSize_);
    event->accept();
    return;
  }
  QGraphicsTextItem::mouseMoveEvent(event);
}

void TTextObject::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  if (dragged_ >= 0) {
    dragged_ = -1;
    event->accept();
    return;
  }
  QGraphicsTextItem::mouseReleaseEvent(event);
}

// --- TCopyrightForm ---

namespace {

constexpr int kObjectMargin = 110;

}  // namespace

TCopyrightForm::TCopyrightForm(TDocumentHost* host, TChildForm* document)
    : TDocumentDialog(host, document, wkCopyright) {
  setWindowTitle(QStringLiteral("Title & Copyright"));
  setModal(true);
  auto* layout = new QHBoxLayout(this);
  scene_ = new QGraphicsScene(this);
  view_ = new QGraphicsView(scene_, this);
  view_->setObjectName(QStringLiteral("ViruzIvVect"));
  view_->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(view_, 1);
  view_->installEventFilter(this);

  auto* panel = new QVBoxLayout;
  layout->addLayout(panel);
  title_ = new QLineEdit(this);
  title_->setObjectName(QStringLiteral("TitleEdit"));
  copyright_ = new QLineEdit(this);
  copyright_->setObjectName(QStringLiteral("CopyrightEdit"));
  auto* titleFontButton = new QPushButton(QStringLiteral("Font"), this);
  titleFontButton->setObjectName(QStringLiteral("TitleFontButton"));
  auto* addTitle = new QPushButton(QStringLiteral("Add TITLE"), this);
  addTitle->setObjectName(QStringLiteral("AddTitleButton"));
  auto* copyrightFontButton = new QPushButton(QStringLiteral("Font"), this);
  copyrightFontButton->setObjectName(QStringLiteral("CopyrightFontButton"));
  auto* addCopyright = new QPushButton(QStringLiteral("Add Copyright"), this);
  addCopyright->setObjectName(QStringLiteral("AddCopyrightButton"));
  panel->addWidget(new QLabel(QStringLiteral("TITLE:"), this));
  panel->addWidget(title_);
  panel->addWidget(titleFontButton);
  panel->addWidget(addTitle);
  panel->addSpacing(12);
  panel->addWidget(new QLabel(QStringLiteral("Copyright:"), this));
  panel->addWidget(copyright_);
  panel->addWidget(copyrightFontButton);
  panel->addWidget(addCopyright);
  panel->addSpacing(12);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  panel->addWidget(ok);
  panel->addWidget(cancel);
  auto* memo =
      NewMemo(this, QStringLiteral("1.  Add optional Title\n2.  Add Copyright\n3.  Move and adjust Size on Image"));
  memo->setFixedSize(200, memo->fontMetrics().lineSpacing() * 4 + 14);
  panel->addWidget(memo);
  panel->addStretch(1);

  // A size of 0 is no fixed height: the size comes with each object.
  titleFont_ = QFont(QStringLiteral("Arial"));
  copyrightFont_ = QFont(QStringLiteral("Times New Roman"));
  connect(titleFontButton, &QPushButton::clicked, this, [this] {
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, titleFont_, this, QStringLiteral("Font"));
    if (ok) SetTitleFont(f);
  });
  connect(copyrightFontButton, &QPushButton::clicked, this, [this] {
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, copyrightFont_, this, QStringLiteral("Font"));
    if (ok) SetCopyrightFont(f);
  });
  connect(addTitle, &QPushButton::clicked, this, &TCopyrightForm::AddTitle);
  connect(addCopyright, &QPushButton::clicked, this, &TCopyrightForm::AddCopyright);
  connect(ok, &QPushButton::clicked, this, &TCopyrightForm::Commit);
  connect(cancel, &QPushButton::clicked, this, &TCopyrightForm::Cancel);

  if (document_) {
    const QImage picture = IEBitmapToQImage(*document_->View()->GetIEBitmap());
    pictureSize_ = picture.size();
    auto* item = scene_->addPixmap(QPixmap::fromImage(picture));
    // Keeps the picture beneath the text objects, which stay at the default height of 0.
    item->setZValue(-1);
    // Fixes the scene to the picture, one unit to a pixel. Left unset, the rectangle would grow
    // with a text dragged outside, and the fitting would follow it.
    scene_->setSceneRect(QRectF(QPointF(0, 0), QSizeF(pictureSize_)));
  }
  resize(900, 650);
}

TCopyrightForm::~TCopyrightForm() = default;

// A twentieth of the shorter side, but at least 8: a 1600 x 1200 picture gives 60, while 100 x 100
// would give 5 and gets 8.
int TCopyrightForm::CanvasFontSize(QSize size) {
  return std::max(8, int(std::lround(std::min(size.width(), size.height()) / 20.0)));
}

// The ascending order is the stacking order, so Commit paints overlapping texts as they appear on
// screen. The cast leaves out the pixmap of the picture.
std::vector<QGraphicsTextItem*> TCopyrightForm::Objects() const {
  std::vector<QGraphicsTextItem*> out;
  // The scene lists its items newest first.
  const QList<QGraphicsItem*> items = scene_->items(Qt::AscendingOrder);
  for (QGraphicsItem* it : items)
    if (auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(it)) out.push_back(text);
  return out;
}

QGraphicsTextItem* TCopyrightForm::AddObject(const QString& text, const QFont& font, int top, const char* role) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QFont f = font;
  f.setItalic(true);
  // Sized in picture pixels so the text keeps its size against the picture.
  f.setPixelSize(CanvasFontSize(pictureSize_));
  // Handles of about the same size on screen whatever the picture's size,
  // the picture being fitted to the view.
  const qreal handle = std::max(3.0, std::min(pictureSize_.width(), pictureSize_.height()) / 60.0);
  auto* item = new TTextObject(text, f, handle);
  scene_->addItem(item);
  // The role is stored with the item because Restyle finds the objects of its kind by it.
  item->setData(0, QString::fromLatin1(role));
  item->setDefaultTextColor(QLatin1String(role) == QLatin1String("copyright") ? QColor(0xC0, 0xC0, 0xC0)
                                                                              : QColor(Qt::black));
  // A text near the bottom edge is lifted so that all of it is on the picture.
  const qreal height = item->boundingRect().height() - handle;
  item->setPos(kObjectMargin, std::max(0.0, std::min(qreal(top), pictureSize_.height() - height)));
  QApplication::restoreOverrideCursor();
  return item;
}

void TCopyrightForm::AddTitle() {
  if (!document_) return;
  // The default text is written into the box and not just onto the picture, so closeEvent stores
  // it like typed text.
  if (title_->text().isEmpty()) title_->setText(QStringLiteral("Title"));
  titleFont_.setItalic(true);
  AddObject(title_->text(), titleFont_, kObjectMargin, "title");
}

void TCopyrightForm::AddCopyright() {
  if (!document_) return;
  if (copyright_->text().isEmpty()) copyright_->setText(QStringLiteral("Copyright \u00A9 2009, Arlo Penwick"));
  copyrightFont_.setItalic(true);
  AddObject(copyright_->text(), copyrightFont_, pictureSize_.height() - kObjectMargin, "copyright");
}

void TCopyrightForm::SetTitleFont(const QFont& font) {
  titleFont_ = font;
  Restyle("title", font);
}

void TCopyrightForm::SetCopyrightFont(const QFont& font) {
  copyrightFont_ = font;
  Restyle("copyright", font);
}

void TCopyrightForm::Restyle(const char* role, const QFont& font) {
  // Each object follows the font dialog of its own kind, whichever was
  // added first; its size stays the one it was given on the picture.
  for (QGraphicsTextItem* o : Objects())
    if (o->data(0).toString() == QLatin1String(role)) {
      QFont f = font;
      f.setPixelSize(o->font().pixelSize());
      o->setFont(f);
    }
}

void TCopyrightForm::RemoveAllObjects() {
  // Deleting an item also takes it out of the scene. The loop runs over the list that Objects
  // built beforehand, so it isn't disturbed by that.
  for (QGraphicsTextItem* o : Objects()) delete o;
}

void TCopyrightForm::keyPressEvent(QKeyEvent* event) {
  // Delete removes every object, wherever the focus is but in a text box.
  if (event->key() == Qt::Key_Delete && !qobject_cast<QLineEdit*>(focusWidget())) {
    RemoveAllObjects();
    return;
  }
  TDocumentDialog::keyPressEvent(event);
}

// Draws the texts onto a copy of the document's picture at full size, independent of the zoom in
// the view, and assigns the copy to the document in one edit.
void TCopyrightForm::Commit() {
  if (document_) {
    TIEBitmap* target = document_->View()->GetIEBitmap();
    QImage picture = IEBitmapToQImage(*target);
    // A selected object paints its handles, and they would end up in the picture if the selection
    // were still there.
    scene_->clearSelection();
    scene_->clearFocus();
    {
      // The inner block ends the painter before the image is converted below.
      QPainter painter(&picture);
      painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
      for (QGraphicsTextItem* o : Objects()) {
        painter.save();
        // Moving the origin is enough to place an object, because texts are resized through their
        // font and not by an item transform.
        painter.translate(o->pos());
        QStyleOptionGraphicsItem option;
        o->paint(&painter, &option, nullptr);
        painter.restore();
      }
    }
    TIEBitmap drawn;
    if (QImageToIEBitmap(picture, drawn)) {
      // Keeps a picture that had no alpha channel from gaining one through the conversion.
      if (!target->HasAlphaChannel()) drawn.RemoveAlphaChannel();
      TIEQtView* view = document_->View();
      Edit("Copyright", [&](TViruzIvProc&) {
        target->Assign(drawn);
        view->ImageChange();
      });
    }
    RemoveAllObjects();
  }
  close();
}

void TCopyrightForm::Cancel() { close(); }

void TCopyrightForm::closeEvent(QCloseEvent* event) {
  // The texts are stored on every close that comes through here, so Cancel keeps them for the
  // settings just as OK does.
  host_->EditorSettings().CopyrightTitle = title_->text().toStdString();
  host_->EditorSettings().CopyrightText = copyright_->text().toStdString();
  TDocumentDialog::closeEvent(event);
}

void TCopyrightForm::FitPicture() {
  // Without a picture there is no scene rectangle to fit, so the view is left alone.
  if (!pictureSize_.isEmpty()) view_->fitInView(scene_->sceneRect(), Qt::KeepAspectRatio);
}

bool TCopyrightForm::eventFilter(QObject* watched, QEvent* event) {
  // The picture is fitted to the view whenever the view changes its size.
  if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) FitPicture();
  return TDocumentDialog::eventFilter(watched, event);
}
