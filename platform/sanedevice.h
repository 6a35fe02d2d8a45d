#pragma once
// Scanners and cameras through SANE: the device list, one open device with
// its options, and a scan of one picture as the device delivers it (gray
// or RGB, 1, 8 or 16 bits a sample; three-pass devices and devices that do
// not know the height in advance included). Everything a device reports
// about the size of its data is checked before it is used.
//
// SANE is initialised on first use and never ended (see sanedevice.cpp):
// the process's end releases it. The configuration folder is SANE's own
// choice (SANE_CONFIG_DIR, else the system's); set that variable before
// the first call.
//
// SANE's backends are not made to be called from several threads: every
// call into SANE runs on one thread of its own, which the functions here
// hand their work to and wait for. A call can wait long (a backend looking
// for network scanners takes seconds; a call waits for those handed over
// before it): while it waits it asks the calling thread's wait hook
// (SaneWaitHook) every few milliseconds, and ends at once, failing as
// stopped, when the hook answers true. What the work makes after that is
// undone on SANE's thread (a device opened is closed, a scan stops at its
// next read), but for a device list, which is kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lf {

struct TSaneDeviceInfo {
  std::string Name;  // what Open takes, e.g. "test:0"
  std::string Vendor;
  std::string Model;
  std::string Type;
};

// The calling thread's wait hook (see above): unset, a call waits to its
// end. The GUI thread's processes the window's events and answers whether
// the user stopped the wait.
std::function<bool()>& SaneWaitHook();

// The devices SANE found, kept for the life of the process: the first call
// lists them, and later calls answer what it found until `again` asks SANE
// to look again. A listing under way is waited for, never started twice,
// and finishes (and is kept) when its wait was stopped. Empty with a
// reason in `error` when SANE cannot start, found none, or the wait was
// stopped.
std::vector<TSaneDeviceInfo> SaneDevices(std::string& error, bool again = false);

struct TSaneOption {
  enum Kind : uint8_t { Bool, Int, Fixed, String, Button, Group };
  std::string Name;  // empty for groups
  std::string Title;
  std::string Description;
  Kind Type = Group;
  int32_t Unit = 0;   // SANE_Unit: 3 dpi, 4 percent, 2 mm...
  int32_t Count = 0;  // values of a number option (1 unless it is a list)
  bool Active = false;
  bool Settable = false;
  // The allowed values: a range, a list of numbers or a list of texts.
  bool HasRange = false;
  double Min = 0, Max = 0, Quant = 0;
  std::vector<double> Numbers;
  std::vector<std::string> Texts;
};

// One scanned picture. Rows are top-down and packed; samples of RGB are
// interleaved red, green, blue; 16-bit samples are in the machine's byte
// order; in 1-bit gray a set bit is black (SANE's rule).
struct TSaneFrame {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Channels = 0;  // 1 or 3
  int32_t Depth = 0;     // bits a sample: 1, 8 or 16
  int64_t BytesPerLine = 0;
  std::vector<uint8_t> Data;
  double DpiX = 0;  // 0 when the device has no resolution option
  double DpiY = 0;
};

class TSaneDevice {
 public:
  // The named device, or the first one SANE lists when `name` is empty.
  static std::unique_ptr<TSaneDevice> Open(const std::string& name, std::string& error);
  ~TSaneDevice();
  TSaneDevice(const TSaneDevice&) = delete;
  TSaneDevice& operator=(const TSaneDevice&) = delete;

  const std::string& Name() const { return name_; }
  std::vector<TSaneOption> Options();
  // Sets a settable, active option that holds one value from text: "yes",
  // "no" for switches, a number (in the option's unit) or one of its texts.
  bool SetOption(const std::string& name, const std::string& value, std::string& error);
  // The value of a one-value option as text ("yes"/"no", a number, a text).
  bool GetOption(const std::string& name, std::string& value);

  // Scans one picture. `progress` gets the percentage when the height is
  // known (on the calling thread, the last one before the scan returns)
  // and returns false to stop. At most `maxBytes` of picture data and
  // sides up to `maxSide` are taken.
  bool Scan(TSaneFrame& frame, const std::function<bool(int32_t percent)>& progress, int64_t maxBytes, int32_t maxSide,
            std::string& error);

 private:
  TSaneDevice() = default;
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace lf
