#pragma once
// The widgets of the tone dialogs: a picture shown shrunk to fit, a
// histogram display, a ruler with two grips, and the curve editor.

#include <array>
#include <cstdint>

#include <QImage>
#include <QWidget>

#include "processing/iehistogram.h"
#include "processing/ietonecurves.h"

class TIEBitmap;

// A picture shrunk to fit the box (never enlarged), centred.
class TPictureBox : public QWidget {
  Q_OBJECT
 public:
  TPictureBox(int width, int height, QWidget* parent = nullptr);
  void SetPicture(TIEBitmap& picture);
  const QImage& Picture() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

// The levels a histogram display shows.
enum THistogramKind : uint8_t { hkRed = 1, hkGreen = 2, hkBlue = 4, hkGray = 8 };
using THistogramKinds = uint8_t;
enum THistogramStyle : uint8_t { hsBars, hsLines };

// The counts of the chosen kinds over levels 0..255, scaled to the
// largest count shown, as bars or lines, with the level labels below.
class THistogramBox : public QWidget {
  Q_OBJECT
 public:
  explicit THistogramBox(QWidget* parent = nullptr);
  void SetHistogram(const TIEHistogram& histogram);
  void SetKinds(THistogramKinds kinds);
  THistogramKinds Kinds() const { return kinds_; }
  void SetStyle(THistogramStyle style);
  THistogramStyle Style() const { return style_; }
  const TIEHistogram& Histogram() const { return histogram_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TIEHistogram histogram_{};
  THistogramKinds kinds_ = hkRed | hkGreen | hkBlue | hkGray;
  THistogramStyle style_ = hsBars;
};

// A ruler over levels 0..255 with two grips that the mouse drags. Every
// change of a grip's position, by the mouse or by the program, is told
// through PositionChange; the end of a drag through MouseRelease.
class TRulerBox : public QWidget {
  Q_OBJECT
 public:
  explicit TRulerBox(QWidget* parent = nullptr);
  static constexpr int kGripCount = 2;
  static constexpr double kViewMax = 255;
  double GripPosition(int grip) const { return grips_[size_t(grip)].position; }
  // Clamped to the grip's range.
  void SetGripPosition(int grip, double position);
  void SetGripRange(int grip, double minimum, double maximum);
  void SetGripColor(int grip, QColor color);
  // Screen pixels per level.
  double DotPerUnit() const { return double(width() - 1) / kViewMax; }

 signals:
  void PositionChange(int grip);
  void MouseRelease();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Grip {
    double position = 0;
    double minimum = 0;
    double maximum = kViewMax;
    QColor color;
  };
  double LevelAt(int x) const;
  std::array<Grip, kGripCount> grips_;
  int dragging_ = -1;
};

// How the curve editor shows the histogram behind the curve.
enum THistogramDisplayMode : uint8_t { HDmFilled, HDmTransparent, HDmLines };
enum THistogramRGBMode : uint8_t { HmRed, HmGreen, HmBlue, HmGray, HmAll };

// The curve editor: four curves (master, red, green, blue), each a list
// of control points with strictly increasing x in 0..255. The mouse
// drags a point of the edited channel (never past its neighbours), adds
// one where it presses beside the curve's points, and removes an inner
// point on a right click. The curve is drawn through the tone tables'
// own spline, over the histogram of a picture.
class TRGBCurves : public QWidget {
  Q_OBJECT
 public:
  explicit TRGBCurves(QWidget* parent = nullptr);

  bool ShowHistogram = true;
  THistogramRGBMode HistogramRGBMode = HmAll;
  THistogramDisplayMode HistogramDisplayMode = HDmTransparent;
  // The margin around the plot that holds the captions.
  int BorderFixed = 40;
  bool ShowVerticalCaptions = true;
  bool ShowMedianLine = true;

  const TCurveSet& Curves() const { return curves_; }
  int Channel() const { return channel_; }
  void SetChannel(int channel);
  // Every curve back to the diagonal; tells ChangeCurve.
  void ResetCurves();
  // Replaces one curve (points kept only while x strictly increases
  // inside 0..255); tells ChangeCurve.
  void SetCurve(int channel, const TCurveDoublePointsarray& points);
  // The histogram behind the curves, from an ie24RGB picture.
  void ComputeHistogram(TIEBitmap& picture);
  void SetHistogramDisplay(THistogramDisplayMode mode, THistogramRGBMode rgb);
  // The plot area in widget coordinates.
  QRect PlotRect() const;
  QPointF ToWidget(double x, double y) const;

 signals:
  // A curve was changed: a point released, added or removed, or a reset.
  void ChangeCurve();
  // A point moves under the mouse (ChangeCurve follows on release).
  void CurveDragging();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The control point of the edited curve under the widget point, or -1.
  int PointAt(const QPointF& p) const;
  QPointF ToLevels(const QPointF& p) const;
  // Moves point i to the levels, kept between its neighbours.
  void MovePoint(int i, QPointF levels);

  TCurveSet curves_;
  int channel_ = ccMaster;
  TIEHistogram histogram_{};
  bool hasHistogram_ = false;
  int dragging_ = -1;
  bool moved_ = false;
};
