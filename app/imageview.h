#pragma once
// TIEQtView: the document's image view on screen. It shows the current
// picture and its layers zoomed and scrolled, keeps the selection (drawn
// with marching ants), turns mouse input into scrolling, selecting and
// zooming, and owns the processing and IO components that work on its
// picture.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QAbstractScrollArea>
#include <QImage>
#include <QTimer>

#include "imageio/ioview.h"
#include "imagemodel/ierender.h"
#include "platform/sysbitmap.h"
#include "processing/iememview.h"

class TViruzIvProc;
class TViruzIvIO;

// What a drag with the left mouse button does.
enum TIEMouseInteract : uint8_t { miScroll, miSelect, miSelectCircle, miSelectPolygon, miSelectMagicWand };

class TIEQtView : public QAbstractScrollArea, public TIEMemView {
  Q_OBJECT
 public:
  explicit TIEQtView(QWidget* parent = nullptr);
  ~TIEQtView() override;

  // --- the view interface ---
  void Update() override;
  // Update() after a command that replaced the picture in one step (undo,
  // redo, an edit applied): the picture is at rest already, so the zoom
  // filter's frame follows the first paint at once instead of after the
  // delay that waits for a moving picture to rest.
  void UpdateAtRest();
  void ImageChange() override;
  double GetZoomX() const override { return zoom_ / 100.0; }
  double GetZoomY() const override { return zoom_ / 100.0; }
  int32_t XScr2Bmp(int32_t x) const override;
  int32_t YScr2Bmp(int32_t y) const override;
  int32_t XBmp2Scr(int32_t x) const override;
  int32_t YBmp2Scr(int32_t y) const override;

  // The components working on this view, created on first use.
  TViruzIvProc& Proc();
  TViruzIvIO& IO();

  // --- zoom ---
  // Percent; values of 0 or less are ignored.
  double Zoom() const { return zoom_; }
  void SetZoom(double percent);
  // While set, every layout shrinks a picture larger than the window to it.
  bool AutoShrink() const { return autoShrink_; }
  void SetAutoShrink(bool on);
  // Shrinks at the next layout with a window size, then stops shrinking
  // (the zoom reached stays).
  void ShrinkOnce();
  // Whether the picture is shown at the zoom ShrinkOnce would give it in
  // this window: whole, and as large as the window lets it be (up to 100%).
  bool FittedToWindow() const;
  // 2: the wheel zooms; anything else scrolls.
  int32_t MouseWheelAction = 2;

  TIEMouseInteract MouseInteract() const { return interact_; }
  void SetMouseInteract(TIEMouseInteract tool);

  // --- selection (image coordinates) ---
  // 0 .. 20: the feather radius every new selection gets.
  void FeatherSelection(int32_t radius);
  void SelectWhole();
  void SelectBox(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  void SelectShape(const std::vector<TPoint>& polygon);
  void InvertSelection();
  void RemoveSelection();
  // Selects the 4-connected region around the pixel (x, y) whose red,
  // green and blue each differ from that pixel's by at most
  // MagicWandTolerance; a point outside the picture changes nothing.
  void MagicWandSelect(int32_t x, int32_t y);
  int32_t MagicWandTolerance = 15;

  // --- notifications ---
  std::function<void()> OnSelectionChange;
  std::function<void(int32_t x, int32_t y)> OnCursorMove;
  std::function<void(const QPoint& globalPos)> OnContextMenu;
  std::function<void()> OnImageChange;

  // A frame as the window shows it (32 bits per pixel, the window's size).
  QImage Grab();
  // Before the first frame: makes the memory of the frame buffer for a
  // window of up to `upTo` now, so the first paint need not (fresh memory
  // costs the first paint of a large window tens of milliseconds). Safe on
  // another thread while the view is hidden and not painted: a document
  // window runs it beside the reading of its file.
  void ReserveFrame(const QSize& upTo);
  // The resolution the last load gave the picture.
  int32_t GetDpiX() const override { return dpiX_; }
  int32_t GetDpiY() const override { return dpiY_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void Layout();
  // The picture's top-left corner in window coordinates.
  QPointF Origin() const;
  QPoint ClampedBmp(const QPoint& windowPos) const;
  void SelectionChanged();
  TIEViewPlacement Placement() const;
  // What a rendered picture depends on besides its pixels.
  struct FrameKey {
    int32_t X = 0, Y = 0, Width = 0, Height = 0, ViewWidth = 0, ViewHeight = 0;
    uint64_t Generation = 0;
    friend bool operator==(const FrameKey&, const FrameKey&) = default;
  };
  FrameKey CurrentFrameKey() const;
  // The picture and its layers into the frame buffer.
  void RenderPicture(TResampleFilter filter);
  // Brings the frame up to date and answers the buffer to show: the frame,
  // or a copy of it with the selection outline.
  TBitmap& RenderFrame();
  // The rubber band or polygon being drawn.
  void DrawGestures(class QPainter& painter);

  std::unique_ptr<TViruzIvProc> proc_;
  std::unique_ptr<TViruzIvIO> io_;
  // What the IO component reaches of this view.
  class IOSide : public TIEIOView {
   public:
    explicit IOSide(TIEQtView& view) : view_(view) {}
    TIEBitmap* GetIEBitmap() override { return view_.GetIEBitmap(); }
    int32_t GetDpiX() const override { return view_.dpiX_; }
    int32_t GetDpiY() const override { return view_.dpiY_; }
    void SetDpiX(int32_t dpi) override { view_.dpiX_ = dpi; }
    void SetDpiY(int32_t dpi) override { view_.dpiY_ = dpi; }
    TColor GetBackground() const override { return view_.Background; }
    void Update() override { view_.Update(); }
    void ImageChange() override { view_.ImageChange(); }
    int32_t RegisterBitmapChangeEvent(std::function<void(bool destroying)> event) override;
    void RemoveBitmapChangeEvent(int32_t handle) override { view_.RemoveBitmapChangeEvent(handle); }

   private:
    TIEQtView& view_;
  };
  IOSide ioSide_{*this};
  int32_t dpiX_ = DefaultDpiX;
  int32_t dpiY_ = DefaultDpiY;
  double zoom_ = 100.0;
  bool autoShrink_ = true;
  bool shrinkOnce_ = false;
  TIEMouseInteract interact_ = miScroll;
  int32_t feather_ = 0;
  // The selection before feathering, so a new radius starts from it.
  std::vector<uint8_t> sharpMask_;

  // Mouse gestures.
  bool dragging_ = false;
  QPoint dragStart_;
  QPoint dragScroll_;
  QPoint rubberFrom_, rubberTo_;
  std::vector<TPoint> polygonDraft_;

  // Marching ants.
  QTimer antsTimer_;
  int antsPhase_ = 0;

  // The 32-bit buffers frames are rendered into, each seen by the
  // renderer as a TIEBitmap and by Qt as a QImage over the same rows: the
  // picture with its layers, and that with the selection outline.
  TBitmap frameBitmap_;
  TIEBitmap frame_;
  TBitmap backBitmap_;
  TIEBitmap back_;
  TIERenderTables tables_;
  FrameKey frameKey_;
  uint64_t generation_ = 0;
  // The generation UpdateAtRest made, until its first frame is drawn.
  uint64_t restGeneration_ = 0;
  QTimer filterTimer_;
};
