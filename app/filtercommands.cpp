#include "app/filtercommands.h"

#include <QApplication>
#include <QColorDialog>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QStatusBar>

#include <memory>
#include <optional>

#include "app/childform.h"
#include "app/documenthold.h"
#include "app/imageview.h"
#include "app/loadrun.h"
#include "app/mainform.h"
#include "app/bitmap32exchange.h"
#include "pluginhost/psfilterhost.h"
#include "pluginhost/pspipl.h"
#include "processing/ieproc.h"

namespace {

// Menu texts show "&" as written instead of as a mnemonic.
QString MenuText(const std::string& text) { return QString::fromStdString(text).replace('&', QStringLiteral("&&")); }

// What the Filters menu says when the folder gave no plug-in.
std::string NoPluginsText(const lf::TPSPluginList& list, const std::string& folder) {
  const int read = list.ModulesRead(), other = list.ModulesForOtherMachines();
  if (read == 0) return "No filter plug-ins found: put 8BF modules in " + folder + " and start again";
  auto modules = [](int n) { return std::to_string(n) + (n == 1 ? " module" : " modules"); };
  if (other == read)
    return "No filter plug-ins found: " + modules(read) + " in " + folder + (read == 1 ? " is" : " are") +
           " not 32-bit, and only 32-bit modules run";
  return "No filter plug-ins found: " + modules(read) + " in " + folder + ", none with a filter that runs here" +
         (other ? " (" + std::to_string(other) + " not 32-bit: only 32-bit modules run)" : std::string());
}

}  // namespace

TFilterCommands::TFilterCommands(TMainForm& main)
    : TCommands(main),
      pluginList_(std::make_unique<lf::TPSPluginList>()),
      filterHost_(std::make_unique<lf::TPSFilterHost>()) {
  lastFilterAction_ = new QAction(QStringLiteral("Last &Filter"), &main_);
  lastFilterAction_->setObjectName(QStringLiteral("miLastFilter"));
  lastFilterAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  lastFilterAction_->setShortcutContext(Qt::ApplicationShortcut);
  lastFilterAction_->setEnabled(false);
  connect(lastFilterAction_, &QAction::triggered, this, &TFilterCommands::miLastFilterClick);
}

TFilterCommands::~TFilterCommands() = default;

void TFilterCommands::LoadPlugins(const std::string& folder) {
  filterHost_->DisplayOutput = false;
  filterHost_->ExecuteLastFilter = false;
  filterHost_->SetParentWindow(uint32_t(main_.winId()));
  try {
    BuildFilterMenu(folder, true);
  } catch (const std::exception&) {
    main_.Message(
        mkError,
        QStringLiteral("Oops! Cannot load Plug-Ins from \\Plug-Ins directory") + QString::fromStdString(folder),
        QMessageBox::Ok);
  }
}

void TFilterCommands::miLastFilterClick() {
  if (main_.ActiveView()) RunFilter(LastFilter, true);
}

void TFilterCommands::LaunchhGSBClick() {
  if (!main_.FlattenLayers()) return;
  if (main_.ActiveView()) RunFilter(HazelgrainIndex, false);
}

void TFilterCommands::BuildFilterMenu(const std::string& folder, bool recurse) {
  pluginList_->ScanFolder(folder, recurse);
  QMenu* current = nullptr;
  int n = 0;
  for (int i = 0; i < pluginList_->Count(); ++i) {
    const lf::TPSPluginInfo* info = pluginList_->GetItem(i);
    const QString category = QString::fromStdString(info->Category);
    if (!current || current->property("category").toString() != category) {
      // Categories that differ only in letter case share one sub-menu. Only
      // category sub-menus are searched: a category named like the repeat
      // item gets a sub-menu of its own.
      current = nullptr;
      for (QAction* a : main_.FilterMenu()->actions())
        if (QMenu* m = a->menu(); m && m->property("category").toString().compare(category, Qt::CaseInsensitive) == 0)
          current = m;
    }
    if (!current) {
      current = main_.FilterMenu()->addMenu(MenuText(info->Category));
      current->setObjectName(QStringLiteral("CategoryItem%1").arg(n++));
      current->setProperty("category", category);
    }
    QAction* item = current->addAction(MenuText(info->Name));
    item->setObjectName(QStringLiteral("FilterItem%1").arg(i));
    connect(item, &QAction::triggered, this, [this, i] { FilterItemClick(i); });
    if (info->Name == "Hazelgrain...") HazelgrainIndex = i;
  }
  // With none found, the menu says where plug-ins go, or why the modules
  // that are there do not show.
  if (pluginList_->Count() == 0) {
    QAction* none = main_.FilterMenu()->addAction(MenuText(NoPluginsText(*pluginList_, folder)));
    none->setObjectName(QStringLiteral("miNoPlugins"));
    none->setEnabled(false);
  }
}

