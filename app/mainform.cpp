#include "app/mainform.h"

#include <QMdiArea>
#include <QStatusBar>

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Lumaforge"));
  workSpace_ = new QMdiArea(this);
  workSpace_->setViewMode(QMdiArea::SubWindowView);
  setCentralWidget(workSpace_);
  statusBar();
  resize(1024, 720);
}

TMainForm::~TMainForm() = default;
