#pragma once
// What the IO component needs of the image view it is attached to. The
// app's view (and a test's stand-in) implements it; the IO code never sees
// a widget. Events that a load fires from a worker thread reach the view
// through these calls too, so an implementation posts them to its own
// thread where it must.

#include <cstdint>
#include <functional>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"

class TViruzIvView;

class TIEIOView {
 public:
  virtual ~TIEIOView() = default;

  // The buffer the view shows; loads fill it, saves read it.
  virtual TIEBitmap* GetIEBitmap() = 0;
  virtual int32_t GetDpiX() const = 0;
  virtual int32_t GetDpiY() const = 0;
  virtual void SetDpiX(int32_t dpi) = 0;
  virtual void SetDpiY(int32_t dpi) = 0;
  virtual TColor GetBackground() const = 0;
  // Layout and repaint.
  virtual void Update() = 0;
  // The picture changed (the document is modified, histograms follow).
  virtual void ImageChange() = 0;
  // Listeners called with destroying = false whenever the view replaces its
  // buffer and with true when the view goes away; the handle removes one.
  virtual int32_t RegisterBitmapChangeEvent(std::function<void(bool destroying)> event) = 0;
  virtual void RemoveBitmapChangeEvent(int32_t handle) = 0;
  // The view's layer stack when it has one (layered formats load into it
  // and save from it), else nullptr. The IO component uses it only on the
  // thread that called the load or save, never from a worker.
  virtual TViruzIvView* GetLayerView() { return nullptr; }
};
