#pragma once
// The acquisition settings of an IO component: which scanner or camera
// (a SANE device) to acquire from, the device options to apply first, and
// why the last acquisition failed.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "platform/sanedevice.h"

struct TIETWainParams {
  // The device name as SANE lists it ("test:0"); empty takes the first
  // device found.
  std::string SelectedSource;
  // Device options set in this order before each scan, as name and text
  // value ({"mode", "Color"}, {"resolution", "300"}).
  std::vector<std::pair<std::string, std::string>> Options;
  // The largest picture taken from a device, in bytes.
  int64_t MaxBytes = int64_t(2) << 30;
  // Why the last acquisition failed; empty after a success.
  std::string LastError;
};

class TViruzIvIO;

// Fired for each acquired picture; Handled = true keeps it from the
// working bitmap.
using TIEAcquireBitmapEvent = std::function<void(TViruzIvIO* sender, TIEBitmap& bitmap, bool& handled)>;

// The scanner chooser belongs to the app, which sets this hook at start-up:
// it shows the devices and writes the chosen one into `selected`,
// answering whether the user chose one. Unset, SelectAcquireSource
// answers false.
using TIEAcquireSourceDialogHook =
    std::function<bool(const std::vector<lf::TSaneDeviceInfo>& devices, std::string& selected)>;
inline TIEAcquireSourceDialogHook AcquireSourceDialogHook;