void TFilterCommands::FilterItemClick(int index) {
  if (main_.ActiveView()) RunFilter(index, false);
}

void TFilterCommands::FilterHostProgress(int done, int total) {
  if (total <= 0) {
    // A plug-in that reports no total gives no measure: the gauge idles.
    main_.Gauge()->setRange(0, 100);
    main_.Gauge()->setValue(0);
    return;
  }
  main_.Gauge()->setRange(0, total);
  main_.Gauge()->setValue(std::clamp(done, 0, total));
  if (done >= total) {
    main_.Gauge()->setValue(0);
    main_.Gauge()->setMaximum(100);
  }
}

bool TFilterCommands::RunFilter(int index, bool repeat) {
  QPointer<TChildForm> child = main_.ActiveChild();
  if (!child || TDocumentHold::Active()) return false;
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return false;
  if (index < 0 || index >= pluginList_->Count()) {
    main_.Message(mkError, QStringLiteral("There is no filter plug-in to run: none was found in the Plug-Ins folder."),
                  QMessageBox::Ok);
    return false;
  }
  TIEQtView* v = child->View();
  TIEBitmap* picture = v->GetIEBitmap();
  if (!picture || picture->IsEmpty()) return false;
  const lf::TPSPluginInfo& info = *pluginList_->GetItem(index);
  try {
    ExportToBitmap32(*picture, child->ImgView);
  } catch (const std::exception&) {
    main_.Message(mkError, QStringLiteral("The picture is too large to be handed to a filter plug-in."),
                  QMessageBox::Ok);
    return false;
  }

  lf::TPSFilterHost& host = *filterHost_;
  host.Bitmap = &child->ImgView;
  host.OriginalBitmap.Assign(child->ImgView);
  host.Mask = nullptr;  // the selection is not passed to plug-ins
  // The run holds the document: no input reaches the editor until it ends.
  // Should the document still go (nothing the user does can close it
  // now), the host is told at once and abandons the run without touching
  // the exchange buffer again.
  std::optional<TDocumentHold> hold(std::in_place);
  const QMetaObject::Connection gone = connect(child, &QObject::destroyed, this, [&host] { host.Bitmap = nullptr; });
  host.OnProgress = [this](lf::TPSFilterHost&, int32_t done, int32_t total) { FilterHostProgress(done, total); };
  host.OnWait = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };
  // The helper's start (minutes under emulation) shows what it waits for,
  // with a Cancel button.
  std::unique_ptr<QProgressDialog> starting;
  host.OnStatus = [this, &hold, &starting](const std::string& text) {
    if (text.empty()) {
      starting.reset();
      return;
    }
    if (!starting) {
      // A wait's box, not modal (app/loadrun.h): an Escape pressed as it
      // appears, before the window system gives it the keyboard, reaches
      // the held editor and ends the start.
      starting = NewWaitBox(&main_, *hold, QStringLiteral("HelperStartDialog"), QStringLiteral("Filter plug-ins"));
      starting->setMinimumWidth(420);
      starting->show();
    }
    starting->setLabelText(QString::fromStdString(text));
  };
  host.OnTestAbort = [this, &hold, &starting](lf::TPSFilterHost&, bool& abort) {
    QCoreApplication::processEvents();
    filterAbort_ = (hold && hold->EscapePressed) || (starting && starting->wasCanceled());
    abort = filterAbort_;
  };
  // While the plug-in's dialog is open (whenever the plug-in opens it) the
  // editor holds still: the status bar says why and how to get out, and a
  // click into the editor brings the dialog back to the front.
  bool dialogOpen = false;
  const QString dialogText = QStringLiteral(
      "A filter dialog is open in a window of its own: finish it there (OK or Cancel), or press Escape here to "
      "cancel the filter.");
  host.OnPluginDialog = [this, &dialogOpen, dialogText](lf::TPSFilterHost&, bool open) {
    dialogOpen = open;
    if (open)
      main_.statusBar()->showMessage(dialogText);
    else
      main_.statusBar()->clearMessage();
  };
  hold->OnHeldInput = [this, &host, &dialogOpen, dialogText] {
    if (!dialogOpen) return;
    main_.statusBar()->showMessage(dialogText);
    host.RaisePluginWindows();
  };
  // Pointing at a menu title or a tool button puts its tip (mostly none)
  // in the status bar: the text comes back at once while the dialog is open.
  const QMetaObject::Connection keepText = connect(main_.statusBar(), &QStatusBar::messageChanged, this,
                                                   [this, &dialogOpen, dialogText](const QString& text) {
                                                     if (dialogOpen && text.isEmpty())
                                                       main_.statusBar()->showMessage(dialogText);
                                                   });
  host.OnColorServices = [this](lf::TPSFilterHost&, lf::TColorServicesInfo& colorInfo) {
    if (colorInfo.selector != 0) return;
    const QColor c = QColorDialog::getColor(Qt::white, &main_, QStringLiteral("Set color"));
    if (!c.isValid()) return;
    colorInfo.colorComponents[0] = int16_t(c.red());
    colorInfo.colorComponents[1] = int16_t(c.green());
    colorInfo.colorComponents[2] = int16_t(c.blue());
  };

  QApplication::setOverrideCursor(Qt::WaitCursor);
  filterAbort_ = false;
  bool ran = false;
  QString failure;
  try {
    if (!host.LoadPlugin(info)) {
      // One sentence: the host's reason names the plug-in (or why the
      // helper did not start); a start the user stopped says nothing.
      if (!host.StartCancelled())
        failure =
            host.LoadError().empty()
                ? QStringLiteral("The filter plug-in %1 could not be loaded.").arg(QString::fromStdString(info.Name))
                : QString::fromStdString(host.LoadError());
    } else if (child) {
      host.ExecuteLastFilter = repeat;
      ran = host.Execute();
    }
  } catch (const std::range_error&) {
    failure = QStringLiteral("The picture is too large for filter plug-ins.");
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  host.UnloadPlugin();
  disconnect(gone);
  disconnect(keepText);
  hold.reset();
  starting.reset();
  host.OnTestAbort = nullptr;
  host.OnStatus = nullptr;
  host.OnPluginDialog = nullptr;
  if (dialogOpen) main_.statusBar()->clearMessage();
  QApplication::restoreOverrideCursor();
  main_.Gauge()->setRange(0, 100);
  main_.Gauge()->setValue(0);
  host.Bitmap = nullptr;
  if (!failure.isEmpty()) main_.Message(mkError, failure, QMessageBox::Ok);
  // A cancelled or failed run, or one whose document went meanwhile,
  // leaves the picture as it was: no undo entry, no layer, no mark.
  if (!child || !ran) {
    if (child) child->ImgView.SetSize(0, 0);
    return false;
  }

  TViruzIvProc& proc = v->Proc();
  const TIEUndoSave saved = proc.SaveUndoEntry("Filter Effect", ieuImage);
  if (saved.Failed) {
    // Without an entry the effect could not be taken back: it is not
    // applied, and the picture stays as it was.
    child->ImgView.SetSize(0, 0);
    main_.Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return false;
  }
  TIEBitmap result;
  const bool imported = ImportFromBitmap32(child->ImgView, result);
  child->ImgView.SetSize(0, 0);
  if (!imported) {
    // Only the entry saved above: a picture too small for one added none.
    proc.DropUndoEntry(saved.Entry);
    return false;
  }
  const int32_t layer = v->LayersAdd();
  TIELayer& top = v->GetLayer(layer);
  top.Bitmap->Assign(result);
  v->SetLayersCurrent(0);
  child->EnableBlendControls();
  proc.ClearRedoList();
  main_.MarkModified(child);
  main_.UpdateMenu();
  lastFilterAction_->setText(QStringLiteral("Execute last filter"));
  lastFilterAction_->setEnabled(true);
  LastFilter = index;
  return true;
}
