/*
 * Shows a picture with its layers in a scrolling, zooming window and turns mouse gestures into
 * selections. Painting goes through RenderFrame, which keeps the last drawn frame and renders
 * again only when the placement, the window size or the generation counter has changed. A changed
 * frame is first drawn with nearest pixels, and a timer redraws it with the zoom filter once it
 * has rested. Selection changes pass through SelectionChanged, which keeps an unfeathered copy of
 * the mask, except for RemoveSelection, which clears that copy. Code that changes what is shown
 * must call Update or ImageChange, or the old frame stays on screen.
 */
#include "app/imageview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include "imagemodel/ierender.h"
#include "qtadapters/qtimage.h"
#include "imageio/viruzivio.h"
#include "processing/ieproc.h"
#include "processing/iemagicwand.h"

namespace {

// Limits in percent for zooming by hand. Fitting to the window may go lower, down to 0.01.
constexpr double kMinZoom = 1.0;
constexpr double kMaxZoom = 3200.0;
// How long a zoomed or scrolled picture must rest before the zoom filter
// draws it.
constexpr int kFilterRestMs = 250;

// Box blur of an 8-bit plane along rows (stride 1) or columns (stride
// width), radius r, in place through one scratch line.
void BlurLines(uint8_t* plane, int32_t width, int32_t height, int32_t r, bool alongRows) {
  const int32_t lines = alongRows ? height : width;
  const int32_t length = alongRows ? width : height;
  const int64_t step = alongRows ? 1 : width;
  // The sums are read from this copy, since the plane is overwritten while later pixels still need
  // the old values.
  std::vector<uint8_t> line(static_cast<size_t>(length));
  const int32_t span = 2 * r + 1;
  for (int32_t l = 0; l < lines; ++l) {
    uint8_t* p = plane + (alongRows ? int64_t(l) * width : l);
    for (int32_t i = 0; i < length; ++i) line[size_t(i)] = p[i * step];
    int32_t sum = 0;
    // Edge pixels repeat outward.
    for (int32_t i = -r; i <= r; ++i) sum += line[size_t(std::clamp(i, 0, length - 1))];
    for (int32_t i = 0; i < length; ++i) {
      // Adding half the span rounds to nearest. For a row 0, 0, 255, 255 and r = 1 the inner sums
      // are 255 and 510, which give 85 and 170.
      p[i * step] = uint8_t((sum + span / 2) / span);
      // Slides the window one pixel: the value entering on the right is added and the one leaving
      // on the left dropped. Both indexes are held at the ends as in the first sum, which makes
      // the cost independent of r.
      sum += line[size_t(std::min(i + r + 1, length - 1))] - line[size_t(std::max(i - r, 0))];
    }
  }
}

}  // namespace

TIEQtView::TIEQtView(QWidget* parent) : QAbstractScrollArea(parent) {
  // Without tracking, Qt reports moves only while a button is down, and OnCursorMove would miss
  // the rest.
  viewport()->setMouseTracking(true);
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  // Every paint covers the whole viewport with the frame, so Qt need not erase it first, which
  // would flicker.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  filterTimer_.setSingleShot(true);
  QObject::connect(&filterTimer_, &QTimer::timeout, this, [this] {
    // When the view has moved on since the frame was drawn, the filter is not worth running: the
    // next paint draws the new frame and starts the timer again.
    if (!(CurrentFrameKey() == frameKey_)) return;
    // Draws over the same frame and leaves its key alone, so the following paint shows the
    // filtered picture without rendering again.
    RenderPicture(ZoomFilter);
    viewport()->update();
  });
  antsTimer_.setInterval(150);
  QObject::connect(&antsTimer_, &QTimer::timeout, this, [this] {
    // The dashes repeat after 8 steps, that is every 1.2 seconds at 150 ms a step.
    antsPhase_ = (antsPhase_ + 1) % 8;
    viewport()->update();
  });
}

TIEQtView::~TIEQtView() {
  // The components listen to this view: they go before it does.
  io_.reset();
  proc_.reset();
}

// Made on first use and attached to this view; later calls return the same object.
TViruzIvProc& TIEQtView::Proc() {
  if (!proc_) {
    proc_ = std::make_unique<TViruzIvProc>();
    proc_->SetAttachedViruzIv(this);
  }
  return *proc_;
}

