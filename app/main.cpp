// Lumaforge: start-up of the editor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>
#include <QKeyEvent>

#include "app/dialogs/aboutform.h"
#include "app/mainform.h"
#include "app/workerstart.h"
#include "imageio/ioinit.h"
#include "imageio/videosession_worker.h"
#include "platform/heappolicy.h"
#include "platform/metafileworker.h"
#include "platform/workertemplate.h"
#include "pluginhost/helpercommand.h"
#include "qtadapters/qtclipboard.h"
#include "qtadapters/qtguiqueue.h"
#include "worker/workermain.h"

namespace {

// Qt aborts with a terse message when no display can be opened; say plainly
// what is missing instead.
bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// With LF_TRACE_PAINT set (see TIEQtView::paintEvent), the wall clock at
// which each key press reaches the editor, so a timing from outside can
// tell the way of the key through the window system from the editor's own
// work.
class TKeyTrace : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      // A key press goes to each widget up the chain: written once.
      const auto stamp = static_cast<QKeyEvent*>(event)->timestamp();
      if (stamp != last_) {
        last_ = stamp;
        std::fprintf(stderr, "key %.6f\n",
                     std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  quint64 last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Where an installed (or moved) editor finds its plug-in helper, without
  // a display: prints the command that starts it and ends.
  if (argc == 2 && std::strcmp(argv[1], "--plugin-helper") == 0) {
    std::string command;
    for (const std::string& arg : lf::DefaultHelperCommand()) command += (command.empty() ? "" : " ") + arg;
    std::printf("%s\n", command.c_str());
    return 0;
  }
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "lumaforge: no display found. Lumaforge is a desktop program: run it in a "
                 "graphical session (DISPLAY or WAYLAND_DISPLAY must be set), or under "
                 "xvfb-run for a virtual display.\n");
    return 1;
  }
  UseEditorHeapPolicy();
  // Workers are made by a fork of this process as it is now, with one
  // thread and its libraries loaded, instead of a program's start. The
  // first one starts once the window has painted (app/workerstart.h).
  lf::InstallWorkerTemplate(&RunWorker);
  ViruzIvIOInitialization();
  // Video frames are decoded in worker processes that a load can stop at
  // once and that run under its limits.
  InstallWorkerVideoSessions();
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumaforge"));
    InstallQtClipboard();
    InstallQtGuiQueue();
    // Metafiles are drawn in the worker, under the limits of each load.
    InstallWorkerMetafilePlayer();
    TKeyTrace keyTrace;
    if (std::getenv("LF_TRACE_PAINT")) app.installEventFilter(&keyTrace);
    TMainForm form;
    TAboutForm about(&form);  // created hidden, as at every start
    StartWorkerAfterFirstPaint(form);
    form.show();
    result = QApplication::exec();
    RemoveQtGuiQueue();
    RemoveQtClipboard();
  }
  RemoveWorkerVideoSessions();
  ViruzIvIOFinalization();
  return result;
}
