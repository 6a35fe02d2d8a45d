/*
 * Lets the user pick a scanner and set the mode and resolution of a scan. The chooser lists the
 * devices it is given, can search again, and hands back the device name that opening needs. The
 * acquire form is built from options read in one short opening of the device, which is closed
 * again before the form appears. Slow device calls go through RunWaitingLabelled, and a true
 * result from it is treated as a wait the user stopped. Choices are written to the caller's
 * variables only after the dialog is accepted.
 */
#include "app/dialogs/scandialogs.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialogs/dialogowner.h"
#include "app/loadrun.h"
#include "imageio/acquireparams.h"

namespace {

// The resolutions offered when a device gives a range rather than a list.
constexpr int kCommonResolutions[] = {50, 75, 100, 150, 200, 300, 400, 600, 1200, 2400, 4800};

// Inactive and read-only options count as absent, so the form has no row for them. The result
// points into the given vector and is valid only as long as that is left unchanged.
const lf::TSaneOption* FindOption(const std::vector<lf::TSaneOption>& options, const char* name) {
  for (const lf::TSaneOption& o : options)
    if (o.Name == name && o.Active && o.Settable) return &o;
  return nullptr;
}

std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& values, const std::string& name) {
  // Stays empty when the name is not found; the acquire form takes empty as not set.
  std::string v;
  for (const auto& [n, value] : values)
    if (n == name) v = value;  // the last setting wins, as when they are applied in order
  return v;
}

// Sets an option in the scan options: its last entry is replaced, or one
// is added.
void SetValue(std::vector<std::pair<std::string, std::string>>& values, const std::string& name,
              const std::string& value) {
  // Searched from the back so that the entry replaced is the one ValueOf reads. Changing an
  // earlier duplicate would have no effect.
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == name) {
      it->second = value;
      return;
    }
  values.emplace_back(name, value);
}

// This format drops trailing zeros, so 300.0 gives "300", while up to ten significant digits keep
// fractional values apart.
QString NumberText(double v) { return QString::number(v, 'g', 10); }

}  // namespace

QString ScannerCaption(const lf::TSaneDeviceInfo& device) {
  // Vendor and model may both be blank, which leaves just the joining space; trimming makes that
  // empty and the device name steps in.
  QString text = QString::fromStdString(device.Vendor + " " + device.Model).trimmed();
  if (text.isEmpty()) text = QString::fromStdString(device.Name);
  // Both texts go in through one arg call, so a "%2" inside a vendor or model text is not taken
  // for a place marker.
  return QStringLiteral("%1 (%2)").arg(text, QString::fromStdString(device.Name));
}

// --- Select Scanner ---

QString ScannerSearchLabel() { return QStringLiteral("Looking for scanners and cameras..."); }