TViruzIvIO& TIEQtView::IO() {
  if (!io_) {
    io_ = std::make_unique<TViruzIvIO>();
    // Attached to ioSide_ and not to the view itself; IOSide passes event registrations on to the
    // view.
    io_->SetAttachedViruzIv(&ioSide_);
  }
  return *io_;
}

int32_t TIEQtView::IOSide::RegisterBitmapChangeEvent(std::function<void(bool destroying)> event) {
  return view_.RegisterBitmapChangeEvent([event = std::move(event)](TIEView*, bool destroying) { event(destroying); });
}

void TIEQtView::Update() {
  // The counter is part of the frame key, so raising it makes the kept frame stale even when
  // nothing has moved.
  ++generation_;
  Layout();
  viewport()->update();
}

void TIEQtView::UpdateAtRest() {
  Update();
  // Marks this very generation as resting. RenderFrame then starts the filter timer with no delay,
  // provided no further update comes in between.
  restGeneration_ = generation_;
}

void TIEQtView::ImageChange() {
  ++generation_;
  viewport()->update();
  if (OnImageChange) OnImageChange();
}

// --- geometry ---

TIEViewPlacement TIEQtView::Placement() const {
  TIEBitmap* b = const_cast<TIEQtView*>(this)->GetIEBitmap();
  if (!b || b->IsEmpty()) return {};
  const QSize vp = viewport()->size();
  return IEPlaceInView(b->Width, b->Height, zoom_ / 100.0, vp.width(), vp.height(), horizontalScrollBar()->value(),
                       verticalScrollBar()->value());
}

QPointF TIEQtView::Origin() const {
  const TIEViewPlacement p = Placement();
  return {double(p.X), double(p.Y)};
}

// Rounds down and not toward zero, so points left of or above the picture come out negative: at
// 200 percent, one pixel to the left is -0.5 and gives -1, not pixel 0.
int32_t TIEQtView::XScr2Bmp(int32_t x) const { return int32_t(std::floor((x - Origin().x()) * 100.0 / zoom_)); }
int32_t TIEQtView::YScr2Bmp(int32_t y) const { return int32_t(std::floor((y - Origin().y()) * 100.0 / zoom_)); }
int32_t TIEQtView::XBmp2Scr(int32_t x) const { return int32_t(std::lround(x * zoom_ / 100.0 + Origin().x())); }
int32_t TIEQtView::YBmp2Scr(int32_t y) const { return int32_t(std::lround(y * zoom_ / 100.0 + Origin().y())); }

// Brings the zoom and the scroll bars in line with the picture and the window. While autoShrink_
// is set the zoom is worked out afresh, replacing whatever zoom_ held.
void TIEQtView::Layout() {
  TIEBitmap* b = GetIEBitmap();
  const QSize vp = viewport()->size();
  if (autoShrink_ && b && !b->IsEmpty() && vp.width() > 0 && vp.height() > 0) {
    zoom_ = std::clamp(IEFitZoom(b->Width, b->Height, vp.width(), vp.height(), true) * 100.0, 0.01, kMaxZoom);
    // The fitted size may not come out a hair above the window's, however
    // it is reckoned: the scroll bars that appeared for it took room, and
    // the picture no longer fitted (a whole picture in view is also what
    // the zoom filter resamples without copying it out).
    const auto over = [&] {
      return b->Width * (zoom_ / 100.0) > vp.width() || b->Width * zoom_ / 100.0 > vp.width() ||
             b->Height * (zoom_ / 100.0) > vp.height() || b->Height * zoom_ / 100.0 > vp.height();
    };
    // Each step lowers the zoom by the smallest amount a double can express; the limit of 8 keeps
    // the loop finite.
    for (int i = 0; i < 8 && over(); ++i) zoom_ = std::nextafter(zoom_, 0.0);
    // A single fit counts as done only here, so a request made before there is a picture or a
    // window size stays pending.
    if (shrinkOnce_) autoShrink_ = shrinkOnce_ = false;
  }
  const double z = zoom_ / 100.0;
  // Rounded up so that a partly covered last pixel can be scrolled to: 101 pixels at 50 percent
  // need 51.
  const int w = b ? int(std::ceil(b->Width * z)) : 0, h = b ? int(std::ceil(b->Height * z)) : 0;
  horizontalScrollBar()->setRange(0, std::max(0, w - vp.width()));
  horizontalScrollBar()->setPageStep(vp.width());
  verticalScrollBar()->setRange(0, std::max(0, h - vp.height()));
  verticalScrollBar()->setPageStep(vp.height());
}

