#pragma once
// The open and save picture dialogs: the file dialog with a preview of the
// picture under the cursor, the picture filter lists, and on saving the
// format options of the chosen type.

#include <QFileDialog>
#include <QStringList>

class QCheckBox;
class QLabel;
class TViruzIvIO;

class TPictureDialog : public QFileDialog {
  Q_OBJECT
 public:
  TPictureDialog(QWidget* parent, bool save);

  // The name chosen, or "" when cancelled.
  static QString GetOpenName(QWidget* parent);
  // Shows the format options of the chosen type (when the box is ticked)
  // on io's parameters; "" when either dialog is cancelled.
  static QString GetSaveName(QWidget* parent, TViruzIvIO& io, const QString& current);

  // The filter lists: "caption (patterns)"; every pattern also in upper case.
  static QStringList OpenFilters();
  static QStringList SaveFilters();
  // The first extension a save filter names ("jpg" for the JPEG entry).
  static QString FilterExtension(const QString& filter);

  QCheckBox* OptionsBox() const { return options_; }
  QLabel* Preview() const { return preview_; }
  // Loads the file and shows it scaled in the preview.
  void ShowPreview(const QString& path);

 private:
  QLabel* preview_;
  QLabel* info_;
  QCheckBox* options_ = nullptr;
};