TSelectScannerForm::TSelectScannerForm(QWidget* parent, const std::vector<lf::TSaneDeviceInfo>& devices,
                                       const std::string& selected)
    : QDialog(parent) {
  setObjectName(QStringLiteral("SelectScannerForm"));
  setWindowTitle(QStringLiteral("Select Scanner"));
  auto* column = new QVBoxLayout(this);
  caption_ = new QLabel(this);
  column->addWidget(caption_);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("DeviceList"));
  column->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  select_ = buttons->button(QDialogButtonBox::Ok);
  select_->setText(QStringLiteral("Select"));
  searchAgain_ = buttons->addButton(QStringLiteral("Search Again"), QDialogButtonBox::ResetRole);
  searchAgain_->setObjectName(QStringLiteral("SearchAgainButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(searchAgain_, &QPushButton::clicked, this, &TSelectScannerForm::SearchAgain);
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  column->addWidget(buttons);
  // Comes after the buttons are made, because Fill also sets the caption and enables or disables
  // Select.
  Fill(devices, selected);
  resize(420, 260);
}

void TSelectScannerForm::Fill(const std::vector<lf::TSaneDeviceInfo>& devices, const std::string& selected) {
  list_->clear();
  for (const lf::TSaneDeviceInfo& d : devices) {
    auto* item = new QListWidgetItem(ScannerCaption(d), list_);
    // The name travels with the item because the caption is only for reading. Chosen returns this
    // data.
    item->setData(Qt::UserRole, QString::fromStdString(d.Name));
    item->setToolTip(QString::fromStdString(d.Type));
    if (d.Name == selected) list_->setCurrentItem(item);
  }
  // When the earlier device is no longer there, or none was chosen before, the first one is taken,
  // so a list with devices has a current item.
  if (!list_->currentItem() && list_->count() > 0) list_->setCurrentRow(0);
  caption_->setText(devices.empty() ? QStringLiteral("No scanner or camera was found.")
                                    : QStringLiteral("Scanners and cameras:"));
  select_->setEnabled(!devices.empty());
}

void TSelectScannerForm::SearchAgain() {
  std::vector<lf::TSaneDeviceInfo> devices;
  // When the user stops the search, the old list and its selection stay as they are.
  if (RunWaitingLabelled(lf::SaneWaitHook(), this, ScannerSearchLabel(), [&devices] {
        std::string error;
        devices = lf::SaneDevices(error, true);
      }))
    return;
  // Chosen() is evaluated into a string before Fill clears the list, so the selection survives if
  // the same device turns up again.
  Fill(devices, Chosen());
}

std::string TSelectScannerForm::Chosen() const {
  const QListWidgetItem* item = list_->currentItem();
  return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

bool TSelectScannerForm::Choose(const std::vector<lf::TSaneDeviceInfo>& devices, std::string& selected) {
  // With none found the chooser still shows, to look again.
  TSelectScannerForm form(DialogOwner(), devices, selected);
  const int answer = ExecHook ? ExecHook(form) : form.exec();
  const std::string chosen = form.Chosen();
  // An accepted form without a device counts as cancelled, and selected keeps its old value.
  if (answer != QDialog::Accepted || chosen.empty()) return false;
  selected = chosen;
  return true;
}

// --- Acquire ---

TAcquireForm::TAcquireForm(QWidget* parent, const std::string& deviceName, const std::vector<lf::TSaneOption>& options,
                           const TIETWainParams& params,
                           const std::vector<std::pair<std::string, std::string>>& current)
    : QDialog(parent) {
  setObjectName(QStringLiteral("AcquireForm"));
  setWindowTitle(QStringLiteral("Acquire"));
  auto* form = new QFormLayout(this);
  form->addRow(QStringLiteral("Scanner:"), new QLabel(QString::fromStdString(deviceName), this));
  // A setting from the scan parameters goes before what the device reported, so an earlier choice
  // comes back when the form is opened again.
  auto chosenValue = [&](const char* name) {
    std::string v = ValueOf(params.Options, name);
    return v.empty() ? ValueOf(current, name) : v;
  };
  if (const lf::TSaneOption* mode = FindOption(options, "mode"); mode && !mode->Texts.empty()) {
    mode_ = new QComboBox(this);
    mode_->setObjectName(QStringLiteral("ModeBox"));
    for (const std::string& t : mode->Texts) mode_->addItem(QString::fromStdString(t));
    const int at = mode_->findText(QString::fromStdString(chosenValue("mode")));
    // A value the device does not list leaves the box on its first entry.
    if (at >= 0) mode_->setCurrentIndex(at);
    form->addRow(QStringLiteral("Mode:"), mode_);
  }
  if (const lf::TSaneOption* res = FindOption(options, "resolution");
      res && (res->Type == lf::TSaneOption::Int || res->Type == lf::TSaneOption::Fixed)) {
    resolution_ = new QComboBox(this);
    resolution_->setObjectName(QStringLiteral("ResolutionBox"));
    std::vector<double> values = res->Numbers;
    // A device that gives a range of 75 to 600 is offered 75, 100, 150, 200, 300, 400 and 600.
    if (values.empty() && res->HasRange)
      for (int v : kCommonResolutions)
        if (v >= res->Min && v <= res->Max) values.push_back(v);
    std::sort(values.begin(), values.end());
    bool ok = false;
    // Missing or unreadable text leaves ok false; the steps that depend on it are skipped and the
    // box stays on the lowest resolution.
    double now = QString::fromStdString(chosenValue("resolution")).toDouble(&ok);
    // A value the device's own constraint does not allow (some backends
    // hold a whole number in a fixed-point option and so report 50 dpi as
    // 50/65536) is not offered: the nearest allowed one is chosen instead,
    // and the scan then sets it.
    const bool allowed = ok && (res->HasRange ? now >= res->Min && now <= res->Max
                                              : std::find(values.begin(), values.end(), now) != values.end());
    if (ok && !allowed && !values.empty()) {
      // With a range of 75 to 600, 50/65536 is first raised to 75, and the nearest entry is then
      // 75 as well. With a plain list of 200 and 300, a value of 250 is equally far from both and
      // the lower wins, because min_element keeps the first of equals.
      if (res->HasRange) now = std::clamp(now, res->Min, res->Max);
      now = *std::min_element(values.begin(), values.end(),
                              [now](double a, double b) { return std::fabs(a - now) < std::fabs(b - now); });
    }
    // A value within the range that is not among the common ones, such as 240, gets an entry of
    // its own, so opening the form does not alter it.
    if (ok && std::find(values.begin(), values.end(), now) == values.end()) {
      values.push_back(now);
      std::sort(values.begin(), values.end());
    }
    // The bare number is kept as item data for StoreOptions, and the lookup below finds it by the
    // same text. The " dpi" is for display only.
    for (double v : values) resolution_->addItem(NumberText(v) + QStringLiteral(" dpi"), NumberText(v));
    if (ok) resolution_->setCurrentIndex(resolution_->findData(NumberText(now)));
    form->addRow(QStringLiteral("Resolution:"), resolution_);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Scan"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

void TAcquireForm::StoreOptions(TIETWainParams& params) const {
  // A row that was not built, or has no current entry, leaves the parameters untouched, including
  // a value set earlier.
  if (mode_ && mode_->currentIndex() >= 0) SetValue(params.Options, "mode", mode_->currentText().toStdString());
  if (resolution_ && resolution_->currentIndex() >= 0)
    SetValue(params.Options, "resolution", resolution_->currentData().toString().toStdString());
}

bool TAcquireForm::Ask(QWidget* parent, TIETWainParams& params, std::string& error) {
  error.clear();
  std::vector<lf::TSaneOption> options;
  std::vector<std::pair<std::string, std::string>> current;
  std::string name;
  // The device is held only while its options are read: the scan opens it
  // again. Reaching it can take seconds (SANE looks for the devices first
  // when none is chosen, and its other calls wait for one under way): the
  // wait has a box with Cancel, and a wait the user stopped says nothing.
  bool opened = false;
  if (RunWaitingLabelled(
          lf::SaneWaitHook(), parent,
          params.SelectedSource.empty() ? ScannerSearchLabel() : QStringLiteral("Opening the scanner..."), [&] {
            // Owned by this function object's body alone, so the device is released as soon as the
            // options are copied, before the form opens.
            std::unique_ptr<lf::TSaneDevice> device = lf::TSaneDevice::Open(params.SelectedSource, error);
            if (!device) return;
            name = device->Name();
            options = device->Options();
            for (const char* n : {"mode", "resolution"}) {
              std::string v;
              // A value that cannot be read is left out, and the form then treats it as not set.
              if (device->GetOption(n, v)) current.emplace_back(n, v);
            }
            opened = true;
          })) {
    // An empty error together with false tells the caller that the user stopped, so there is
    // nothing to report.
    error.clear();
    return false;
  }
  // The wait ran to its end but the device did not open. Whatever Open put in error is left for
  // the caller.
  if (!opened) return false;
  TAcquireForm form(parent, name, options, params, current);
  const int answer = ExecHook ? ExecHook(form) : form.exec();
  if (answer != QDialog::Accepted) return false;
  form.StoreOptions(params);
  return true;
}