void TIEQtView::SetZoom(double percent) {
  // Written this way round so that NaN is turned away along with zero and negative values.
  if (!(percent > 0)) return;
  percent = std::clamp(percent, kMinZoom, kMaxZoom);
  // Keep the picture point in the middle of the window where it is.
  const QSize vp = viewport()->size();
  // Distance from the picture's corner to the window's middle, per percent of zoom. With a
  // 400-pixel window, an origin of -100 and zoom 100 it is 3; at zoom 200 the bar goes to 600 -
  // 200 = 400, which keeps the same picture point in the middle.
  const double cx = (vp.width() / 2.0 - Origin().x()) / zoom_, cy = (vp.height() / 2.0 - Origin().y()) / zoom_;
  zoom_ = percent;
  // Must come before the bars are set, because they cut off values outside their old range.
  Layout();
  horizontalScrollBar()->setValue(int(cx * zoom_ - vp.width() / 2.0));
  verticalScrollBar()->setValue(int(cy * zoom_ - vp.height() / 2.0));
  viewport()->update();
}

void TIEQtView::SetAutoShrink(bool on) {
  autoShrink_ = on;
  if (on) Update();
}

void TIEQtView::ShrinkOnce() {
  autoShrink_ = shrinkOnce_ = true;
  Update();
}

bool TIEQtView::FittedToWindow() const {
  TIEBitmap* b = const_cast<TIEQtView*>(this)->GetIEBitmap();
  const QSize vp = viewport()->size();
  if (!b || b->IsEmpty() || vp.isEmpty()) return false;
  const double fit = IEFitZoom(b->Width, b->Height, vp.width(), vp.height(), true) * 100.0;
  // Layout() may set the zoom a few steps of the last digit below the fit.
  return std::abs(zoom_ - fit) <= fit * 1e-9;
}

void TIEQtView::SetMouseInteract(TIEMouseInteract tool) {
  interact_ = tool;
  polygonDraft_.clear();
  viewport()->setCursor(tool == miScroll ? Qt::OpenHandCursor : Qt::CrossCursor);
  viewport()->update();
}

void TIEQtView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  Layout();
}

// Repaints everything instead of shifting pixels, since the placement is read from the scroll bars
// during the paint.
void TIEQtView::scrollContentsBy(int, int) { viewport()->update(); }

// --- selection ---

void TIEQtView::SelectionChanged() {
  // Keep the sharp selection so that a later feather radius starts from it.
  TIEMask* m = GetSelectionMask();
  sharpMask_.clear();
  // Copies whole rows with their padding, so the size can later be compared with RowLen * Height.
  if (Selected() && m->Bits) sharpMask_.assign(m->Bits, m->Bits + int64_t(m->RowLen) * m->Height);
  FeatherSelection(feather_);
  if (Selected())
    antsTimer_.start();
  else
    antsTimer_.stop();
  if (OnSelectionChange) OnSelectionChange();
  viewport()->update();
}

void TIEQtView::FeatherSelection(int32_t radius) {
  // The radius is kept even when there is nothing to feather now; SelectionChanged applies it to
  // the next selection.
  feather_ = std::clamp(radius, 0, 20);
  TIEMask* m = GetSelectionMask();
  // A sharp copy of another size does not belong to this mask, and copying it back would overrun
  // or misplace rows.
  if (!Selected() || !m->Bits || m->BitsPerPixel != 8 || sharpMask_.size() != size_t(int64_t(m->RowLen) * m->Height))
    return;
  // Starts from the sharp mask each time, so a new radius replaces the old one instead of blurring
  // a blurred edge further.
  std::copy(sharpMask_.begin(), sharpMask_.end(), m->Bits);
  if (feather_ > 0) {
    // Rows of an 8-bit mask are padded; blur the whole padded plane along
    // columns and the pixel span along rows. Three box passes come close
    // to a Gaussian edge.
    for (int pass = 0; pass < 3; ++pass) {
      // One row per call keeps the padding bytes out of the blur. A feather of 10 gives a box
      // radius of 6, a window of 13 pixels.
      for (int32_t y = 0; y < m->Height; ++y) BlurLines(m->Scanline(y), m->Width, 1, feather_ / 2 + 1, true);
      BlurLines(m->Bits, m->RowLen, m->Height, feather_ / 2 + 1, false);
    }
  }
  m->SyncRect();
  viewport()->update();
}

