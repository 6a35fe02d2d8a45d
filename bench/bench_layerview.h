#pragma once
// A layered document without a window for the benchmarks that load a
// file's layers: the IO component attached to it reads a PSD's layers
// into the view, as the editor's document does.

#include <cstdint>
#include <functional>

#include "imageio/ioview.h"
#include "processing/iememview.h"

struct TBenchLayerLink : TIEIOView {
  explicit TBenchLayerLink(TIEMemView& v) : view(v) {}
  TIEMemView& view;
  TIEBitmap* GetIEBitmap() override { return view.GetIEBitmap(); }
  int32_t GetDpiX() const override { return 96; }
  int32_t GetDpiY() const override { return 96; }
  void SetDpiX(int32_t) override {}
  void SetDpiY(int32_t) override {}
  TColor GetBackground() const override { return 0; }
  void Update() override {}
  void ImageChange() override {}
  int32_t RegisterBitmapChangeEvent(std::function<void(bool)>) override { return 0; }
  void RemoveBitmapChangeEvent(int32_t) override {}
  TViruzIvView* GetLayerView() override { return &view; }
};
