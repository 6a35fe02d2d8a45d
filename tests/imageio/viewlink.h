#pragma once
// TIEViewIOLink: connects an image view of the processing layer (TIEView)
// to the IO component. The view has no resolution of its own, so the link
// keeps the DPI the component sets; a view that shows its resolution
// derives from the link and overrides the DPI calls. The link must live
// as long as the component is attached through it.

#include "imageio/ioview.h"
#include "processing/ieview.h"

class TIEViewIOLink : public TIEIOView {
 public:
  explicit TIEViewIOLink(TIEView& view) : view_(view) {}

  TIEBitmap* GetIEBitmap() override { return view_.GetIEBitmap(); }
  int32_t GetDpiX() const override { return dpiX_; }
  int32_t GetDpiY() const override { return dpiY_; }
  void SetDpiX(int32_t dpi) override { dpiX_ = dpi; }
  void SetDpiY(int32_t dpi) override { dpiY_ = dpi; }
  TColor GetBackground() const override { return view_.GetBackground(); }
  void Update() override { view_.Update(); }
  void ImageChange() override { view_.ImageChange(); }
  int32_t RegisterBitmapChangeEvent(std::function<void(bool destroying)> event) override {
    return view_.RegisterBitmapChangeEvent(
        [event = std::move(event)](TIEView*, bool destroying) { event(destroying); });
  }
  void RemoveBitmapChangeEvent(int32_t handle) override { view_.RemoveBitmapChangeEvent(handle); }
  TViruzIvView* GetLayerView() override { return dynamic_cast<TViruzIvView*>(&view_); }

 private:
  TIEView& view_;
  int32_t dpiX_ = DefaultDpiX;
  int32_t dpiY_ = DefaultDpiY;
};