void TIEQtView::SelectWhole() {
  TIEBitmap* b = GetIEBitmap();
  if (!b || b->IsEmpty()) return;
  // The corners are inclusive pixel numbers, hence the - 1: a width of 100 selects 0 to 99.
  SelectBox(0, 0, b->Width - 1, b->Height - 1);
}

void TIEQtView::SelectBox(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // The corners may come in any order; they are sorted here. The mask is 8 bits deep with 255 as
  // fully selected, which feathering depends on.
  SelectRect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2), 8, 255);
  SelectionChanged();
}

void TIEQtView::SelectShape(const std::vector<TPoint>& polygon) {
  SelectPolygon(polygon, 8, 255);
  SelectionChanged();
}

void TIEQtView::InvertSelection() {
  TIEBitmap* b = GetIEBitmap();
  if (!b || b->IsEmpty()) return;
  TIEMask* m = GetSelectionMask();
  if (!Selected() || !m->Bits) {
    // Nothing selected inverts to everything selected.
    SelectWhole();
    return;
  }
  if (sharpMask_.size() == size_t(int64_t(m->RowLen) * m->Height))
    std::copy(sharpMask_.begin(), sharpMask_.end(), m->Bits);
  m->Invert(255);
  m->SyncRect();
  // Inverting a selection of the whole picture leaves an empty mask, which counts as no selection.
  SetSelected(!m->IsEmpty());
  SelectionChanged();
}

void TIEQtView::RemoveSelection() {
  Deselect();
  sharpMask_.clear();
  polygonDraft_.clear();
  antsTimer_.stop();
  if (OnSelectionChange) OnSelectionChange();
  viewport()->update();
}

void TIEQtView::MagicWandSelect(int32_t x, int32_t y) {
  TIEBitmap* b = GetIEBitmap();
  // Clicks beside the picture arrive here as coordinates out of range and leave the selection as
  // it was.
  if (!b || b->IsEmpty() || x < 0 || y < 0 || x >= b->Width || y >= b->Height) return;
  TIEMask* m = GetSelectionMask();
  // The mask is reused when its size and depth fit the picture and is otherwise allocated anew;
  // either way it is clean before the fill.
  if (m->Width != b->Width || m->Height != b->Height || m->BitsPerPixel != 8 || !m->Bits) {
    if (!m->AllocateBits(b->Width, b->Height, 8)) return;
  } else {
    m->Empty();
  }
  MagicWandFillMask(*b, x, y, false, MagicWandTolerance, *m, 255);
  m->SyncRect();
  m->SyncFull();
  SetSelected(!m->IsEmpty());
  SelectionChanged();
}

// --- mouse ---

QPoint TIEQtView::ClampedBmp(const QPoint& p) const {
  TIEBitmap* b = const_cast<TIEQtView*>(this)->GetIEBitmap();
  const int w = b ? b->Width : 0, h = b ? b->Height : 0;
  // Selection corners lie between pixels: 0 .. width.
  const double z = zoom_ / 100.0;
  const QPointF o = Origin();
  return {std::clamp(int(std::lround((p.x() - o.x()) / z)), 0, w),
          std::clamp(int(std::lround((p.y() - o.y()) / z)), 0, h)};
}

void TIEQtView::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() == Qt::RightButton) {
    if (OnContextMenu) OnContextMenu(event->globalPosition().toPoint());
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  dragging_ = true;
  dragStart_ = pos;
  switch (interact_) {
    case miScroll:
      dragScroll_ = {horizontalScrollBar()->value(), verticalScrollBar()->value()};
      viewport()->setCursor(Qt::ClosedHandCursor);
      break;
    case miSelect:
    case miSelectCircle:
      rubberFrom_ = rubberTo_ = ClampedBmp(pos);
      break;
    case miSelectPolygon: {
      const QPoint b = ClampedBmp(pos);
      polygonDraft_.push_back(TPoint{b.x(), b.y()});
      viewport()->update();
      break;
    }
    case miSelectMagicWand:
      // The wand acts on the press alone, so the moves and the release that follow must not count
      // as a drag.
      dragging_ = false;
      MagicWandSelect(XScr2Bmp(pos.x()), YScr2Bmp(pos.y()));
      break;
  }
}

