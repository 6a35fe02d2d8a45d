#pragma once
// The frame window of the editor: a multiple-document frame that holds the
// document windows, the menus, the tool bars and the status bar.

#include <QMainWindow>

class QMdiArea;

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  QMdiArea* WorkSpace() const { return workSpace_; }

 private:
  QMdiArea* workSpace_ = nullptr;
};
