#pragma once
// The scanner dialogs: the device chooser of Select Scanner (the IO
// component's AcquireSourceDialogHook) and the scan options of Acquire
// (colour mode and resolution of the chosen device).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

#include "platform/sanedevice.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
struct TIETWainParams;

// The text of the box that shows while SANE looks for the devices.
QString ScannerSearchLabel();

class TSelectScannerForm : public QDialog {
  Q_OBJECT
 public:
  TSelectScannerForm(QWidget* parent, const std::vector<lf::TSaneDeviceInfo>& devices, const std::string& selected);

  QListWidget* DeviceList() const { return list_; }
  QPushButton* SearchAgainButton() const { return searchAgain_; }
  // The device name of the chosen entry ("" when none is chosen).
  std::string Chosen() const;
  // Has SANE look for the devices again (a scanner plugged in since),
  // under a box with Cancel, and lists what it finds; the chosen device
  // stays chosen when it is still there. A search the user stopped
  // leaves the list as it was.
  void SearchAgain();

  // The IO component's device chooser: false when the user cancels or
  // chooses no device (none was found).
  static bool Choose(const std::vector<lf::TSaneDeviceInfo>& devices, std::string& selected);
  // Tests answer here instead of the modal run (the answer is exec's).
  static inline std::function<int(TSelectScannerForm&)> ExecHook;

 private:
  void Fill(const std::vector<lf::TSaneDeviceInfo>& devices, const std::string& selected);

  QLabel* caption_;
  QListWidget* list_;
  QPushButton* select_;
  QPushButton* searchAgain_;
};

// The text a device shows in the chooser: "Vendor Model (name)".
QString ScannerCaption(const lf::TSaneDeviceInfo& device);

class TAcquireForm : public QDialog {
  Q_OBJECT
 public:
  // The options the device offers, with the values of `params` where it
  // names them, else the device's own.
  TAcquireForm(QWidget* parent, const std::string& deviceName, const std::vector<lf::TSaneOption>& options,
               const TIETWainParams& params, const std::vector<std::pair<std::string, std::string>>& current);

  QComboBox* ModeBox() const { return mode_; }
  QComboBox* ResolutionBox() const { return resolution_; }
  // Writes the chosen mode and resolution into the scan options.
  void StoreOptions(TIETWainParams& params) const;

  // Asks for the scan options of the device in `params`: false when the
  // user cancels, or when the device cannot be opened, with the reason in
  // `error`.
  static bool Ask(QWidget* parent, TIETWainParams& params, std::string& error);
  static inline std::function<int(TAcquireForm&)> ExecHook;

 private:
  QComboBox* mode_ = nullptr;
  QComboBox* resolution_ = nullptr;
};