void TIEQtView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (OnCursorMove) OnCursorMove(XScr2Bmp(pos.x()), YScr2Bmp(pos.y()));
  if (!dragging_) return;
  switch (interact_) {
    case miScroll:
      // Reckoned from the press and not from the previous move, so the picture stays under the
      // hand even after a bar has hit its end.
      horizontalScrollBar()->setValue(dragScroll_.x() - (pos.x() - dragStart_.x()));
      verticalScrollBar()->setValue(dragScroll_.y() - (pos.y() - dragStart_.y()));
      break;
    case miSelect:
    case miSelectCircle:
      rubberTo_ = ClampedBmp(pos);
      viewport()->update();
      break;
    case miSelectPolygon: {
      // Dragging draws freehand.
      const QPoint b = ClampedBmp(pos);
      // Several mouse positions can fall on one picture point when zoomed in; repeats are left
      // out.
      if (polygonDraft_.empty() || polygonDraft_.back() != TPoint{b.x(), b.y()})
        polygonDraft_.push_back(TPoint{b.x(), b.y()});
      viewport()->update();
      break;
    }
    case miSelectMagicWand:
      break;
  }
}

void TIEQtView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !dragging_) return;
  dragging_ = false;
  switch (interact_) {
    case miScroll:
      viewport()->setCursor(Qt::OpenHandCursor);
      break;
    case miSelect:
    case miSelectCircle: {
      rubberTo_ = ClampedBmp(event->position().toPoint());
      // The corners lie between pixels: the pixels between them, not a
      // row and a column more (QRect's two-point form counts both ends).
      const QRect r(QPoint(std::min(rubberFrom_.x(), rubberTo_.x()), std::min(rubberFrom_.y(), rubberTo_.y())),
                    QSize(std::abs(rubberTo_.x() - rubberFrom_.x()), std::abs(rubberTo_.y() - rubberFrom_.y())));
      // A click without a drag, or one along a single line, encloses no pixel and clears the
      // selection.
      if (r.width() < 1 || r.height() < 1) {
        RemoveSelection();
        break;
      }
      if (interact_ == miSelect) {
        SelectBox(r.left(), r.top(), r.left() + r.width() - 1, r.top() + r.height() - 1);
      } else {
        // An ellipse inscribed in the rectangle, with enough points that no
        // corner shows at any zoom.
        const double cx = r.left() + r.width() / 2.0, cy = r.top() + r.height() / 2.0;
        const double rx = r.width() / 2.0, ry = r.height() / 2.0;
        // The number of points grows with the size: radii of 50 and 50 give 200 points on an
        // outline of about 314 pixels.
        const int n = std::clamp(int((rx + ry) * 2), 16, 2048);
        std::vector<TPoint> pts;
        for (int i = 0; i < n; ++i) {
          const double a = 2 * M_PI * i / n;
          pts.push_back(
              TPoint{int32_t(std::lround(cx + rx * std::cos(a))), int32_t(std::lround(cy + ry * std::sin(a)))});
        }
        SelectShape(pts);
      }
      break;
    }
    case miSelectPolygon:
    case miSelectMagicWand:
      break;
  }
  viewport()->update();
}

void TIEQtView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (interact_ != miSelectPolygon || event->button() != Qt::LeftButton) return;
  // The double click closes the polygon.
  std::vector<TPoint> pts;
  // Qt sends the second press of a double click as this event, so it adds no corner of its own.
  // The swap empties the draft, which also takes its outline off the screen.
  pts.swap(polygonDraft_);
  dragging_ = false;
  // Fewer than three points enclose no area.
  if (pts.size() >= 3)
    SelectShape(pts);
  else
    RemoveSelection();
}

