#pragma once
// What the IO component needs of the image view it is attached to. The
// app's view (and a test's stand-in) implements it; the IO code never sees
// a widget. The component calls it on the view's thread only (GetLayerView
// aside): what a background load or save has for the view is posted to
// that thread.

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
  // and save from it), else nullptr. A fixed property of the view that a
  // worker may ask for; loaded layers go into the stack on the view's
  // thread (TViruzIvIO::CallView), and a background save reads it while
  // the caller leaves the document alone.
  virtual TViruzIvView* GetLayerView() { return nullptr; }
};
