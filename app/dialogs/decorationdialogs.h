#pragma once
// The decoration dialogs. The picture shadow follows TAdjustDialog's
// protocol with an Apply button: the entry saved on opening is the
// untouched picture each Apply starts from, OK keeps what the last Apply
// made, Cancel brings the untouched picture back. The picture frame builds
// its result in a view of its own and hands the finished picture to the
// document on OK.

#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QGraphicsTextItem>

#include "app/dialogs/adjustdialog.h"
#include "app/dialogs/geometrydialogs.h"

class QGraphicsScene;
class QGraphicsView;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class TIEQtView;

class TShadowForm : public TAdjustDialog {
  Q_OBJECT
 public:
  TShadowForm(TDocumentHost* host, TChildForm* document);

  QSpinBox* WidthEdit() const { return width_; }
  QSpinBox* HorzEdit() const { return horz_; }
  QSpinBox* VertEdit() const { return vert_; }
  QToolButton* ColorPicker() const { return picker_; }
  QColor ShadowColor() const { return color_; }
  void SetShadowColor(const QColor& color);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;

 private:
  // Asks for the shadow's colour in the colour dialog.
  void ColorPickerClick();

  QSpinBox* width_;
  QSpinBox* horz_;
  QSpinBox* vert_;
  QToolButton* picker_;
  QColor color_ = Qt::black;
};

// Frames from the folder "Frames" beside the program, stretched over the
// picture and, after Apply Matte, over a matte around it.
class TFrameForm : public TDocumentDialog {
  Q_OBJECT
 public:
  TFrameForm(TDocumentHost* host, TChildForm* document);
  ~TFrameForm() override;

  TIEQtView* WorkingView() const { return view_; }
  QListWidget* Strip() const { return strip_; }
  QToolButton* ColorPicker() const { return picker_; }
  QPlainTextEdit* Memo() const { return memo_; }
  QColor MatteColor() const { return matte_; }
  void SetMatteColor(const QColor& color);
  int FrameWidth() const { return frameWidth_; }
  int FrameHeight() const { return frameHeight_; }
  bool MatteApplied() const { return matteApplied_; }

  // The strip entry chosen: its picture becomes the frame layer.
  void ChooseFrame(int index);
  void ApplyMatte();
  void RestoreOriginal();
  void Commit();
  void Cancel();

 private:
  void FillStrip(const std::string& folder);
  // The working view shows a fresh copy of the document's picture.
  void CopyDocumentPicture(const QColor& background);
  void RemoveFrameLayer();

  TIEQtView* view_;
  QListWidget* strip_;
  QToolButton* picker_;
  QPlainTextEdit* memo_;
  QColor matte_ = Qt::white;
  std::vector<std::unique_ptr<TIEBitmap>> frames_;
  int frameWidth_ = 0;
  int frameHeight_ = 0;
  int marginH_ = 0;
  int marginV_ = 0;
  bool matteApplied_ = false;
};

// A text object of the title and copyright dialog. Dragged by its text it
// moves; once selected it shows a handle at each corner of its box, and
// dragging a handle scales the text while the opposite corner stays put.
class TTextObject : public QGraphicsTextItem {
 public:
  // `handleSize`: the side of a handle in picture pixels.
  TTextObject(const QString& text, const QFont& font, qreal handleSize);

  // The corners of the text's box in scene coordinates: 0 top left, 1 top
  // right, 2 bottom right, 3 bottom left.
  QPointF Corner(int corner) const;
  // The handle under an item point, or -1.
  int HandleAt(QPointF itemPoint) const;
  // Scales the text so that corner `corner` of its box comes as near
  // `scenePoint` as the text's proportions allow, the opposite corner
  // staying where it is.
  void DragCorner(int corner, QPointF scenePoint);

  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  QRectF TextBox() const { return QGraphicsTextItem::boundingRect(); }
  QRectF HandleRect(int corner) const;
  // DragCorner for a text whose box was `box` at font size `fontSize`.
  void ScaleFrom(int corner, QPointF scenePoint, QSizeF box, int fontSize);

  qreal handleSize_;
  int dragged_ = -1;
  QSizeF dragBox_;
  int dragFontSize_ = 0;
};

// A title and a copyright notice as text objects over the picture, moved
// and sized with the mouse and drawn into the picture on OK.
class TCopyrightForm : public TDocumentDialog {
  Q_OBJECT
 public:
  TCopyrightForm(TDocumentHost* host, TChildForm* document);
  ~TCopyrightForm() override;

  QLineEdit* TitleEdit() const { return title_; }
  QLineEdit* CopyrightEdit() const { return copyright_; }
  QFont TitleFont() const { return titleFont_; }
  QFont CopyrightFont() const { return copyrightFont_; }
  // The text size (pixels) objects get on a picture of `size`: a twentieth
  // of its shorter side, at least 8.
  static int CanvasFontSize(QSize size);
  // The text objects, oldest first.
  std::vector<QGraphicsTextItem*> Objects() const;

  // The font dialogs' choice: the objects made with that font follow it.
  void SetTitleFont(const QFont& font);
  void SetCopyrightFont(const QFont& font);
  void AddTitle();
  void AddCopyright();
  void RemoveAllObjects();
  void Commit();
  void Cancel();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QGraphicsTextItem* AddObject(const QString& text, const QFont& font, int top, const char* role);
  void Restyle(const char* role, const QFont& font);
  void FitPicture();

  QGraphicsView* view_;
  QGraphicsScene* scene_;
  QLineEdit* title_;
  QLineEdit* copyright_;
  QFont titleFont_;
  QFont copyrightFont_;
  QSize pictureSize_;
};