void TIEQtView::wheelEvent(QWheelEvent* event) {
  if (MouseWheelAction != 2) {
    QAbstractScrollArea::wheelEvent(event);
    return;
  }
  // Qt reports 120 units for one notch of a common wheel.
  const int steps = event->angleDelta().y() / 120;
  if (steps == 0) return;
  // Zoom about the point under the mouse.
  const QPointF pos = event->position();
  const QPointF o = Origin();
  const double bx = (pos.x() - o.x()) / zoom_, by = (pos.y() - o.y()) / zoom_;
  double z = zoom_;
  // Each notch multiplies or divides by 1.25, so equal turns back and forth cancel out: 100, 125,
  // 100.
  for (int i = 0; i < std::abs(steps); ++i) z = steps > 0 ? z * 1.25 : z / 1.25;
  // Must be cleared before Layout(), which would otherwise put the fitted zoom back.
  autoShrink_ = false;
  zoom_ = std::clamp(z, kMinZoom, kMaxZoom);
  Layout();
  // The same reckoning as in SetZoom, with the mouse position in place of the window's middle.
  horizontalScrollBar()->setValue(int(bx * zoom_ - pos.x()));
  verticalScrollBar()->setValue(int(by * zoom_ - pos.y()));
  viewport()->update();
  event->accept();
}

// --- painting ---

void TIEQtView::DrawGestures(QPainter& painter) {
  const double z = zoom_ / 100.0;
  const QPointF o = Origin();
  // Gestures are held in picture coordinates and converted at each paint, so they stay on the
  // picture when it is zoomed or scrolled.
  auto toScreen = [&](const TPoint& p) { return QPointF(p.x * z + o.x(), p.y * z + o.y()); };
  QPainterPath path;
  if (dragging_ && (interact_ == miSelect || interact_ == miSelectCircle)) {
    const QRectF r(toScreen(TPoint{rubberFrom_.x(), rubberFrom_.y()}), toScreen(TPoint{rubberTo_.x(), rubberTo_.y()}));
    if (interact_ == miSelect)
      path.addRect(r.normalized());
    else
      path.addEllipse(r.normalized());
  }
  if (!polygonDraft_.empty()) {
    path.moveTo(toScreen(polygonDraft_[0]));
    for (size_t i = 1; i < polygonDraft_.size(); ++i) path.lineTo(toScreen(polygonDraft_[i]));
  }
  if (path.isEmpty()) return;
  // A solid white line under black dashes keeps the outline visible on any picture.
  painter.setPen(QPen(Qt::white, 1));
  painter.drawPath(path);
  QPen dashes(Qt::black, 1, Qt::CustomDashLine);
  dashes.setDashPattern({4, 4});
  painter.setPen(dashes);
  painter.drawPath(path);
}

namespace {

// A 32-bit system bitmap of the window's size, seen as a TIEBitmap.
void SizeBuffer(TBitmap& bitmap, TIEBitmap& view, const QSize& size) {
  if (bitmap.Width() == size.width() && bitmap.Height() == size.height() && bitmap.PixelFormat() == pf32bit) return;
  if (bitmap.PixelFormat() != pf32bit) bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(size.width(), size.height());
  // Wrapped again after each change of size or format, so that the view describes the bitmap as it
  // now is.
  view.WrapBitmap(&bitmap, true);
}

}  // namespace

// Holds all that decides whether the kept frame is still good. Background colour, pixels and
// layers are not compared, so changes to them must raise generation_.
TIEQtView::FrameKey TIEQtView::CurrentFrameKey() const {
  const QSize vp = viewport()->size();
  const TIEViewPlacement p = Placement();
  return FrameKey{p.X, p.Y, p.Width, p.Height, vp.width(), vp.height(), generation_};
}

void TIEQtView::RenderPicture(TResampleFilter filter) {
  const QSize vp = viewport()->size();
  SizeBuffer(frameBitmap_, frame_, vp);
  // With layers present the lowest one is the base and the loop below adds the rest from 1 upward;
  // otherwise the single bitmap is drawn.
  TIEBitmap* picture = GetLayersCount() > 0 ? GetLayer(0).Bitmap : GetIEBitmap();
  const TIEViewPlacement place = Placement();
  if (!picture || picture->IsEmpty()) {
    IEFillRenderRect(frame_, 0, 0, vp.width() - 1, vp.height() - 1, Background);
    return;
  }
  IERenderViewFrame(*picture, frame_, place, Background, picture->HasAlphaChannel(), filter, &tables_);
  // The layers above, each at its place and with its opacity.
  const double z = zoom_ / 100.0;
  for (int32_t i = 1; i < GetLayersCount(); ++i) {
    TIELayer& layer = GetLayer(i);
    if (!layer.Visible || !layer.Bitmap || layer.Bitmap->IsEmpty()) continue;
    // Position and size are scaled by the zoom and cut to whole pixels. These layers are drawn
    // with rfNone whatever `filter` is.
    layer.Bitmap->StretchRender(frame_, nullptr, nullptr, place.X + int32_t(layer.PosX * z),
                                place.Y + int32_t(layer.PosY * z), int32_t(layer.Bitmap->Width * z),
                                int32_t(layer.Bitmap->Height * z), 0, 0, layer.Bitmap->Width, layer.Bitmap->Height,
                                true, true, layer.Opacity, rfNone, layer.BlendOperation);
  }
}

