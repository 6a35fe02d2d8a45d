#pragma once
// Sets the row Access of a buffer for a whole-buffer pass: a pass that only
// reads never writes a temporary file's rows back, one that only writes
// never reads them first. The rows still mapped are released at the end.

#include "imagemodel/iebitmap.h"

class TIEAccessScope {
 public:
  TIEAccessScope(TIEBitmap& b, TIEAccess access) : b_(b), saved_(b.Access) { b.Access = access; }
  ~TIEAccessScope() {
    b_.ReleaseMappedRows();
    b_.Access = saved_;
  }
  TIEAccessScope(const TIEAccessScope&) = delete;
  TIEAccessScope& operator=(const TIEAccessScope&) = delete;

 private:
  TIEBitmap& b_;
  TIEAccess saved_;
};
