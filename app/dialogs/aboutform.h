/*
 * Declares a dialog that is filled on construction and exposes its version label.
 */
#pragma once
// The about box.

#include <QDialog>

class QLabel;

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* parent = nullptr);
  QLabel* VersionLabel() const { return versionLabel_; }

 private:
  QLabel* versionLabel_;
};