TBitmap& TIEQtView::RenderFrame() {
  const QSize vp = viewport()->size();
  if (vp.isEmpty()) return frameBitmap_;
  const FrameKey key = CurrentFrameKey();
  if (!(key == frameKey_) || frameBitmap_.Width() != vp.width() || frameBitmap_.Height() != vp.height()) {
    // Nearest pixels while the picture moves; the zoom filter once it
    // rests (the delayed zoom filter), at once after UpdateAtRest.
    RenderPicture(rfNone);
    frameKey_ = key;
    const bool atRest = restGeneration_ != 0 && key.Generation == restGeneration_;
    // Used up by one frame: a later scroll of the same picture waits the full rest time again.
    restGeneration_ = 0;
    // At 100 percent each picture pixel meets one screen pixel, so a filter would have nothing to
    // resample.
    if (ZoomFilter != rfNone && zoom_ != 100.0)
      filterTimer_.start(atRest ? 0 : kFilterRestMs);
    else
      filterTimer_.stop();
  }
  TIEMask* mask = GetSelectionMask();
  TIEBitmap* picture = GetIEBitmap();
  // The outline is drawn only when the mask has the picture's size, as the two share one
  // placement.
  if (!Selected() || !mask->Bits || !picture || mask->Width != picture->Width || mask->Height != picture->Height)
    return frameBitmap_;
  // The outline goes over a copy, so the picture is not drawn again for
  // every step of the ants.
  SizeBuffer(backBitmap_, back_, vp);
  // Copied row by row through ScanLine, at 4 bytes for each 32-bit pixel.
  for (int32_t y = 0; y < vp.height(); ++y)
    std::memcpy(backBitmap_.ScanLine(y), frameBitmap_.ScanLine(y), size_t(vp.width()) * 4);
  IEDrawSelectionOutline(*mask, back_, Placement(), antsPhase_, 0x000000, 0xFFFFFF);
  return backBitmap_;
}

void TIEQtView::paintEvent(QPaintEvent*) {
  // LF_TRACE_PAINT=1 writes the wall clock (seconds since the epoch) at the
  // end of every paint of a view to the standard error, for timing the
  // editor from outside (bench/README.md).
  static const bool trace = std::getenv("LF_TRACE_PAINT") != nullptr;
  const auto start = std::chrono::system_clock::now();
  TBitmap& shown = RenderFrame();
  QPainter painter(viewport());
  painter.drawImage(0, 0, QImageOverTBitmap(shown));
  // Goes straight onto the viewport, after the frame, so dragging a shape does not make the
  // picture render again.
  DrawGestures(painter);
  if (trace) {
    const auto end = std::chrono::system_clock::now();
    std::fprintf(stderr, "paint %.6f %.1f ms\n", std::chrono::duration<double>(end.time_since_epoch()).count(),
                 std::chrono::duration<double, std::milli>(end - start).count());
  }
}

void TIEQtView::ReserveFrame(const QSize& upTo) {
  // Of use only before the first frame; once the frame bitmap has a size this does nothing.
  if (frameBitmap_.Width() > 0 || upTo.isEmpty()) return;
  // Widened to 64 bits before the multiplication so that large sizes cannot overflow; 1920 by 1080
  // needs 8,294,400 bytes.
  frameBitmap_.Reserve(pf32bit, int64_t(upTo.width()) * upTo.height() * 4);
}

// Returns a deep copy, since the frame's buffer is drawn over by later frames. It includes the
// selection outline but not an unfinished gesture.
QImage TIEQtView::Grab() { return QImageOverTBitmap(RenderFrame()).copy(); }
